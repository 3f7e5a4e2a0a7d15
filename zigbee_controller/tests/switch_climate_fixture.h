// Fixture of the switch and climate handler tests: one device object of a chosen model, every Zigbee command
// the handler sends captured through the ZCL port, and every northbound message captured through
// the publish hook and read back as (property id, value) pairs through the match table.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base_fixture.h"
#include "handlers/handlers.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_record.h"
#include "zcl/zcl_port.h"
#include "zconfig.h"

namespace swc_test {

struct Sent {
    bool general;
    uint8_t kind;
    uint16_t cluster;
    uint16_t attribute;
    uint8_t endpoint;
    uint16_t manu;
    uint8_t type;
    std::vector<uint8_t> value;  // written value; for cluster commands the command id
    uint16_t word;               // the request word kept with the command
    ZCL_tuClusterPayload payload;
};

struct Entry {
    std::string cmd;    // "report", "read_rsp", "write_ack", ...
    int pid;            // -1: resource name without a row
    std::string value;  // compact JSON of the value
    uint32_t id;
};

inline std::vector<Sent> &sent()
{
    static std::vector<Sent> s;
    return s;
}
inline std::vector<std::string> &published() { return ostrel_test::g_north_text; }
inline uint64_t &now() { return ostrel_test::g_clock_ms; }

inline int on_general(const ZCL_tsGeneralCmd *c)
{
    Sent s{};
    s.general = true;
    s.kind = c->u8Kind;
    s.cluster = c->psHeader->u16ClusterId;
    s.endpoint = c->psHeader->u8DstEndpoint;
    s.manu = c->psHeader->u16ManufacturerCode;
    s.word = c->psHeader->u16RequestWord;
    if (c->u8Kind == ZCL_GENERAL_READ_ATTR) s.attribute = c->uPayload.sRead.u16AttributeId;
    if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        s.attribute = c->uPayload.sWrite.u16AttributeId;
        s.type = c->uPayload.sWrite.u8DataType;
        s.value.assign(c->uPayload.sWrite.pu8Value, c->uPayload.sWrite.pu8Value + c->uPayload.sWrite.u8ValueLength);
    }
    sent().push_back(s);
    return 0;
}

inline int on_cluster(ZCL_tsClusterCmd *c)
{
    Sent s{};
    s.cluster = c->psHeader->u16ClusterId;
    s.endpoint = c->psHeader->u8DstEndpoint;
    s.manu = c->psHeader->u16ManufacturerCode;
    s.word = c->psHeader->u16RequestWord;
    s.value = {(uint8_t)c->uPayload.u32CmdId};
    s.payload = c->uPayload;
    sent().push_back(s);
    return 0;
}

class HandlerTest : public ostrel_test::GatewayTest {
public:
    ZDEV_tsDevObject dev_{};
    ZDEV_tsDevListItem entry_{};
    using GatewayTest::dir_;
    std::vector<ZDEV_tsDevListItem *> others_;

    HandlerTest() : GatewayTest("handler-test", 1000000, {on_general, on_cluster}) {}

    void SetUp() override
    {
        GatewayTest::SetUp();
        ZCFG_psGetSettings()->u16ManufacturerCode = 0x115F;
        sent().clear();
        ZSDEV_vVelkTransportReset();
        ZSDEV_vVelkTransportV2Reset();
        ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
    }

    void TearDown() override
    {
        ZDEV_vDeviceListEmpty();
        others_.clear();
        ZDEV_vDevAttributeListFree(entry_.psAttributeList);
        entry_.psAttributeList = nullptr;
        GatewayTest::TearDown();
        ZSDEV_vVelkTransportReset();
        ZSDEV_vVelkTransportV2Reset();
    }

    void device(uint32_t key, uint16_t devId)
    {
        ZDEV_vDevAttributeListFree(entry_.psAttributeList);
        memset(&dev_, 0, sizeof dev_);
        dev_.u32ModelKey = key;
        dev_.u16DeviceID = devId;
        dev_.u16ShortId = 0x1234;
        dev_.u16ManufacturerCode = 0x115F;
        dev_.u64MacAddr = 0x158d0001a2b3c4ull;
        dev_.u8JoinType = 1;
        const char *model = ZDEV_pcGetModelIdByKey(key);
        strncpy(dev_.au8ModelId, model ? model : "velk.test", sizeof dev_.au8ModelId - 1);
        strncpy(dev_.au8DevDid, "velk.158d0001a2b3c4", sizeof dev_.au8DevDid);
        entry_.psDevObject = &dev_;
        entry_.psAttributeList = nullptr;
        sent().clear();
        published().clear();
    }

    // Another device in the registry's list (found by its address, short id and device id).
    void other(uint64_t mac, uint16_t shortId, uint16_t manu = 0x1037)
    {
        others_.push_back(ostrel_test::add_device(mac, shortId, 10, manu));
    }

    // Every entry of every published message, with the property id its resource name maps to.
    std::vector<Entry> entries() const
    {
        std::vector<Entry> out;
        for (const std::string &m : published()) {
            cJSON *doc = cJSON_Parse(m.c_str());
            if (doc == nullptr) continue;
            const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItem(doc, "cmd"));
            cJSON *idItem = cJSON_GetObjectItem(doc, "id");
            uint32_t id = cJSON_IsNumber(idItem) ? (uint32_t)idItem->valuedouble : 0;
            cJSON *params = cJSON_GetObjectItem(doc, "params");
            cJSON *e;
            cJSON_ArrayForEach(e, params)
            {
                const char *res = cJSON_GetStringValue(cJSON_GetObjectItem(e, "res_name"));
                cJSON *v = cJSON_GetObjectItem(e, "value");
                int pid = -1;
                if (res != nullptr) {
                    uint8_t t, o;
                    uint16_t r;
                    BACNET_vStrResourceIdParse(res, &t, &o, &r);
                    BACNET_tsMatchRow row;
                    if (BACNET_iMatchListFindByBacnet(dev_.u32ModelKey, t, o, r, &row) == 0) pid = row.u16DevPropertyId;
                }
                char *p = v ? cJSON_PrintUnformatted(v) : nullptr;
                out.push_back({cmd ? cmd : "", pid, p ? p : "", id});
                cJSON_free(p);
            }
            cJSON_Delete(doc);
        }
        return out;
    }

    // "pid=value" of every entry, joined by " " (values as compact JSON).
    std::string summary() const
    {
        std::string s;
        for (const Entry &e : entries()) {
            char head[16];
            snprintf(head, sizeof head, "%04X=", e.pid < 0 ? 0xFFFF : e.pid);
            if (!s.empty()) s += " ";
            s += head + e.value;
        }
        return s;
    }

    static std::vector<uint8_t> value(std::vector<uint8_t> v)
    {
        v.resize(264, 0);
        return v;
    }

    ZSDEV_tsDevAttributeRequest request(uint32_t kind, void *data, uint32_t packet = 0, uint16_t tag = 0)
    {
        return ostrel_test::attribute_request(kind, data, packet, tag);
    }
};

}  // namespace swc_test
