// Messages of the Silicon Labs host: the first byte picks the topic, the rest is the payload.
// Every handling bounds what it copies by the buffer and by what arrived.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "coordinator/coordinator.h"
#include "fuzz_scratch.h"
#include "ota/ota_report.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_recv.h"
#include "links/silabs/silabs_transfer.h"
#include "zconfig.h"

static void no_publish(const char *, const char *) {}
static void no_report(const ZdevOta_tsReport *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool s_bReady = false;
    if (!s_bReady) {
        fuzz_scratch::enter("silabs_message_fuzz", true);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
        ZCDEV_vSetSaveEnable(0);
        ZCDEV_vCoordinatorReset();
        ZSICL_vSetPublisher(no_publish);
        ZdevOta_vSetReportSink(no_report);
        s_bReady = true;
    }
    if (size < 1) return 0;
    static const char *const s_apcNames[] = {"heartbeat", "settings", "devicejoined", "deviceleft",
                                             "MessageReceived", "MessagePreSentCallback", "otaEvent",
                                             "upgradeNCP", "FileManagement", "Info", "Ping", "device"};
    std::string topic = std::string("gw/000B57FFFE123456/") + s_apcNames[data[0] % 12];
    ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), (const char *)data + 1, (int)(size - 1));
    ZSICL_vUpgradeInfoClear();
    return 0;
}
