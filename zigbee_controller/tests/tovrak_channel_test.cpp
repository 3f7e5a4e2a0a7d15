// The encrypted device channel against an independent device peer (testing/tovrak_device_peer.py,
// python3-cryptography): negotiation, messages both ways, replay and sequence rules, the key file
// and what a restart restores. Timers run on a driven clock.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/tovrak_channel.h"
#include "file_store.h"
#include "last_of.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"
#include "zlog.h"
#include "ztimer.h"
#include "testing/support/source_path.h"

namespace tovrak_channel_test {

namespace {

// Two lower-case digits per byte, high half first, so {0x04, 0x03} gives "0403". The peer's
// answers and the key comparisons rely on this form.
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Takes the digits in pairs, so "0177" becomes {0x01, 0x77}. An odd last digit is ignored, and a
// pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

// One device peer for the whole program: Python with its crypto library takes far longer to start
// than any single command.
std::string peer(const std::string &args)
{
    static test_support::PeerProcess proc;
    static bool started = false;
    if (!started) {
        // The script is found from this source file's own path, cut at the last
        // "zigbee_controller/", so the tests do not depend on the working directory.
        std::string f = source_path(__FILE__);
        std::string script = f.substr(0, f.rfind("zigbee_controller/")) + "testing/tovrak_device_peer.py";
        EXPECT_EQ(proc.Start({"/usr/bin/python3", script, "serve"}), "ready");
        started = true;
    }
    std::string out = proc.Ask(args);
    // An empty answer or one that begins with "error" fails the test and shows the command. The
    // text is still returned, because a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(out.empty() || out.rfind("error", 0) == 0) << args << ": " << out;
    return out;
}

// A fixed 32-byte private key, so the device's public key is the same in every test.
const char *kDevPriv = "1f2e3d4c5b6a79880102030405060708090a0b0c0d0e0f101112131415161718";
// 0x4A21 is 18977 in decimal, which is how the key file writes it.
const uint16_t kShort = 0x4A21;
const uint64_t kIeee = 0x00158d0001abcdefull;

// Time in milliseconds as the timers see it. It stands still except in SetUp and advance(), so
// every wait in these tests is exact.
uint64_t g_now = 5000000;
uint64_t now_ms() { return g_now; }
int g_link = 1;
std::vector<uint16_t> g_restarts;
std::vector<std::string> g_reports;
std::vector<std::string> g_delivered;

void on_restart(uint16_t s) { g_restarts.push_back(s); }
int on_report(uint16_t, const char *json)
{
    g_reports.push_back(json);
    return 0;
}
int on_deliver(uint16_t, const uint8_t *v, size_t n)
{
    g_delivered.push_back(hex(v, n));
    return 0;
}
int on_link() { return g_link; }

// The channel's callbacks, the data path, the timer list and the clock are global to the process,
// so SetUp installs them and TearDown takes them back for each test. The callbacks only record
// what they are given, and the tests check those records.
class TovrakChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 5000000;
        g_link = 1;
        g_restarts.clear();
        g_reports.clear();
        g_delivered.clear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(now_ms);
        ZFLS_vSetDataPath(dir_.path().c_str());
        ZTovrakDev_tsOps ops = {on_restart, on_report, on_deliver, on_link};
        ZTovrakDev_vOpsSet(&ops);
        dev_pub_ = peer(std::string("pub ") + kDevPriv);
    }
    void TearDown() override
    {
        ZTovrakDev_vReset();
        ZTovrakDev_vOpsSet(nullptr);
        // The data path is withdrawn here while dir_ still exists; members are destroyed only
        // after TearDown.
        ZFLS_vSetDataPath(nullptr);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
    }
    // Moves the clock in 10 ms steps and ticks after each one, so a timer started by a callback
    // can still fire within the same call. A time that is no multiple of 10 is rounded up.
    void advance(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
        }
    }
    // The device's opening message: length 65, command 0x3E, then the 64-byte public key. The
    // length counts the command and the key but not itself, so 66 bytes are passed.
    int offer()
    {
        std::vector<uint8_t> v = {65, 0x3E};
        auto pub = unhex(dev_pub_);
        v.insert(v.end(), pub.begin(), pub.end());
        return ZdevTovrak_iEncryptReportValue(kShort, kIeee, v.data(), v.size());
    }
    std::string reported_gateway_pub()
    {
        cJSON *o = cJSON_Parse(ostrel_test::LastOf(g_reports).c_str());
        const char *gw = cJSON_GetStringValue(cJSON_GetObjectItem(o, "encry"));
        const char *dev = cJSON_GetStringValue(cJSON_GetObjectItem(o, "devcry"));
        EXPECT_NE(gw, nullptr);
        EXPECT_STREQ(dev, dev_pub_.c_str());
        // Copied before cJSON_Delete frees the parsed text. A missing key has already failed the
        // test above and becomes an empty string here.
        std::string out = gw ? gw : "";
        cJSON_Delete(o);
        return out;
    }
    // Runs the whole negotiation; returns the channel key as the device computes it.
    std::string negotiate()
    {
        EXPECT_EQ(offer(), 0);
        std::string gw = reported_gateway_pub();
        // The answer returns both keys, the device's with a "0x" prefix and the gateway's exactly
        // as reported, so the prefixed form must be accepted too.
        std::string text = "{\"devcry\":\"0x" + dev_pub_ + "\",\"encry\":\"" + gw + "\"}";
        cJSON *o = cJSON_Parse(text.c_str());
        uint8_t out[80];
        EXPECT_EQ(ZdevTovrak_iWritekey(kShort, o, out, sizeof(out)), 66);
        cJSON_Delete(o);
        EXPECT_EQ(out[0], 65);
        EXPECT_EQ(out[1], 0x3E);
        EXPECT_EQ(hex(out + 2, 64), gw);
        // The peer derives the key from its own private key and the gateway's public one. The
        // gateway's copy is never read, so a disagreement shows up when a message fails to open.
        return peer(std::string("shared ") + kDevPriv + " " + gw);
    }
    // The peer seals the body with the given sequence and control byte 3, and the result goes in
    // as a received value. The return value is the channel's own, which is 0 for a dropped replay
    // as well.
    int from_device(const std::string &key, int seq, const std::string &body)
    {
        auto v = unhex(peer("seal " + key + " " + std::to_string(seq) + " 3 " + body));
        return ZdevTovrak_iEncryptReportValue(kShort, kIeee, v.data(), v.size());
    }
    // Returns the whole outgoing value in hex, or an empty string when the channel refuses.
    // Callers that expect a refusal read the -1 through len.
    std::string send(const std::vector<uint8_t> &body, int *len = nullptr, int *restart_after = nullptr)
    {
        uint8_t out[200];
        int ra = 0;
        int n = ZdevTovrak_iEncryptSend(kShort, body.data(), body.size(), out, sizeof(out), &ra);
        if (len) *len = n;
        if (restart_after) *restart_after = ra;
        return n > 0 ? hex(out, (size_t)n) : "";
    }
    std::string key_file()
    {
        std::ifstream f(dir_.path() + "/tovrak.info");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Looked up anew on each use, since a reset or a removal ends the record. Null means the
    // device has none.
    ZTovrakDev_tsKeyRecord *rec() { return ZTovrakDev_psInfoQuery(kShort); }

    test_support::TempDir dir_;
    std::string dev_pub_;
};

TEST_F(TovrakChannel, NegotiatedChannelCarriesMessagesBothWays)
{
    std::string key = negotiate();
    ASSERT_EQ(rec()->u8State, TOVRAK_STATE_KEYED);

    // Gateway to device: first message has sequence 1, control byte 0, zero fill.
    int n = 0;
    std::string v = send({0x01, 0x02, 0x03}, &n);
    // 18 is the length byte, the command byte and one 16-byte cipher block: five header bytes and
    // three body bytes, filled up with zeros.
    ASSERT_EQ(n, 18);
    EXPECT_EQ(peer("open " + key + " " + v), "1 0 010203");
    EXPECT_EQ(peer("open " + key + " " + send({0x09})), "2 0 09");

    // Device to gateway: delivered as [M, control, body]; sequence 0 and a replay are dropped.
    ASSERT_EQ(from_device(key, 0, "aa"), 0);
    EXPECT_TRUE(g_delivered.empty());
    ASSERT_EQ(from_device(key, 7, "aabbcc"), 0);
    ASSERT_EQ(g_delivered.size(), 1u);
    // 04 counts the control byte and the three body bytes; 03 is the control byte the peer sealed
    // with.
    EXPECT_EQ(g_delivered[0], "0403aabbcc");
    ASSERT_EQ(from_device(key, 7, "aabbcc"), 0);
    ASSERT_EQ(from_device(key, 6, "aabbcc"), 0);
    EXPECT_EQ(g_delivered.size(), 1u);
    EXPECT_TRUE(g_restarts.empty());

    // The key file lists the device, owner-only; no key in it.
    EXPECT_EQ(key_file(), "[[18977,\"\",\"0x158d0001abcdef\"]]");
    struct stat st;
    ASSERT_EQ(stat((dir_.path() + "/tovrak.info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(key_file().find(key.substr(0, 16)), std::string::npos);
}

TEST_F(TovrakChannel, SixthStaleMessageInARowRenegotiates)
{
    std::string key = negotiate();
    ASSERT_EQ(from_device(key, 10, "01"), 0);
    for (int i = 0; i < 4; i++) from_device(key, 10, "01");
    ASSERT_EQ(from_device(key, 11, "02"), 0);  // an accepted message resets the count
    // Four stale messages came before the accepted one and five come after it. Without the reset
    // the count would have passed six here.
    for (int i = 0; i < 5; i++) from_device(key, 3, "01");
    EXPECT_TRUE(g_restarts.empty());
    EXPECT_EQ(rec()->u8State, TOVRAK_STATE_KEYED);
    from_device(key, 3, "01");
    ASSERT_EQ(g_restarts.size(), 1u);
    EXPECT_EQ(rec()->u8State, TOVRAK_STATE_NO_KEY);
    int n = 0;
    send({1}, &n);
    EXPECT_EQ(n, -1);  // nothing goes out under a key the device dropped
}

TEST_F(TovrakChannel, UndecipherableOrMalformedValuesRestartOrAreRefused)
{
    std::string key = negotiate();
    std::string other = std::string(63, '0') + "1";
    // The return value and the restart are separate results: an unknown command returns 0 yet
    // restarts, while a cut-off value returns -1 and does not.
    struct Case {
        std::string value;
        int ret;
        bool restart;
    };
    std::string good = peer("seal " + key + " 5 3 0102");
    // The first byte of each value is its length L. 0x91 is 145, the command plus 144 bytes; 0x21
    // is 33 and promises 32 bytes of ciphertext where only 16 follow.
    std::vector<Case> cases = {
        {peer("seal " + other + " 5 3 0102"), -1, true},      // wrong key: check byte fails
        {"1193" + good.substr(4, 30) + "00", -1, true},        // 15 bytes of ciphertext
        {"9193" + std::string(288, '1'), -1, true},            // 144 bytes: over the 128-byte limit
        {"2193" + good.substr(4), -1, false},                  // L beyond what arrived: refused
        {"01", -1, false},                                     // no command byte
        {"0177", 0, true},                                     // unknown command
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 8));
        // A restart takes the record out of the keyed state, so each case sets it again; otherwise
        // its result would depend on the case before.
        rec()->u8State = TOVRAK_STATE_KEYED;
        g_restarts.clear();
        auto v = unhex(c.value);
        EXPECT_EQ(ZdevTovrak_iEncryptReportValue(kShort, kIeee, v.data(), v.size()), c.ret);
        EXPECT_EQ(g_restarts.size(), c.restart ? 1u : 0u);
    }
    EXPECT_TRUE(g_delivered.empty());

    // A device without a record gets the restart request and still has none.
    auto v = unhex(good);
    g_restarts.clear();
    EXPECT_EQ(ZdevTovrak_iEncryptReportValue(0x7777, 1, v.data(), v.size()), 0);
    EXPECT_EQ(g_restarts, std::vector<uint16_t>{0x7777});
    EXPECT_EQ(ZTovrakDev_psInfoQuery(0x7777), nullptr);
}

TEST_F(TovrakChannel, MessageBeforeTheNegotiationEndsIsDroppedWithoutARestart)
{
    std::string key = negotiate();
    auto v = unhex(peer("seal " + key + " 5 3 0102"));
    // The message is sealed with the right key, so the state alone is the reason for the drop.
    rec()->u8State = TOVRAK_STATE_NEGOTIATING;
    g_restarts.clear();
    EXPECT_EQ(ZdevTovrak_iEncryptReportValue(kShort, kIeee, v.data(), v.size()), 0);
    EXPECT_TRUE(g_restarts.empty());
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(TovrakChannel, BodySizesSequenceWrapAndOfferHold)
{
    std::string key = negotiate();
    int n = 0;
    // Five header bytes precede the body: 11 bytes fill one block exactly, 12 need a second, and
    // 107 make 112, the largest message that is sent.
    send(std::vector<uint8_t>(11, 1), &n);
    EXPECT_EQ(n, 2 + 16);
    send(std::vector<uint8_t>(12, 1), &n);
    EXPECT_EQ(n, 2 + 32);
    send(std::vector<uint8_t>(107, 1), &n);
    EXPECT_EQ(n, 2 + 112);
    send(std::vector<uint8_t>(108, 1), &n);
    EXPECT_EQ(n, -1);

    // Set by hand to reach the wrap at once. The message numbered 65535 asks the caller for a
    // restart through the last argument, and the next one, numbered 0, does not.
    rec()->u16SendSeq = 0xFFFF;
    int ra = 0;
    std::string v = send({5}, &n, &ra);
    EXPECT_EQ(peer("open " + key + " " + v), "65535 0 05");
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(peer("open " + key + " " + send({6}, &n, &ra)), "0 0 06");
    EXPECT_EQ(ra, 0);

    // A second offer within 15 s is ignored; a later one starts again with a new key pair.
    ASSERT_EQ(offer(), 0);
    std::string first = reported_gateway_pub();
    advance(10000);
    EXPECT_EQ(offer(), -1);
    EXPECT_EQ(g_reports.size(), 2u);
    // 16 s after the accepted offer. The refused one at 10 s did not extend the hold, or this
    // offer would be refused as well.
    advance(6000);
    ASSERT_EQ(offer(), 0);
    EXPECT_NE(reported_gateway_pub(), first);
    EXPECT_EQ(rec()->u8State, TOVRAK_STATE_NEGOTIATING);
}

TEST_F(TovrakChannel, KeyWriteWithoutNegotiationStillAnswersAndChangesNothing)
{
    std::string gw(128, 'a');
    cJSON *o = cJSON_Parse(("{\"encry\":\"" + gw + "\"}").c_str());
    uint8_t out[80];
    EXPECT_EQ(ZdevTovrak_iWritekey(kShort, o, out, sizeof(out)), 66);
    EXPECT_EQ(hex(out + 2, 64), gw);
    EXPECT_EQ(rec(), nullptr);
    cJSON_Delete(o);
    // During a negotiation a write without the device key sends nothing and keeps state 1.
    ASSERT_EQ(offer(), 0);
    o = cJSON_Parse(("{\"encry\":\"" + gw + "\"}").c_str());
    EXPECT_EQ(ZdevTovrak_iWritekey(kShort, o, out, sizeof(out)), -1);
    cJSON_Delete(o);
    // A device key that is not a curve point is refused.
    o = cJSON_Parse(("{\"devcry\":\"" + std::string(128, '1') + "\",\"encry\":\"" + gw + "\"}").c_str());
    // 128 digits are the right length for a key, so the refusal comes from the value itself.
    EXPECT_EQ(ZdevTovrak_iWritekey(kShort, o, out, sizeof(out)), -1);
    cJSON_Delete(o);
    EXPECT_EQ(rec()->u8State, TOVRAK_STATE_NEGOTIATING);
}

TEST_F(TovrakChannel, RestartRestoresDevicesWithoutKeyAndAsksThemToRenegotiate)
{
    negotiate();
    ZTovrakDev_vReset();  // the controller restarts: keys were in memory only
    // The return value is the number of devices restored from the file.
    ASSERT_EQ(ZTovrakDev_iInfoReload(), 1);
    ASSERT_NE(rec(), nullptr);
    EXPECT_EQ(rec()->u8State, TOVRAK_STATE_NO_KEY);
    EXPECT_TRUE(rec()->bRestored);
    EXPECT_EQ(rec()->u64Ieee, kIeee);
    int n = 0;
    send({1}, &n);
    EXPECT_EQ(n, -1);  // queued by the caller until the device has negotiated

    g_link = 0;
    advance(3000);
    EXPECT_TRUE(g_restarts.empty());
    g_link = 1;
    advance(2000);
    // Comparing the whole list also proves that the device was asked just once.
    EXPECT_EQ(g_restarts, std::vector<uint16_t>{kShort});

    std::string key = negotiate();
    EXPECT_FALSE(rec()->bRestored);
    // The sequence starts again at 1 under the new key.
    EXPECT_EQ(peer("open " + key + " " + send({0x42})), "1 0 42");
    g_restarts.clear();
    ZdevTovrak_iTimerStart(1);
    advance(1000);
    EXPECT_TRUE(g_restarts.empty());  // only restored devices renegotiate

    ZTovrakDev_vInfoRemove(kShort);
    EXPECT_EQ(rec(), nullptr);
    EXPECT_EQ(key_file(), "[]");
}

TEST_F(TovrakChannel, NoKeyMaterialInAnyLogLine)
{
    log_output_set(ZLOG_DEST_STDERR, 0, "test");
    int level = log_output_level_get();
    // The lowest level shown here, so that debug lines are searched too. The previous level is put
    // back after the capture.
    log_output_level_set(ZLOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    std::string key = negotiate();
    from_device(key, 1, "0102");
    from_device(key, 1, "0102");
    send({3, 4});
    from_device(std::string(64, '7'), 2, "05");  // fails to decipher
    ZTovrakDev_vReset();
    ZTovrakDev_iInfoReload();
    advance(3000);
    std::string log = testing::internal::GetCapturedStderr();
    log_output_level_set(level);
    EXPECT_NE(log.find("restart negotiation"), std::string::npos);  // the log was captured
    std::string lower;
    // Lower-cased so that a key printed with capital digits is found too. The cast is needed
    // because tolower is undefined for negative char values.
    for (char c : log) lower += (char)tolower((unsigned char)c);
    // Windows of 16 digits, 8 apart, so any run of 23 or more key digits in the log contains a
    // whole window and is found.
    for (size_t i = 0; i + 16 <= key.size(); i += 8) EXPECT_EQ(lower.find(key.substr(i, 16)), std::string::npos);
    EXPECT_EQ(lower.find(dev_pub_.substr(0, 16)), std::string::npos);
}

TEST_F(TovrakChannel, DamagedKeyFileRestoresNothingAndIsReplacedOnSave)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reload reads it.
    std::ofstream(dir_.path() + "/tovrak.info") << "[[1,\"\",";
    EXPECT_EQ(ZTovrakDev_iInfoReload(), -1);
    EXPECT_EQ(ZTIMER_iCount(), 0);
    negotiate();
    EXPECT_EQ(key_file(), "[[18977,\"\",\"0x158d0001abcdef\"]]");
    // One bad element does not spoil the rest: the entry with address 0 and the bare string are
    // passed over, and device 6 is restored.
    std::ofstream(dir_.path() + "/tovrak.info") << "[[5,\"\",\"0x0\"],[6,\"\",\"0x12\"],\"x\"]";
    // Drops the negotiated record, so what is found afterwards comes from the file alone.
    ZTovrakDev_vReset();
    EXPECT_EQ(ZTovrakDev_iInfoReload(), 1);
    EXPECT_NE(ZTovrakDev_psInfoQuery(6), nullptr);
    EXPECT_EQ(ZTovrakDev_psInfoQuery(5), nullptr);
}

}  // namespace

}  // namespace tovrak_channel_test
