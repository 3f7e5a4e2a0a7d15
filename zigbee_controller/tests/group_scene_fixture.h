// Shared fixture of the group and scene record tests: a driven clock, the northbound messages
// published, every cluster and general command the ZCL core hands to the link (through the Silicon
// Labs senders of the ZCL core's table of calls), and devices added straight to the registry.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base_fixture.h"
#include "devices/device.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl_port.h"

namespace gs {

// A reference to the base fixture's clock, not a copy: a test that adds 10000 to it moves the time
// the code under test sees by 10 s.
inline uint64_t &g_now = ostrel_test::g_clock_ms;
inline std::vector<cJSON *> &g_published = ostrel_test::g_north_json;

// One recorded command of either kind. The flag general tells which fields were filled; the others
// stay zero.
struct Sent {
    bool general;
    ZCL_tsZclHeader header;
    ZCL_tuClusterPayload payload;  // cluster commands
    std::vector<uint8_t> ext;      // Add Scene extension fields
    uint8_t kind;                  // general commands
    uint16_t attribute;
    uint8_t type;
    std::vector<uint8_t> value;
};
inline std::vector<Sent> g_sent;

inline int on_general(const ZCL_tsGeneralCmd *c)
{
    Sent s{};
    s.general = true;
    // Header and value are copied, so a test can inspect them after the sender's own buffers are
    // gone.
    s.header = *c->psHeader;
    s.kind = c->u8Kind;
    // sWrite is read for attribute writes alone; other general commands are recorded with just
    // their header and kind.
    if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        s.attribute = c->uPayload.sWrite.u16AttributeId;
        s.type = c->uPayload.sWrite.u8DataType;
        s.value.assign(c->uPayload.sWrite.pu8Value, c->uPayload.sWrite.pu8Value + c->uPayload.sWrite.u8ValueLength);
    }
    g_sent.push_back(s);
    return 0;
}

inline int on_cluster(ZCL_tsClusterCmd *c)
{
    Sent s{};
    s.header = *c->psHeader;
    s.payload = c->uPayload;
    // pu8Ext is a member of the scene payload, so the cluster is checked before the pointer is
    // trusted.
    if (c->psHeader->u16ClusterId == ZCL_CLUSTER_SCENES && c->uPayload.sScene.pu8Ext != nullptr) {
        s.ext.assign(c->uPayload.sScene.pu8Ext, c->uPayload.sScene.pu8Ext + c->uPayload.sScene.u16ExtLength);
    }
    // The bytes now live in ext; the pointer is dropped so that no test follows it into the
    // sender's buffer.
    s.payload.sScene.pu8Ext = nullptr;
    g_sent.push_back(s);
    return 0;
}

// Compact JSON text for exact comparison, or an empty string if printing fails. The printed buffer
// belongs to the caller and is freed here.
inline std::string text(const cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    free(t);
    return s;
}

class Fixture : public ostrel_test::GatewayTest {
protected:
    Fixture() : GatewayTest("group-scene-test", 5000000, {on_general, on_cluster}) {}

    void SetUp() override
    {
        GatewayTest::SetUp();
        // Cleared after the base set-up, so commands sent while it ran are not counted.
        g_sent.clear();
    }

    void TearDown() override
    {
        // Hooks are removed before the base tears down, so none set by a test stays in place for
        // the next.
        BACNET_vSetActionHooks(nullptr);
        BACNET_vSetGroupSceneHooks(nullptr);
        g_sent.clear();
        GatewayTest::TearDown();
    }

    static void clear()
    {
        ostrel_test::clear_north();
        g_sent.clear();
    }

    // The MAC is a fixed prefix with the short id in its low bits: 0x1010 gives
    // 0x158d000000001010. The did is the test's own text.
    static ZDEV_tsDevObject *device(const char *did, uint16_t shortId)
    {
        ZDEV_tsDevObject *o = ostrel_test::add_device(0x158d000000000000ull | shortId, shortId, 90, 0)->psDevObject;
        o->u16DeviceID = 0x0051;
        strncpy(o->au8DevDid, did, sizeof o->au8DevDid - 1);
        return o;
    }

    static const cJSON *last() { return g_published.empty() ? nullptr : g_published.back(); }
    static const cJSON *get(const cJSON *j, const char *k) { return cJSON_GetObjectItemCaseSensitive(j, k); }
    // A missing key gives NaN, which equals nothing, so the comparison fails instead of crashing.
    static double num(const cJSON *j, const char *k) { return cJSON_GetNumberValue(get(j, k)); }
    static std::string str(const cJSON *j, const char *k)
    {
        const char *s = cJSON_GetStringValue(get(j, k));
        return s ? s : "";
    }
    // The caller owns the result and must release it with cJSON_Delete.
    static cJSON *json(const char *t) { return cJSON_Parse(t); }
};

}  // namespace gs
