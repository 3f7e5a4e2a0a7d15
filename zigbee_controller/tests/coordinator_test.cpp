// The coordinator: its record in "coordinator.info", the channel command with its read-back and the
// request scheduler on a driven clock, as the messages queued for an NXP coordinator.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "devices/nxp/zigbee_nxp.h"
#include "devices/nxp/zigbee_nxp_port.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

using Bytes = std::vector<uint8_t>;

namespace {

uint64_t g_mono = 1000;
uint64_t mono(void) { return g_mono; }
uint32_t g_local = 1700000000;
uint32_t local(void) { return g_local; }

struct Msg {
    uint16_t type;
    Bytes payload;
    bool operator==(const Msg &o) const { return type == o.type && payload == o.payload; }
};

class Coordinator : public ZdevTest {
protected:
    int devnull = -1;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        ZNXP_vResetForTest(devnull);
        ZNXP_tsPort port = {};
        port.pfnPublishNorth = [](const char *) { return 0; };
        ZNXP_vSetPort(&port);
        ZCL_vSetPort(nullptr);
        ZDO_vSetPort(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
        ZTIMER_vSetClock(mono);
        ZTIMER_vClearAll();
        ZCDEV_vSetLocalTimeSource(local);
        ZCDEV_vCoordinatorReset();
        ZCDEV_vSetIllCfg(0, 0);
        ZWLH_vPacketRecordClear();
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZCDEV_vSetLocalTimeSource(nullptr);
        ZNXP_vResetForTest(-1);
        ZNXP_vSetPort(nullptr);
        close(devnull);
        ZdevTest::TearDown();
    }
    std::vector<Msg> sent()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        ZNXP_vResetForTest(devnull);
        return out;
    }
    std::vector<uint16_t> types()
    {
        std::vector<uint16_t> t;
        for (const Msg &m : sent()) t.push_back(m.type);
        return t;
    }
    void advance(uint64_t ms)
    {
        g_mono += ms;
        ZTIMER_vTick();
    }
};

TEST_F(Coordinator, ChannelIsClampedAndReadBackHalfASecondLater)
{
    struct {
        uint8_t asked, sent;
    } cases[] = {{5, 11}, {11, 11}, {15, 15}, {25, 25}, {26, 25}, {30, 25}};
    for (const auto &c : cases) {
        ZCDEV_iSetChangeChannel(c.asked);
        std::vector<Msg> out = sent();
        ASSERT_FALSE(out.empty()) << int(c.asked);
        EXPECT_EQ(out.back(), (Msg{ZNXP_MSG_CHANGE_CHANNEL, {c.sent}})) << int(c.asked);
    }
    EXPECT_EQ(ZCDEV_u16GetRequests() & ZCDEV_REQ_CHANNEL_READ, ZCDEV_REQ_CHANNEL_READ);
    advance(499);
    EXPECT_TRUE(sent().empty());
    advance(1);
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_GET_NWK_PARAMS}));
    EXPECT_NE(read("updateChannel.log").find("zigbee channel=25 "), std::string::npos);
}

TEST_F(Coordinator, SchedulerSendsTheTimeOnlyWithAValidClock)
{
    g_local = ZCDEV_CLOCK_VALID_FROM - 100;  // 2019: the clock is not set
    ZCDEV_iCoordinatorInit();
    advance(200);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_NO_CLOCK_MS);
    g_local = 1700000000;
    advance(ZCDEV_SCHED_NO_CLOCK_MS);
    EXPECT_EQ(sent(), (std::vector<Msg>{{0x9F06, {0x65, 0x53, 0xF1, 0x00}}}));
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_IDLE_MS);
}

TEST_F(Coordinator, LightLevelConfigurationRepeatsUntilEchoed)
{
    ZCDEV_vSetIllCfg(10, 20);
    ZCDEV_iCoordinatorInit();
    advance(200);
    EXPECT_EQ(types(), (std::vector<uint16_t>{0x9F06}));  // the time first
    for (int i = 0; i < 3; i++) {
        advance(500);
        EXPECT_EQ(sent(), (std::vector<Msg>{{ZNXP_MSG_ILL_REPORT_CFG, {0, 10, 0, 20}}})) << i;
        ZCDEV_vSetIllCfgRsp(10, 21);  // another echo changes nothing
    }
    ZCDEV_vSetIllCfgRsp(10, 20);
    advance(500);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_IDLE_MS);
}

TEST_F(Coordinator, RecordIsSavedOnlyWhenAValueChanges)
{
    ZCDEV_iSetCoordintorChannel(15);
    ASSERT_TRUE(exists("coordinator.info"));
    EXPECT_NE(read("coordinator.info").find("\"channel\":15"), std::string::npos);
    unlink(path("coordinator.info").c_str());
    ZCDEV_iSetCoordintorChannel(15);
    ZCDEV_iSetCoordintorMacAddr(0);
    EXPECT_FALSE(exists("coordinator.info"));
    ZCDEV_vSetSaveEnable(0);
    ZCDEV_iSetCoordintorPanId(0x1234);
    EXPECT_FALSE(exists("coordinator.info"));
    EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), 0x1234);
    ZCDEV_vSetSaveEnable(1);
    EXPECT_EQ(ZCDEV_iSetCoordintorVersion(nullptr), -1);
    ZCDEV_iSetCoordintorVersion("0123456789abcdefXYZ");
    EXPECT_STREQ(ZCDEV_pcGetCoordinatorVersion(), "0123456789abcdef");
    // Read back: what was written is the record again.
    ZCDEV_vCoordinatorReset();
    ASSERT_EQ(ZCDEV_iCoorInfoFlashRestore(), 0);
    EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), 15);
    EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), 0x1234);
    EXPECT_STREQ(ZCDEV_pcGetTimeZone(), "GMT+08:00");
    write("coordinator.info", "{\"channel\":");
    ZCDEV_vCoordinatorReset();
    EXPECT_EQ(ZCDEV_iCoorInfoFlashRestore(), -1);
    EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), 0);
}

TEST_F(Coordinator, PermitJoinTakesTheStoredInstallCodeUntilClosed)
{
    ZCDEV_iPermitJoin(60, 1);
    std::vector<Msg> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, ZNXP_MSG_SET_SECURITY_KEY);
    EXPECT_EQ(out[0].payload[0], 1);  // the default link key
    EXPECT_EQ(out[1], (Msg{ZNXP_MSG_PERMIT_JOIN, {0xFF, 0xFC, 60, 0}}));
    const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ZCDEV_iSetJoinInstallCode(0x00158d0000000009ull, code, sizeof(code)), 0);
    ZCDEV_iPermitJoin(60, 1);  // mode 1 with a stored code goes out as mode 2
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Msg{ZNXP_MSG_SET_SECURITY_KEY, {0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8}}));
    ZCDEV_iPermitJoin(0, 1);  // closing forgets the code
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload[0], 1);
    EXPECT_EQ(out[1], (Msg{ZNXP_MSG_PERMIT_JOIN, {0xFF, 0xFC, 0, 0}}));
    uint8_t big[33] = {};
    EXPECT_EQ(ZCDEV_iSetJoinInstallCode(1, big, sizeof(big)), -1);
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)(0xA0 + i);
    ZCDEV_iSetCloudInstallCode(0x0011223344556677ull, key, 16);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ZNXP_MSG_LINK_KEY_MATERIAL);
    EXPECT_EQ(Bytes(out[0].payload.begin(), out[0].payload.begin() + 8),
              (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

}  // namespace
