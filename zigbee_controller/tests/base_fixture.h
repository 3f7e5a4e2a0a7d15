// The set-up the unit-test fixtures share: a data directory of the test's own, the timer clock on
// a value the test drives, every message published north kept, and the ZCL core on a Silicon Labs
// link whose general and cluster commands go to the recorders a fixture names. Each fixture keeps
// its own record of what the link was sent (its tests read it in their own shape); what is the
// same everywhere is set up and torn down here once.
#pragma once

#include <cJSON.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "link_fixture.h"
#include "devices/device.h"
#include "file_store.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/zapi.h"
#include "testing/support/temp_dir.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zcl/zcl_velk_object_name.h"
#include "zlog.h"
#include "ztimer.h"

namespace ostrel_test {

// The time every timer reads, in ms. A fixture gives it a start; tests set and advance it.
inline uint64_t g_clock_ms = 0;
inline uint64_t clock_ms() { return g_clock_ms; }

inline void clock_start(uint64_t ms)
{
    g_clock_ms = ms;
    ZTIMER_vSetClock(clock_ms);
}

// No timer outlives its test, and the timers go back to the real clock.
inline void clock_stop()
{
    ZTIMER_vClearAll();
    ZTIMER_vSetClock(nullptr);
}

// Every message published north, in order: the text as it went out, and the same parsed (nullptr
// where the text is not JSON), owned here.
inline std::vector<std::string> g_north_text;
inline std::vector<cJSON *> g_north_json;

inline void record_north(const char *, const char *pcText, int iLen)
{
    size_t n = iLen > 0 ? (size_t)iLen : 0;
    g_north_text.emplace_back(pcText, n);
    g_north_json.push_back(cJSON_ParseWithLength(pcText, n));
}

inline void clear_north()
{
    for (cJSON *j : g_north_json) cJSON_Delete(j);
    g_north_json.clear();
    g_north_text.clear();
}

// Empties the list of private-cluster object names (it lives apart from the registry).
inline void object_names_clear()
{
    while (ZSDEV_psVelkDevObjectNameHead() != nullptr) {
        ZSDEV_vVelkDevObjectNameRemove(ZSDEV_psVelkDevObjectNameHead()->u64MacAddr);
    }
}

// A device put straight into the registry's list (no join, no files), its did "velk.<mac>". The
// registry owns it from here. The caller sets whatever else its tests read.
inline ZDEV_tsDevListItem *add_device(uint64_t mac, uint16_t shortId, uint32_t modelKey, uint16_t manufacturer)
{
    ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
    ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
    o->u64MacAddr = mac;
    o->u16ShortId = shortId;
    o->u32ModelKey = modelKey;
    o->u16ManufacturerCode = manufacturer;
    snprintf(o->au8DevDid, sizeof o->au8DevDid, "velk.%llx", (unsigned long long)mac);
    e->psDevObject = o;
    ZDEV_vDeviceListAdd(e);
    return e;
}

// A request as the northbound side hands it to a handler.
inline ZSDEV_tsDevAttributeRequest attribute_request(uint32_t kind, void *data, uint32_t packetId, uint16_t tag)
{
    ZSDEV_tsDevAttributeRequest r;
    memset(&r, 0, sizeof r);
    r.u32RequestKind = kind;
    r.pvData = data;
    r.u32PacketId = packetId;
    r.u16Tag = tag;
    return r;
}

// A fresh data directory per test, "/tmp/<prefix>-XXXXXX", where the file store writes; removed
// with everything in it afterwards.
class DataDirTest : public ::testing::Test {
protected:
    std::string dir_;

    explicit DataDirTest(const char *prefix) : dirPrefix_(prefix) {}

    void SetUp() override
    {
        dir_ = test_support::MakeTempDir(dirPrefix_);
        ASSERT_FALSE(dir_.empty());
        ZFLS_vSetDataPath(dir_.c_str());
    }

    void TearDown() override { test_support::RemoveTree(dir_); }

private:
    const char *dirPrefix_;
};

// What the ZCL core hands to a Silicon Labs link, as a fixture records it.
struct LinkRecorders {
    int (*general)(const ZCL_tsGeneralCmd *psCmd);
    int (*cluster)(ZCL_tsClusterCmd *psCmd);
};

// The data directory, errors-only logs on stderr, the driven clock from the fixture's start, the
// northbound record, empty packet and write records with packet ids from the start, the ZCL core
// on the fixture's link recorders, and an empty device registry.
class GatewayTest : public DataDirTest {
protected:
    GatewayTest(const char *prefix, uint64_t clockStart, LinkRecorders link)
        : DataDirTest(prefix), clockStart_(clockStart), link_(link)
    {
    }

    void SetUp() override
    {
        DataDirTest::SetUp();
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        clock_start(clockStart_);
        clear_north();
        BACNET_vSetPublishHook(record_north);
        BACNET_vPacketIdReset();
        BACNET_vRecordsClear();
        ZWLH_vPacketRecordClear();
        ZCL_tsPort port = {};
        port.psLink = silabs_link(link_.general, link_.cluster);
        ZCL_vSetPort(&port);
        ZDEV_vDeviceListEmpty();
    }

    void TearDown() override
    {
        BACNET_vSetPublishHook(nullptr);
        ZCL_vSetPort(nullptr);
        clock_stop();
        BACNET_vRecordsClear();
        ZWLH_vPacketRecordClear();
        ZDEV_vDeviceListEmpty();
        clear_north();
        DataDirTest::TearDown();
    }

private:
    uint64_t clockStart_;
    LinkRecorders link_;
};

}  // namespace ostrel_test
