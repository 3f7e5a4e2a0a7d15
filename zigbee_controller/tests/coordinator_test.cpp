// The coordinator: its record in "coordinator.info", the channel command with its read-back and the
// request scheduler on a driven clock, as the messages queued for an NXP coordinator.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_property.h"
#include "file_store.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace coordinator_test {

using Bytes = std::vector<uint8_t>;

namespace {

// Milliseconds read by the timers through mono(). Only advance() moves it and SetUp does not set
// it back, so it keeps growing from one test to the next within a run.
uint64_t g_mono = 1000;
uint64_t mono(void) { return g_mono; }
// Local time in seconds. SetUp does not restore it, so a test that changes it must end on a value
// that counts as set, or later tests lose their time message.
uint32_t g_local = 1700000000;
// Texts published through the NXP port. Reports that leave through the BACnet publish hook are
// collected apart from these, in ostrel_test::g_north_text.
std::vector<std::string> g_north;
uint32_t local(void) { return g_local; }

// A copy of one queued message. It owns its bytes, so it stays valid after sent() has reset the
// queue it came from.
struct Msg {
    uint16_t type;
    Bytes payload;
    // The vector comparison includes the length, so a payload with a missing or extra byte is
    // unequal too.
    bool operator==(const Msg &o) const { return type == o.type && payload == o.payload; }
};

class Coordinator : public ZdevTest {
protected:
    // Stays -1 until SetUp opens it. The link is given this descriptor again at each reset in
    // sent().
    int devnull = -1;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        ZNXP_vResetForTest(devnull);
        ZNXP_tsPort port = {};
        g_north.clear();
        // The lambda captures nothing, so it converts to a plain function pointer; that is why the
        // texts go to a variable at namespace scope.
        port.pfnPublishNorth = [](const char *pc) {
            g_north.push_back(pc);
            return 0;
        };
        ZNXP_vSetPort(&port);
        ZCL_vSetPort(nullptr);
        ZDO_vSetPort(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
        // The driven clock goes in before the timers are cleared and the coordinator is reset, so
        // whatever a test starts afterwards counts in g_mono and not in real time.
        ZTIMER_vSetClock(mono);
        ZTIMER_vClearAll();
        ZCDEV_vSetLocalTimeSource(local);
        ZCDEV_vCoordinatorReset();
        // With a pair other than 0/0 the scheduler repeats a light-level message every 500 ms,
        // which would break the tests that expect an empty queue.
        ZCDEV_vSetIllCfg(0, 0);
        ZWLH_vPacketRecordClear();
        // A manufacturer-code change happens once per run. Without this reset a change made in an
        // earlier test would block the one a later test expects.
        ZCDEV_vManuCodeChangeReset();
        ZCFG_psGetSettings()->u16ManufacturerCode = 0;
        ZCFG_psGetSettings()->u16SecondManufacturerCode = 0;
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZCDEV_vSetLocalTimeSource(nullptr);
        // The link gives up the descriptor before it is closed below, so it never holds a closed
        // one.
        ZNXP_vResetForTest(-1);
        ZNXP_vSetPort(nullptr);
        close(devnull);
        ZdevTest::TearDown();
    }
    // Returns what was queued since the last call and empties the queue. The reset also touches
    // other link state such as the flags, so a test that needs those must save them first.
    std::vector<Msg> sent()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            // The bytes are copied here because the nodes are not to be used after the reset
            // below. A message with length 0 becomes an empty payload.
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        ZNXP_vResetForTest(devnull);
        return out;
    }
    // Drains the queue just as sent() does, so only one of the two can look at the same messages.
    std::vector<uint16_t> types()
    {
        std::vector<uint16_t> t;
        for (const Msg &m : sent()) t.push_back(m.type);
        return t;
    }
    // Moves the clock first and then ticks once. To check both sides of a deadline, step up to it
    // in separate calls, such as 499 and then 1.
    void advance(uint64_t ms)
    {
        g_mono += ms;
        ZTIMER_vTick();
    }
};

TEST_F(Coordinator, ChannelIsClampedAndReadBackHalfASecondLater)
{
    // Requests are held to channels 11 to 25: 5 goes out as 11, while 26 and 30 both go out as 25.
    struct {
        uint8_t asked, sent;
    } cases[] = {{5, 11}, {11, 11}, {15, 15}, {25, 25}, {26, 25}, {30, 25}};
    for (const auto &c : cases) {
        ZCDEV_iSetChangeChannel(c.asked);
        std::vector<Msg> out = sent();
        ASSERT_FALSE(out.empty()) << int(c.asked);
        // Only the last message is compared, so a command may queue others ahead of the channel
        // change.
        EXPECT_EQ(out.back(), (Msg{ZNXP_MSG_CHANGE_CHANNEL, {c.sent}})) << int(c.asked);
    }
    EXPECT_EQ(ZCDEV_u16GetRequests() & ZCDEV_REQ_CHANNEL_READ, ZCDEV_REQ_CHANNEL_READ);
    // All six changes were made at the same g_mono. Nothing may be sent at 499 ms, and at 500 ms a
    // single read-back answers for all of them.
    advance(499);
    EXPECT_TRUE(sent().empty());
    advance(1);
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_GET_NWK_PARAMS}));
    // The log holds the clamped channel, not the 30 that was asked. The space after 25 keeps a
    // longer number from matching.
    EXPECT_NE(read("updateChannel.log").find("zigbee channel=25 "), std::string::npos);
}

TEST_F(Coordinator, SchedulerSendsTheTimeOnlyWithAValidClock)
{
    g_local = ZCDEV_CLOCK_VALID_FROM - 100;  // 2019: the clock is not set
    ZCDEV_iCoordinatorInit();
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_GET_VERSION}));  // the version is asked at once
    // The scheduler first runs 200 ms after the start. With the clock unset it sends nothing and
    // picks the shorter retry interval.
    advance(200);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_NO_CLOCK_MS);
    g_local = 1700000000;
    advance(ZCDEV_SCHED_NO_CLOCK_MS);
    // The payload is the local time as 32 bits, most significant byte first: 1700000000 is
    // 0x6553F100.
    EXPECT_EQ(sent(), (std::vector<Msg>{{0x9F06, {0x65, 0x53, 0xF1, 0x00}}}));
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_IDLE_MS);
}

// The clock counts as set from 2020-01-01 00:00 at UTC+8 (local 1577808000) on, not a second before.
TEST_F(Coordinator, ClockIsValidFromTheStartOf2020)
{
    // 2020 began at 1577836800 in UTC; eight hours (28800 s) earlier gives 1577808000. The two
    // values are one second either side of the change.
    for (uint32_t u32Local : {1577807999u, 1577808000u}) {
        g_local = u32Local;
        // Starting again brings the 200 ms first run back, although the previous round left the
        // interval at 60000.
        ZCDEV_iCoordinatorInit();
        // Drops the version request, so that whatever is found after the 200 ms comes from the
        // scheduler.
        sent();
        advance(200);
        bool bTimeSent = !sent().empty();
        EXPECT_EQ(bTimeSent, u32Local == 1577808000u) << u32Local;
        EXPECT_EQ(ZCDEV_u32SchedulerInterval(), u32Local == 1577808000u ? 1800000u : 60000u) << u32Local;
    }
}

TEST_F(Coordinator, LightLevelConfigurationRepeatsUntilEchoed)
{
    ZCDEV_vSetIllCfg(10, 20);
    ZCDEV_iCoordinatorInit();
    sent();
    advance(200);
    EXPECT_EQ(types(), (std::vector<uint16_t>{0x9F06}));  // the time first
    for (int i = 0; i < 3; i++) {
        advance(500);
        // Both settings go out as 16-bit numbers, high byte first: 10 is 0, 10 and 20 is 0, 20.
        EXPECT_EQ(sent(), (std::vector<Msg>{{ZNXP_MSG_ILL_REPORT_CFG, {0, 10, 0, 20}}})) << i;
        ZCDEV_vSetIllCfgRsp(10, 21);  // another echo changes nothing
    }
    // The repeats stop only when both values match. The echo of 10 and 21 in the loop had one
    // right and was not enough.
    ZCDEV_vSetIllCfgRsp(10, 20);
    advance(500);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), (uint32_t)ZCDEV_SCHED_IDLE_MS);
}

// The coordinator's own manufacturer code takes only the maker's or the second code; any other is
// refused with -1 and the code stays.
TEST_F(Coordinator, ManufacturerCodeTakesOnlyTheTwoKnownCodes)
{
    const uint16_t u16Second = ZCFG_psGetSettings()->u16SecondManufacturerCode;
    ZCFG_psGetSettings()->u16ManufacturerCode = 0x1037;
    ZCFG_psGetSettings()->u16SecondManufacturerCode = 0x115F;
    const struct {
        uint16_t code;
        int result;
        uint16_t held;
    } cases[] = {{0x1037, 0, 0x1037}, {0x2222, -1, 0x1037}, {0x115F, 0, 0x115F}, {0x0000, -1, 0x115F}};
    for (const auto &c : cases) {
        EXPECT_EQ(ZCDEV_iSetCoordintorManuCode(c.code), c.result) << c.code;
        EXPECT_EQ(ZCDEV_psGetCoordinator()->psDevObject->u16ManufacturerCode, c.held) << c.code;
    }
    ZCFG_psGetSettings()->u16SecondManufacturerCode = u16Second;
}

// The coordinator's version answer goes north by the forwarding state: 0 drops it (-1), 1 forwards
// it once and falls back to 0, 2 forwards every one.
TEST_F(Coordinator, VersionAnswerFollowsTheForwardingState)
{
    BACNET_vSetPublishHook(ostrel_test::record_north);
    const struct {
        uint8_t state;
        int result;
        size_t reports;
        uint8_t after;
    } cases[] = {{0, -1, 0, 0}, {1, 0, 1, 0}, {2, 0, 1, 2}};
    for (const auto &c : cases) {
        ostrel_test::clear_north();
        ZCDEV_vSetVersionReport(c.state);
        EXPECT_EQ(ZCDEV_iReportCoordinatorVersion("1.2.3"), c.result) << (int)c.state;
        EXPECT_EQ(ostrel_test::g_north_text.size(), c.reports) << (int)c.state;
        EXPECT_EQ(ZCDEV_u8GetVersionReport(), c.after) << (int)c.state;
    }
    // SetUp touches neither the hook nor the forwarding state directly, so both are put back here
    // for the tests that follow.
    BACNET_vSetPublishHook(nullptr);
    ostrel_test::clear_north();
    ZCDEV_vSetVersionReport(0);
}

// A TX power within 0.000001 of the stored one is no change: nothing saved.
TEST_F(Coordinator, TxPowerChangeBeyondItsTolerance)
{
    const struct {
        float power;
        // Each power is compared with the stored one, not with zero: 0.0000025 is far enough from
        // 0, but only 0.0000005 from the 0.000002 saved by the row before.
        bool saved;
    } cases[] = {{0.0000005f, false}, {0.000002f, true}, {0.0000025f, false}};
    for (const auto &c : cases) {
        // With the file removed first, its presence afterwards shows that this very call saved.
        unlink(path("coordinator.info").c_str());
        ZCDEV_iSetCoordinatorTxPower(c.power);
        EXPECT_EQ(exists("coordinator.info"), c.saved) << c.power;
    }
}

TEST_F(Coordinator, RecordIsSavedOnlyWhenAValueChanges)
{
    BACNET_vSetPublishHook(ostrel_test::record_north);
    ostrel_test::clear_north();
    ZCDEV_iSetCoordintorChannel(15);
    ASSERT_TRUE(exists("coordinator.info"));
    EXPECT_NE(read("coordinator.info").find("\"channel\":15"), std::string::npos);
    // A save reports channel, PAN id and TX power together; an unchanged value neither saves nor
    // reports; with saving off the change is reported but not written.
    std::vector<std::string> &north = ostrel_test::g_north_text;
    ASSERT_EQ(north.size(), 1u);
    EXPECT_NE(north[0].find(R"("params":[{"res_name":"8.0.2024","value":15},{"res_name":"8.0.2157","value":0},)"
                            R"({"res_name":"8.0.2012","value":0}])"),
              std::string::npos)
        << north[0];
    unlink(path("coordinator.info").c_str());
    ZCDEV_iSetCoordintorChannel(15);
    // The address is already 0 after the reset in SetUp, so this counts as unchanged.
    ZCDEV_iSetCoordintorMacAddr(0);
    EXPECT_FALSE(exists("coordinator.info"));
    EXPECT_EQ(north.size(), 1u);
    ZCDEV_vSetSaveEnable(0);
    ZCDEV_iSetCoordintorPanId(0x1234);
    EXPECT_FALSE(exists("coordinator.info"));
    EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), 0x1234);
    ASSERT_EQ(north.size(), 2u);
    // 4660 is 0x1234; the report carries the PAN id as a decimal number.
    EXPECT_NE(north[1].find(R"({"res_name":"8.0.2157","value":4660})"), std::string::npos) << north[1];
    BACNET_vSetPublishHook(nullptr);
    ostrel_test::clear_north();
    ZCDEV_vSetSaveEnable(1);
    EXPECT_EQ(ZCDEV_iSetCoordintorVersion(nullptr), -1);
    // The 19 characters are cut to the first 16. The file removed above is also back by the
    // restore below, and it includes the PAN id set while saving was off.
    ZCDEV_iSetCoordintorVersion("0123456789abcdefXYZ");
    EXPECT_STREQ(ZCDEV_pcGetCoordinatorVersion(), "0123456789abcdef");
    // Read back: what was written is the record again.
    ZCDEV_vCoordinatorReset();
    ASSERT_EQ(ZCDEV_iCoorInfoFlashRestore(), 0);
    EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), 15);
    EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), 0x1234);
    EXPECT_STREQ(ZCDEV_pcGetTimeZone(), "GMT+08:00");
    // A document cut off in the middle. The reset that follows clears the record, so channel 0 at
    // the end shows that nothing was taken from the file.
    write("coordinator.info", "{\"channel\":");
    ZCDEV_vCoordinatorReset();
    EXPECT_EQ(ZCDEV_iCoorInfoFlashRestore(), -1);
    EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), 0);
}

TEST_F(Coordinator, PermitJoinTakesTheStoredInstallCodeUntilClosed)
{
    ZCDEV_iPermitJoin(60, 1);
    std::vector<Msg> out = sent();
    // The key message always comes before the permit-join message in this test, so the coordinator
    // has the right key when joining opens.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, ZNXP_MSG_SET_SECURITY_KEY);
    ASSERT_FALSE(out[0].payload.empty());
    EXPECT_EQ(out[0].payload[0], 1);  // the default link key
    // 0xFFFC is the Zigbee broadcast address for routers and the coordinator, high byte first. The
    // 60 after it is the duration asked for.
    EXPECT_EQ(out[1], (Msg{ZNXP_MSG_PERMIT_JOIN, {0xFF, 0xFC, 60, 0}}));
    const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ZCDEV_iSetJoinInstallCode(0x00158d0000000009ull, code, sizeof(code)), 0);
    ZCDEV_iPermitJoin(60, 1);  // mode 1 with a stored code goes out as mode 2
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    // The first byte is 0 where the default key gives 1, the second is the code's length, and the
    // eight code bytes end the payload.
    EXPECT_EQ(out[0], (Msg{ZNXP_MSG_SET_SECURITY_KEY, {0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8}}));
    ZCDEV_iPermitJoin(0, 1);  // closing forgets the code
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_FALSE(out[0].payload.empty());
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
    // The address leads the payload with its most significant byte first.
    EXPECT_EQ(Bytes(out[0].payload.begin(), out[0].payload.begin() + 8),
              (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

TEST_F(Coordinator, CommandsGoOutAsTheCoordinatorsFrames)
{
    struct {
        const char *name;
        int (*send)();
        Msg expected;
    } cases[] = {
        {"voltage", [] { return ZCDEV_vGetCoordinatorVoltageReq(); }, {ZNXP_MSG_READ_VOLTAGE, {}}},
        {"temperature", [] { return ZCDEV_vGetCoorTemperatureReq(); }, {ZNXP_MSG_COOR_QUERY, {}}},
        {"scan channel", [] { return ZCDEV_iSetCoorNwkInfo(1); }, {ZNXP_MSG_SET_SCAN_CHANNEL, {}}},
        {"pa set", [] { return ZCDEV_vCoordinatorPAReq(7, 1); }, {ZNXP_MSG_PA_SET, {7}}},
        {"pa get", [] { return ZCDEV_vCoordinatorPAReq(0, 2); }, {ZNXP_MSG_PA_QUERY, {}}},
        {"factory permit join", [] { return ZCDEV_iFactoryPermitJoin(30, 90); },
         {ZNXP_MSG_FACTORY_PERMIT_JOIN, {0x00, 0x00, 0xF0, 0, 90}}},
        {"create network", [] { return ZCDEV_iCreatNetwork(); }, {ZNXP_MSG_START_NETWORK, {}}},
        {"network info", [] { return ZCDEV_iGetChangeChannel(); }, {ZNXP_MSG_GET_NWK_PARAMS, {}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.send(), 0) << c.name;
        // Each command must queue exactly one message. Draining here also gives the next row an
        // empty queue.
        std::vector<Msg> out = sent();
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0], c.expected) << c.name;
    }
    // A factory permit join with an install code sets the code first; the code never reaches the log.
    const uint8_t code[4] = {0xC0, 0xDE, 0xC0, 0xDE};
    EXPECT_EQ(ZCDEV_iFactoryInstallCodePermitJoin(30, 90, 0x1122, code, sizeof(code)), 0);
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_SET_SECURITY_KEY, ZNXP_MSG_FACTORY_PERMIT_JOIN}));
    uint8_t big[33] = {};
    EXPECT_EQ(ZCDEV_iFactoryInstallCodePermitJoin(30, 90, 0x1122, big, sizeof(big)), -1);
    EXPECT_EQ(ZCDEV_iCoorUpgrade(nullptr, "/x"), -1);
    // Covers both refused calls above: the 33-byte code and the null argument are turned down
    // before anything is queued.
    EXPECT_TRUE(sent().empty());
}

TEST_F(Coordinator, NetworkFormedReportsAndRestartsTheTasks)
{
    // Twelve bytes: the form/join flag, a 2-byte short id, the 8-byte MAC address with its high
    // byte first, and channel 15. The report prints the address without its leading zeros.
    const uint8_t formed[] = {0x00, 0x00, 0x00, 0x00, 0x15, 0x8d, 0x00, 0x01, 0x02, 0x03, 0x04, 15};
    ASSERT_EQ(ZNXP_iDataParse(ZNXP_MSG_NETWORK_UP, formed, sizeof(formed)), 0);
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_GET_NWK_PARAMS, ZNXP_MSG_GET_VERSION}));
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(g_north[0].find("coordinator net formed info,u8FormJoin:0 u16ShortId:0x0000 "
                              "u64MacAddr:0x158d0001020304 u8Channel:15"),
              std::string::npos)
        << g_north[0];
    // The scheduler is back at its first interval, as after a fresh start.
    EXPECT_EQ(ZCDEV_u32SchedulerInterval(), 200u);
    // A cut report still counts as a formed network; only the report is left out.
    g_north.clear();
    // Five bytes end inside the MAC address, so there is no complete report to publish, yet both
    // queries still go out.
    ZNXP_iDataParse(ZNXP_MSG_NETWORK_UP, formed, 5);
    EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_GET_NWK_PARAMS, ZNXP_MSG_GET_VERSION}));
    EXPECT_TRUE(g_north.empty());
}

// The coordinator's manufacturer-code report: a change erases the coordinator's network, so it
// happens only towards a configured second code, once per run, and the code follows the restart.
TEST_F(Coordinator, ManufacturerCodeReportChangesTheCodeOnlyWhenSoundToDoSo)
{
    // Reported 0x1037 with second code 0x115F differs and erases; reported 0x115F matches and does
    // not. With the second code at 0 there is no target, so nothing is erased whatever is
    // reported.
    struct {
        const char *name;
        uint16_t maker, second, reported;
        bool erased;
    } cases[] = {
        {"both settings unset", 0, 0, 0x1037, false},
        {"both unset, coordinator at 0", 0, 0, 0x0000, false},
        {"coordinator already right", 0x1037, 0x115F, 0x115F, false},
        {"coordinator at the maker's code", 0x1037, 0x115F, 0x1037, true},
        {"coordinator at a foreign code", 0x1037, 0x115F, 0x2222, true},
        {"second unset, maker set", 0x1037, 0, 0x1037, false},
    };
    for (const auto &c : cases) {
        // Each row stands for a new run. Without this the first erasing row would use up the one
        // change allowed and the second would fail.
        ZCDEV_vManuCodeChangeReset();
        ZCDEV_vCoordinatorReset();
        ZNXP_vSetFlags(0);
        ZCFG_psGetSettings()->u16ManufacturerCode = c.maker;
        ZCFG_psGetSettings()->u16SecondManufacturerCode = c.second;
        // Both backups exist before the report, so their absence afterwards shows that the change
        // removed them together with the coordinator's network.
        write(ZFLS_FILE_NETWORK_BAK, "{}");
        write(ZFLS_FILE_CHILD_TABLE_BAK, "{}");
        const uint8_t frame[] = {(uint8_t)(c.reported >> 8), (uint8_t)c.reported};
        ASSERT_EQ(ZNXP_iDataParse(ZNXP_MSG_COOR_MANU_CODE, frame, sizeof(frame)), 0) << c.name;
        uint8_t u8Flags = ZNXP_u8GetFlags();  // reading the queue resets the link
        std::vector<uint16_t> t = types();
        ZNXP_vSetFlags(u8Flags);
        bool bErased = std::find(t.begin(), t.end(), ZNXP_MSG_ERASE_PDM) != t.end();
        EXPECT_EQ(bErased, c.erased) << c.name;
        EXPECT_EQ(exists(ZFLS_FILE_NETWORK_BAK), !c.erased) << c.name;
        EXPECT_EQ(exists(ZFLS_FILE_CHILD_TABLE_BAK), !c.erased) << c.name;
        if (!c.erased) {
            continue;
        }
        EXPECT_EQ(ZCDEV_psGetCoordinator()->psDevObject->u16ManufacturerCode, c.second) << c.name;
        EXPECT_NE(read("updateManuCode.log").find("change manu code :0x115f"), std::string::npos) << c.name;
        // The coordinator restarts factory-new and is given the code, once.
        ZNXP_iDataParse(ZNXP_MSG_FACTORY_NEW_RESTART, nullptr, 0);
        // The first restart after the erase hands over the code; the second finds nothing left to
        // send.
        EXPECT_EQ(types(), (std::vector<uint16_t>{ZNXP_MSG_SET_MANU_CODE})) << c.name;
        ZNXP_iDataParse(ZNXP_MSG_FACTORY_NEW_RESTART, nullptr, 0);
        EXPECT_TRUE(sent().empty()) << c.name;
        // A coordinator that still reports another code is not erased again in this run.
        write(ZFLS_FILE_NETWORK_BAK, "{}");
        ZNXP_iDataParse(ZNXP_MSG_COOR_MANU_CODE, frame, sizeof(frame));
        t = types();
        EXPECT_EQ(std::find(t.begin(), t.end(), ZNXP_MSG_ERASE_PDM), t.end()) << c.name;
        EXPECT_TRUE(exists(ZFLS_FILE_NETWORK_BAK)) << c.name;
    }
    EXPECT_EQ(ZCDEV_iZdoSetCoordintorManuCode(0), -1);
}

}  // namespace

}  // namespace coordinator_test
