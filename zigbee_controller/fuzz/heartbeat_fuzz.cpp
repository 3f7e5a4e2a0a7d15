// Device heartbeats: byte 0 selects the form (bit 0: old fixed layout, else tagged) and, through
// its upper bits, the device's family; the rest is the record from its length byte on, held in a
// buffer of its own size so any read past it is caught. Both parsers, the report and the version
// update run on it.
#include <stdint.h>
#include <string.h>

#include "fuzz_scratch.h"
#include "handlers/heartbeat.h"
#include "protocol/bacnet/bacnet_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch::enter("heartbeat_fuzz", true);
    if (size < 1) return 0;
    static const struct {
        uint32_t key;
        uint16_t deviceId;
    } devices[] = {{53, 0x0402}, {439, 0x0402}, {391, 0x0100}, {52, 0x0107}, {444, 0x0203},
                   {11, 0x0051}, {418, 0x0000}, {1048, 0x0301}, {1049, 0x0301}, {443, 0x0107},
                   {372, 0x0000}, {355, 0x0000}, {366, 0x0106}, {397, 0xFFF1}, {9999, 0x0000},
                   {72, 0x0203}};
    const auto &pick = devices[(data[0] >> 1) % (sizeof devices / sizeof devices[0])];
    static ZDEV_tsDevObject dev;
    static ZDEV_tsDevListItem entry;
    memset(&dev, 0, sizeof dev);
    memset(&entry, 0, sizeof entry);
    dev.u32ModelKey = pick.key;
    dev.u16DeviceID = pick.deviceId;
    dev.u16ShortId = 0x1234;
    dev.u64MacAddr = 0x158d0001a2b3c4ull;
    memcpy(dev.au8DevDid, "velk.158d0001a2b3c4", 19);
    entry.psDevObject = &dev;
    size_t n = size - 1;
    uint8_t *record = new uint8_t[n ? n : 1];
    if (n) memcpy(record, data + 1, n);
    if (data[0] & 1) {
        ZdevHeartBeat_vHeartbeatOldHandle(&entry, record, n);
    } else if (n > 0) {
        ZdevHeartBeat_vHeartbeatNewHandle(&entry, record, n);
    }
    delete[] record;
    BACNET_vRecordsClear();
    return 0;
}
