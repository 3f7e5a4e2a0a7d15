// Shared fixture of the private-cluster, transport, history and automation tests: a data directory
// of the test's own, a driven clock, the ZCL core on a recording link (every general command and
// every 0xFFF2 frame written is kept), the northbound messages published, and devices made on demand.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "file_store.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/zapi.h"
#include "storage.h"
#include "testing/support/temp_dir.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zcl/zcl_velk_object_name.h"
#include "zlog.h"
#include "ztimer.h"

namespace velk_test {

inline uint64_t g_now = 1000000;
inline uint64_t fake_clock() { return g_now; }

struct Written {
    ZCL_tsAddress addr;
    uint16_t cluster;
    uint16_t attribute;
    uint16_t manu;
    uint8_t type;
    uint32_t packetId;
    std::vector<uint8_t> value;
};
inline std::vector<Written> g_written;
inline std::vector<std::string> g_published;

inline int on_general(const ZCL_tsGeneralCmd *c)
{
    if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        const auto &w = c->uPayload.sWrite;
        g_written.push_back({c->psHeader->sAddress, c->psHeader->u16ClusterId, w.u16AttributeId,
                             c->psHeader->u16ManufacturerCode, w.u8DataType, c->psHeader->u32PacketId,
                             std::vector<uint8_t>(w.pu8Value, w.pu8Value + w.u8ValueLength)});
    }
    return 0;
}
inline int on_cluster(ZCL_tsClusterCmd *) { return 0; }
inline ZCL_tePlatform silabs() { return ZCL_PLATFORM_SILABS; }
inline void on_publish(const char *, const char *t, int n) { g_published.emplace_back(t, (size_t)n); }

// The 0xFFF2 frames written, in order.
inline std::vector<std::vector<uint8_t>> frames()
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &w : g_written) {
        if (w.cluster == 0xFCC0 && w.attribute == 0xFFF2) out.push_back(w.value);
    }
    return out;
}

// A frame as a device sends it (independent of the production encoder): single frame when all==1.
inline std::vector<uint8_t> device_frame(uint8_t type, uint8_t op, uint8_t seq, const std::vector<uint8_t> &payload,
                                         uint8_t all = 1, uint8_t cur = 1)
{
    std::vector<uint8_t> f = {0, 0xAA, type, (uint8_t)payload.size(), (uint8_t)(op << 5 | 1 << 2 | (all > 1 ? 2 : 0)),
                              seq};
    if (all > 1) {
        f.push_back(all);
        f.push_back(cur);
    }
    unsigned s = 0;
    for (size_t i = 1; i < f.size(); i++) s += f[i];
    f.push_back((uint8_t)(0x100 - (s & 0xFF)));
    f.insert(f.end(), payload.begin(), payload.end());
    f[0] = (uint8_t)(f.size() - 1);
    return f;
}

class Fixture : public ::testing::Test {
protected:
    std::string dir_;

    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("velk-test");
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        g_now = 1000000;
        ZTIMER_vSetClock(fake_clock);
        g_written.clear();
        g_published.clear();
        BACNET_vSetPublishHook(on_publish);
        ZWLH_vPacketRecordClear();
        ZCL_tsPort port = {};
        port.pfnChipPlatform = silabs;
        port.pfnSilabsSendGeneral = on_general;
        port.pfnSilabsSendCluster = on_cluster;
        ZCL_vSetPort(&port);
        storage_entry_list_reset();
        ZDEV_iDeviceObjectClean();
        ZSDEV_vVelkTransportV2Reset();
        while (ZSDEV_psVelkDevObjectNameHead() != nullptr) {
            ZSDEV_vVelkDevObjectNameRemove(ZSDEV_psVelkDevObjectNameHead()->u64MacAddr);
        }
    }

    void TearDown() override
    {
        ZSDEV_vVelkTransportV2Reset();
        ZSDEV_vVelkTransportV2SetHooks(nullptr);
        while (ZSDEV_psVelkDevObjectNameHead() != nullptr) {
            ZSDEV_vVelkDevObjectNameRemove(ZSDEV_psVelkDevObjectNameHead()->u64MacAddr);
        }
        BACNET_vSetPublishHook(nullptr);
        ZCL_vSetPort(nullptr);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZWLH_vPacketRecordClear();
        ZDEV_iDeviceObjectClean();
        storage_entry_list_reset();
        test_support::RemoveTree(dir_);
    }

    // Advances the clock in 10 ms timer ticks and runs the transport's 500 ms step on its beat.
    void advance(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
            if (g_now % 500 == 0) ZSDEV_vVelkTransportV2Task();
        }
    }

    ZDEV_tsDevListItem *device(uint16_t shortId, uint32_t key = 0xFFFFFFFFu, uint8_t appVer = 3)
    {
        ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
        ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
        o->u32ModelKey = key;
        o->u16ShortId = shortId;
        o->u16ManufacturerCode = 0x115F;
        o->u64MacAddr = 0x158d000000000000ull | shortId;
        o->u8AppVer = appVer;
        snprintf(o->au8DevDid, sizeof o->au8DevDid, "velk.%llx", (unsigned long long)o->u64MacAddr);
        e->psDevObject = o;
        ZDEV_vDeviceListAdd(e);
        return e;
    }
};

}  // namespace velk_test
