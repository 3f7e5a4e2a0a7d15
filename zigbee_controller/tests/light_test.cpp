// Light handler: the describe table and its aliases, level percent both ways, the commands that
// writes become (transition times, options, steps), motion and light-level pairing on a driven
// clock, lux, colour answers combined from x and y, scene payloads in acknowledged fragments, and
// the initialisation's reporting intervals. Reported items are seen through the report observer,
// since many of these models have no resource names north.
#include <map>

#include "handlers/light.h"
#include "family_handler_fixture.h"
#include "last_of.h"
#include "zcl/zcl.h"

namespace light_test {

using hfix::g_sent;
using hfix::HandlerTest;

namespace {

// One reported property, held by value so a test can check it after the observer has returned.
// observe() fills it by position, so the field order must stay in step with that initialiser.
struct Seen {
    uint16_t pid;
    uint8_t type;
    uint64_t value;
    std::string text;
    uint32_t packetId;
};
// One inner vector per observer call, oldest first: size() counts the reports sent north and
// back() is the latest one.
std::vector<std::vector<Seen>> g_reports;

// Walks the linked items and folds each value class into one integer or text, so the tests can
// compare reports without knowing how a property is carried. A call without items still adds an
// empty entry.
void observe(const ZDEV_tsDevObject *, const ZAPI_tsPropertyItem *items)
{
    std::vector<Seen> v;
    for (const ZAPI_tsPropertyItem *p = items; p; p = p->psNext) {
        Seen s{p->u16DevPropertyId, p->u8DataType, 0, "", p->u32PacketId};
        if (p->u8ValueClass == ZAPI_VALUE_TEXT) {
            // A std::string must not be built from a null pointer, so a missing text is recorded
            // as empty.
            s.text = p->uValue.pcText ? p->uValue.pcText : "";
        } else if (p->u8ValueClass == ZAPI_VALUE_U64) {
            s.value = p->uValue.u64Value;
        } else if (p->u8ValueClass == ZAPI_VALUE_DOUBLE) {
            // The cast drops the fraction, so 50.9 would be seen as 50; it is only defined for
            // values above -1.
            s.value = (uint64_t)p->uValue.dValue;
        } else {
            s.value = p->uValue.u32Value;
        }
        v.push_back(s);
    }
    g_reports.push_back(v);
}

// The handler's pending counters take no device, so its state is shared by the whole process and
// would leak from one test into the next. That is why it is reset both before and after each test.
class Light : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        g_reports.clear();
        ZDEV_vSetReportObserver(observe);
        ZdevLight_vReset();
    }
    void TearDown() override
    {
        ZdevLight_vReset();
        ZDEV_vSetReportObserver(nullptr);
        HandlerTest::TearDown();
    }
    // Takes the short id before the device id, the reverse of device(), so that light tests can
    // leave the device id out; the sensor tests pass their own.
    ZDEV_tsDevListItem *dev(uint32_t key, uint16_t sid, uint16_t deviceId = 0x0100) { return device(key, deviceId, sid); }
    // Plays an attribute report from the device. The handler receives a bare pointer without a
    // length, so the bytes must cover whatever the type makes it read. Multi-byte integers go low
    // byte first: {0x2C, 0x01} is 300.
    static int report(ZDEV_tsDevListItem *d, uint16_t cluster, uint16_t attr, uint8_t type, std::vector<uint8_t> v,
                      uint8_t ep = 1)
    {
        ZCL_tsAttributeDataInfo i = info(attr, type);
        return ZdevLight_sDevHandler.iDevAttributeReport(d, cluster, &i, ep, v.data());
    }
    // Plays a write from the north. The request id 55 is what a test finds again as the packet id
    // of the command sent.
    static int write(ZDEV_tsDevListItem *d, uint16_t pid, double v)
    {
        ZSDEV_tsDevAttributeRequest r = request(1, &v, 55);
        return ZdevLight_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &r);
    }
    static int write_text(ZDEV_tsDevListItem *d, uint16_t pid, const std::string &t)
    {
        const char *p = t.c_str();
        // For texts the request's data is the address of the char pointer, not the characters
        // themselves. Both live only until this call returns.
        ZSDEV_tsDevAttributeRequest r = request(1, &p, 56);
        return ZdevLight_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &r);
    }
    // Moves the clock in 10 ms steps and runs the timers after each, so a timer fires near its
    // deadline instead of after one big jump. Durations are rounded up to the next 10 ms.
    static void tick(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            hfix::g_now += 10;
            ZTIMER_vTick();
        }
    }
    // The latest report as property to value, without texts and packet ids. Comparing the whole
    // map also proves that nothing else was reported, while indexing it gives 0 for a property
    // that is absent.
    static std::map<uint16_t, uint64_t> last()
    {
        std::map<uint16_t, uint64_t> m;
        if (!g_reports.empty()) {
            for (const Seen &s : g_reports.back()) m[s.pid] = s.value;
        }
        return m;
    }
    // The first property of the last report; without one the check that reads it fails.
    static Seen first_of_last()
    {
        if (g_reports.empty() || g_reports.back().empty()) {
            ADD_FAILURE() << "no property reported";
            return Seen{};
        }
        return g_reports.back()[0];
    }
    // Puts a stored attribute on the device, as the handler would find it after an earlier value.
    // The attribute must be in the ZCL table, because its entry supplies the data type.
    static ZCL_tsDevAttribute *node(ZDEV_tsDevListItem *d, uint16_t cluster, uint16_t attr, uint8_t ep, uint32_t v)
    {
        const ZCL_tsAttributeDataInfo *i = ZCL_psAttributeDataInfoFind(cluster, attr);
        ZCL_tsDevAttribute *n = nullptr;
        // ASSERT_EQ cannot be used here: it returns without a value, and this helper returns the
        // node.
        EXPECT_EQ(ZCL_iCreatAttribute(i, &n), 0);
        n->u16ClusterId = cluster;
        n->u16AttributeId = attr;
        n->u8Endpoint = ep;
        n->u8DataType = i->u8DataType;
        n->uValue.u32Value = v;
        ZDEV_vDevAttributeAppend(&d->psAttributeList, n);
        return n;
    }
};

}  // namespace

// Row order is part of the contract: a combined colour property has one row for x and one for y,
// and the lookup by property returns the first. The lookup by attribute leads from the y row back
// to the same kind of combined property.
TEST_F(Light, TableShapeGroupsAndAliases)
{
    EXPECT_EQ(ZdevLight_iDescribeCount(), 126);
    EXPECT_TRUE(ZdevLight_bModelKeyMatch(391, 438));
    EXPECT_TRUE(ZdevLight_bModelKeyMatch(462, 457));
    EXPECT_FALSE(ZdevLight_bModelKeyMatch(391, 66));
    EXPECT_EQ(ostrel_test::Found(ZdevLight_psDescribeFindByProperty(391, 47))->u8EndPoint, 2);  // level of endpoint 2
    EXPECT_EQ(ostrel_test::Found(ZdevLight_psDescribeFindByProperty(391, 42))->u16Attribute, 0x0600);
    EXPECT_EQ(ostrel_test::Found(ZdevLight_psDescribeFindByProperty(391, 56))->u8EndPoint, 3);
    EXPECT_EQ(ostrel_test::Found(ZdevLight_psDescribeFindByProperty(391, 56))->u16Attribute, 0x0003);  // x row first
    EXPECT_EQ(ostrel_test::Found(ZdevLight_psDescribeFindByAttribute(391, 0x0300, 0x0004, 4))->u16DevPropertyId, 40);
}

TEST_F(Light, LevelPercentBothWays)
{
    const struct {
        uint8_t level, pct;
    } up[] = {{255, 100}, {128, 50}, {1, 0}, {0, 0}, {3, 1}};
    for (const auto &c : up) EXPECT_EQ(ZdevLight_u8LevelToPercent(c.level), c.pct) << (int)c.level;
    // 50 * 255 / 100 is 127.5 and must become 128. In the other direction 128 * 100 / 255 is 50.2,
    // so 50 percent survives the round trip.
    EXPECT_EQ(ZdevLight_u8PercentToLevel(50), 128);
    EXPECT_EQ(ZdevLight_u8PercentToLevel(100), 255);
    EXPECT_EQ(ZdevLight_u8PercentToLevel(0), 0);
    EXPECT_EQ(ZdevLight_u8PercentToLevel(150), 255);  // beyond full is full
    // Through the north for a colour-temperature bulb.
    ZDEV_tsDevListItem *b = dev(66, 0x1001);
    ASSERT_EQ(report(b, 0x0008, 0x0000, 0x20, buf({128})), -1);  // level rows of this bulb are not reported
    ZDEV_tsDevListItem *l = dev(391, 0x1002);
    ZCL_tsAttributeDataInfo i = info(0x0000, 0x20);
    std::vector<uint8_t> v = buf({128});
    ZSDEV_tsDevAttributeRequest r = request(2, v.data(), 91);
    r.u8SendOptions = 3;  // answered as a report: seen by the observer
    // The answer names no property (0); endpoint 2, the cluster and the attribute pick it, here
    // 16.
    ASSERT_EQ(ZdevLight_sDevHandler.iDevAttributeRead(l, 0, 2, 0x0008, &i, &r), 0);
    EXPECT_EQ(last()[16], 50u);
    // The on level is a percent in reports, passed on unchanged in answers.
    ASSERT_EQ(report(l, 0xFCC0, 0x0508, 0x20, buf({255})), 0);
    EXPECT_EQ(last()[11], 100u);
}

TEST_F(Light, WritesBecomeTheirCommands)
{
    ZDEV_tsDevListItem *l = dev(391, 0x1001);
    ZDEV_tsDevListItem *dimmer = dev(438, 0x1002);
    ZDEV_tsDevListItem *bulb = dev(66, 0x1003);
    // An unknown command value still returns 0, so only the empty send list shows that it was
    // dropped.
    EXPECT_EQ(write(l, 1, 3), 0);  // no such On/Off command: nothing
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(write(l, 15, 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cluster, 0x0006);
    EXPECT_EQ(g_sent[0].kind, 1);
    EXPECT_EQ(g_sent[0].endpoint, 2);
    g_sent.clear();
    // The same kind of write on three models: the transition time, in tenths of a second, depends
    // on the model, here 0.7 s, 2 s and 1.5 s.
    EXPECT_EQ(write(l, 2, 50), 0);
    EXPECT_EQ(write(dimmer, 2, 100), 0);
    EXPECT_EQ(write(bulb, 2, 50), 0);
    EXPECT_EQ(write(l, 46, 50), 0);  // level without switching on
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(g_sent[0].cluster, 0x0008);
    EXPECT_EQ(g_sent[0].kind, 4);
    EXPECT_EQ(g_sent[0].payload.sMoveToLevel.u8Level, 128);
    EXPECT_EQ(g_sent[0].payload.sMoveToLevel.u16TransitionTime, 7);
    EXPECT_EQ(g_sent[1].payload.sMoveToLevel.u8Level, 255);
    EXPECT_EQ(g_sent[1].payload.sMoveToLevel.u16TransitionTime, 20);
    EXPECT_EQ(g_sent[2].payload.sMoveToLevel.u16TransitionTime, 15);
    EXPECT_EQ(g_sent[3].kind, 0);
    // Bit 0 in both mask and override is the ZCL "execute if off" option. Without it a light that
    // is off ignores the plain Move to Level command.
    EXPECT_EQ(g_sent[3].payload.sMoveToLevel.u8OptionsMask, 1);
    EXPECT_EQ(g_sent[3].payload.sMoveToLevel.u8OptionsOverride, 1);
    EXPECT_EQ(g_sent[0].packetId, 55u);
    g_sent.clear();
    EXPECT_EQ(write(l, 6, 250), 0);
    // Both coordinates travel in one number, x in the upper 16 bits and y in the lower. A double
    // holds every 32-bit integer exactly, so no bit is lost on the way.
    EXPECT_EQ(write(l, 54, (double)0x12345678), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].kind, 0x0A);
    EXPECT_EQ(g_sent[0].payload.sMoveToColorTemp.u16Mireds, 250);
    EXPECT_EQ(g_sent[1].kind, 0x07);
    EXPECT_EQ(g_sent[1].payload.sMoveToColor.u16X, 0x1234);
    EXPECT_EQ(g_sent[1].payload.sMoveToColor.u16Y, 0x5678);
    // Private settings: inverted flag and the dual value.
    g_sent.clear();
    EXPECT_EQ(write(l, 13, 0), 0);
    EXPECT_EQ(write(l, 42, -2), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].type, 0x10);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{1}));
    EXPECT_EQ(g_sent[0].manu, 0x115F);
    EXPECT_EQ(g_sent[1].attribute, 0x0600);
    // The first byte counts the four that follow: the selector 2, the type 0x29 (signed 16 bit)
    // and -2 as 0xFFFE, high byte first, unlike ordinary attribute values.
    EXPECT_EQ(g_sent[1].value, (std::vector<uint8_t>{4, 2, 0x29, 0xFF, 0xFE}));
    EXPECT_EQ(g_sent[1].tag, 42);
}

// The sign of the written number becomes the step mode and its magnitude the step size. Level
// steps are scaled from percent: 20 gives 51, and 10 gives 25.5, rounded to 26. Colour temperature
// steps stay in mireds. The write to 75 is accepted but sends nothing, so five writes make four
// commands.
TEST_F(Light, RelativeStepsWithoutRows)
{
    ZDEV_tsDevListItem *l = dev(391, 0x1001);
    EXPECT_EQ(write(l, 44, -20), 0);
    EXPECT_EQ(write(l, 44, 10), 0);
    EXPECT_EQ(write(l, 45, -30), 0);
    EXPECT_EQ(write(l, 45, 40), 0);
    EXPECT_EQ(write(l, 75, 1), 0);
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(g_sent[0].cluster, 0x0008);
    EXPECT_EQ(g_sent[0].kind, 6);
    EXPECT_EQ(g_sent[0].payload.sLevelStep.u8StepMode, 1);
    EXPECT_EQ(g_sent[0].payload.sLevelStep.u8StepSize, 51);
    EXPECT_EQ(g_sent[1].payload.sLevelStep.u8StepMode, 0);
    EXPECT_EQ(g_sent[1].payload.sLevelStep.u8StepSize, 26);
    EXPECT_EQ(g_sent[2].kind, 0x4C);
    EXPECT_EQ(g_sent[2].payload.sStepColorTemp.u32StepMode, 3u);
    EXPECT_EQ(g_sent[2].payload.sStepColorTemp.u16StepSize, 30);
    EXPECT_EQ(g_sent[3].payload.sStepColorTemp.u32StepMode, 1u);
    // The limits sent with a colour temperature step, 153 to 370 mireds, are about 6500 K down to
    // 2700 K.
    EXPECT_EQ(g_sent[3].payload.sStepColorTemp.u16MinMireds, 153);
    EXPECT_EQ(g_sent[3].payload.sStepColorTemp.u16MaxMireds, 370);
    for (const auto &s : g_sent) EXPECT_EQ(s.endpoint, 1);
}

TEST_F(Light, MotionPairsWithTheLightLevelThatFollows)
{
    ZDEV_tsDevListItem *s = dev(52, 0x1001, 0x0107);
    // Occupancy then the light level within 2 s: one report of 4, 5 and 3, nothing pending.
    EXPECT_EQ(report(s, 0x0406, 0x0000, 0x18, buf({1})), 0);
    EXPECT_TRUE(g_reports.empty());
    tick(500);
    EXPECT_EQ(report(s, 0x0400, 0x0000, 0x21, buf({0x2C, 0x01})), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{3, 1}, {4, 300}, {5, 300}}));
    EXPECT_EQ(ZdevLight_uPendingLightLevels(), 0u);
    // Runs past the 2 s deadline to show that motion already paired with a level is not reported a
    // second time.
    tick(3000);
    EXPECT_EQ(g_reports.size(), 1u);

    // Occupancy alone: 2 s later the stored level goes with it.
    node(s, 0x0400, 0x0000, 1, 77);
    g_reports.clear();
    EXPECT_EQ(report(s, 0x0406, 0x0000, 0x18, buf({1})), 0);
    // 1990 ms is just short of the 2 s wait and the next 30 ms cross it, which pins the deadline
    // from both sides.
    tick(1990);
    EXPECT_TRUE(g_reports.empty());
    tick(30);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{3, 1}, {4, 77}, {5, 77}}));
    EXPECT_EQ(ZdevLight_uPendingLightLevels(), 0u);

    // A light level without occupancy still carries occupancy 1.
    g_reports.clear();
    tick(5000);
    EXPECT_EQ(report(s, 0x0400, 0x0000, 0x21, buf({10, 0})), 0);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{3, 1}, {4, 10}, {5, 10}}));
    // A sensor of another group reports occupancy at once.
    g_reports.clear();
    ZDEV_tsDevListItem *plain = dev(2, 0x1002, 0x0107);
    EXPECT_EQ(report(plain, 0x0406, 0x0000, 0x18, buf({1})), 0);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{3, 1}}));
}

// With no level stored there is nothing to pair at the deadline, so the motion is neither reported
// alone nor dropped: 2.1 s later its entry is still pending.
TEST_F(Light, MotionWithoutStoredLevelWaitsForTheNextEvent)
{
    ZDEV_tsDevListItem *s = dev(28, 0x1001, 0x0107);
    EXPECT_EQ(report(s, 0x0406, 0x0000, 0x18, buf({1})), 0);
    tick(2100);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(ZdevLight_uPendingLightLevels(), 1u);  // kept until the sensor's next event
}

TEST_F(Light, LuxPackedMotionAndTexts)
{
    ZDEV_tsDevListItem *s = dev(366, 0x1001, 0x0106);
    const struct {
        uint16_t measured;
        uint64_t lux;
    } cases[] = {{1, 1}, {10001, 10}, {0, 0}, {20001, 100}};
    // ZCL illuminance is logarithmic, measured = 10000 * log10(lux) + 1: 10001 gives 10 lux and
    // 20001 gives 100. 0 lies outside the formula and stays 0.
    for (const auto &c : cases) {
        ASSERT_EQ(report(s, 0x0400, 0x0000, 0x21, buf({(uint8_t)c.measured, (uint8_t)(c.measured >> 8)})), 0);
        EXPECT_EQ(last()[8], c.lux) << c.measured;
    }
    ZDEV_tsDevListItem *m = dev(352, 0x1002, 0x0107);
    // One 32-bit value carries both readings: the lower 16 bits are the level, 0x012C = 300, and
    // the upper 16 bits the motion, 1.
    ASSERT_EQ(report(m, 0xFCC0, 0x0112, 0x23, buf({0x2C, 0x01, 0x01, 0x00})), 0);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{3, 1}, {4, 300}, {5, 300}}));
    ZDEV_tsDevListItem *p = dev(443, 0x1003, 0x0107);
    // The leading 3 is the string's length and is left out of the text. The zero byte in the
    // middle must appear as "00", so the length decides where the data ends, not a terminator.
    ASSERT_EQ(report(p, 0xFCC0, 0x0151, 0x41, buf({3, 0xAB, 0x00, 0x0F})), 0);
    EXPECT_EQ(first_of_last().text, "ab000f");
    ASSERT_EQ(report(p, 0xFCC0, 0x0134, 0x41, buf({6, 1, 2, 3, 4, 5, 6})), 0);
    EXPECT_EQ(first_of_last().text, "010203040506");
    // The basis record needs 48 bytes.
    ZDEV_tsDevListItem *l = dev(391, 0x1004);
    // One length byte plus 48 data bytes; the value checked below is the last of them, at index
    // 48.
    std::vector<uint8_t> rec(49, 0);
    rec[0] = 48;
    rec[48] = 0x5A;
    rec.resize(ZDEV_VALUE_BUF, 0);
    ZCL_tsAttributeDataInfo i = info(0x0512, 0x41);
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeReport(l, 0xFCC0, &i, 1, rec.data()), 0);
    EXPECT_EQ(last()[60], 0x5Au);
    // The byte at index 48 is still in the buffer, so the refusal comes from the length byte
    // alone.
    rec[0] = 47;
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeReport(l, 0xFCC0, &i, 1, rec.data()), -1);
    // The dual value: its selector picks the property.
    ASSERT_EQ(report(l, 0xFCC0, 0x0600, 0x41, buf({4, 2, 0x29, 0x01, 0x02})), 0);
    EXPECT_EQ(last(), (std::map<uint16_t, uint64_t>{{42, 0x0102}}));
}

TEST_F(Light, ColourAnswerCombinesXAndY)
{
    ZDEV_tsDevListItem *l = dev(391, 0x1001);
    ZSDEV_tsDevAttributeRequest q = request(1, nullptr, 60);
    // One read of the combined colour becomes two attribute reads, x before y. The manufacturer
    // code is 0 because both are standard attributes.
    ASSERT_EQ(ZdevLight_sDevHandler.iDevAttributeRead(l, 17, 0, 0, nullptr, &q), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].attribute, 0x0003);
    EXPECT_EQ(g_sent[1].attribute, 0x0004);
    EXPECT_EQ(g_sent[0].manu, 0);
    ZCL_tsAttributeDataInfo ix = info(0x0003, 0x21), iy = info(0x0004, 0x21);
    std::vector<uint8_t> x = buf({0x34, 0x12}), y = buf({0x78, 0x56});
    ZSDEV_tsDevAttributeRequest rx = request(2, x.data(), 60), ry = request(2, y.data(), 60);
    rx.u8SendOptions = ry.u8SendOptions = 3;  // answered as a report: seen by the observer
    // The x answer alone reports nothing; the y answer triggers the report and takes x from the
    // stored attributes. The order of the answers therefore matters.
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeRead(l, 0, 1, 0x0300, &ix, &rx), 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeRead(l, 0, 1, 0x0300, &iy, &ry), 0);
    EXPECT_TRUE(g_reports.empty());  // no stored x yet
    // The x answer above left nothing stored, so x is put in place by hand before y is answered
    // again: 0x1234 << 16 | 0x5678.
    node(l, 0x0300, 0x0003, 1, 0x1234);
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeRead(l, 0, 1, 0x0300, &iy, &ry), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(last()[17], 0x12345678u);
    EXPECT_EQ(first_of_last().packetId, 60u);
}

TEST_F(Light, SceneFragments)
{
    uint8_t f[ZDEV_SCENE_FRAGMENTS][72];
    const uint8_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(ZdevLight_iSceneFragments(four, 4, f), 1);
    // Layout of a fragment: length of the rest, checksum, the payload's first four bytes, fragment
    // number counted from 1, number of fragments, then up to 64 further bytes. With four bytes of
    // payload nothing follows the header.
    EXPECT_EQ(std::vector<uint8_t>(f[0], f[0] + 8), (std::vector<uint8_t>{7, 10 + 1 + 1, 1, 2, 3, 4, 1, 1}));
    std::vector<uint8_t> p(69);
    for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)i;
    // After the four leading bytes 65 remain: 64 go into fragment 1 (length 1 + 4 + 2 + 64 = 71)
    // and the last, 68, into fragment 2 (length 8). The leading four are repeated in each
    // fragment.
    ASSERT_EQ(ZdevLight_iSceneFragments(p.data(), p.size(), f), 2);
    EXPECT_EQ(f[0][0], 71);
    EXPECT_EQ(f[0][6], 1);
    EXPECT_EQ(f[0][7], 2);
    EXPECT_EQ(f[0][8], 4);
    EXPECT_EQ(f[1][0], 8);
    EXPECT_EQ(f[1][6], 2);
    EXPECT_EQ(f[1][8], 68);
    EXPECT_EQ(std::vector<uint8_t>(f[1] + 2, f[1] + 6), (std::vector<uint8_t>{0, 1, 2, 3}));
    // The checksum is the 8-bit sum of everything behind it: 0 + 1 + 2 + 3 + 2 + 2 + 68 = 78.
    uint8_t sum = 0;
    for (int k = 2; k < 9; k++) sum = (uint8_t)(sum + f[1][k]);
    EXPECT_EQ(f[1][1], sum);
    EXPECT_EQ(ZdevLight_iSceneFragments(p.data(), 3, f), -1);
    std::vector<uint8_t> big(517);
    // 4 + 8 * 64 = 516 bytes is the most that fits; one more byte would need a ninth fragment.
    EXPECT_EQ(ZdevLight_iSceneFragments(big.data(), 516, f), 8);
    EXPECT_EQ(ZdevLight_iSceneFragments(big.data(), 517, f), -1);
}

// The write sends only fragment 1, and each acknowledgement then moves the scene on: it either
// releases the next fragment or, for the last one, ends the scene and reports it.
TEST_F(Light, SceneSetIsDrivenByTheAcknowledgements)
{
    ZDEV_tsDevListItem *l = dev(391, 0x1001);
    std::string text;
    // 69 bytes as 138 hex digits, which makes two fragments.
    for (int i = 0; i < 69; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", i);
        text += h;
    }
    ASSERT_EQ(write_text(l, 22, text), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cluster, 0xFCC0);
    EXPECT_EQ(g_sent[0].attribute, 0x050A);
    EXPECT_EQ(g_sent[0].type, 0x41);
    EXPECT_EQ(g_sent[0].value.size(), 72u);
    EXPECT_EQ(g_sent[0].manu, 0x115F);
    EXPECT_EQ(ZdevLight_uPendingSceneSets(), 1u);
    // The light acknowledges fragment 1 of 2: fragment 2 follows with the same request.
    ASSERT_EQ(report(l, 0xFCC0, 0x050A, 0x41, buf({7, 0, 0, 1, 2, 3, 1, 2})), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    ASSERT_GE(g_sent[1].value.size(), 7u);
    EXPECT_EQ(g_sent[1].value[6], 2);
    EXPECT_EQ(g_sent[1].packetId, 56u);
    EXPECT_TRUE(g_reports.empty());
    // The last acknowledgement reports the scene north under the write's id.
    ASSERT_EQ(report(l, 0xFCC0, 0x050A, 0x41, buf({7, 0, 0, 1, 2, 3, 2, 2})), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 22);
    // The text is the acknowledgement's own seven bytes after the length, not the scene that was
    // written.
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).text, "00000102030202");
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).packetId, 56u);
    EXPECT_EQ(ZdevLight_uPendingSceneSets(), 0u);
    // An acknowledgement without a scene in flight does nothing.
    EXPECT_EQ(report(l, 0xFCC0, 0x050A, 0x41, buf({7, 0, 0, 1, 2, 3, 1, 2})), 0);
    EXPECT_EQ(g_sent.size(), 2u);
    // Texts outside 8..1032 digits are refused; a new scene replaces one in flight.
    EXPECT_EQ(write_text(l, 22, "010203"), -1);
    EXPECT_EQ(write_text(l, 22, std::string(1034, 'a')), -1);
    EXPECT_EQ(write_text(l, 22, std::string(1032, 'a')), 0);
    EXPECT_EQ(write_text(l, 22, "01020304"), 0);
    EXPECT_EQ(ZdevLight_uPendingSceneSets(), 1u);
    // The write's own answer for the scene attribute produces nothing.
    clear();
    g_reports.clear();
    ZCL_tsAttributeDataInfo i = info(0x050A, 0x41);
    std::vector<uint8_t> v = buf({1, 1});
    ZSDEV_tsDevAttributeRequest r = request(2, v.data(), 56);
    // Returns 0 with neither a report nor a publication, since the north hears of the scene
    // through the final acknowledgement instead.
    EXPECT_EQ(ZdevLight_sDevHandler.iDevAttributeWrite(l, 0, 0, 1, 0xFCC0, &i, &r), 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_TRUE(hfix::g_published.empty());
}

// Three stored attributes yield two reporting configurations, for the two nodes whose flags are
// set, in list order.
TEST_F(Light, InitialisationSpreadsTheBulbsReportingIntervals)
{
    ZDEV_tsDevListItem *b = dev(83, 0x1001);
    ZCL_tsDevAttribute *n1 = node(b, 0x0006, 0x0000, 1, 0);
    ZCL_tsDevAttribute *n2 = node(b, 0x0008, 0x0000, 1, 0);
    ZCL_tsDevAttribute *n3 = node(b, 0x0300, 0x0003, 1, 0);
    n1->u16Flags = n2->u16Flags = 0x0400;
    n3->u16Flags = 0;
    ASSERT_EQ(ZdevLight_sDevHandler.iDeviceInit(b), 0);
    std::vector<hfix::Sent> cfg;
    // Initialisation may send other messages too, so only the report configurations are picked
    // out.
    for (const auto &s : g_sent) {
        if (s.general && s.kind == ZCL_GENERAL_CONFIG_REPORT) cfg.push_back(s);
    }
    ASSERT_EQ(cfg.size(), 2u);
    EXPECT_EQ(cfg[0].cluster, 0x0006);
    // The longest interval varies from bulb to bulb, so the test accepts 300 to 399 rather than
    // one number; a group of bulbs then does not report all at the same moment.
    EXPECT_GE(cfg[0].max, 300);
    EXPECT_LE(cfg[0].max, 399);
    // On/Off is a boolean, for which ZCL has no reportable change, so it is 0; the level is a
    // number and reports from a change of 1.
    EXPECT_EQ(cfg[0].change, 0);
    EXPECT_EQ(cfg[1].change, 1);
    EXPECT_EQ(cfg[0].min, 0);
}

}  // namespace light_test
