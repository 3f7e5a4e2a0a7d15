// Switch and air-conditioning handlers under outside input: private transport frames of every
// sub-type and record index from wired switches, pass-through modules, companions and VRF
// controllers; attribute reports and write answers of every describe row; northbound text writes
// (bound-device lists, time windows, sensor binding JSON, compress codes, octet-string texts,
// second-generation transport messages as hex text or JSON); second-generation transport frames
// reported by current-generation switches.
// Input: byte 0 the device, byte 1 the path (low two bits) and flags, byte 2 a row or property
// index, byte 3 a data type, the rest the frame, value or text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_scratch.h"
#include "handlers/air_conditioner.h"
#include "handlers/switch.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/bacnet_record.h"
#include "zcl/packet_record.h"

namespace {

const struct {
    uint32_t key;
    uint16_t devId;
} kDevices[] = {{20, 0x0000}, {7, 0x0000}, {211, 0x0000}, {167, 0x0000}, {8, 0x0000},  {1047, 0x0000},
                {428, 0x0000}, {178, 0x0000}, {219, 0x0000}, {38, 0x0301},  {200, 0x0301}, {1048, 0x0301},
                {1049, 0x0301}, {19, 0x0302}, {355, 0x0000}, {418, 0x0000}};

const uint16_t kTextProperties[] = {0x0023, 0x0026, 0x0029, 0x0050, 0x010C, 0x0301, 17,     27,
                                    14,     23,     69,     99,     109,    0x3001, 0x3004, 0x3006};

const ZDEV_tsDevHandler *handler_of(uint16_t devId)
{
    return devId == 0x0000 ? &ZdevSwitch_sDevHandler : &ZdevHvac_sDevHandler;
}

// The n-th describe row the model matches (wrapping), or none.
const ZDEV_tsDevAttributeDescribe *row_of(const ZDEV_tsDevHandler *h, uint32_t key, uint8_t n)
{
    int rows = h->iDescribeCount(), matching = 0;
    for (int i = 0; i < rows; i++) matching += h->bModelKeyMatch(h->psDevAttributeDescribe[i].u32ModelKey, key);
    if (matching == 0) return nullptr;
    int want = n % matching;
    for (int i = 0; i < rows; i++) {
        if (h->bModelKeyMatch(h->psDevAttributeDescribe[i].u32ModelKey, key) && want-- == 0) {
            return &h->psDevAttributeDescribe[i];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch::enter("switch_climate_fuzz", true);
    if (size < 4) return 0;
    static ZDEV_tsDevObject dev;
    static ZDEV_tsDevListItem entry;
    const auto &d = kDevices[data[0] % (sizeof kDevices / sizeof kDevices[0])];
    memset(&dev, 0, sizeof dev);
    dev.u32ModelKey = d.key;
    dev.u16DeviceID = d.devId;
    dev.u16ShortId = 0x1234;
    dev.u16ManufacturerCode = 0x115F;
    dev.u64MacAddr = 0x158d0001a2b3c4ull;
    memcpy(dev.au8DevDid, "velk.158d0001a2b3c4", 19);
    entry.psDevObject = &dev;
    entry.psAttributeList = nullptr;
    const ZDEV_tsDevHandler *h = handler_of(d.devId);
    const uint8_t *rest = data + 4;
    size_t n = size - 4;

    switch (data[1] & 3) {
    case 0: {
        // A transport frame in a buffer of its own size; a pending send for an answer to match.
        ZCL_tsAddress a{ZCL_ADDR_MODE_IEEE, dev.u64MacAddr};
        uint8_t one = 1;
        ZCL_tsRequestInfo req{};
        req.u32PacketId = 7;
        ZSDEV_iVelkTransportPayloadSend(a, 0x80, 1, 1, &one, 0x115F, &req);
        uint8_t *frame = new uint8_t[n ? n : 1];
        if (n) memcpy(frame, rest, n);
        ZSDEV_iVelkTransportPayloadHandle(&entry, frame, n, data[1] & 4);
        // The handlers' own entry points with a decoded payload of exactly n bytes.
        ZSDEV_tsVelkTransportPayload m{};
        m.u8DataLen = (uint8_t)(n > 255 ? 255 : n);
        m.u8OperatorType = (data[1] & 8) ? ZSDEV_TRANSPORT_OP_WRITE_ANSWER : ZSDEV_TRANSPORT_OP_REQUEST;
        m.pu8Data = frame;
        ZdevSwitch_iVelkTransportPayloadHandle(&entry, &m);
        ZdevHvac_iVelkTransportPayloadHandle(&entry, &m);
        delete[] frame;
        break;
    }
    case 1:
    case 2: {
        // A report (1) or a write answer (2) of a row, the value in the stack's 264-byte buffer.
        const ZDEV_tsDevAttributeDescribe *r = row_of(h, d.key, data[2]);
        if (r == nullptr) break;
        uint8_t *value = (uint8_t *)calloc(1, 264);
        memcpy(value, rest, n > 264 ? 264 : n);
        ZCL_tsAttributeDataInfo info{r->u16Attribute, data[3], 8, 0};
        if ((data[1] & 3) == 1) {
            h->iDevAttributeReport(&entry, r->u16Cluster, &info, r->u8EndPoint, value);
        } else {
            ZSDEV_tsDevAttributeRequest req{};
            req.u32RequestKind = 2;
            req.pvData = value;
            req.u32PacketId = 9;
            req.u16Tag = (uint16_t)(data[2] << 8 | data[3]);
            h->iDevAttributeWrite(&entry, 0, 0, r->u8EndPoint, r->u16Cluster, &info, &req);
            h->iDevAttributeRead(&entry, 0, r->u8EndPoint, r->u16Cluster, &info, &req);
        }
        free(value);
        break;
    }
    default: {
        // A northbound text write.
        char *text = (char *)malloc(n + 1);
        memcpy(text, rest, n);
        text[n] = '\0';
        const char *p = text;
        ZSDEV_tsDevAttributeRequest req{};
        req.u32RequestKind = 1;
        req.pvData = &p;
        req.u32PacketId = 11;
        uint16_t pid = kTextProperties[data[2] % (sizeof kTextProperties / sizeof kTextProperties[0])];
        h->iDevAttributeWrite(&entry, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &req);
        uint64_t v;
        ZdevHvac_iCompressCodeSet(&v, text);
        uint32_t w;
        ZdevSwitch_iTimeWindowParse(text, &w);
        free(text);
        break;
    }
    }
    ZSDEV_vVelkTransportReset();
    ZSDEV_vVelkTransportV2Reset();
    VELK_vV2ReassemblyExpire(UINT64_MAX);
    ZWLH_vPacketRecordClear();
    BACNET_vRecordsClear();
    return 0;
}
