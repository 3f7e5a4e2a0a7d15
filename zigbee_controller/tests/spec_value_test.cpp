// Spec value conversion: the private-cluster payload codec both ways, template lookups, spec to
// ZCL and back with every value class and rounding rule, and the RGB / CIE xy colour conversion.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "spec/spec_value.h"

namespace spec_value_test {

namespace {

// Device ids and their template numbers as tpid_of sees them. SetUp assigns the whole map before
// each SpecConvert test, so a change made by one test does not reach the next.
std::map<std::string, uint32_t> g_tpid;
ZSPEC_tsColour g_colour = {};

// Answers 0 for an id missing from the map. The "nobody" row relies on this to get
// ZSPEC_ERR_TEMPLATE.
uint32_t tpid_of(const char *did)
{
    auto it = g_tpid.find(did);
    return it == g_tpid.end() ? 0 : it->second;
}
// Ignores the device id and hands out g_colour, which stays all zero because no test here assigns
// it.
void colour_of(ZSPEC_tsColour *c, const char *) { *c = g_colour; }

// Fixture for tests that convert whole requests. It installs the two lookups, through which the
// conversion learns a device's template, and offers builders for one-entry requests in either
// direction. Codec and rounding tests need no device and use plain TEST.
class SpecConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        // velk.6 is known but its number, 0xC811, has no template, while an id absent from the map
        // has no number at all. The address test expects the same error for both.
        g_tpid = {{"velk.1", 0xC804}, {"velk.2", 0xC814}, {"velk.3", 0xC806}, {"velk.4", 0xC813},
                  {"velk.5", 0xC80E}, {"velk.6", 0xC811}};
        ZSPEC_tsLookups l = {tpid_of, colour_of};
        ZSPEC_vSetLookups(&l);
    }
    // Removes the lookups so that later tests in the same process do not run with this fixture's
    // map.
    void TearDown() override { ZSPEC_vSetLookups(nullptr); }

    // Zeroes the request first, so fields a test does not name are 0. The id is copied without a
    // length check and must fit acDid. Tests needing more entries copy entry 0 and raise iCount
    // themselves.
    static ZSPEC_tsSpecRequest one(uint32_t kind, const char *did, int siid, int piid, double v = 0)
    {
        ZSPEC_tsSpecRequest r = {};
        r.u32Kind = kind;
        r.iCount = 1;
        strcpy(r.asEntries[0].acDid, did);
        r.asEntries[0].u16Siid = (uint16_t)siid;
        r.asEntries[0].u16Piid = (uint16_t)piid;
        r.asEntries[0].dValue = v;
        return r;
    }
    // Leaves value, result and row kind at 0. The caller fills in the uValue member that suits the
    // attribute's value class, i32Value or dValue.
    static ZSPEC_tsZclRequest zcl(uint32_t kind, const char *did, int ep, uint16_t cl, uint16_t at)
    {
        ZSPEC_tsZclRequest r = {};
        r.u32Kind = kind;
        r.iCount = 1;
        strcpy(r.asEntries[0].acDid, did);
        r.asEntries[0].u16EndPoint = (uint16_t)ep;
        r.asEntries[0].u16Cluster = cl;
        r.asEntries[0].u16Attribute = at;
        return r;
    }
};

TEST(SpecRound, HalvesAwayFromZero)
{
    // 2.5 to 3 rules out rounding halves to even, which would give 2. -2.5 to -3 rules out floor(x
    // + 0.5), which would give -2.
    const double cases[][2] = {{0.5, 1}, {1.5, 2}, {2.5, 3}, {-0.5, -1}, {-2.5, -3}, {127.5, 128}, {2.4999, 2}};
    for (const auto &c : cases) EXPECT_EQ(ZSPEC_dRound(c[0]), c[1]) << c[0];
}

TEST(SpecCodec, EncodesRequestsAndValues)
{
    uint8_t buf[80];
    // Byte 0 counts the bytes after it, here the service and property ids, so the frame is one
    // byte longer than it says.
    ASSERT_EQ(ZSPEC_iReadPayloadEncode(2, 5, buf), 3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{2, 2, 5}));

    // A write frame is the count of following bytes, service, property, type, value length, then
    // the value. Four value bytes give 2 + 1 + 1 + 4 = 8 in byte 0 and nine bytes in all.
    struct Case {
        uint8_t type;
        std::vector<uint8_t> value;
        const char *text;
        std::vector<uint8_t> frame;  // expected write request, or empty for a refusal
    } cases[] = {
        {1, {7, 0, 0, 0}, nullptr, {8, 2, 1, 1, 4, 7, 0, 0, 0}},
        {0, {0xFF, 0xFF, 0xFF, 0xFF}, nullptr, {8, 2, 1, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {2, {0, 0, 0x60, 0x40}, nullptr, {8, 2, 1, 2, 4, 0, 0, 0x60, 0x40}},  // 3.5f
        {3, {}, "ab", {6, 2, 1, 3, 2, 'a', 'b'}},
        {4, {0xDE, 0xAD, 0x00}, nullptr, {7, 2, 1, 4, 3, 0xDE, 0xAD, 0x00}},
        {5, {1}, nullptr, {5, 2, 1, 5, 1, 1}},
        {6, {1}, nullptr, {}},
    };
    for (const auto &c : cases) {
        ZSPEC_tsTlvValue v = {};
        v.u8Type = c.type;
        // Text rows leave u8Len at 0, so the encoder has to find the length from the terminator:
        // "ab" gives 2. The zeroed struct leaves room for that terminator to be copied in.
        if (c.text) {
            strcpy((char *)v.au8Value, c.text);
        } else {
            // The other types go by u8Len. The type 4 row ends in a 0x00 byte that must be sent,
            // which a string length would lose.
            memcpy(v.au8Value, c.value.data(), c.value.size());
            v.u8Len = (uint8_t)c.value.size();
        }
        int n = ZSPEC_iWritePayloadEncode(2, 1, &v, buf);
        if (c.frame.empty()) {
            EXPECT_EQ(n, -1);
            continue;
        }
        // Must be an ASSERT: with a wrong or negative n, the range buf to buf + n below would not
        // be valid.
        ASSERT_EQ(n, (int)c.frame.size()) << (int)c.type;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.frame) << (int)c.type;
    }
}

TEST(SpecCodec, DecodesDeviceMessages)
{
    ZSPEC_tsTlvValue v = {};
    uint8_t siid = 0, piid = 0, eiid = 0;
    // After the count, service and property come two result bytes, then type, length and value.
    // The ten bytes after the first match the 10 in it.
    const uint8_t ok[] = {10, 2, 3, 0, 0, 1, 4, 7, 0, 0, 0};
    ASSERT_EQ(ZSPEC_iReadAnswerDecode(ok, sizeof ok, &v, &siid, &piid), 0);
    EXPECT_EQ(siid, 2);
    EXPECT_EQ(piid, 3);
    EXPECT_EQ(v.u8Type, 1);
    EXPECT_EQ(v.au8Value[0], 7);
    // The two result bytes are a signed number, low byte first, and become the return value when
    // negative: FF FF is -1. No value follows, and none is needed.
    const uint8_t failed[] = {4, 2, 3, 0xFF, 0xFF};
    EXPECT_EQ(ZSPEC_iReadAnswerDecode(failed, sizeof failed, &v, &siid, &piid), -1);
    const uint8_t shortLen[] = {9, 2, 3, 0, 0, 1, 4, 7, 0, 0};  // value length + 5 not below byte 0
    EXPECT_EQ(ZSPEC_iReadAnswerDecode(shortLen, sizeof shortLen, &v, &siid, &piid), ZSPEC_ERR_PAYLOAD);
    const uint8_t truncated[] = {10, 2, 3, 0, 0, 1, 4, 7};  // byte 0 claims more than received
    EXPECT_EQ(ZSPEC_iReadAnswerDecode(truncated, sizeof truncated, &v, &siid, &piid), ZSPEC_ERR_PAYLOAD);

    // Five items: four are taken.
    std::vector<uint8_t> report = {0, 6};
    // Each item is property id, type 5, length 1 and one value byte, so the report grows to 2 + 5
    // x 4 = 22 bytes. Byte 0 can only be set afterwards, to 21.
    for (int i = 1; i <= 5; i++) report.insert(report.end(), {(uint8_t)i, 5, 1, (uint8_t)(i & 1)});
    report[0] = (uint8_t)(report.size() - 1);
    // Room for exactly four items, the decoder's limit. Raising that limit means enlarging this
    // array too, since the call passes no capacity.
    ZSPEC_tsTlvValue vs[4];
    int count = -1;
    ASSERT_EQ(ZSPEC_iReportDecode(report.data(), report.size(), vs, &count, &siid), 0);
    EXPECT_EQ(siid, 6);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(vs[3].u8Piid, 4);

    // Text of 64 bytes decodes, of 65 does not.
    for (int len : {64, 65}) {
        // Service 4, event 1, then one item: property 1, type 3 (text) and its length. Byte 0 is
        // filled in once the text is appended, so only the text length can cause the refusal.
        std::vector<uint8_t> ev = {0, 4, 1, 1, 3, (uint8_t)len};
        ev.insert(ev.end(), (size_t)len, 'x');
        ev[0] = (uint8_t)(ev.size() - 1);
        int r = ZSPEC_iEventDecode(ev.data(), ev.size(), vs, &count, &siid, &eiid);
        EXPECT_EQ(r, len == 64 ? 0 : ZSPEC_ERR_PAYLOAD) << len;
        if (r == 0) {
            EXPECT_EQ(eiid, 1);
            // strlen needs a terminator after the 64 bytes, so the decoder must add one; the
            // message itself carries none.
            EXPECT_EQ(strlen((const char *)vs[0].au8Value), 64u);
        }
    }

    // An action answer with its outputs; a negative result decodes no items.
    const uint8_t act[] = {9, 5, 2, 0, 0, 1, 5, 1, 1, 0};
    ASSERT_EQ(ZSPEC_iWriteAnswerDecode(act, sizeof act, vs, &count, &siid, &piid), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(piid, 2);
    // FE FF read low byte first is -2. The count was 1 from the call before, so the 0 expected
    // below shows that it is reset on a negative result.
    const uint8_t bad[] = {4, 5, 2, 0xFE, 0xFF};
    EXPECT_EQ(ZSPEC_iWriteAnswerDecode(bad, sizeof bad, vs, &count, &siid, &piid), -2);
    EXPECT_EQ(count, 0);
    // Empty and one-byte inputs are refused.
    EXPECT_EQ(ZSPEC_iReportDecode(nullptr, 0, vs, &count, &siid), ZSPEC_ERR_PAYLOAD);
    // The lone byte promises five more that were not received.
    const uint8_t one[] = {5};
    EXPECT_EQ(ZSPEC_iEventDecode(one, 1, vs, &count, &siid, &eiid), ZSPEC_ERR_PAYLOAD);
    // Unknown value type.
    const uint8_t unk[] = {5, 6, 1, 9, 1, 0};
    EXPECT_EQ(ZSPEC_iReportDecode(unk, sizeof unk, vs, &count, &siid), ZSPEC_ERR_PAYLOAD);
}

TEST_F(SpecConvert, AddressesOfTemplates)
{
    // A bad address fails its own entry, not the call: ZSPEC_iSpecToZcl still returns 0 and the
    // code sits in i32Result. Such an entry keeps endpoint, cluster, attribute and device id
    // empty.
    struct {
        const char *did;
        int siid, piid;
        int result, ep;
        uint16_t cluster, attribute;
    } cases[] = {
        {"velk.1", 3, 1, 0, 2, 0x0006, 0x0000},  {"velk.1", 5, 1, ZSPEC_ERR_SIID, 0, 0, 0},
        {"velk.1", 2, 2, ZSPEC_ERR_PIID, 0, 0, 0}, {"velk.1", 0, 1, ZSPEC_ERR_SIID, 0, 0, 0},
        {"velk.1", 4, 2, 0, 1, 0x0B04, 0x050B},  {"velk.1", 1, 4, 0, 1, 0x0000, 0x0001},
        {"velk.2", 2, 4, 0, 1, 0x0300, 0x0003},  {"velk.6", 1, 1, ZSPEC_ERR_TEMPLATE, 0, 0, 0},
        {"nobody", 1, 1, ZSPEC_ERR_TEMPLATE, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ZSPEC_tsSpecRequest s = one(ZSPEC_KIND_READ, c.did, c.siid, c.piid);
        ZSPEC_tsZclRequest z;
        ASSERT_EQ(ZSPEC_iSpecToZcl(&s, &z), 0);
        const ZSPEC_tsZclEntry &e = z.asEntries[0];
        EXPECT_EQ(e.i32Result, c.result) << c.did << " " << c.siid << "." << c.piid;
        EXPECT_EQ(e.u16EndPoint, c.ep) << c.did << " " << c.siid << "." << c.piid;
        EXPECT_EQ(e.u16Cluster, c.cluster);
        EXPECT_EQ(e.u16Attribute, c.attribute);
        EXPECT_EQ(strlen(e.acDid) > 0, c.result == 0);
    }
    EXPECT_EQ(ZSPEC_psTemplateFind(0xC811), nullptr);
    EXPECT_EQ(ZSPEC_u32ValueClassGet(0x0500, 0x0002), 16u);
    // A cluster with no entry of its own falls back to class 1.
    EXPECT_EQ(ZSPEC_u32ValueClassGet(0x1234, 0x0002), 1u);
    ZSPEC_tsSpecRequest s = one(ZSPEC_KIND_REPORT, "velk.1", 1, 1);
    ZSPEC_tsZclRequest z;
    EXPECT_EQ(ZSPEC_iSpecToZcl(&s, &z), ZSPEC_ERR_KIND);
    // The kind is still REPORT, so getting ZSPEC_ERR_ARG here shows that the count is checked
    // before the kind.
    s.iCount = 0;
    EXPECT_EQ(ZSPEC_iSpecToZcl(&s, &z), ZSPEC_ERR_ARG);
}

TEST_F(SpecConvert, WritesConvertByValueClass)
{
    // Worked values: 50 % x 2.55 = 127.5, sent as 128; 1000000 / 2700 K = 370.37, sent as 370;
    // 21.5 x 100 = 2150; 101.3 x 10 = 1013. 0 K is refused, as it has no reciprocal. For class 16,
    // 0.7 is cut to 0 and so is off, while -2 is not zero and becomes 1.
    struct {
        const char *did;
        int siid, piid;
        double v;
        int result;
        uint32_t cls;
        bool dbl;
        double expect;
    } cases[] = {
        {"velk.2", 2, 2, 50, 0, 18, false, 128},      // 127.5 rounds up
        {"velk.2", 2, 2, 100, 0, 18, false, 255},
        {"velk.2", 2, 3, 2700, 0, 20, false, 370},    // kelvin to mired
        {"velk.2", 2, 3, 0, ZSPEC_ERR_CONVERT, 0, false, 0},
        {"velk.3", 2, 1, 21.5, 0, 81, true, 2150},
        {"velk.3", 2, 3, 101.3, 0, 85, true, 1013},
        {"velk.1", 2, 1, 0.7, 0, 16, false, 0},       // truncated before the test
        {"velk.1", 2, 1, -2, 0, 16, false, 1},
        {"velk.1", 4, 1, 12.75, 0, 83, true, 12.75},  // 8 bytes unchanged
    };
    for (const auto &c : cases) {
        ZSPEC_tsSpecRequest s = one(ZSPEC_KIND_WRITE, c.did, c.siid, c.piid, c.v);
        ZSPEC_tsZclRequest z;
        ASSERT_EQ(ZSPEC_iSpecToZcl(&s, &z), 0);
        const ZSPEC_tsZclEntry &e = z.asEntries[0];
        EXPECT_EQ(e.i32Result, c.result) << c.did << " " << c.v;
        if (c.result != 0) continue;
        EXPECT_EQ(e.u32ValueClass, c.cls) << c.v;
        // The value is a union, and the class decides which member is valid. Reading the other one
        // would compare unrelated bits.
        if (c.dbl) {
            EXPECT_DOUBLE_EQ(e.uValue.dValue, c.expect) << c.v;
        } else {
            EXPECT_EQ(e.uValue.i32Value, (int32_t)c.expect) << c.v;
        }
    }
}

TEST_F(SpecConvert, ReportsConvertByValueClass)
{
    // The inverse of the write table: 254 / 2.55 = 99.6 gives 100, 1 / 2.55 = 0.39 gives 0, and
    // 1000000 / 250 = 4000 K. The endpoint takes part in the match: on velk.1 the same on/off
    // attribute is service 2 on endpoint 1, service 3 on endpoint 2 and nothing on endpoint 3.
    struct {
        const char *did;
        int ep;
        uint16_t cl, at;
        bool dbl;
        double v;
        int result, siid, piid;
        double expect;
    } cases[] = {
        {"velk.2", 1, 0x0008, 0, false, 254, 0, 2, 2, 100},
        {"velk.2", 1, 0x0008, 0, false, 1, 0, 2, 2, 0},
        {"velk.2", 1, 0x0300, 7, false, 250, 0, 2, 3, 4000},
        {"velk.2", 1, 0x0300, 7, false, 0, ZSPEC_ERR_CONVERT, 0, 0, 0},
        {"velk.3", 1, 0x0402, 0, true, 2150, 0, 2, 1, 21.5},
        {"velk.3", 1, 0x0403, 0, true, 1013, 0, 2, 3, 101.3},
        {"velk.1", 2, 0x0006, 0, false, 1, 0, 3, 1, 1},
        {"velk.1", 1, 0x0006, 0, false, 5, 0, 2, 1, 1},
        {"velk.1", 3, 0x0006, 0, false, 1, ZSPEC_ERR_NO_MATCH, 0, 0, 0},
        {"velk.1", 1, 0x0000, 1, false, 1, 0, 1, 4, 0},  // text class: empty text
        {"velk.1", 1, 0x0403, 0, false, 1, ZSPEC_ERR_NO_MATCH, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ZSPEC_tsZclRequest z = zcl(ZSPEC_KIND_REPORT, c.did, c.ep, c.cl, c.at);
        if (c.dbl) {
            z.asEntries[0].uValue.dValue = c.v;
        } else {
            z.asEntries[0].uValue.i32Value = (int32_t)c.v;
        }
        ZSPEC_tsSpecRequest s;
        ASSERT_EQ(ZSPEC_iZclToSpec(&z, &s), 0);
        const ZSPEC_tsSpecEntry &e = s.asEntries[0];
        EXPECT_EQ(e.i32Result, c.result) << c.did << " " << c.cl << " " << c.v;
        // Checked for failed rows as well: an entry that finds no match or cannot be converted
        // must leave both ids at 0.
        EXPECT_EQ(e.u16Siid, c.siid) << c.cl;
        EXPECT_EQ(e.u16Piid, c.piid) << c.cl;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(e.dValue, c.expect) << c.cl << " " << c.v;
        }
    }
}

TEST_F(SpecConvert, EventsAnswersAndZoneStatus)
{
    // Occupancy on the event-only template becomes event 1 of service 2.
    ZSPEC_tsZclRequest z = zcl(ZSPEC_KIND_REPORT, "velk.4", 1, 0x0406, 0);
    z.asEntries[0].uValue.i32Value = 1;
    ZSPEC_tsSpecRequest s;
    ASSERT_EQ(ZSPEC_iZclToSpec(&z, &s), 0);
    // The conversion sets the outgoing kind itself: a report came in and an event goes out. The
    // zone status below goes the other way.
    EXPECT_EQ(s.u32Kind, (uint32_t)ZSPEC_KIND_EVENT);
    EXPECT_EQ(s.asEntries[0].u16Siid, 2);
    EXPECT_EQ(s.asEntries[0].u32Eiid, 1u);

    // A zone status built from a value reports the zone status property.
    z = zcl(ZSPEC_KIND_EVENT, "velk.5", 1, 0x0500, 0);
    z.asEntries[0].u16RowKind = 3;
    z.asEntries[0].uValue.i32Value = 1;
    ASSERT_EQ(ZSPEC_iZclToSpec(&z, &s), 0);
    EXPECT_EQ(s.u32Kind, (uint32_t)ZSPEC_KIND_REPORT);
    EXPECT_EQ(s.asEntries[0].u16Siid, 2);
    EXPECT_EQ(s.asEntries[0].u16Piid, 1);
    EXPECT_EQ(s.asEntries[0].dValue, 1.0);

    // Answers carry the device's code; a failed read converts no value, a write never does.
    z = zcl(ZSPEC_KIND_READ_RSP, "velk.2", 1, 0x0008, 0);
    z.asEntries[0].i32Result = -4;
    // 254 would convert to 100, so the 0.0 expected below proves that the value was skipped
    // because of the -4.
    z.asEntries[0].uValue.i32Value = 254;
    ASSERT_EQ(ZSPEC_iZclToSpec(&z, &s), 0);
    EXPECT_EQ(s.asEntries[0].i32Result, -4);
    EXPECT_EQ(s.asEntries[0].dValue, 0.0);
    // Reuses the entry with its 254 still in place. The result is now good, yet only the address
    // is converted.
    z.u32Kind = ZSPEC_KIND_WRITE_RSP;
    z.asEntries[0].i32Result = 0;
    ASSERT_EQ(ZSPEC_iZclToSpec(&z, &s), 0);
    EXPECT_EQ(s.asEntries[0].u16Piid, 2);
    EXPECT_EQ(s.asEntries[0].dValue, 0.0);
    // READ is a request and belongs to the other direction; only its answer is accepted here.
    z.u32Kind = ZSPEC_KIND_READ;
    EXPECT_EQ(ZSPEC_iZclToSpec(&z, &s), ZSPEC_ERR_KIND);
}

TEST_F(SpecConvert, PrivateSplitMovesEntriesWithoutTemplateService)
{
    // Entries 0 and 3 can be served by the template, 1 and 2 cannot. The movable ones sit in the
    // middle so that the test also sees the remaining entries close up, with order kept in both
    // lists.
    ZSPEC_tsSpecRequest s = one(ZSPEC_KIND_WRITE, "velk.1", 2, 1, 1);
    s.iCount = 4;
    s.asEntries[1] = s.asEntries[0];
    s.asEntries[1].u16Siid = 9;  // beyond the template's four services
    s.asEntries[2] = s.asEntries[0];
    strcpy(s.asEntries[2].acDid, "velk.6");  // no template
    s.asEntries[3] = s.asEntries[0];
    s.asEntries[3].u16Siid = 4;
    ZSPEC_tsSpecRequest p;
    // Returns the number moved into p. s itself is changed: its count drops from 4 to 2.
    EXPECT_EQ(ZSPEC_iPrivateSplit(&s, &p), 2);
    EXPECT_EQ(p.u32Kind, (uint32_t)ZSPEC_KIND_WRITE);
    EXPECT_EQ(p.asEntries[0].u16Siid, 9);
    EXPECT_STREQ(p.asEntries[1].acDid, "velk.6");
    ASSERT_EQ(s.iCount, 2);
    EXPECT_EQ(s.asEntries[0].u16Siid, 2);
    EXPECT_EQ(s.asEntries[1].u16Siid, 4);
}

TEST_F(SpecConvert, ColourBothWays)
{
    // Starts non-zero so that the zeros below prove the outputs are cleared. Black has no
    // chromaticity, hence the return of 0.
    ZSPEC_tsColour c = {1, 2, 3};
    EXPECT_EQ(ZSPEC_bRgbToXy(0, &c), 0);
    EXPECT_EQ(c.u16X, 0);
    EXPECT_EQ(c.u16Y, 0);
    EXPECT_EQ(c.u8Level, 0);

    // Red lies on the gamut's corner; white near D65 at full level.
    ASSERT_EQ(ZSPEC_bRgbToXy(0xFF0000, &c), 1);
    EXPECT_NEAR(c.u16X / 65535.0, 0.64, 0.002);
    EXPECT_NEAR(c.u16Y / 65535.0, 0.33, 0.002);
    EXPECT_EQ(c.u8Level, 54);  // round(21.25862 x 2.55)
    ASSERT_EQ(ZSPEC_bRgbToXy(0xFFFFFF, &c), 1);
    EXPECT_NEAR(c.u16X / 65536.0, 0.3127, 0.001);
    EXPECT_NEAR(c.u16Y / 65536.0, 0.329, 0.001);
    EXPECT_EQ(c.u8Level, 255);

    // Round trips stay within a step or two per channel.
    for (uint32_t rgb : {0xFFFFFFu, 0xFF8040u, 0x20C0FFu, 0x808080u}) {
        ASSERT_EQ(ZSPEC_bRgbToXy(rgb, &c), 1) << std::hex << rgb;
        uint32_t back = 0;
        ASSERT_EQ(ZSPEC_bXyToRgb(&c, &back), 1);
        // Compares red, green and blue separately, since a small error in a high channel would be
        // a huge difference in the packed number.
        for (int sh : {16, 8, 0}) {
            EXPECT_NEAR((double)((back >> sh) & 0xFF), (double)((rgb >> sh) & 0xFF), 6) << std::hex << rgb;
        }
    }

    // A point outside the gamut is pulled onto its edge.
    ZSPEC_tsColour outside = {};
    ASSERT_EQ(ZSPEC_bRgbToXy(0x00FF00, &outside), 1);
    double x = outside.u16X / 65535.0, y = outside.u16Y / 65535.0;
    // Offsets from the gamut's blue corner (0.15, 0.06). The two terms below are the point's
    // weights towards red and green, with 0.49 x 0.54 - 0.15 x 0.27 = 0.2241 as divisor. A sum
    // above 1 would lie beyond the red-green edge; the extra 0.0001 allows for 16-bit rounding.
    double dx = x - 0.15, dy = y - 0.06;
    EXPECT_LE((0.54 * dx - 0.15 * dy) / 0.2241 + (0.49 * dy - 0.27 * dx) / 0.2241, 1.0001);

    // Level 0 is black; y of 0 with light is refused instead of dividing by it.
    ZSPEC_tsColour dark = {20000, 20000, 0};
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t rgb = 1;
    ASSERT_EQ(ZSPEC_bXyToRgb(&dark, &rgb), 1);
    EXPECT_EQ(rgb, 0u);
    ZSPEC_tsColour flat = {20000, 0, 100};
    EXPECT_EQ(ZSPEC_bXyToRgb(&flat, &rgb), 0);

    // Through the conversion: an RGB write on the colour property, a colour report back.
    ZSPEC_tsSpecRequest s = one(ZSPEC_KIND_WRITE, "velk.2", 2, 4, 0xFF0000);
    ZSPEC_tsZclRequest z;
    ASSERT_EQ(ZSPEC_iSpecToZcl(&s, &z), 0);
    EXPECT_EQ(z.asEntries[0].u32ValueClass, 88u);
    EXPECT_EQ(z.asEntries[0].i32Result, 0);
    EXPECT_EQ(z.asEntries[0].sColour.u8Level, 54);
    // Black, which ZSPEC_bRgbToXy refuses, shows up as an error on the entry while the call itself
    // still returns 0.
    s.asEntries[0].dValue = 0;
    ASSERT_EQ(ZSPEC_iSpecToZcl(&s, &z), 0);
    EXPECT_EQ(z.asEntries[0].i32Result, ZSPEC_ERR_CONVERT);
}

}  // namespace

}  // namespace spec_value_test
