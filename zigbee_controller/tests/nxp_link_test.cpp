// NXP coordinator link: the send queue and its timing, response matching, the receive path with
// its acknowledgement and rejections, the heartbeat, and the masking of key material.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "last_of.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_cmd.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "file_store.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"
#include "testing/support/temp_dir.h"

namespace nxp_link_test {

using Bytes = std::vector<uint8_t>;

namespace {

uint64_t g_now;
uint64_t fake_clock() { return g_now; }

struct Sent {
    uint16_t type;
    Bytes payload;
};

std::vector<std::string> g_published;
std::vector<std::string> g_reported;  // hex dumps reported north while debug status is set
std::vector<std::tuple<uint16_t, uint16_t, uint8_t>> g_clusterSeqs;
std::vector<uint32_t> g_sleeps;

int publish(const char *json)
{
    g_published.push_back(json);
    return 0;
}
void cluster_seq(uint16_t s, uint16_t c, uint8_t q) { g_clusterSeqs.emplace_back(s, c, q); }
void sleeper(uint32_t ms) { g_sleeps.push_back(ms); }
void byte_reporter(const char *text) { g_reported.push_back(text); }

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class NxpLink : public ::testing::Test {
protected:
    int sv[2];
    char dir[64];

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        g_now = 1000000;
        ZTIMER_vSetClock(fake_clock);
        ZNXP_vResetForTest(sv[0]);
        g_published.clear();
        g_reported.clear();
        g_clusterSeqs.clear();
        g_sleeps.clear();
        ZNXP_tsPort port = {};
        port.pfnPublishNorth = publish;
        port.pfnInsertZclClusterSeq = cluster_seq;
        ZNXP_vSetPort(&port);
        std::string made = test_support::MakeTempDir("nxp_link");
        ASSERT_FALSE(made.empty());
        snprintf(dir, sizeof(dir), "%s", made.c_str());
        ZFLS_vSetDataPath(dir);
        std::string g = std::string(dir) + "/gpio";
        mkdir(g.c_str(), 0755);
        for (const char *p : {"/gpio/export", "/gpio/unexport"}) {
            std::ofstream(std::string(dir) + p).close();
        }
        for (int n : {18, 33}) {
            std::string d = g + "/gpio" + std::to_string(n);
            mkdir(d.c_str(), 0755);
            std::ofstream(d + "/direction").close();
            std::ofstream(d + "/value").close();
        }
        GPIO_vSetSysfsRoot(g.c_str());
        GPIO_vSetSleeper(sleeper);
        log_output_set(ZLOG_DEST_STDERR, 0, nullptr);
        log_output_level_set(6);
    }

    void TearDown() override
    {
        ZNXP_vResetForTest(-1);
        ZTIMER_vClearAll();
        ZNXP_vSetPort(nullptr);
        ZTIMER_vSetClock(nullptr);
        GPIO_vSetSysfsRoot(nullptr);
        GPIO_vSetSleeper(nullptr);
        if (sv[0] >= 0) close(sv[0]);
        if (sv[1] >= 0) close(sv[1]);
        test_support::RemoveTree(dir);
    }

    Bytes raw()
    {
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }

    // Frames written by the link since the last call.
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        ZNXP_tsSerialMsg m;
        ZNXP_vSerialMsgClear(&m);
        for (uint8_t b : raw()) {
            if (ZNXP_eParseByte(&m, b) == ZNXP_E_PARSE_FRAME) {
                out.push_back({m.u16MsgType, Bytes(m.au8Payload, m.au8Payload + m.u16Stored)});
                ZNXP_vSerialMsgClear(&m);
            }
        }
        return out;
    }

    std::vector<uint16_t> types()
    {
        std::vector<uint16_t> t;
        for (auto &s : sent()) t.push_back(s.type);
        return t;
    }

    void receive(uint16_t type, const Bytes &payload)
    {
        uint8_t f[ZNXP_FRAME_MAX];
        int n = ZNXP_iFrameEncode(type, payload.data(), (uint16_t)payload.size(), f, sizeof(f));
        ZNXP_vRecvBytes(f, (size_t)n);
    }

    void status(uint16_t answered, uint8_t st = 0, uint8_t seq = 0x42)
    {
        receive(0x8000, {st, 0x00, (uint8_t)(answered >> 8), (uint8_t)answered, seq});
    }

    // Advances the clock in 10 ms ticks, running the resend timer at each.
    void run_ms(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZNXP_vCheckUartMessageBufTimer(0, 0);
        }
    }
};

TEST_F(NxpLink, QueueSendsOneAtATimeAndMatchesAnswersByType)
{
    ZNXP_iUartSend(0x0010, 0, nullptr, 0);
    ZNXP_iUartSend(0x001A, 0, nullptr, 0);
    ZNXP_iUartSend(0x0092, 6, Bytes{2, 0x12, 0x34, 1, 1, 1}.data(), 0x1234);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0010});
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 3);
    run_ms(100);
    EXPECT_TRUE(types().empty());

    status(0x0092);  // not the head's type: counters only
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 3);
    status(0x0010);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 2);
    EXPECT_TRUE(types().empty());  // the next waits for the timer
    run_ms(10);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x001A});
    status(0x001A);
    run_ms(10);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0092});
    status(0x0092, 0, 0x77);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
    // The coordinator's ZCL sequence number is recorded for the on/off command's device.
    ASSERT_EQ(g_clusterSeqs.size(), 1u);
    EXPECT_EQ(g_clusterSeqs[0], std::make_tuple((uint16_t)0x1234, (uint16_t)0x0006, (uint8_t)0x77));
}

TEST_F(NxpLink, UnansweredMessageIsResentThenDroppedWithGrowingTimeout)
{
    ZNXP_iUartSend(0x0010, 0, nullptr, 0);
    ZNXP_iUartSend(0x001A, 0, nullptr, 0);
    EXPECT_EQ(types().size(), 1u);
    run_ms(190);
    EXPECT_TRUE(types().empty());
    run_ms(10);  // 200 ms: resent once
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0010});
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u32TimeoutMs, 400u);
    run_ms(390);
    EXPECT_TRUE(types().empty());
    run_ms(10);  // 400 ms later: dropped, the next goes out at once
    EXPECT_EQ(types(), std::vector<uint16_t>{0x001A});
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 1);
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u32TimeoutMs, 600u);

    // Two more unanswered transmissions make four in a row: from then on one try only.
    run_ms(600);
    EXPECT_EQ(types().size(), 1u);  // resend of 0x001A
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u32Unanswered, 3u);
    ZNXP_iUartSend(0x0049, 4, Bytes{0, 0, 0, 0}.data(), 0);
    run_ms(800);  // 0x001A dropped, 0x0049 sent (fourth)
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0049});
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u8MaxResends, 0);
    run_ms(1000);  // 0x0049 dropped without a resend
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);

    // Any answer restores two tries and the 200 ms timeout.
    status(0x1234);
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u8MaxResends, 2);
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u32TimeoutMs, 200u);
}

TEST_F(NxpLink, ResetVoltageReadAndVendorCommandAreNeverResent)
{
    for (uint16_t type : {0x0011, 0x7FF4, 0x9F19}) {
        SCOPED_TRACE(type);
        ZNXP_iUartSend(type, 0, nullptr, 0);
        EXPECT_EQ(types(), std::vector<uint16_t>{type});
        run_ms(2000);  // well past the resend time: dropped after its one try
        EXPECT_TRUE(types().empty());
        EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
        status(0x1234);  // back to the first timeout for the next type
    }
}

TEST_F(NxpLink, ResponseTimeoutStopsGrowingAtThirtySeconds)
{
    // Four unanswered in a row leave one try each; every further drop adds 200 ms.
    for (int i = 0; i < 160; ++i) {
        ZNXP_iUartSend(0x0010, 0, nullptr, 0);
        run_ms(ZNXP_psGetLinkTiming()->u32TimeoutMs + 20);
    }
    EXPECT_EQ(ZNXP_psGetLinkTiming()->u32TimeoutMs, 30000u);
}

TEST_F(NxpLink, OtaAnswerBehindAnotherGoesOutAtOnceAndIsNotResent)
{
    ZNXP_iUartSend(0x0010, 0, nullptr, 0);
    ZNXP_iUartSend(0x9F15, 3, Bytes{7, 0x12, 0x34}.data(), 4);
    types();
    run_ms(50);
    EXPECT_TRUE(types().empty());
    status(0x0010);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x9F15});
    EXPECT_EQ(ostrel_test::Found(ZNXP_psGetQueueHead())->u8Tries, 2);
    run_ms(200);
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
}

TEST_F(NxpLink, CommandsGoAheadOfWaitingReadsAndOfAReadsResend)
{
    const Bytes read = {2, 0x12, 0x34, 1, 1, 0, 0x06, 0, 0, 0, 0, 1, 0, 0};
    const Bytes onoff = {2, 0x12, 0x34, 1, 1, 1};
    ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234);
    ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234);
    ZNXP_iUartSend(ZNXP_MSG_DISCOVER_ATTR, (uint16_t)read.size(), read.data(), 0x1234);
    ZNXP_iUartSend(ZNXP_MSG_ONOFF, (uint16_t)onoff.size(), onoff.data(), 0x1234);
    ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0100});
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 5);
    // The read in flight is answered; the commands go next, in their order, then the reads.
    std::vector<uint16_t> order;
    for (int i = 0; i < 4; i++) {
        status(i == 0 ? 0x0100 : order.back());
        run_ms(10);
        auto t = types();
        ASSERT_EQ(t.size(), 1u) << i;
        order.push_back(t[0]);
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{0x0092, 0x0010, 0x0100, 0x0140}));

    // An unanswered read gives way to a command at its resend time, and is resent after it.
    status(0x0140);
    ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0100});
    ZNXP_iUartSend(ZNXP_MSG_ONOFF, (uint16_t)onoff.size(), onoff.data(), 0x1234);
    run_ms(190);
    EXPECT_TRUE(types().empty());
    run_ms(10);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0092});
    status(0x0092);
    run_ms(10);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0100});  // its resend (second try)
    EXPECT_EQ(ostrel_test::Found(ZNXP_psGetQueueHead())->u8Tries, 2);
    status(0x0100);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
}

TEST_F(NxpLink, EachLaneOfTheQueueIsBoundedAndRefusalsAreCounted)
{
    const Bytes read = {2, 0x12, 0x34, 1, 1, 0, 0x06, 0, 0, 0, 0, 1, 0, 0};
    ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234);  // in flight
    for (int i = 0; i < ZNXP_QUEUE_READ_MAX; i++) {
        ASSERT_EQ(ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234), 0) << i;
    }
    EXPECT_EQ(ZNXP_iUartSend(ZNXP_MSG_READ_ATTR, (uint16_t)read.size(), read.data(), 0x1234), ZNXP_SEND_QUEUE_FULL);
    EXPECT_EQ(ZNXP_u32RefusedCount(), 1u);
    // Commands still fit, up to their own bound.
    for (int i = 0; i < ZNXP_QUEUE_CONTROL_MAX; i++) {
        ASSERT_EQ(ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0), 0) << i;
    }
    EXPECT_EQ(ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0), ZNXP_SEND_QUEUE_FULL);
    EXPECT_EQ(ZNXP_u32RefusedCount(), 2u);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 1 + ZNXP_QUEUE_READ_MAX + ZNXP_QUEUE_CONTROL_MAX);
    status(0x0100);
    run_ms(10);
    EXPECT_EQ(types(), (std::vector<uint16_t>{0x0100, 0x0010}));
    EXPECT_EQ(ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0), 0);  // room again
}

TEST_F(NxpLink, LostLineIsClosedThenReopenedWithAGrowingBackoff)
{
    ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
    ZNXP_iUartSend(ZNXP_MSG_GET_NWK_PARAMS, 0, nullptr, 0);
    types();
    ZNXP_vSetUartDevice("/nonexistent/tty");
    close(sv[1]);
    sv[1] = -1;
    ZNXP_vRecvDataHandle(sv[0], 0x02);  // the far end hung up: end of file
    sv[0] = -1;                          // closed by the link
    EXPECT_TRUE(ZNXP_bLineDown());
    EXPECT_EQ(ZNXP_iGetUartFd(), -1);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
    EXPECT_EQ(ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0), ZNXP_SEND_LINE_DOWN);
    EXPECT_EQ(ZNXP_u32RefusedCount(), 1u);
    ZNXP_vLineLost("again");  // already down: nothing more happens
    // Tries at 250, 750, 1750, 3750 ms, then every 4 s: the next wait doubles up to its cap.
    std::vector<uint32_t> backoffs;
    for (int i = 0; i < 1200; i++) {
        uint32_t before = ZNXP_u32ReopenBackoffMs();
        g_now += 10;
        ZTIMER_vTick();
        if (ZNXP_u32ReopenBackoffMs() != before) backoffs.push_back(before);
    }
    EXPECT_EQ(backoffs, (std::vector<uint32_t>{500, 1000, 2000}));
    EXPECT_EQ(ZNXP_u32ReopenBackoffMs(), (uint32_t)ZNXP_REOPEN_CAP_MS);
    EXPECT_TRUE(ZNXP_bLineDown());

    // The device comes back: the line is opened at the next try and the start-up exchange runs.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    ZNXP_vSetUartDevice(ptsname(master));
    for (int i = 0; i < 400 && ZNXP_bLineDown(); i++) {
        g_now += 10;
        ZTIMER_vTick();
    }
    EXPECT_FALSE(ZNXP_bLineDown());
    EXPECT_GE(ZNXP_iGetUartFd(), 0);
    EXPECT_EQ(ZNXP_u32ReopenBackoffMs(), 0u);
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 4);
    EXPECT_EQ(ostrel_test::Found(ZNXP_psGetQueueHead())->u16MsgType, ZNXP_MSG_GET_VERSION);
    ZNXP_vClose();
    close(master);
}

TEST_F(NxpLink, ChannelChangeIsNeverResentAndIsClamped)
{
    ZNXP_vChangeChannelReq(5);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].payload, Bytes{11});
    run_ms(200);
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 0);
    ZNXP_vChangeChannelReq(30);
    EXPECT_EQ(ostrel_test::FirstOf(sent()).payload, Bytes{26});
    ASSERT_FALSE(g_published.empty());
    EXPECT_NE(g_published[0].find("modify zigbee channel:11"), std::string::npos);
    EXPECT_NE(g_published[0].find("\"res_name\":\"8.0.2021\""), std::string::npos);
}

TEST_F(NxpLink, RfTestCommandBypassesTheQueue)
{
    ZNXP_iUartSend(0x0010, 0, nullptr, 0);
    types();
    ZDO_tsZdoCmd cmd = {};
    cmd.u16Code = 0xFF09;
    cmd.uPayload.sChannel.u8Channel = 15;
    EXPECT_GT(ZNXP_iZdoSendMessageInstance(&cmd), 0);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x9F00});  // out at once, behind nothing
    EXPECT_EQ(ZNXP_iUartMessageBufCount(), 1);
    status(0x0010);
    run_ms(1000);  // never resent, never waited for
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(ZNXP_u8GetRfTestChannel(), 15);
}

TEST_F(NxpLink, SequenceTrailerIsAcknowledgedAtOnce)
{
    // 0x8001 with trailer sequence 7
    Bytes payload = {0x41, 0x42};
    uint8_t crc = ZNXP_u8FrameChecksum(0x8001, payload.data(), 2, 1, 7);
    Bytes wire = {0x01, 0x80, 0x02, 0x11, 0x02, 0x10, 0x02, 0x12, crc, 0x41, 0x42, 0x04, 0x02, 0x17, 0x03};
    ZNXP_vRecvBytes(wire.data(), wire.size());
    EXPECT_EQ(raw(), (Bytes{0x01, 0xFF, 0xF1, 0x02, 0x10, 0x02, 0x10, 0x02, 0x19, 0x04, 0x02, 0x17, 0x03}));
    // The no-traffic count was reset by the accepted frame.
    ZNXP_vSetNoTrafficCount(5);
    ZNXP_vRecvBytes(wire.data(), wire.size());
    EXPECT_EQ(ZNXP_u32GetNoTrafficCount(), 0u);
}

static Bytes g_collected;

// While a coordinator upgrade owns the line, what the line brings goes to the upgrade alone: even a
// whole valid frame is neither acknowledged nor handled.
TEST_F(NxpLink, LineOwnedByAnUpgradeIsNotParsed)
{
    Bytes payload = {0x41, 0x42};
    uint8_t crc = ZNXP_u8FrameChecksum(0x8001, payload.data(), 2, 1, 7);
    Bytes wire = {0x01, 0x80, 0x02, 0x11, 0x02, 0x10, 0x02, 0x12, crc, 0x41, 0x42, 0x04, 0x02, 0x17, 0x03};
    g_collected.clear();
    ZNXP_vSetUpgradeHooks([] { return 1; },
                          [](const uint8_t *p, int n) { g_collected.insert(g_collected.end(), p, p + n); });
    ZNXP_vSetNoTrafficCount(5);
    ASSERT_EQ(write(sv[1], wire.data(), wire.size()), (ssize_t)wire.size());
    ZNXP_vRecvDataHandle(sv[0], 0);
    ZNXP_vSetUpgradeHooks(nullptr, nullptr);
    EXPECT_EQ(g_collected, wire);
    EXPECT_TRUE(raw().empty()) << "no acknowledgement";
    EXPECT_EQ(ZNXP_u32GetNoTrafficCount(), 5u) << "not handled";
}

TEST_F(NxpLink, RejectedFramesGetNoAcknowledgementAndDoNotReachTheQueue)
{
    ZNXP_iUartSend(0x0010, 0, nullptr, 0);
    types();
    Bytes p = {0x00, 0x00, 0x00, 0x10, 0x01};
    uint8_t crc = ZNXP_u8FrameChecksum(0x8000, p.data(), 5, 1, 9);
    Bytes badCrc = {0x01, 0x80, 0x02, 0x10, 0x02, 0x10, 0x02, 0x15, (uint8_t)(crc ^ 0x40),
                    0x02, 0x10, 0x02, 0x10, 0x02, 0x10, 0x10, 0x02, 0x11, 0x04, 0x02, 0x19, 0x03};
    Bytes overLong = {0x01, 0x80, 0x02, 0x10, 0x02, 0x11, 0x02, 0x11, 0x20, 0x02, 0x10, 0x04, 0x02, 0x19, 0x03};
    Bytes shortStatus;  // checksum right, only three of the five status bytes
    {
        Bytes q = {0x00, 0x00, 0x00};
        uint8_t f[64];
        int n = ZNXP_iFrameEncode(0x8000, q.data(), 3, f, sizeof(f));
        shortStatus.assign(f, f + n);
    }
    for (const Bytes &w : {badCrc, overLong, shortStatus}) {
        ZNXP_vRecvBytes(w.data(), w.size());
        EXPECT_TRUE(raw().empty());
        EXPECT_EQ(ZNXP_iUartMessageBufCount(), 1);
    }
}

TEST_F(NxpLink, PermitJoinAnsweredWith0x80StartsTheNetwork)
{
    ZNXP_vPermitJoinReq(0x0000, 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].payload, (Bytes{0x00, 0x00, 0x00, 0x00}));
    status(0x0049, 0x80);
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0024});
    status(0x0024, 0x00);
    ZNXP_vPermitJoinReq(0x0000, 0);
    types();
    status(0x0049, 0x00);
    EXPECT_TRUE(types().empty());
}

TEST_F(NxpLink, InitQueuesItsFirstMessagesInOrder)
{
    // ZNXP_iInit opens the device itself: a pty stands in for the serial line.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    ZNXP_vSetUartDevice(ptsname(master));
    ASSERT_EQ(ZNXP_iInit(), 0);
    int fd = ZNXP_iGetUartFd();
    fcntl(master, F_SETFL, O_NONBLOCK);
    // Reads until at least one whole frame came (a pty hands bytes on asynchronously, so a loaded
    // machine may take a while), then takes whatever else is already there.
    auto read_types = [&]() {
        std::vector<uint16_t> t;
        ZNXP_tsSerialMsg m;
        ZNXP_vSerialMsgClear(&m);
        for (int waited = 0; waited < 5000; waited += 10) {
            uint8_t buf[512];
            struct pollfd p = {master, POLLIN, 0};
            ssize_t n = poll(&p, 1, t.empty() ? 10 : 0) > 0 ? read(master, buf, sizeof(buf)) : 0;
            for (ssize_t i = 0; i < n; i++) {
                if (ZNXP_eParseByte(&m, buf[i]) == ZNXP_E_PARSE_FRAME) {
                    t.push_back(m.u16MsgType);
                    ZNXP_vSerialMsgClear(&m);
                }
            }
            if (!t.empty() && n <= 0) {
                break;
            }
        }
        return t;
    };
    EXPECT_EQ(read_types(), std::vector<uint16_t>{0x0010});
    std::vector<uint16_t> order = {0x0010};
    for (uint16_t expect : {0x001A, 0x0049, 0x6FF3}) {
        status(order.back());
        run_ms(10);
        auto t = read_types();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0], expect);
        order.push_back(t[0]);
    }
    ZNXP_vClose();
    EXPECT_EQ(ZNXP_iGetUartFd(), -1);
    close(master);
    (void)fd;
    ZNXP_vSetUartDevice("/nonexistent/tty");
    EXPECT_EQ(ZNXP_iInit(), -1);
    ZTIMER_vTick();
    EXPECT_EQ(ZTIMER_iCount(), 0) << "a failed start leaves no timers behind";
}

TEST_F(NxpLink, HeartbeatAsksForTheVersionThenResetsASilentCoordinator)
{
    ZNXP_vSetNoTrafficCount(10);
    ZNXP_HeartbeatCheck(0, 0);  // 11: nothing yet
    EXPECT_TRUE(types().empty());
    ZNXP_HeartbeatCheck(0, 0);  // 12: version request
    EXPECT_EQ(types(), std::vector<uint16_t>{0x0010});
    ZNXP_vResetForTest(sv[0]);
    ZNXP_vSetNoTrafficCount(23);
    ZNXP_HeartbeatCheck(0, 0);  // 24: reset through the reset line
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(ZNXP_u32GetNoTrafficCount(), 0u);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{400, 100}));
    std::string g = std::string(dir) + "/gpio";
    EXPECT_EQ(read_file(g + "/gpio18/value"), "0");
    EXPECT_EQ(read_file(g + "/gpio33/value"), "1");
    std::string log = read_file(std::string(dir) + "/resetCoor.log");
    EXPECT_NE(log.find("force(gpio) reset coordintor..."), std::string::npos);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_NE(g_published[0].find("force(gpio) reset coordintor"), std::string::npos);
}

static void coordinator_info(uint8_t *ch, uint16_t *pan, uint64_t *mac, char *ver, size_t n)
{
    *ch = 0x0F;
    *pan = 0x1A62;
    *mac = 0x00158D0001020304ull;
    snprintf(ver, n, "%s", "2.6.1");
}

// Every 180th tick (30 minutes) the coordinator's channel, PAN id, MAC and version go north as
// an information string and into the network-information log, whatever the traffic count says.
TEST_F(NxpLink, HeartbeatReportsTheNetworkInformationEveryThirtyMinutes)
{
    ZNXP_tsPort port = *ZNXP_psGetPort();
    port.pfnCoordinatorInfo = coordinator_info;
    ZNXP_vSetPort(&port);
    // The tick count of the 30-minute report carries over from earlier tests: tick until it fires.
    int ticks = 0;
    while (g_published.empty() && ticks < 180) {
        ZNXP_vSetNoTrafficCount(0);
        ZNXP_HeartbeatCheck(0, 0);
        ticks++;
    }
    ASSERT_EQ(g_published.size(), 1u);
    const std::string &m = g_published[0];
    EXPECT_NE(m.find("\"res_name\":\"8.0.2021\""), std::string::npos) << m;
    EXPECT_NE(m.find("channel 0x0f, pan 0x1a62, mac 0x00158d0001020304, version 2.6.1"), std::string::npos) << m;
    EXPECT_NE(read_file(std::string(dir) + "/nwkInfoCheck.log").find("pan 0x1a62"), std::string::npos);
    // The next report is 180 ticks away.
    for (int i = 0; i < 179; i++) {
        ZNXP_vSetNoTrafficCount(0);
        ZNXP_HeartbeatCheck(0, 0);
    }
    EXPECT_EQ(g_published.size(), 1u);
    ZNXP_vSetNoTrafficCount(0);
    ZNXP_HeartbeatCheck(0, 0);
    EXPECT_EQ(g_published.size(), 2u);
}

TEST_F(NxpLink, KeyMaterialIsMaskedInEveryDumpAndNeverReportedNorth)
{
    // Capture the log output (standard error) at debug level, with the debug status on so that
    // dumps are also reported north.
    fflush(stderr);
    int saved = dup(2);
    char path[] = "/tmp/nxp_log_XXXXXX";
    int lf = mkstemp(path);
    dup2(lf, 2);
    log_output_level_set(7);
    ZLOG_vSetByteReporter(byte_reporter);
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;

    const Bytes key = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                       0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    ZNXP_vSetSecurityKeyReq(0, 16, key.data());
    Bytes nwk = {15, 0x1A, 0x62};
    for (int i = 0; i < 20; i++) nwk.push_back((uint8_t)(0x30 + i));
    nwk.insert(nwk.end(), key.begin(), key.end());
    nwk.push_back(0);
    nwk.push_back(1);
    // The network record arrives split across two reads.
    uint8_t f[ZNXP_FRAME_MAX];
    int n = ZNXP_iFrameEncode(0x0C11, nwk.data(), (uint16_t)nwk.size(), f, sizeof(f));
    ZNXP_vRecvBytes(f, 30);
    ZNXP_vRecvBytes(f + 30, (size_t)n - 30);
    // The same record with an over-long declared length (300) is dropped; its bytes still appear
    // in the raw read dump and must be masked there too.
    Bytes overLong = {0x01, 0x02, 0x1C, 0x11, 0x02, 0x11, 0x2C, 0x20};
    for (uint8_t b : nwk) {
        if (b < 0x10) {
            overLong.push_back(0x02);
            overLong.push_back(b ^ 0x10);
        } else {
            overLong.push_back(b);
        }
    }
    overLong.push_back(0x03);
    ZNXP_vRecvBytes(overLong.data(), overLong.size());

    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
    ZLOG_vSetByteReporter(nullptr);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(lf);
    std::string log = read_file(path);
    unlink(path);
    if (getenv("NXP_SHOW_LOG")) fputs(log.c_str(), stdout);

    EXPECT_NE(log.find("SEND TYPE[0x0022]"), std::string::npos);
    EXPECT_NE(log.find("RECV TYPE[0x0c11]"), std::string::npos);
    EXPECT_NE(log.find("UART WRITE"), std::string::npos);
    EXPECT_NE(log.find("UART READ"), std::string::npos);
    EXPECT_NE(log.find("length is 300, type:3089"), std::string::npos);
    EXPECT_NE(log.find("**"), std::string::npos);
    // No run of three key bytes appears in the hex dumps, escaped or not.
    for (size_t i = 0; i + 2 < key.size(); i++) {
        char hex[16];
        snprintf(hex, sizeof(hex), "%02x %02x %02x", key[i], key[i + 1], key[i + 2]);
        EXPECT_EQ(log.find(hex), std::string::npos) << hex << "\n" << log;
    }
    EXPECT_EQ(log.find("a1 b2"), std::string::npos);
    for (const auto &r : g_reported) {
        EXPECT_EQ(r.find("a1 b2"), std::string::npos) << r;
        EXPECT_EQ(r.find("**"), std::string::npos) << r;  // masked dumps are not reported at all
    }
    // The non-secret part of the record is still shown.
    EXPECT_NE(log.find("0f 1a 62 30 31"), std::string::npos);
}

}  // namespace

namespace {

// Random line noise biased towards the control bytes, through the whole receive path with the
// raw dumps and their masking on (debug level): nothing may crash or overrun, whatever the seed
// and however the bytes are split into reads, and the link keeps accepting good frames.
TEST_F(NxpLink, RandomLineNoiseIsSurvived)
{
    fflush(stderr);
    int saved = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    log_output_level_set(7);
    for (uint32_t seed = 1; seed <= 32; seed++) {
        uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
        auto rnd = [&]() {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        Bytes noise(20000);
        for (auto &b : noise) {
            uint32_t r = rnd();
            // control bytes often; bytes of key-carrying and status types now and then
            static const uint8_t typeBytes[] = {0x0C, 0x11, 0x80, 0x22, 0x9F};
            if (r % 4 == 0) {
                b = (uint8_t)(1 + (r >> 8) % 5);
            } else if (r % 7 == 0) {
                b = typeBytes[(r >> 8) % 5];
            } else {
                b = (uint8_t)(r >> 16);
            }
        }
        for (size_t at = 0; at < noise.size();) {
            size_t n = std::min<size_t>(1 + rnd() % 1500, noise.size() - at);  // reads of any size
            ZNXP_vRecvBytes(noise.data() + at, n);
            at += n;
        }
        raw();  // acknowledgements of lucky frames
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(devnull);
    log_output_level_set(6);

    Bytes payload = {0x41, 0x42};
    uint8_t crc = ZNXP_u8FrameChecksum(0x8001, payload.data(), 2, 1, 7);
    Bytes wire = {0x01, 0x80, 0x02, 0x11, 0x02, 0x10, 0x02, 0x12, crc, 0x41, 0x42, 0x04, 0x02, 0x17, 0x03};
    ZNXP_vRecvBytes(wire.data(), wire.size());
    EXPECT_EQ(raw(), (Bytes{0x01, 0xFF, 0xF1, 0x02, 0x10, 0x02, 0x10, 0x02, 0x19, 0x04, 0x02, 0x17, 0x03}));
}

}  // namespace

}  // namespace nxp_link_test
