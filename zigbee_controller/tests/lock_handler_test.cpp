// Door lock handler: the describe table and its lookups, the value decoders (alarm, user event,
// bolt state, pass-through records with the user-id list, cylinder, basic information), the
// northbound writes as lock frames (decrypted here with the key the lock would hold), the key
// exchange run through the handler on a driven clock, and time synchronisation.
#include <openssl/evp.h>

#include "crypto/lock_exchange.h"
#include "crypto/lock_key.h"
#include "family_handler_fixture.h"
#include "handlers/lock.h"
#include "handlers/lock_decode.h"
#include "last_of.h"
#include "zconfig.h"

namespace lock_handler_test {

using hfix::g_sent;
using hfix::HandlerTest;

namespace {

// Drives the lock code at two levels: the decoders get byte arrays and fill a list of reports, and
// the handler's entry points get devices built by the fixture. Commands sent to a lock land in the
// fixture's g_sent; reports going north pass through observe() into g_reports. Tests index both
// from their last clear, so they clear them between steps. Lock frames are opened here with AES or
// compared byte by byte, and the exchange test carries the gateway's random number from g_sent
// back in as the lock's echo.
struct Item {
    uint16_t pid;
    uint8_t type;
    uint64_t num;
    std::string text;
    uint16_t attribute;
    uint32_t packetId;
};
// One inner vector per report and one item per property in it, so tests can tell grouped
// properties from separate reports.
std::vector<std::vector<Item>> g_reports;

// Copies the linked list, text included, so that the tests do not depend on it after the call. The
// value class decides which union member is read: text, the 64-bit number, or else the 32-bit one.
// The member not used keeps its 0 or empty string.
void observe(const ZDEV_tsDevObject *, const ZAPI_tsPropertyItem *p)
{
    std::vector<Item> r;
    for (; p != nullptr; p = p->psNext) {
        Item i{p->u16DevPropertyId, p->u8DataType, 0, "", p->u16Attribute, p->u32PacketId};
        if (p->u8ValueClass == ZAPI_VALUE_TEXT) {
            i.text = p->uValue.pcText;
        } else if (p->u8ValueClass == ZAPI_VALUE_U64) {
            i.num = p->uValue.u64Value;
        } else {
            i.num = p->uValue.u32Value;
        }
        r.push_back(i);
    }
    g_reports.push_back(r);
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Differs from kKey in each byte, so a frame opened with the wrong one of the two does not give
// the expected text.
const uint8_t kDefault[16] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
                              0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf};

// The lock's side: AES-128-ECB decryption of a frame value [n, blocks].
std::vector<uint8_t> open_frame(const uint8_t *key, const std::vector<uint8_t> &v)
{
    std::vector<uint8_t> out(v.size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // With padding on, OpenSSL would keep back the last block and strip the pad bytes the tests
    // look at.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, out.data(), &n, v.data() + 1, (int)v.size() - 1);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)n);
    return out;
}

// Pairs of (pid, number) of a decoder's output, report by report.
using Nums = std::vector<std::vector<std::pair<uint16_t, uint64_t>>>;
// Keeps report grouping and item order but drops texts, so text results are checked item by item
// instead.
Nums nums(const ZdevLock_tReports &rs)
{
    std::vector<std::vector<std::pair<uint16_t, uint64_t>>> out;
    for (const auto &r : rs) {
        out.emplace_back();
        for (const auto &p : r) out.back().push_back({p.u16Pid, p.u64Value});
    }
    return out;
}

class Lock : public HandlerTest {
protected:
    // The base fixture goes first here and last in TearDown, so the lock's own state is reset
    // while the fixture is in place.
    void SetUp() override
    {
        HandlerTest::SetUp();
        g_reports.clear();
        ZDEV_vSetReportObserver(observe);
        ZdevLock_vReset();
        ZdevLock_vDefaultKeySet(nullptr);
    }
    void TearDown() override
    {
        ZdevLock_vReset();
        ZdevLock_vDefaultKeySet(nullptr);
        ZDEV_vSetReportObserver(nullptr);
        HandlerTest::TearDown();
    }

    // The attribute nodes are needed by tests that store a value in the device, such as a written
    // code. EXPECT is used because ASSERT cannot return from a function that has a result.
    static ZDEV_tsDevListItem *lock(uint32_t key, uint16_t sid)
    {
        ZDEV_tsDevListItem *e = device(key, 0x000A, sid);
        EXPECT_EQ(ZDEV_iDevAttributeCreat(e->psDevObject, &e->psAttributeList), 0);
        return e;
    }
    static void set_key(ZDEV_tsDevListItem *e, const uint8_t *key) { ZdevLock_vKeySave(e, key); }

    static int report(ZDEV_tsDevListItem *d, uint16_t cluster, uint16_t attr, std::vector<uint8_t> v)
    {
        const ZCL_tsAttributeDataInfo *i = ZCL_psAttributeDataInfoFind(cluster, attr);
        EXPECT_NE(i, nullptr);
        // The handler gets a pointer and no length, so a short value is filled up with zeros to
        // the full buffer size it may read.
        v.resize(ZDEV_VALUE_BUF, 0);
        return ZdevLock_sDevHandler.iDevAttributeReport(d, cluster, i, 1, v.data());
    }
    // The request points at the local v, which is enough because the handler is called before this
    // returns. The 55 is the packet id that a test later finds in the sent command.
    static int write_num(ZDEV_tsDevListItem *d, uint16_t pid, double v)
    {
        ZSDEV_tsDevAttributeRequest r = request(1, &v, 55);
        return ZdevLock_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &r);
    }
    static int write_text(ZDEV_tsDevListItem *d, uint16_t pid, const char *t)
    {
        // A text value is passed as the address of the pointer, not as the pointer itself.
        ZSDEV_tsDevAttributeRequest r = request(1, &t, 56);
        return ZdevLock_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &r);
    }
    // Makes one jump and one timer pass, unlike a clock moved in small ticks, so tests that count
    // retries call it once per 500 ms.
    static void tick(uint64_t ms)
    {
        hfix::g_now += ms;
        ZTIMER_vTick();
    }
};

}  // namespace

// The four per-family counts, 12 + 19 + 31 + 3, add up to the 65 rows, so no row belongs to
// another family. Changing the table means changing these numbers too.
TEST_F(Lock, DescribeTableAndLookups)
{
    EXPECT_EQ(ZdevLock_iDescribeCount(), 65);
    int per[4] = {0, 0, 0, 0};
    const uint32_t fams[4] = {59, 70, 163, 81};
    for (int i = 0; i < 65; i++) {
        const ZDEV_tsDevAttributeDescribe &r = ZdevLock_sDevHandler.psDevAttributeDescribe[i];
        for (int f = 0; f < 4; f++) per[f] += r.u32ModelKey == fams[f];
        // Every row becomes an attribute node, so every row needs its data-info row.
        EXPECT_NE(ZCL_psAttributeDataInfoFind(r.u16Cluster, r.u16Attribute), nullptr)
            << std::hex << r.u16Cluster << "/" << r.u16Attribute;
    }
    EXPECT_EQ(per[0], 12);
    EXPECT_EQ(per[1], 19);
    EXPECT_EQ(per[2], 31);
    EXPECT_EQ(per[3], 3);
    // Model 379 shares the rows of 163; the other pairs show that no other family takes it in and
    // that 163 does not match just any model.
    EXPECT_TRUE(ZdevLock_bModelKeyMatch(163, 379));
    EXPECT_FALSE(ZdevLock_bModelKeyMatch(70, 163));
    EXPECT_FALSE(ZdevLock_bModelKeyMatch(59, 379));
    EXPECT_FALSE(ZdevLock_bModelKeyMatch(163, 12));
    // Aliases.
    EXPECT_EQ(ostrel_test::Found(ZdevLock_psDescribeFindByProperty(70, 0x000E))->u16Attribute, 0xFFF6);
    EXPECT_EQ(ostrel_test::Found(ZdevLock_psDescribeFindByProperty(379, 0x0042))->u16Attribute, 0xFF31);
    EXPECT_EQ(ostrel_test::Found(ZdevLock_psDescribeFindByProperty(163, 0x0047))->u16Attribute, 0xFF12);
    // Family 59 has no row for the property that starts the key exchange.
    EXPECT_EQ(ZdevLock_psDescribeFindByProperty(59, 0x0004), nullptr);
    EXPECT_EQ(ostrel_test::Found(ZdevLock_psDescribeFindByAttribute(81, 0x0000, 0xFF30, 1))->u16DevPropertyId, 0x0051);
}

// The top byte of the word is a number and the low bits are events. In 0x03000806 the bits 0x4 and
// 0x800 each become a report of 0x0018 with the bit as its value, and the top byte 3 comes out as
// 0x0019, except for model 379. With no bit set, 0x06000000 still gives one 0x0018 report of 0.
TEST(LockDecode, AlarmWord)
{
    struct {
        uint32_t value, model;
        std::vector<std::vector<std::pair<uint16_t, uint64_t>>> want;
    } cases[] = {
        {0x03000806, 163, {{{0x0016, 3}}, {{0x0018, 4}}, {{0x0018, 0x800}}, {{0x0019, 3}}, {{0x0032, 2}, {0x0036, 1}}}},
        // The model with the default key reports no fail count of 3.
        {0x03000806, 379, {{{0x0016, 3}}, {{0x0018, 4}}, {{0x0018, 0x800}}, {{0x0032, 2}, {0x0036, 1}}}},
        {0x06000000, 163, {{{0x0018, 0}}}},
        {0x050000C0, 70, {{{0x0017, 5}}, {{0x0011, 5}}, {{0x0019, 5}}}},
        {0x02000001, 59, {{{0x0018, 1}}}},
    };
    for (const auto &c : cases) {
        // The word travels low byte first, so 0x03000806 is 06 08 00 03.
        uint8_t b[4] = {(uint8_t)c.value, (uint8_t)(c.value >> 8), (uint8_t)(c.value >> 16), (uint8_t)(c.value >> 24)};
        ZdevLock_tReports out;
        ZdevLock_vAlarmDecode(b, 4, c.model, out);
        EXPECT_EQ(nums(out), c.want) << std::hex << c.value << " model " << std::dec << c.model;
    }
}

TEST(LockDecode, UserEventTongueAndCylinder)
{
    ZdevLock_tReports out;
    // 7 * 65526 is 0x6FFBA. The 0xAB in the top byte lies above bit 19 and must not change the
    // result.
    uint32_t v = 7 * 65526;
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), 0xAB};
    ZdevLock_vUserEventDecode(b, 4, out);
    EXPECT_EQ(nums(out), (Nums{{{0x0026, 1}}}));
    out.clear();
    // 0xF0010005 loses its top bits and becomes 0x10005.
    uint8_t b2[4] = {0x05, 0x00, 0x01, 0xF0};  // bits above 19 are dropped
    ZdevLock_vUserEventDecode(b2, 4, out);
    EXPECT_EQ(nums(out), (Nums{{{0x0007, 0x10005}, {0x000D, 1}}}));

    // The same two bytes give different properties by model: 70 passes event 12 on as 0x0010,
    // while 163 does not. The state byte comes first in each row, and 0x0013 follows its bit 0x10:
    // 1 for 0x14 and 0x50, 0 for 0x44 and 0x40. The comparison is exact, so item order matters.
    struct {
        uint32_t model;
        uint8_t state, event;
        std::vector<std::pair<uint16_t, uint64_t>> want;
    } tongue[] = {
        {70, 0x14, 12, {{0x000E, 0x14}, {0x0010, 12}, {0x0012, 1}, {0x0013, 1}, {0x0025, 1}}},
        {163, 0x14, 12, {{0x000E, 0x14}, {0x0025, 1}, {0x0013, 1}, {0x0036, 1}}},
        {379, 0x44, 0x23, {{0x000E, 0x44}, {0x0013, 0}, {0x0031, 0}, {0x0032, 0}, {0x0036, 4}}},
        {163, 0x50, 0x25, {{0x000E, 0x50}, {0x0013, 1}, {0x0032, 0}, {0x0036, 3}, {0x000D, 4}}},
        {163, 0x40, 0x14, {{0x000E, 0x40}, {0x0013, 0}, {0x0031, 3}, {0x0036, 2}}},
    };
    for (const auto &c : tongue) {
        out.clear();
        uint8_t t[2] = {c.state, c.event};
        ZdevLock_vTongueDecode(t, 2, c.model, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(nums(out)[0], c.want) << c.model << " event " << (int)c.event;
    }
    out.clear();
    uint8_t t[2] = {0x14, 12};
    // Family 59 reports nothing for bytes that models 70 and 163 accept.
    ZdevLock_vTongueDecode(t, 2, 59, out);
    EXPECT_TRUE(out.empty());

    // Bytes 6 and 7, low byte first, choose the property. 0x1201 and 0x8511 take the number from
    // byte 5. 0x1301 prints the bytes before it as hex without leading zeros, so 0A BC DE F0
    // becomes ABCDEF0. 0xFE33 reports its own low byte, 0x33.
    struct {
        std::vector<uint8_t> v;  // bytes 0..7 of the 64-bit value
        uint16_t pid;
        uint64_t num;
        std::string text;
    } cyl[] = {
        {{0, 0, 0, 0, 0, 0x09, 0x01, 0x12}, 0x0035, 9, ""},
        {{0, 0, 0, 0, 0, 0x09, 0x11, 0x85}, 0x0041, 9, ""},
        {{0x00, 0x00, 0x0A, 0xBC, 0xDE, 0xF0, 0x01, 0x13}, 0x003D, 0, "ABCDEF0"},
        {{0, 0, 0, 0, 0, 0x00, 0x01, 0x89}, 0x0043, 0x42, ""},
        {{0, 0, 0, 0, 0, 0x00, 0x33, 0xFE}, 0x0039, 0x33, ""},
    };
    for (const auto &c : cyl) {
        out.clear();
        // The 0x42 comes from the caller, not from the record; the row for 0x8901 expects it back
        // as its value.
        ZdevLock_vCylinderDecode(c.v.data(), c.v.size(), 0x42, out);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 1u);
        EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u16Pid, c.pid);
        EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u64Value, c.num);
        EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, c.text);
    }
    out.clear();
    uint8_t none[8] = {0, 0, 0, 0, 0, 0, 0x05, 0x77};
    ZdevLock_vCylinderDecode(none, 8, 0, out);
    EXPECT_TRUE(out.empty());
}

// The word in bytes 6 and 7 decides the form. 0x1401 reports byte 5 as a number; 0x8190 joins the
// word and byte 5 into the text 819007; 0x1234 gives the word as text and the whole value as a
// 64-bit number, low byte first; 0x0101 gives nothing.
TEST(LockDecode, BasicInformationOfFamily81AndVersion)
{
    ZdevLock_tReports out;
    uint8_t a[8] = {1, 2, 3, 4, 5, 0x07, 0x01, 0x14};  // bytes 6-7: 0x1401
    ZdevLock_vBasicInfoDecode(a, 8, out);
    EXPECT_EQ(nums(out), (Nums{{{0x0054, 7}}}));
    out.clear();
    uint8_t b[8] = {1, 2, 3, 4, 5, 0x07, 0x90, 0x81};
    ZdevLock_vBasicInfoDecode(b, 8, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "819007");
    out.clear();
    uint8_t c[8] = {1, 2, 3, 4, 5, 0x07, 0x34, 0x12};
    ZdevLock_vBasicInfoDecode(c, 8, out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 2u);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "1234");
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 1).u64Value, 0x1234070504030201ull);
    out.clear();
    uint8_t d[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x01};
    ZdevLock_vBasicInfoDecode(d, 8, out);
    EXPECT_TRUE(out.empty());

    // Version: the count is held to what arrived.
    out.clear();
    // The count claims 9 bytes but three follow, so three parts are printed, in decimal.
    uint8_t ver[] = {9, 1, 2, 30};
    ZdevLock_vVersionDecode(ver, sizeof ver, out);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "1.2.30");
}

TEST(LockDecode, PassthroughRecords)
{
    ZdevLock_tsUidList list;
    ZdevLock_tReports out;
    // Index 1, ID 0x02300005: operation 2, user type 3, user id 5.
    uint8_t op[] = {7, 0x01, 0x00, 0x05, 0x00, 0x30, 0x02, 0x00};
    ZdevLock_vPassthroughDecode(op, sizeof op, &list, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u16Pid, 0x001A);
    // The text carries the user type and id; the operation is not in it.
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "[3,5]");
    out.clear();
    // The digits arrive as the numbers 1 to 6 and go out as characters.
    uint8_t code[] = {10, 0x12, 0, 0, 1, 2, 3, 4, 5, 6, 0};
    ZdevLock_vPassthroughDecode(code, sizeof code, &list, out);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u16Pid, 0x0021);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "123456");
    out.clear();
    uint8_t stored[] = {4, 0x1B, 0, 0, 0};
    ZdevLock_vPassthroughDecode(stored, sizeof stored, &list, out);
    // The frame holds no code, so the decoder names the node attribute to take it from instead of
    // giving a value.
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u16NodeAttr, 0xFFAA);
    out.clear();
    uint8_t count[] = {4, 0x22, 0, 9, 0};
    ZdevLock_vPassthroughDecode(count, sizeof count, &list, out);
    EXPECT_EQ(nums(out), (Nums{{{0x0024, 9}}}));
}

// The list outlives a single call: entries gather in it until a frame has the end flag, bit 0x80
// of byte 4, and then leave as one report. Byte 3 counts the bytes from there on, so 9 means one
// index byte and two entries of 4. An entry 05 00 30 00 is 0x00300005, which prints as [3,5].
TEST(LockDecode, UserIdListAccumulatesAcrossFramesAndStopsAtCapacity)
{
    ZdevLock_tsUidList list;
    ZdevLock_tReports out;
    // Start index 0, no end flag, two entries; then start index 3 with the end flag, one entry.
    uint8_t f1[] = {13, 0x0A, 0, 9, 0x00, 0x05, 0x00, 0x30, 0x00, 0x07, 0x00, 0x10, 0x00};
    uint8_t f2[] = {9, 0x0A, 0, 5, 0x83, 0x09, 0x00, 0x20, 0x00};
    ZdevLock_vPassthroughDecode(f1, sizeof f1, &list, out);
    EXPECT_TRUE(out.empty());
    ZdevLock_vPassthroughDecode(f2, sizeof f2, &list, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).u16Pid, 0x0008);
    // The second frame starts at index 3 although two entries are held; its entry is simply added
    // behind them.
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "[[3,5],[1,7],[2,9]]");
    // Sending the report empties the list, so the next one starts fresh.
    EXPECT_TRUE(list.au32Entries.empty());

    // A frame that claims more entries than arrived takes only those that did.
    out.clear();
    // 0xFD claims 253 bytes, which would be 63 entries; one is there.
    uint8_t lying[] = {9, 0x0A, 0, 0xFD, 0x80, 0x01, 0x00, 0x10, 0x00};
    ZdevLock_vPassthroughDecode(lying, sizeof lying, &list, out);
    EXPECT_EQ(ostrel_test::ItemOf(out, 0, 0).sText, "[[1,1]]");

    // 70 frames of 4 entries: the list stops at 256 entries.
    std::vector<uint8_t> f = {20, 0x0A, 0, 17, 0x00};
    for (int i = 0; i < 4; i++) f.insert(f.end(), {0x01, 0x00, 0x00, 0x00});
    out.clear();
    for (int k = 0; k < 70; k++) {
        // Only the first frame has start index 0; the other 69 continue the list.
        f[4] = (uint8_t)(k == 0 ? 0 : 1);
        ZdevLock_vPassthroughDecode(f.data(), f.size(), &list, out);
    }
    EXPECT_EQ(list.au32Entries.size(), (size_t)LOCK_UID_LIST_CAPACITY);
    // An end frame may carry no entries: its length of 1 covers just the index byte with the flag.
    uint8_t end[] = {5, 0x0A, 0, 1, 0x81};
    ZdevLock_vPassthroughDecode(end, sizeof end, &list, out);
    ASSERT_EQ(out.size(), 1u);
    size_t pairs = 0;
    // Each entry has one opening bracket and the list around them one more.
    for (char c : ostrel_test::ItemOf(out, 0, 0).sText) pairs += c == '[';
    EXPECT_EQ(pairs, 1u + LOCK_UID_LIST_CAPACITY);
}

TEST_F(Lock, ReportsGoNorthGroupedAsDecoded)
{
    ZDEV_tsDevListItem *d = lock(163, 0x2001);
    // These bytes are the word 0x03000806 of the decoder test, so the same five reports are
    // expected, the last with two items.
    ASSERT_EQ(report(d, 0x0101, 0xFF11, {0x06, 0x08, 0x00, 0x03}), 0);
    ASSERT_EQ(g_reports.size(), 5u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x0016);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 2, 0).num, 0x800u);
    EXPECT_EQ(g_reports[4].size(), 2u);
    g_reports.clear();
    // As received, and nothing for a row without reports.
    ASSERT_EQ(report(d, 0x0101, 0xFFF1, {0x01}), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x001D);
    EXPECT_EQ(report(d, 0x0101, 0xFF31, {1, 2, 3, 4, 5, 6, 7, 8}), -1);
    // The user record text: 0x004E and 0x004B without address.
    g_reports.clear();
    std::vector<uint8_t> rec = {30, 0x07, 0x05, 0x31};
    rec.resize(31, 0xAB);
    ASSERT_EQ(report(d, 0x0101, 0xFF16, rec), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].size(), 2u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x004E);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).num, 7u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 1).text.substr(0, 15), "196869,0531abab");  // 0x3105: (3 << 16) | 0x105
    // "196869," is 7 characters; the 54 after it are 27 bytes in hex, starting at byte 2 of the
    // record, so the last two of its 31 bytes are not in the text.
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 1).text.size(), 7u + 54u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 1).attribute, 0);
    // Pass-through 0x11 reports the code stored in the node, once stored by a write.
    g_reports.clear();
    // The write matters here for its side effect: it leaves the code in the device's node, from
    // where the next report takes it.
    ASSERT_EQ(write_text(d, 0x0021, "135790"), 0);
    ASSERT_EQ(report(d, 0x0101, 0xFF01, {4, 0x11, 0, 0, 0}), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    // The node keeps what its capacity holds.
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).text.substr(0, 5), "13579");
}

TEST_F(Lock, WritesBecomeFramesUnderTheLocksKey)
{
    ZDEV_tsDevListItem *d163 = lock(163, 0x2002);
    set_key(d163, kKey);
    const uint8_t *k = nullptr;
    ASSERT_EQ(ZdevLock_iKeyGet(d163, &k), 0);
    EXPECT_EQ(memcmp(k, kKey, 16), 0);

    // Property 0x0042 = 0x0500: 0x85 0x01 0x05 and five zero bytes, type 0x27.
    ASSERT_EQ(write_num(d163, 0x0042, 0x0500), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFF31);
    // A frame travels as a character string, 0x42, whatever the property's own type; that type is
    // the third byte inside it. The value is 17 bytes: the count 16 and one block.
    EXPECT_EQ(g_sent[0].type, 0x42);
    EXPECT_EQ(g_sent[0].packetId, 55u);
    ASSERT_EQ(g_sent[0].value.size(), 17u);
    EXPECT_EQ(g_sent[0].value[0], 16);
    std::vector<uint8_t> plain = open_frame(kKey, g_sent[0].value);
    // 3 + 8 = 11 bytes leave 5 to fill, so the pad is five bytes of 5.
    EXPECT_EQ(plain, (std::vector<uint8_t>{0x4D, 0x4C, 0x27, 0x85, 0x01, 0x05, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5}));

    // A code: count 6 and the digits inside the frame.
    g_sent.clear();
    ASSERT_EQ(write_text(d163, 0x004A, "123456"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    plain = open_frame(kKey, g_sent[0].value);
    // The digits are stored as numbers behind their count. 3 + 7 = 10 bytes leave 6, so the first
    // 6 after the type is the count, the next the last digit and the other six are pad.
    EXPECT_EQ(plain, (std::vector<uint8_t>{0x4D, 0x4C, 0x42, 6, 1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6}));
    EXPECT_EQ(write_text(d163, 0x004A, "12345"), -1);  // short code refused

    // Without a key: one plain block; property 0x001E always carries 100 there.
    ZDEV_tsDevListItem *d70 = lock(70, 0x2003);
    g_sent.clear();
    ASSERT_EQ(write_num(d70, 0x001E, 7), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].value,
              (std::vector<uint8_t>{16, 0x4D, 0x4C, 0x20, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    g_sent.clear();
    ASSERT_EQ(write_text(d70, 0x0021, "FFFFFF"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // In the unkeyed frame six 0xFF follow the type with no count before them, unlike the digits
    // of a code above.
    EXPECT_EQ(g_sent[0].value,
              (std::vector<uint8_t>{16, 0x4D, 0x4C, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}));

    // Family 59 has no frames: count 6 and six 0xFF with the attribute's own type.
    ZDEV_tsDevListItem *d59 = lock(59, 0x2004);
    g_sent.clear();
    ASSERT_EQ(write_text(d59, 0x0021, "FFFFFF"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].type, 0x42);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Property 0x004C: a fresh random number whatever the value, each byte below 255.
    g_sent.clear();
    ASSERT_EQ(write_num(d163, 0x004C, 0), 0);
    ASSERT_EQ(write_num(d163, 0x004C, 0), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    // The number goes out as a bare 32-bit value, not as a frame, although this lock has a key.
    EXPECT_EQ(g_sent[0].type, 0x23);
    EXPECT_NE(g_sent[0].value, g_sent[1].value);
    for (uint8_t b : g_sent[0].value) EXPECT_LT(b, 255);

    // Refusals: no write permission, a text property given a number.
    EXPECT_EQ(write_num(d163, 0x002F, 1), -1);
    EXPECT_EQ(write_num(d163, 0x0004, 1), -1);
}

// Model 379 falls back on the default key when it has none of its own. Model 163 does not,
// although the two share their table rows, so its lookup fails.
TEST_F(Lock, DefaultKeyServesOnlyItsModel)
{
    ZdevLock_vDefaultKeySet(kDefault);
    ZDEV_tsDevListItem *d379 = lock(379, 0x2005);
    ZDEV_tsDevListItem *d163 = lock(163, 0x2006);
    const uint8_t *k = nullptr;
    ASSERT_EQ(ZdevLock_iKeyGet(d379, &k), 0);
    EXPECT_EQ(memcmp(k, kDefault, 16), 0);
    EXPECT_EQ(ZdevLock_iKeyGet(d163, &k), -1);
    ASSERT_EQ(write_num(d379, 0x0029, 1), 0);
    ASSERT_FALSE(g_sent.empty());
    std::vector<uint8_t> plain = open_frame(kDefault, g_sent.back().value);
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain[2], 0x20);
    EXPECT_EQ(plain[3], 1);
}

TEST_F(Lock, KeyExchangeThroughTheHandler)
{
    ZDEV_tsDevListItem *d = lock(70, 0x2007);
    const char *text = "0123456789abcdef";
    ASSERT_EQ(write_text(d, 0x0004, text), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFFB);
    EXPECT_EQ(g_sent[0].mode, (uint32_t)ZCL_ADDR_MODE_IEEE);
    // The bytes are kept exactly as sent, since the echo must match them and the expected key is
    // computed from them.
    std::vector<uint8_t> g = g_sent[0].value;
    ASSERT_EQ(g.size(), 4u);
    for (uint8_t b : g) EXPECT_LT(b, 255);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_RAND_G);

    // The lock echoes RandG: the gateway prompts with RandL = 0.
    g_sent.clear();
    ASSERT_EQ(report(d, 0x0101, 0xFFFB, g), 0);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_RAND_L);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFFC);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{0, 0, 0, 0}));

    // No answer for 500 ms: the gateway reads RandL by short address with the maker's code.
    g_sent.clear();
    tick(500);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].kind, ZCL_GENERAL_READ_ATTR);
    EXPECT_EQ(g_sent[0].attribute, 0xFFFC);
    EXPECT_EQ(g_sent[0].mode, (uint32_t)ZCL_ADDR_MODE_SHORT);

    // RandL arrives as the read answer: the key is SHA-1(text, RandG, RandL) and is stored.
    std::vector<uint8_t> l = {0x11, 0x22, 0x33, 0x44};
    uint32_t randL = 0x44332211;
    l.resize(ZDEV_VALUE_BUF, 0);
    // Kind 2 marks the request as an answer that has arrived; kind 1 would send a read instead.
    ZSDEV_tsDevAttributeRequest r = request(2, l.data(), 0);
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(0x0101, 0xFFFC);
    ASSERT_EQ(ZdevLock_sDevHandler.iDevAttributeRead(d, 0, 1, 0x0101, info, &r), 0);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_WAIT_BIND);
    // 16 bytes of text, then RandG and RandL with their low bytes first, make 24. The key is the
    // first 16 of the 20 digest bytes.
    uint8_t in[24];
    memcpy(in, text, 16);
    memcpy(in + 16, g.data(), 4);
    for (int i = 0; i < 4; i++) in[20 + i] = (uint8_t)(randL >> (8 * i));
    uint8_t md[20];
    unsigned mdLen = 0;
    EVP_Digest(in, sizeof in, md, &mdLen, EVP_sha1(), nullptr);
    const uint8_t *k = nullptr;
    ASSERT_EQ(ZdevLock_iKeyGet(d, &k), 0);
    EXPECT_EQ(memcmp(k, md, 16), 0);

    // Bind key flag 1 ends the exchange and goes north as 1.
    g_reports.clear();
    ASSERT_EQ(report(d, 0x0101, 0xFFFD, {1}), 0);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x000F);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).num, 1u);

    // The next frame is encrypted under the derived key; a new start reports "bound already".
    g_sent.clear();
    ASSERT_EQ(write_num(d, 0x001D, 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // md is longer than a key, but AES-128 reads just its first 16 bytes.
    std::vector<uint8_t> plain = open_frame(md, g_sent[0].value);
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain[0], 0x4D);
    EXPECT_EQ(plain[3], 1);
    g_reports.clear();
    g_sent.clear();
    ASSERT_EQ(write_text(d, 0x0004, text), 0);
    // A lock that already has a key gets no new random number, so a repeated start cannot replace
    // the stored key.
    EXPECT_TRUE(g_sent.empty());
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x0004);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).num, 4u);
}

// With the first write cleared, each of four steps of 500 ms gives one repeat; the fifth ends the
// exchange. Repeats go by short address with the configured manufacturer code. Giving up is
// reported as 0x000F with value 2.
TEST_F(Lock, ExchangeGivesUpAfterFourRetries)
{
    ZDEV_tsDevListItem *d = lock(163, 0x2008);
    ASSERT_EQ(write_text(d, 0x0004, "fedcba9876543210"), 0);
    g_sent.clear();
    for (int i = 0; i < 4; i++) tick(500);
    ASSERT_EQ(g_sent.size(), 4u);
    for (const auto &s : g_sent) {
        EXPECT_EQ(s.attribute, 0xFFFB);
        EXPECT_EQ(s.mode, (uint32_t)ZCL_ADDR_MODE_SHORT);
        EXPECT_EQ(s.manu, ZCFG_psGetSettings()->u16ManufacturerCode);
    }
    // Nothing goes north while retries are left.
    EXPECT_TRUE(g_reports.empty());
    tick(500);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 0x000F);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).num, 2u);
    // A text shorter than 16 characters starts nothing.
    EXPECT_EQ(write_text(d, 0x0004, "short"), -1);
    EXPECT_EQ(ZdevLock_iExchangeState(), LOCK_XCHG_IDLE);
}

// The lock asks for the time by reporting 0xFF15, and the answer is a frame written to that same
// attribute. The request itself is not passed north. The type inside the frame is checked but not
// the time, which varies.
TEST_F(Lock, TimeSyncAnswersWithAFrameAndInitClearsTheKey)
{
    ZDEV_tsDevListItem *d = lock(163, 0x2009);
    set_key(d, kKey);
    ASSERT_EQ(report(d, 0x0101, 0xFF15, {0, 0, 0, 0}), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFF15);
    std::vector<uint8_t> plain = open_frame(kKey, g_sent[0].value);
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain[2], 0x23);
    EXPECT_TRUE(g_reports.empty());

    // Reads: kind 1 sends Read Attributes; 0x000E is answered with the state byte.
    g_sent.clear();
    // Property 0x000E is read through its row's attribute, 0xFFF6, so the answer below is
    // delivered under that attribute.
    ZSDEV_tsDevAttributeRequest rq = request(1, nullptr, 91);
    ASSERT_EQ(ZdevLock_sDevHandler.iDevAttributeRead(d, 0x000E, 0, 0, nullptr, &rq), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF6);
    std::vector<uint8_t> st = {0x14, 0x05};
    st.resize(ZDEV_VALUE_BUF, 0);
    ZSDEV_tsDevAttributeRequest rs = request(2, st.data(), 91);
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(0x0101, 0xFFF6);
    ASSERT_EQ(ZdevLock_sDevHandler.iDevAttributeRead(d, 0, 1, 0x0101, info, &rs), 0);

    ASSERT_EQ(ZdevLock_sDevHandler.iDeviceInit(d), 0);
    const uint8_t *k = nullptr;
    // Initialising the device drops its own key; no default key is set and model 163 would not use
    // one, so the lookup fails.
    EXPECT_EQ(ZdevLock_iKeyGet(d, &k), -1);
}

}  // namespace lock_handler_test
