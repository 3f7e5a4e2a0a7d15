// Northbound commands on "zigbee/recv" and "ioctl/recv" through the command handlers into the
// property routing, the common properties and the plug handler, for a plug the registry knows.
// Input: byte 0 bit 0 picks the topic (zigbee/recv or ioctl/recv), the rest is the payload.
#include <stdint.h>
#include <string.h>

#include "handlers/handlers.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/packet_record.h"
#include "zlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZDEV_tsDevObject *dev = nullptr;
    if (dev == nullptr) {
        log_output_level_set(0);
        BACNET_vCommandHandlersInstall();
        ZSDEV_vHandlersInstall();
        dev = new ZDEV_tsDevObject();
        dev->u32ModelKey = 11;
        dev->u16DeviceID = 0x0051;
        dev->u16ShortId = 0x1234;
        dev->u64MacAddr = 0x158d0001a2b3c4ull;
        memcpy(dev->au8DevDid, "velk.158d0001a2b3c4", 19);
        ZDEV_tsDevListItem *entry = new ZDEV_tsDevListItem();
        entry->psDevObject = dev;
        ZDEV_vDeviceListAdd(entry);
    }
    if (size < 1) return 0;
    const char *topic = (data[0] & 1) ? "ioctl/recv" : "zigbee/recv";
    BACNET_iMqttMessageHandle(topic, (int)strlen(topic), (const char *)data + 1, (int)size - 1);
    BACNET_vRecordsClear();
    ZWLH_vPacketRecordClear();
    ZSDEV_vVelkTransportReset();
    return 0;
}
