// Lock frames, key derivation and the key exchange, checked against an independent peer
// (testing/lock_frame_peer.py, python3-cryptography) and on a driven timer clock.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/lock_exchange.h"
#include "crypto/lock_key.h"
#include "last_of.h"
#include "testing/support/temp_dir.h"
#include <openssl/evp.h>
#include "zlog.h"
#include "ztimer.h"
#include "testing/support/source_path.h"

namespace lock_crypto_test {

namespace {

// Feeds values, random numbers and lock answers to the frame, key and exchange functions and
// compares the results with a Python child process, with OpenSSL called directly, or with literal
// bytes. The exchange tests install recorders in place of the outgoing operations; their calls
// append to the shared g_sent, and take() empties it, so a test sees just the calls made since its
// last look. Keys, exchange state, operations and clock are process-wide, so the fixture resets
// them before and after each test.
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

// Cuts the source path at the last "zigbee_controller/", so /a/zigbee_controller/tests/x.cpp gives
// /a/testing/lock_frame_peer.py. Moving either directory breaks every test that runs the peer.
std::string peer_path()
{
    std::string f = source_path(__FILE__);
    return f.substr(0, f.rfind("zigbee_controller/")) + "testing/lock_frame_peer.py";
}

// Runs the peer and returns its exit status and first output line.
int run_peer(const std::string &args, std::string *out = nullptr)
{
    // popen hands this string to a shell, which splits it at spaces; callers build the arguments
    // from hex and decimal numbers.
    std::string cmd = "/usr/bin/python3 " + peer_path() + " " + args;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[512] = {0};
    std::string line = fgets(buf, sizeof(buf), f) ? buf : "";
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (out) *out = line;
    // This is the wait status, not the bare exit code (exit 1 arrives as 256 on Linux), so callers
    // compare it with 0.
    return pclose(f);
}

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// The frame's data as the peer sees it: the value bytes the type carries.
std::vector<uint8_t> value_of(uint8_t type, size_t n)
{
    std::vector<uint8_t> v(n);
    // Steps of 7 (5a, 61, 68, ...) do not repeat within 256 bytes, so a shifted or doubled byte
    // shows up.
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(0x5a + 7 * i);
    // A 0x42 value starts with the count of the bytes after it: 13 bytes in all start with 12.
    if (type == 0x42) v[0] = (uint8_t)(n - 1);
    return v;
}

// Three bytes, 4d 4c and the type, precede the value. So 3 + 13 = 16 fills one block, 3 + 14 = 17
// needs two, 3 + 29 = 32 still two, 3 + 30 = 33 three, and 3 + 237 = 240 fifteen. Unlike PKCS#7,
// an exact fit gains no extra block of padding.
TEST(LockFrame, EncryptsLikeIndependentPeerForEveryBlockBoundary)
{
    struct Case {
        uint8_t type;
        size_t len;  // data bytes (for 0x42 the count byte included)
        int blocks;
    } cases[] = {
        {0x20, 1, 1}, {0x21, 2, 1}, {0x23, 4, 1}, {0x27, 8, 1},
        {0x42, 13, 1}, {0x42, 14, 2}, {0x42, 29, 2}, {0x42, 30, 3}, {0x42, 237, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " len " << c.len);
        std::vector<uint8_t> v = value_of(c.type, c.len);
        v.push_back(0xEE);  // bytes after the value are not part of the frame
        uint8_t out[LOCK_FRAME_MAX];
        // The size passed is one more than the value, so the encoder must take the length from the
        // type or the count byte.
        int n = ZdevLock_iDataEncrypt(v.data(), v.size(), kKey, out, sizeof(out), c.type);
        ASSERT_EQ(n, 16 * c.blocks);
        std::string why;
        EXPECT_EQ(run_peer("check " + hex(kKey, 16) + " " + std::to_string(c.type) + " " +
                               hex(v.data(), c.len) + " " + hex(out, (size_t)n),
                           &why),
                  0)
            << why;
    }
}

TEST(LockFrame, OneByteValueDecryptsToMarkerTypeValueAndTwelvePadBytes)
{
    uint8_t v = 0x05, out[16], plain[16];
    ASSERT_EQ(ZdevLock_iDataEncrypt(&v, 1, kKey, out, sizeof(out), 0x20), 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr), 1);
    // With padding on, OpenSSL would hold back the only block and return no bytes here, and the
    // pad could not be examined.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n, out, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(hex(plain, 16), "4d4c20050c0c0c0c0c0c0c0c0c0c0c0c");
}

// Tells the two refusals apart: 0 means the value has no frame, -1 that it is cut short or does
// not fit. The buffer is a block larger than LOCK_FRAME_MAX, so the 16-block string is refused for
// the frame limit and not for lack of room.
TEST(LockFrame, TypesWithoutFrameShortValuesAndOverlongStrings)
{
    uint8_t out[LOCK_FRAME_MAX + 16];
    uint8_t v[300] = {0};
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 4, kKey, out, sizeof(out), 0x10), 0);  // boolean: no frame
    v[0] = 0xFF;
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 300, kKey, out, sizeof(out), 0x42), 0);  // invalid string
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 3, kKey, out, sizeof(out), 0x23), -1);   // 3 of 4 bytes
    v[0] = 20;
    // A count of 20 needs 21 bytes with the count itself, and 20 are offered.
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 20, kKey, out, sizeof(out), 0x42), -1);  // count past the end
    v[0] = 237;                                                                // 238 bytes: 16 blocks
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 300, kKey, out, sizeof(out), 0x42), -1);
    v[0] = 30;
    // 3 + 31 = 34 bytes round up to 48, more than the 32 offered.
    EXPECT_EQ(ZdevLock_iDataEncrypt(v, 300, kKey, out, 32, 0x42), -1);  // output buffer too small
}

// One block less the three leading bytes leaves 13 for the value. The count byte is copied
// unchanged: it still says 19 although 12 characters follow. Unused bytes are zero, not the pad
// count an encrypted frame carries.
TEST(LockFrame, PlainFrameHasNoPadAndAtMostThirteenBytes)
{
    std::vector<uint8_t> v = value_of(0x42, 20);
    uint8_t out[16];
    ASSERT_EQ(ZdevLock_iPlainFrame(v.data(), v.size(), out, sizeof(out), 0x42), 16);
    EXPECT_EQ(hex(out, 3), "4d4c42");
    EXPECT_EQ(hex(out + 3, 13), hex(v.data(), 13));
    uint8_t b = 7;
    ASSERT_EQ(ZdevLock_iPlainFrame(&b, 1, out, sizeof(out), 0x20), 16);
    EXPECT_EQ(hex(out, 16), "4d4c2007000000000000000000000000");
}

// Both numbers change when their bytes are reversed, so a swapped byte order fails here as well as
// a swapped argument order.
TEST(LockKey, DerivationMatchesPeer)
{
    const uint8_t text[16] = {'a', 'B', '3', 'd', 'E', 'f', '7', 'h', 'I', 'j', 'K', '0', 'm', 'n', 'O', 'p'};
    uint8_t key[16];
    ASSERT_EQ(ZdevLock_iKeyDerive(text, 0x01FE7F00u, 0xDEADBEEFu, key), 0);
    std::string want;
    ASSERT_EQ(run_peer("derive " + hex(text, 16) + " " + std::to_string(0x01FE7F00u) + " " +
                           std::to_string(0xDEADBEEFu),
                       &want),
              0);
    EXPECT_EQ(hex(key, 16), want);
}

// 2000 draws give 8000 bytes; with 255 allowed, a run without one would be about a 1 in 10^13
// chance, so the bound is really tested.
TEST(LockKey, RandomBytesStayBelow255AndVary)
{
    uint32_t first = 0;
    bool varied = false;
    for (int i = 0; i < 2000; i++) {
        uint32_t r;
        ASSERT_EQ(ZdevLock_iRandomG(&r), 0);
        for (int b = 0; b < 4; b++) ASSERT_LT((r >> (8 * b)) & 0xFF, 255u);
        if (i == 0) first = r;
        if (r != first) varied = true;
    }
    EXPECT_TRUE(varied);
}

TEST(LockKey, DefaultKeyComesFromPrivateFileAndSelectionNeverYieldsZeroKey)
{
    test_support::TempDir dir;
    std::string path = dir.path() + "/lock_default_key";
    auto write = [&](const char *text, mode_t mode) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
        // Reopening an existing file keeps its old mode and a new one gets the umask's, so the
        // mode is set after each write.
        chmod(path.c_str(), mode);
    };
    write("00112233445566778899aabbccddeeff\n", 0600);
    ASSERT_EQ(ZdevLock_iDefaultKeyLoad(path.c_str()), 0);
    ASSERT_NE(ZdevLock_pu8DefaultKey(), nullptr);
    EXPECT_EQ(hex(ZdevLock_pu8DefaultKey(), 16), "00112233445566778899aabbccddeeff");

    const uint8_t zero[16] = {0};
    const uint8_t *k = nullptr;
    EXPECT_EQ(ZdevLock_iKeySelect(kKey, 1, &k), 0);
    // Compares addresses: selection hands back the caller's own pointer, which must stay valid
    // while the key is in use.
    EXPECT_EQ(k, kKey);
    EXPECT_EQ(ZdevLock_iKeySelect(zero, 1, &k), 0);
    EXPECT_EQ(k, ZdevLock_pu8DefaultKey());
    EXPECT_EQ(ZdevLock_iKeySelect(zero, 0, &k), -1);
    EXPECT_EQ(ZdevLock_iKeySelect(nullptr, 0, &k), -1);

    const struct {
        const char *text;
        mode_t mode;
    } bad[] = {
        {"00112233445566778899aabbccddeeff\n", 0644},  // readable by others
        {"00112233445566778899aabbccddee\n", 0600},    // short
        {"00112233445566778899aabbccddeeff00\n", 0600},
        {"0011223344556677 8899aabbccddeeff\n", 0600},
        {"00112233445566778899aabbccddeefg\n", 0600},
        {"00000000000000000000000000000000\n", 0600},  // all zero is no key
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        write(b.text, b.mode);
        EXPECT_EQ(ZdevLock_iDefaultKeyLoad(path.c_str()), -1);
        // A failed load also drops the key held before; on the first row that is the good key
        // loaded above.
        EXPECT_EQ(ZdevLock_pu8DefaultKey(), nullptr);
        EXPECT_EQ(ZdevLock_iKeySelect(zero, 1, &k), -1);
    }
    EXPECT_EQ(ZdevLock_iDefaultKeyLoad((dir.path() + "/missing").c_str()), -1);
}

// ---- the exchange, with the lock's side played by the test ----

uint64_t g_now = 1000000;
uint64_t now_ms() { return g_now; }

// One outgoing call. Fields that its kind does not use stay 0 or empty: a read has only address
// and attribute, a failure only the address.
struct Sent {
    char kind;  // 'W' write, 'R' read, 'K' key saved, 'F' failed
    uint16_t addr;
    int by;  // send address mode for writes
    uint16_t attr;
    uint32_t value;
    uint8_t mode;
    uint16_t packet;
    std::string key;
};
std::vector<Sent> g_sent;

// Returns 0, as op_read does, so the exchange sees each send as accepted.
int op_write(uint16_t a, ZdevLock_teSendAddr by, uint16_t attr, uint32_t v, uint8_t mode, uint16_t pid)
{
    g_sent.push_back({'W', a, by, attr, v, mode, pid, ""});
    return 0;
}
int op_read(uint16_t a, uint16_t attr)
{
    g_sent.push_back({'R', a, 0, attr, 0, 0, 0, ""});
    return 0;
}
void op_key(uint16_t a, const uint8_t *k) { g_sent.push_back({'K', a, 0, 0, 0, 0, 0, hex(k, 16)}); }
void op_failed(uint16_t a) { g_sent.push_back({'F', a, 0, 0, 0, 0, 0, ""}); }

class LockExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        g_sent.clear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(now_ms);
        ZdevLock_tsExchangeOps ops = {op_write, op_read, op_key, op_failed};
        ZdevLock_vExchangeOpsSet(&ops);
        ZdevLock_vDefaultKeySet(nullptr);
    }
    void TearDown() override
    {
        // The exchange is dropped while its operations are still installed.
        ZdevLock_vExchangeReset();
        ZdevLock_vExchangeOpsSet(nullptr);
        ZdevLock_vDefaultKeySet(nullptr);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
    }
    // Moves the clock in 10 ms ticks as the event loop does.
    void advance(uint64_t ms)
    {
        // Small steps let a timer that is armed again on firing come due at its own time, so
        // advance(1500) shows three retries 500 ms apart. A span that is no multiple of 10 is
        // rounded up to the next tick.
        for (uint64_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
        }
    }
    std::vector<Sent> take()
    {
        std::vector<Sent> s;
        s.swap(g_sent);
        return s;
    }
    const uint8_t text_[17] = "Zq4Lm8Rt2Wx6Ab0C";
};

TEST_F(LockExchange, FullExchangeDerivesTheKeyTheLockDerives)
{
    ASSERT_EQ(ZdevLock_iExchangeStart(0x1234, text_, 16, nullptr, 77), LOCK_XCHG_STARTED);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, 'W');
    EXPECT_EQ(s[0].by, LOCK_SEND_BY_IEEE);
    EXPECT_EQ(s[0].attr, LOCK_ATTR_RAND_G);
    EXPECT_EQ(s[0].mode, 0);
    EXPECT_EQ(s[0].packet, 77);
    uint32_t randG = s[0].value;

    ZdevLock_vRandGEcho(0x1234, randG ^ 1);  // wrong echo
    ZdevLock_vRandGEcho(0x9999, randG);      // another lock
    ZdevLock_vRandL(0x1234, 5);              // RandL before the echo
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_RAND_G);

    ZdevLock_vRandGEcho(0x1234, randG);
    s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].attr, LOCK_ATTR_RAND_L);
    // A RandL of 0 is the prompt for the lock to send its own number.
    EXPECT_EQ(s[0].value, 0u);
    EXPECT_EQ(s[0].mode, 1);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_RAND_L);

    const uint32_t randL = 0xC0FFEE42u;
    ZdevLock_vRandL(0x1234, randL);
    s = take();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].kind, 'K');
    std::string lockKey;
    ASSERT_EQ(run_peer("derive " + hex(text_, 16) + " " + std::to_string(randG) + " " + std::to_string(randL),
                       &lockKey),
              0);
    EXPECT_EQ(s[0].key, lockKey);
    // The key is saved before the lock has confirmed it; the exchange now waits for the bind flag.
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_BIND);

    // A read answer of 0 keeps it running; the lock's verdict 1 ends it.
    EXPECT_EQ(ZdevLock_u8BindFlag(0x1234, 0, 0), 0);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_BIND);
    EXPECT_EQ(ZdevLock_u8BindFlag(0x1234, 1, 1), 1);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
    EXPECT_EQ(ZdevLock_u8BindFlag(0x1234, 7, 1), 7);  // no exchange: passed on as received
    // Longer than the 2500 ms in which an abandoned state would retry and fail, so silence shows
    // the timer is gone.
    advance(3000);
    EXPECT_TRUE(take().empty());
}

TEST_F(LockExchange, NoRandomOrKeyInAnyLogLine)
{
    log_output_set(ZLOG_DEST_STDERR, 0, "test");
    int level = log_output_level_get();
    log_output_level_set(ZLOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    ZdevLock_iExchangeStart(0x1234, text_, 16, nullptr, 1);
    uint32_t randG = ostrel_test::FirstOf(take()).value;
    ZdevLock_vRandGEcho(0x1234, randG);
    ZdevLock_vRandL(0x1234, 0x7A7B7C7Du);
    std::string key = ostrel_test::LastOf(take()).key;
    // No bind flag arrives, so the retries run out and the failure is logged too.
    advance(3000);
    std::string log = testing::internal::GetCapturedStderr();
    log_output_level_set(level);
    EXPECT_NE(log.find("gave up"), std::string::npos);  // the log was captured
    std::string lower;
    for (char c : log) lower += (char)tolower((unsigned char)c);
    // Four bytes of the key are enough to catch a partial dump; the text was lowered so that hex
    // in either case matches.
    EXPECT_EQ(lower.find(key.substr(0, 8)), std::string::npos);
    EXPECT_EQ(lower.find("zq4lm8rt"), std::string::npos);
    char buf[16];
    for (uint32_t v : {randG, 0x7A7B7C7Du}) {
        if (v < 0x1000000u) continue;  // too short to tell apart from other numbers
        snprintf(buf, sizeof(buf), "%u", v);
        EXPECT_EQ(log.find(buf), std::string::npos);
        snprintf(buf, sizeof(buf), "%x", v);
        EXPECT_EQ(lower.find(buf), std::string::npos);
    }
}

// The first write goes out at 0 ms, its repeats at 500, 1000, 1500 and 2000 ms, and the failure
// comes at 2500 ms.
TEST_F(LockExchange, UnansweredStateIsRetriedFourTimesThenFails)
{
    ASSERT_EQ(ZdevLock_iExchangeStart(0x1234, text_, 20, nullptr, 1), LOCK_XCHG_STARTED);
    uint32_t randG = ostrel_test::FirstOf(take()).value;
    advance(490);
    EXPECT_TRUE(take().empty());
    advance(10);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].by, LOCK_SEND_BY_SHORT);
    // The repeat carries the same number, so an echo of either attempt is accepted.
    EXPECT_EQ(s[0].value, randG);
    advance(1500);
    s = take();
    ASSERT_EQ(s.size(), 3u);
    for (const Sent &x : s) EXPECT_EQ(x.attr, LOCK_ATTR_RAND_G);
    advance(500);
    s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, 'F');
    EXPECT_EQ(s[0].addr, 0x1234);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
    EXPECT_EQ(ZTIMER_iCount(), 0);
}

// The retry count starts again in each state: two are used up waiting for the echo, and the echo
// sets it back to 0. Later states retry by reading the awaited attribute instead of writing.
TEST_F(LockExchange, LaterStatesRetryWithReadsAndReportEndsWithTwo)
{
    ZdevLock_iExchangeStart(0x1234, text_, 16, nullptr, 1);
    uint32_t randG = ostrel_test::FirstOf(take()).value;
    advance(1000);  // two retries of the first state
    take();
    ZdevLock_vRandGEcho(0x1234, randG);
    take();
    EXPECT_EQ(ZdevLock_iExchangeRetries(), 0);
    advance(500);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, 'R');
    EXPECT_EQ(s[0].attr, LOCK_ATTR_RAND_L);
    ZdevLock_vRandL(0x1234, 99);
    take();
    advance(500);
    s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].attr, LOCK_ATTR_BIND_FLAG);
    // The same 0 as a read answer would return 0 and leave the exchange waiting.
    EXPECT_EQ(ZdevLock_u8BindFlag(0x1234, 0, 1), 2);  // a report of 0 ends it as refused
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
}

TEST_F(LockExchange, BoundLockShortTextAndReplacement)
{
    EXPECT_EQ(ZdevLock_iExchangeStart(0x1234, text_, 16, kKey, 1), LOCK_XCHG_BOUND_ALREADY);
    EXPECT_TRUE(take().empty());
    // The default key does not count as bound.
    ZdevLock_vDefaultKeySet(kKey);
    EXPECT_EQ(ZdevLock_iExchangeStart(0x1234, text_, 16, kKey, 1), LOCK_XCHG_STARTED);
    take();
    // A short text leaves the running exchange alone.
    EXPECT_EQ(ZdevLock_iExchangeStart(0x5678, text_, 15, nullptr, 1), LOCK_XCHG_ERROR);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_RAND_G);
    // A new start for another lock drops the first; its timer never fires into the new one.
    advance(250);
    ASSERT_EQ(ZdevLock_iExchangeStart(0x5678, text_, 16, nullptr, 2), LOCK_XCHG_STARTED);
    take();
    // The first exchange's retry would be due at 500 ms; this reaches 250 + 300 = 550 ms on its
    // count but only 300 ms on the second's.
    advance(300);
    EXPECT_TRUE(take().empty());
    advance(200);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].addr, 0x5678);
}

// The first write waits 10 seconds after the start. The text is the first 8 code bytes as
// upper-case hex, 0x83 0xFE ... 0x23 giving the 16 characters "83FED3407A939723"; the bytes after
// them do not take part.
TEST_F(LockExchange, StartAtInitWaitsAndUsesInstallCodeAsText)
{
    EXPECT_EQ(ZdevLock_iExchangeStartAtInit(0x1234, nullptr, 0), LOCK_XCHG_NOT_STARTED);
    const uint8_t code[16] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23, 0xA5, 0xC6};
    ASSERT_EQ(ZdevLock_iExchangeStartAtInit(0x1234, code, sizeof(code)), LOCK_XCHG_STARTED);
    advance(9990);
    EXPECT_TRUE(take().empty());
    advance(10);
    auto s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].attr, LOCK_ATTR_RAND_G);
    uint32_t randG = s[0].value;
    ZdevLock_vRandGEcho(0x1234, randG);
    take();
    ZdevLock_vRandL(0x1234, 1234);
    s = take();
    ASSERT_EQ(s.size(), 1u);
    std::string want;
    const char *text = "83FED3407A939723";
    ASSERT_EQ(run_peer("derive " + hex((const uint8_t *)text, 16) + " " + std::to_string(randG) + " 1234", &want), 0);
    EXPECT_EQ(s[0].key, want);
}

}  // namespace

}  // namespace lock_crypto_test
