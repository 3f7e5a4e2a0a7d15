// What the firmware modules read from outside: bootloader responses of both chip families (the
// data handed back never exceed the caller's buffer), the image headers of coordinator firmware
// files, and "ota.info" as read at start-up.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_store.h"
#include "fuzz_scratch.h"
#include "ota/bootloader_jn516x.h"
#include "ota/bootloader_jn518x.h"
#include "ota/ota_report.h"
#include "ota/ota_server.h"

static void no_report(const ZdevOta_tsReport *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool s_bReady = false;
    if (!s_bReady) {
        fuzz_scratch::enter("ota_fuzz", true);
        if (!freopen("/dev/null", "w", stdout)) abort();  // the bootloader dialogue prints
        ZdevOta_vSetReportSink(no_report);
        s_bReady = true;
    }
    uint8_t out[8 + 1];
    out[8] = 0xA5;  // guard byte beyond the 8 the parsers may fill
    uint8_t type = 0, len = 0;
    iBL_iParseResponse(data, size, &type, &len, out, 8);
    if (len > 8 || out[8] != 0xA5) abort();
    eBL2_iParseResponse(data, size, &type, &len, out, 8);
    if (len > 8 || out[8] != 0xA5) abort();

    uint8_t header[IBL_HEADER_SIZE] = {0};
    memcpy(header, data, size < sizeof header ? size : sizeof header);
    iFW_tsInfo info;
    iFW_GetInfo(header, (uint32_t)size, &info);
    if (info.u32ImageLength > size) abort();
    eBL2_FwGetInfo(&info, header, (uint32_t)size);
    if (info.u32ImageLength > size) abort();

    ZFLS_vOtaInfoWrite((const char *)data, (int)size);
    ZdevOta_vOtaDevPowerOn();
    return 0;
}
