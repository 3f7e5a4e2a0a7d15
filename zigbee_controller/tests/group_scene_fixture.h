// Shared fixture of the group and scene record tests: a driven clock, the northbound messages
// published, every cluster and general command the ZCL core hands to the link (through the Silicon
// Labs senders of the ZCL core's table of calls), and devices added straight to the registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "devices/device.h"
#include "file_store.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "testing/support/temp_dir.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"
#include "ztimer.h"

namespace gs {

inline uint64_t g_now = 5000000;
inline uint64_t clock_now() { return g_now; }

inline std::vector<cJSON *> g_published;
inline void on_publish(const char *, const char *pcText, int iLen)
{
    g_published.push_back(cJSON_ParseWithLength(pcText, (size_t)iLen));
}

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
    s.header = *c->psHeader;
    s.kind = c->u8Kind;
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
    if (c->psHeader->u16ClusterId == ZCL_CLUSTER_SCENES && c->uPayload.sScene.pu8Ext != nullptr) {
        s.ext.assign(c->uPayload.sScene.pu8Ext, c->uPayload.sScene.pu8Ext + c->uPayload.sScene.u16ExtLength);
    }
    s.payload.sScene.pu8Ext = nullptr;
    g_sent.push_back(s);
    return 0;
}

inline ZCL_tePlatform silabs() { return ZCL_PLATFORM_SILABS; }

inline std::string text(const cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    free(t);
    return s;
}

class Fixture : public ::testing::Test {
protected:
    std::string dir_;
    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("group-scene-test");
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        g_now = 5000000;
        ZTIMER_vSetClock(clock_now);
        clear();
        BACNET_vSetPublishHook(on_publish);
        BACNET_vPacketIdReset();
        ZWLH_vPacketRecordClear();
        ZCL_tsPort port = {};
        port.pfnChipPlatform = silabs;
        port.pfnSilabsSendGeneral = on_general;
        port.pfnSilabsSendCluster = on_cluster;
        ZCL_vSetPort(&port);
        ZDEV_iDeviceObjectClean();
    }

    void TearDown() override
    {
        BACNET_vSetPublishHook(nullptr);
        BACNET_vSetActionHooks(nullptr);
        BACNET_vSetGroupSceneHooks(nullptr);
        ZCL_vSetPort(nullptr);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZWLH_vPacketRecordClear();
        ZDEV_iDeviceObjectClean();
        clear();
        test_support::RemoveTree(dir_);
    }

    static void clear()
    {
        for (cJSON *j : g_published) cJSON_Delete(j);
        g_published.clear();
        g_sent.clear();
    }

    static ZDEV_tsDevObject *device(const char *did, uint16_t shortId)
    {
        ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
        ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
        o->u32ModelKey = 90;
        o->u16DeviceID = 0x0051;
        o->u16ShortId = shortId;
        o->u64MacAddr = 0x158d000000000000ull | shortId;
        strncpy(o->au8DevDid, did, sizeof o->au8DevDid - 1);
        e->psDevObject = o;
        ZDEV_vDeviceListAdd(e);
        return o;
    }

    static const cJSON *last() { return g_published.empty() ? nullptr : g_published.back(); }
    static const cJSON *get(const cJSON *j, const char *k) { return cJSON_GetObjectItemCaseSensitive(j, k); }
    static double num(const cJSON *j, const char *k) { return cJSON_GetNumberValue(get(j, k)); }
    static std::string str(const cJSON *j, const char *k)
    {
        const char *s = cJSON_GetStringValue(get(j, k));
        return s ? s : "";
    }
    static cJSON *json(const char *t) { return cJSON_Parse(t); }
};

}  // namespace gs
