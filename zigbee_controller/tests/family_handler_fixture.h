// Fixture of the heartbeat, light, curtain, security sensor and scene panel tests: the real
// handlers, ZCL core and northbound writers, with the coordinator link replaced by capture of every
// command sent, the MQTT client by capture of every published message (each value mapped back to
// its property id through the match list), the private transport by capture of its messages, and
// the timers on a driven clock.
#pragma once

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "base_fixture.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl_port.h"

namespace hfix {

// One command caught on its way to the coordinator link. Both capture hooks start from a zeroed
// Sent, so a member that does not apply to the caught command reads as 0 or empty. Check general
// before kind, since the same number can be a general command id or a cluster command id.
struct Sent {
    bool general;
    uint8_t kind;  // general command id, or the cluster command id
    uint32_t mode;
    uint64_t addr;
    uint16_t cluster;
    uint16_t attribute;
    uint8_t endpoint;
    uint16_t manu;
    uint8_t type;
    uint32_t packetId;
    uint16_t tag;
    uint8_t origin;
    // Holds its own copy of the bytes, so a test can look at them after the sender's buffer is
    // gone.
    std::vector<uint8_t> value;  // write value (host order)
    // Filled by on_cluster only, and by plain assignment, so a pointer inside it would still lead
    // to the sender's memory.
    ZCL_tuClusterPayload payload;
    // Set for a report configuration only; other commands leave all three at 0.
    uint16_t min, max, change;
};

struct Transport {
    uint8_t msgType, op, version, ep;
    std::vector<uint8_t> data;
    uint32_t packetId;
    uint8_t origin;
};

// One res_name and value pair found in a published message. It borrows from that message, so it
// must not be used after clear().
struct Value {
    std::string cmd;
    uint32_t id;
    uint16_t pid;
    std::string res;
    cJSON *value;  // owned by the message
};

// A reference to the base fixture's clock, not a copy: adding to g_now moves the time that fixture
// keeps.
inline uint64_t &g_now = ostrel_test::g_clock_ms;
inline std::vector<Sent> g_sent;
inline std::vector<Transport> g_transport;
inline std::vector<cJSON *> &g_published = ostrel_test::g_north_json;
// What on_transport answers. A test changes it to play a failing transport, and SetUp puts it back
// to 0.
inline int g_transport_result = 0;

inline void fill_header(Sent &s, const ZCL_tsZclHeader *h)
{
    s.mode = h->sAddress.u32Mode;
    s.addr = h->sAddress.u64Value;
    s.cluster = h->u16ClusterId;
    s.endpoint = h->u8DstEndpoint;
    s.manu = h->u16ManufacturerCode;
    s.packetId = h->u32PacketId;
    s.tag = h->u16RequestWord;
    // The origin shares the flags byte with other bits, so it is masked out first and then shifted
    // down to a plain number.
    s.origin = (uint8_t)((h->u8Flags & ZCL_HDR_ORIGIN_MASK) >> ZCL_HDR_ORIGIN_SHIFT);
}

// Keeps a general command as a flat record. Kinds other than read, write and report configuration
// leave only the header data and the kind. The answer is always 0, so a failing send cannot be
// played here.
inline int on_general(const ZCL_tsGeneralCmd *c)
{
    Sent s{};
    s.general = true;
    s.kind = c->u8Kind;
    fill_header(s, c->psHeader);
    if (c->u8Kind == ZCL_GENERAL_READ_ATTR) {
        s.attribute = c->uPayload.sRead.u16AttributeId;
    } else if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        s.attribute = c->uPayload.sWrite.u16AttributeId;
        s.type = c->uPayload.sWrite.u8DataType;
        s.value.assign(c->uPayload.sWrite.pu8Value, c->uPayload.sWrite.pu8Value + c->uPayload.sWrite.u8ValueLength);
    } else if (c->u8Kind == ZCL_GENERAL_CONFIG_REPORT) {
        s.attribute = c->uPayload.sConfigure.u16AttributeId;
        s.type = c->uPayload.sConfigure.u8DataType;
        s.min = c->uPayload.sConfigure.u16MinInterval;
        s.max = c->uPayload.sConfigure.u16MaxInterval;
        s.change = c->uPayload.sConfigure.u16ReportableChange;
    }
    g_sent.push_back(s);
    return 0;
}

inline int on_cluster(ZCL_tsClusterCmd *c)
{
    Sent s{};
    s.general = false;
    fill_header(s, c->psHeader);
    // The command id is read through the payload itself and cut to one byte, so 0x0102 would be
    // kept as 0x02.
    s.kind = (uint8_t)c->uPayload.u32CmdId;
    s.payload = c->uPayload;
    g_sent.push_back(s);
    return 0;
}

inline int on_transport(ZDEV_tsDevListItem *, uint8_t u8MsgType, uint8_t u8Op, uint8_t u8Version, uint8_t u8Ep,
                        uint8_t u8Len, const uint8_t *pu8Data, const ZCL_tsRequestInfo *psReq)
{
    // The message is recorded whatever result follows, so a test of a failing transport still sees
    // the attempt. A missing request is kept as packet id 0 and origin 0.
    g_transport.push_back({u8MsgType, u8Op, u8Version, u8Ep, std::vector<uint8_t>(pu8Data, pu8Data + u8Len),
                           psReq ? psReq->u32PacketId : 0, psReq ? psReq->u8Origin : (uint8_t)0});
    return g_transport_result;
}

class HandlerTest : public ostrel_test::GatewayTest {
protected:
    HandlerTest() : GatewayTest("handler-test", 1000000, {on_general, on_cluster}) {}

    void SetUp() override
    {
        GatewayTest::SetUp();
        // Drops whatever the base set-up has already published or sent, so a test sees only its
        // own traffic.
        clear();
        g_transport_result = 0;
        ZDEV_tsDeviceServices svc = {};
        svc.pfnTransportV2Write = on_transport;
        ZDEV_vSetDeviceServices(&svc);
        BACNET_vCommandHandlersInstall();
        ZSDEV_vHandlersInstall();
    }

    void TearDown() override
    {
        ZDEV_vSetDeviceServices(nullptr);
        GatewayTest::TearDown();
        // Cleared once more after the base fixture is down, so that nothing its teardown records
        // reaches the next test.
        clear();
    }

    // Empties the three captures but leaves the clock and g_transport_result alone, so it can also
    // be used in the middle of a test.
    static void clear()
    {
        ostrel_test::clear_north();
        g_sent.clear();
        g_transport.clear();
    }

    static ZDEV_tsDevListItem *device(uint32_t key, uint16_t deviceId, uint16_t shortId)
    {
        // The short address forms the low 16 bits of the MAC: 0x1234 gives 0x158d000000001234.
        // Devices of one test therefore need different short addresses.
        ZDEV_tsDevListItem *e = ostrel_test::add_device(0x158d000000000000ull | shortId, shortId, key, 0x115F);
        ZDEV_tsDevObject *o = e->psDevObject;
        o->u16DeviceID = deviceId;
        const char *model = ZDEV_pcGetModelIdByKey(key);
        // Copies at most one byte less than the field holds, keeping the last byte for the
        // terminator. A key without a model leaves the field as add_device made it.
        if (model != nullptr) strncpy(o->au8ModelId, model, sizeof o->au8ModelId - 1);
        return e;
    }

    // Every value published so far, in order, with the property id its resource name maps to.
    static std::vector<Value> values()
    {
        std::vector<Value> out;
        for (cJSON *m : g_published) {
            if (m == nullptr) continue;
            const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItem(m, "cmd"));
            uint32_t id = (uint32_t)cJSON_GetNumberValue(cJSON_GetObjectItem(m, "id"));
            const char *did = cJSON_GetStringValue(cJSON_GetObjectItem(m, "did"));
            collect(m, cmd ? cmd : "", id, did, out);
        }
        return out;
    }

    // Walks the message depth first and adds an object's own pair before those nested in it. The
    // did is passed by value, so one found deeper counts for its own branch only: a res_name
    // inside "params" uses the message's did unless its own object names another.
    static void collect(cJSON *j, const std::string &cmd, uint32_t id, const char *did, std::vector<Value> &out)
    {
        cJSON *it = nullptr;
        const char *d = cJSON_GetStringValue(cJSON_GetObjectItem(j, "did"));
        if (d != nullptr) did = d;
        cJSON *res = cJSON_GetObjectItem(j, "res_name");
        if (cJSON_IsString(res)) {
            // The value pointer is null when the object has no "value"; num and str then pass over
            // the entry, while pids still lists it.
            out.push_back({cmd, id, getPropertyID_Bacnet(res->valuestring, key_of(did)), res->valuestring,
                           cJSON_GetObjectItem(j, "value")});
        }
        cJSON_ArrayForEach(it, j)
        {
            if (cJSON_IsArray(it) || cJSON_IsObject(it)) collect(it, cmd, id, did, out);
        }
    }

    // Looks the device up when the test reads the values, not when they were published, so a
    // device removed in between gives key 0.
    static uint32_t key_of(const char *did)
    {
        ZDEV_tsDevObject *o = did ? ZDEV_psDeviceFindByDid(did) : nullptr;
        return o ? o->u32ModelKey : 0;
    }

    // The number last published for a property, or NaN.
    static double num(uint16_t pid, const char *cmd = nullptr)
    {
        // NaN equals nothing, so comparing the result with an expected number fails when no number
        // was published.
        double v = NAN;
        for (const Value &x : values()) {
            if (x.pid == pid && (cmd == nullptr || x.cmd == cmd) && cJSON_IsNumber(x.value)) v = x.value->valuedouble;
        }
        return v;
    }
    static std::string str(uint16_t pid, const char *cmd = nullptr)
    {
        std::string v = "<none>";
        for (const Value &x : values()) {
            if (x.pid == pid && (cmd == nullptr || x.cmd == cmd) && cJSON_IsString(x.value)) v = x.value->valuestring;
        }
        return v;
    }
    // Lists the ids in publishing order, repeats included, whatever type the value has.
    static std::vector<uint16_t> pids(const char *cmd = nullptr)
    {
        std::vector<uint16_t> out;
        for (const Value &x : values()) {
            if (cmd == nullptr || x.cmd == cmd) out.push_back(x.pid);
        }
        return out;
    }

    // A data-info row for a value handed straight to a handler.
    static ZCL_tsAttributeDataInfo info(uint16_t attr, uint8_t type)
    {
        ZCL_tsAttributeDataInfo i;
        memset(&i, 0, sizeof i);
        i.u16AttributeId = attr;
        i.u8DataType = type;
        i.u8Size = 64;
        return i;
    }

    // A received value in the core's zero-filled value buffer.
    static std::vector<uint8_t> buf(std::initializer_list<uint8_t> b)
    {
        std::vector<uint8_t> v(b);
        // Pads with zeros up to ZDEV_VALUE_BUF; a longer list would be cut to that size.
        v.resize(ZDEV_VALUE_BUF, 0);
        return v;
    }

    // The default packet id is not 0, so it can be told from the 0 that on_transport records
    // without a request.
    static ZSDEV_tsDevAttributeRequest request(uint32_t kind, void *data, uint32_t packetId = 77, uint16_t tag = 0)
    {
        return ostrel_test::attribute_request(kind, data, packetId, tag);
    }
};

}  // namespace hfix
