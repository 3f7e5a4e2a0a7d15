// Cluster handler rules: which attribute a source word (0x00F5, 0xF000) belongs to in each cluster,
// the value a default response confirms for each sent command, and the measured values a device
// without a handler reports in their units; each also through the receive path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "links/nxp/zigbee_nxp.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_model_id.h"
#include "zconfig.h"
#include "zcl/zcl.h"
#include "clusters/zcl_attribute_handle.h"
#include "clusters/zcl_default_rsp.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zlog.h"
#include "ztimer.h"

namespace cluster_handlers_test {

namespace {

constexpr uint16_t kShort = 0x4b4b;

struct TriCall {
    uint16_t main;
    uint32_t source;
};
std::vector<TriCall> g_tri;
std::vector<std::string> g_north;

class ClusterHandlers : public ZdevTest {
protected:
    uint8_t seq = 0;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        ZCL_vSetPort(nullptr);
        ZNXP_vResetForTest(-1);
        ZWLH_vPacketRecordClear();
        ZCL_vTriSourceReset();
        g_tri.clear();
        g_north.clear();
        ZCL_vSetTriSourceReport([](ZDEV_tsDevListItem *, const ZCL_tsZclHeader *, uint16_t main, uint8_t, uint32_t v) {
            g_tri.push_back({main, v});
            return 0;
        });
        BACNET_vSetPublishHook([](const char *, const char *pc, int n) { g_north.emplace_back(pc, (size_t)n); });
        ASSERT_EQ(join(0x00158d0000bb0001ull, kShort, "velk.kind"), 0);
    }
    void TearDown() override
    {
        ZCL_vSetTriSourceReport(nullptr);
        BACNET_vSetPublishHook(nullptr);
        ZWLH_vPacketRecordClear();
        ZNXP_vResetForTest(-1);
        ZTIMER_vClearAll();
        ZdevTest::TearDown();
    }
    ZDEV_tsDevObject *obj() { return ZDEV_psDeviceFindByShortId(kShort); }
    void attribute(uint8_t kind, uint16_t cluster, uint16_t attr, uint8_t type, std::vector<uint8_t> value)
    {
        ZCL_tsZclHeader h;
        memset(&h, 0, sizeof h);
        h.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
        h.u8SrcEndpoint = 1;
        h.u16ClusterId = cluster;
        h.u8Seq = ++seq;
        if (kind == ZCL_GENERAL_READ_ATTR_RSP) ZCL_vZclPacketCreatDevAttribute(&h, attr, type);  // its node
        ZclCommon_vAttribteHandle(kind, &h, attr, type, value.data());
    }
    std::string last() const { return g_north.empty() ? "" : g_north.back(); }
};

}  // namespace

TEST(TriSource, MainAttributeByClusterAndKind)
{
    const uint8_t R = ZCL_GENERAL_REPORT_ATTR, READ = ZCL_GENERAL_READ_ATTR_RSP, W = ZCL_GENERAL_WRITE_ATTR_RSP;
    struct {
        uint16_t cluster, attr;
        uint8_t kind;
        int main;
    } const rows[] = {
        {0x0006, 0xF000, R, 0x0000},    {0x0006, 0x00F5, READ, -2},  // On/Off: reports only
        {0x0008, 0x00F5, R, 0x0000},    {0x0008, 0xF000, READ, 0x0000}, {0x0008, 0xF000, W, 0x0000},
        {0x000D, 0x00F5, READ, 0x0055}, {0x0012, 0xF000, R, 0x001C},    {0x0013, 0x00F5, W, 0x0055},
        {0x0008, 0x0000, R, -1},        // the level itself
        {0x000C, 0x00F5, R, -1},        {0x0402, 0xF000, R, -1},          // ordinary attributes there
    };
    for (const auto &r : rows) {
        EXPECT_EQ(ZCL_iTriSourceMainAttribute(r.cluster, r.attr, r.kind), r.main)
            << std::hex << r.cluster << "/" << r.attr << " kind " << (int)r.kind;
    }
    // Color Control: the last other attribute, once; nothing before any, nothing for read answers.
    ZCL_vTriSourceReset();
    EXPECT_EQ(ZCL_iTriSourceMainAttribute(0x0300, 0xF000, R), -2);
    EXPECT_EQ(ZCL_iTriSourceMainAttribute(0x0300, 0x0007, R), -1);
    EXPECT_EQ(ZCL_iTriSourceMainAttribute(0x0300, 0x00F5, READ), -2);
    EXPECT_EQ(ZCL_iTriSourceMainAttribute(0x0300, 0x00F5, R), 0x0007);
    EXPECT_EQ(ZCL_iTriSourceMainAttribute(0x0300, 0xF000, R), -2);
}

TEST_F(ClusterHandlers, SourceWordsGoToTheirMainAttributeAndAreNotReported)
{
    attribute(ZCL_GENERAL_REPORT_ATTR, 0x0008, 0xF000, 0x23, {0x01, 0x02, 0x03, 0x04});
    attribute(ZCL_GENERAL_READ_ATTR_RSP, 0x000D, 0x00F5, 0x23, {0xAA, 0x00, 0x00, 0x05});
    attribute(ZCL_GENERAL_READ_ATTR_RSP, 0x0006, 0xF000, 0x23, {0, 0, 0, 1});  // not for read answers
    attribute(ZCL_GENERAL_REPORT_ATTR, 0x0300, 0xF000, 0x23, {0, 0, 0, 2});    // no colour attribute yet
    attribute(ZCL_GENERAL_REPORT_ATTR, 0x0300, 0x0003, 0x21, {0x12, 0x34});
    size_t nNorth = g_north.size();
    attribute(ZCL_GENERAL_REPORT_ATTR, 0x0300, 0x00F5, 0x23, {0, 0, 0, 3});
    ASSERT_EQ(g_tri.size(), 3u);
    EXPECT_EQ(g_tri[0].main, 0x0000);
    EXPECT_EQ(g_tri[0].source, 0x01020304u);
    EXPECT_EQ(g_tri[1].main, 0x0055);
    EXPECT_EQ(g_tri[1].source, 0xAA000005u);
    EXPECT_EQ(g_tri[2].main, 0x0003);
    EXPECT_EQ(g_tri[2].source, 3u);
    EXPECT_EQ(g_north.size(), nNorth);  // a source word is not an attribute report
}

TEST(DefaultRsp, ConfirmedValueOfEachSentCommand)
{
    struct {
        const char *what;
        uint16_t cluster;
        std::vector<uint8_t> sent;  // the sent payload record, little-endian, command id first
        int rc;
        uint16_t attr;
        uint8_t type;
        uint32_t value;
    } const rows[] = {
        {"off", 0x0006, {0, 0, 0, 0}, 0, 0x0000, 0x10, 0},
        {"toggle", 0x0006, {2, 0, 0, 0}, 0, 0x0000, 0x10, 2},
        {"on/off other", 0x0006, {0x40, 0, 0, 0}, -1, 0, 0, 0},
        {"level 255", 0x0008, {0, 0, 0, 0, 255}, 0, 0x0000, 0x20, 100},
        {"level 128", 0x0008, {4, 0, 0, 0, 128}, 0, 0x0000, 0x20, 50},
        {"level 0", 0x0008, {0, 0, 0, 0, 0}, 0, 0x0000, 0x20, 0},
        {"level other", 0x0008, {8, 0, 0, 0, 5}, -1, 0, 0, 0},
        {"move to colour", 0x0300, {7, 0, 0, 0, 0x34, 0x12, 0x78, 0x56}, 0, 0x0003, 0x23, 0x12345678},
        {"colour temperature", 0x0300, {10, 0, 0, 0, 0x72, 0x01}, 0, 0x0007, 0x21, 370},
        {"hue", 0x0300, {0, 0, 0, 0, 0x2A, 0x01}, 0, 0x0003, 0x21, 0x2A},
        {"third field", 0x0300, {1, 0, 0, 0, 9, 9, 9, 9, 0x33, 0x44}, 0, 0x0003, 0x21, 0x33},
        {"colour above 10", 0x0300, {11, 0, 0, 0}, -1, 0, 0, 0},
        {"other cluster", 0x0102, {0, 0, 0, 0}, -1, 0, 0, 0},
    };
    for (const auto &r : rows) {
        ZCL_tuClusterPayload u;
        memset(&u, 0, sizeof u);
        memcpy(&u, r.sent.data(), r.sent.size());
        ZCL_tsConfirmedValue v = {};
        ASSERT_EQ(ZCL_iDefaultRspConfirmedValue(r.cluster, &u, &v), r.rc) << r.what;
        if (r.rc != 0) continue;
        EXPECT_EQ(v.u16AttributeId, r.attr) << r.what;
        EXPECT_EQ(v.u8DataType, r.type) << r.what;
        EXPECT_EQ(v.u32Value, r.value) << r.what;
    }
}

// A plug's default response to a sent On command is acknowledged north on its property; one that
// answers nothing the gateway sent is not.
TEST_F(ClusterHandlers, DefaultResponseToASentCommandAcknowledged)
{
    obj()->u32ModelKey = 11;
    obj()->u16DeviceID = 0x0051;
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0006;
    h.u32PacketId = 777;
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sMoveToLevel.u32CmdId = 1;
    ASSERT_EQ(ZCL_iInsertSendClusterCmd(&h, &p), 0);
    ZWLH_iInsertZclClusterSeq(kShort, 0x0006, 9);
    g_north.clear();
    ZCL_vReportClusterCmdHandle({ZCL_ADDR_MODE_SHORT, kShort}, 1, 0x0006, 0x0B, 0, 0, NULL, 33,
                                ZCL_FRAME_KIND_DEFAULT_RSP);
    EXPECT_TRUE(g_north.empty()) << last();  // answers no sent command
    // While the device is still joining the answer is dropped, its record left as it was.
    ZCL_tsPort port = *ZCL_psGetPort();
    const ZCL_tsPort saved = port;
    port.pfnDeviceJoining = [](uint16_t) { return 1; };
    ZCL_vSetPort(&port);
    ZCL_vReportClusterCmdHandle({ZCL_ADDR_MODE_SHORT, kShort}, 1, 0x0006, 0x01, 0, 0, NULL, 9,
                                ZCL_FRAME_KIND_DEFAULT_RSP);
    ZCL_vSetPort(&saved);
    EXPECT_TRUE(g_north.empty()) << last();
    ZCL_vReportClusterCmdHandle({ZCL_ADDR_MODE_SHORT, kShort}, 1, 0x0006, 0x01, 0, 0, NULL, 9,
                                ZCL_FRAME_KIND_DEFAULT_RSP);
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(last().find("777"), std::string::npos) << last();
    EXPECT_NE(last().find("\"value\":1"), std::string::npos) << last();
}

// Bulbs that report a retail name get the platform's model identifier (compared by prefix); any
// other identifier passes unchanged.
TEST(ModelIdFilter, RetailBulbNamesBecomeThePlatformsIdentifiers)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"TRADFRI bulb GU10 WS 400lm", "velk.light.wsgu10"},
        {"TRADFRI bulb GU10 W 400lm", "velk.light.wgu10"},
        {"TRADFRI bulb E27 WS opal 980lm", "velk.light.wse27o"},
        {"TRADFRI bulb GU10", "TRADFRI bulb GU10"},
        {"velk.plug", "velk.plug"},
    };
    for (const auto &c : cases) {
        char out[64];
        ZclBasic_vModelIdFilter(c.in, strlen(c.in), out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(MeasuredValues, Conversions)
{
    EXPECT_EQ(ZCL_u32MeasuredToLux(10001), 10u);
    EXPECT_EQ(ZCL_u32MeasuredToLux(1), 1u);
    EXPECT_EQ(ZCL_u32MeasuredToLux(0), 0u);  // just below 1 lux
    EXPECT_EQ(ZCL_u32MeasuredToLux(40001), 10000u);
    EXPECT_DOUBLE_EQ(ZCL_dScaled(1500, 10, 1), 150.0);
    EXPECT_DOUBLE_EQ(ZCL_dScaled(1500, 0, 0), 1500.0);
    EXPECT_DOUBLE_EQ(ZCL_dScaled(-200, 4, 3), -150.0);
}

// Light level in lux, power and energy scaled by the device's stored multiplier and divisor.
TEST_F(ClusterHandlers, MeasuredValuesInTheirUnits)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByShortId(kShort);
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.u8SrcEndpoint = 1;
    uint8_t type = 0;
    uint8_t out[8];
    auto dbl = [&] {
        double d;
        memcpy(&d, out, sizeof d);
        return d;
    };
    h.u16ClusterId = 0x0400;
    const uint8_t lux[] = {0x27, 0x11};  // 10001
    ASSERT_TRUE(ZCL_bMeasuredValue(psDev, &h, 0x0000, lux, &type, out));
    uint32_t u32;
    memcpy(&u32, out, 4);
    EXPECT_EQ(type, 0x23);
    EXPECT_EQ(u32, 10u);
    h.u16ClusterId = 0x0B04;
    const uint8_t power[] = {0x05, 0xDC};  // 1500
    ASSERT_TRUE(ZCL_bMeasuredValue(psDev, &h, 0x050B, power, &type, out));
    EXPECT_EQ(type, 0x3A);
    EXPECT_DOUBLE_EQ(dbl(), 1500.0);
    attribute(ZCL_GENERAL_READ_ATTR_RSP, 0x0B04, 0x0604, 0x21, {0x00, 0x01});
    attribute(ZCL_GENERAL_READ_ATTR_RSP, 0x0B04, 0x0605, 0x21, {0x00, 0x0A});
    ASSERT_TRUE(ZCL_bMeasuredValue(psDev, &h, 0x050B, power, &type, out));
    EXPECT_DOUBLE_EQ(dbl(), 150.0);
    const uint8_t negative[] = {0xFF, 0x38};  // -200
    ASSERT_TRUE(ZCL_bMeasuredValue(psDev, &h, 0x050B, negative, &type, out));
    EXPECT_DOUBLE_EQ(dbl(), -20.0);
    EXPECT_FALSE(ZCL_bMeasuredValue(psDev, &h, 0x0604, power, &type, out));
    h.u16ClusterId = 0x0702;
    // 24- and 48-bit values arrive in their 4- and 8-byte fields.
    attribute(ZCL_GENERAL_READ_ATTR_RSP, 0x0702, 0x0302, 0x22, {0x00, 0x00, 0x03, 0xE8});  // divisor 1000
    const uint8_t energy[] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x86, 0xA0};              // 100000
    ASSERT_TRUE(ZCL_bMeasuredValue(psDev, &h, 0x0000, energy, &type, out));
    EXPECT_DOUBLE_EQ(dbl(), 100.0);
}

// A device whose model no handler knows gets its standard clusters bound to the coordinator and
// the attributes its values need read; clusters without an initialiser (Basic) get nothing.
TEST_F(ClusterHandlers, UnknownModelJoinBindsAndReads)
{
    int devnull = open("/dev/null", O_WRONLY);
    ZNXP_vResetForTest(devnull);  // frames stay in the link's queue
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
    ZWLH_vPacketRecordClear();
    ZCL_tsDevClusterInfo in[] = {{0x0000}, {0x0006}, {0x0B04}, {0x0001}};
    ZNWKS_tsEndpoint ep = {};
    ep.u8Endpoint = 2;
    ep.u8InClusterCount = 4;
    ep.psInClusterList = in;
    ZNWKS_tsEndpoint *eps[] = {&ep};
    ZNWKS_tsJoinInfo j = joinInfo(0x00158d0000cc0001ull, 0x5c5c, "velk.kind");
    j.u8EndpointCount = 1;
    j.ppsEndpointList = eps;
    ASSERT_EQ(ZDEV_iDeviceObjectJoin(&j), 0);
    std::vector<uint16_t> types;
    for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
        types.push_back(p->u16MsgType);
    }
    int reads = 0;
    for (ZWLH_tsPacketRecord *p = ZWLH_psGetPacketListHead(); p; p = p->psNext) {
        if (p->u8PacketType == ZWLH_TYPE_GENERAL && ZWLH_psRecordHeader(p)->u16ClusterId == 0x0B04) reads++;
    }
    auto count = [&](uint16_t type) { return std::count(types.begin(), types.end(), type); };
    EXPECT_EQ(count(0x0030), 3);  // On/Off, Electrical Measurement, Power Configuration
    EXPECT_EQ(count(0x0120), 1);  // the battery voltage report
    EXPECT_EQ(reads, 2);          // multiplier and divisor
    ZNXP_vResetForTest(-1);
    close(devnull);
}

}  // namespace cluster_handlers_test
