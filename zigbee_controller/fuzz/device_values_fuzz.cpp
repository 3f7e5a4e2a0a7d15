// Device values opened or walked by the controller: a Door Lock protected value with and without
// a lock key, and a device's diagnostic items. Nothing read or copied may pass the input or the
// destination buffer.
#include <stdint.h>
#include <stdlib.h>

#include <cJSON.h>

#include "devices/device_status.h"
#include "clusters/zcl_doorlock.h"
#include "zlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        log_output_level_set(0);
        return true;
    }();
    (void)quiet;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[ZCL_DOORLOCK_BUF];
    size_t n = 0;
    if (ZclDoorLock_eOpen(key, data, size, out, &n) == ZCL_DOORLOCK_OK && n > ZCL_DOORLOCK_BUF) abort();
    if (ZclDoorLock_eOpen(nullptr, data, size, out, &n) == ZCL_DOORLOCK_OK && n > ZCL_DOORLOCK_BUF) abort();
    char *text = ZDEV_pcDiagnosticItemsText(data, size);
    if (text != nullptr) cJSON_free(text);
    return 0;
}
