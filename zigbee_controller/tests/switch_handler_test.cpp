// The switch handler: its generated rows, the button maps of every family kind, the operating
// modes, the time window both ways, lists of bound devices in frames and their confirmation, the
// transport sub-types, and the cube and knob gestures.
#include <math.h>

#include <map>

#include "handlers/switch.h"
#include "last_of.h"
#include "switch_climate_fixture.h"

namespace switch_handler_test {

using swc_test::HandlerTest;
using swc_test::published;
using swc_test::sent;

namespace {

class Switch : public HandlerTest {
public:
    // A report of (cluster, attribute, endpoint) with the type and value bytes; the return code.
    int report(uint16_t cluster, uint16_t attribute, uint8_t ep, uint8_t type, std::vector<uint8_t> bytes)
    {
        ZCL_tsAttributeDataInfo info{attribute, type, 1, 0};
        std::vector<uint8_t> v = value(bytes);
        return ZdevSwitch_sDevHandler.iDevAttributeReport(&entry_, cluster, &info, ep, v.data());
    }

    int write_number(uint16_t pid, double d, uint32_t packet = 5)
    {
        ZSDEV_tsDevAttributeRequest req = request(1, &d, packet);
        return ZdevSwitch_sDevHandler.iDevAttributeWrite(&entry_, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &req);
    }

    int write_text(uint16_t pid, const char *text, uint32_t packet = 5)
    {
        const char *p = text;
        ZSDEV_tsDevAttributeRequest req = request(1, &p, packet);
        return ZdevSwitch_sDevHandler.iDevAttributeWrite(&entry_, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &req);
    }

    // A device's Write Attributes answer carrying the written value.
    int answer_write(uint16_t cluster, uint16_t attribute, uint8_t ep, uint8_t type, std::vector<uint8_t> bytes,
                     uint32_t packet, uint16_t tag)
    {
        ZCL_tsAttributeDataInfo info{attribute, type, 1, 0};
        std::vector<uint8_t> v = value(bytes);
        ZSDEV_tsDevAttributeRequest req = request(2, v.data(), packet, tag);
        return ZdevSwitch_sDevHandler.iDevAttributeWrite(&entry_, 0, 0, ep, cluster, &info, &req);
    }
};

}  // namespace

TEST(SwitchRows, GeneratedTableHoldsEveryRowInOrder)
{
    EXPECT_EQ(ZdevSwitch_iDescribeRows, 444);
    EXPECT_EQ(ZdevSwitch_sDevHandler.iDescribeCount(), 444);
    std::map<uint32_t, int> per_key;
    for (int i = 0; i < ZdevSwitch_iDescribeRows; i++) per_key[ZdevSwitch_asDescribe[i].u32ModelKey]++;
    EXPECT_EQ(per_key[355], 60);
    EXPECT_EQ(per_key[219], 59);
    EXPECT_EQ(per_key[225], 59);
    EXPECT_EQ(per_key[220], 23);
    EXPECT_EQ(per_key[177], 16);  // the rows of 176 up to 0x0006, then two of its own
    EXPECT_EQ(per_key[428], 23);
    // Spot rows of the shorthand forms.
    const ZDEV_tsDevAttributeDescribe *r = ZdevSwitch_psDescribeFindByProperty(219, 0x0012);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u8EndPoint, 1);  // family 219 moves the combination buttons to endpoint 1
    EXPECT_EQ(ZdevSwitch_psDescribeFindByProperty(219, 0x0032), nullptr);
    r = ZdevSwitch_psDescribeFindByProperty(220, 0x000D);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u16Cluster, 0x0012);
    EXPECT_EQ(r->u8EndPoint, 3);
    r = ZdevSwitch_psDescribeFindByProperty(373, 0x0000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u16Permission, 0x101);
    r = ZdevSwitch_psDescribeFindByProperty(1000, 0x0010);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u8EndPoint, 6);
    // Family members see their family's rows; key 27 also its own first.
    EXPECT_TRUE(ZdevSwitch_bModelKeyMatch(355, 1034));
    EXPECT_TRUE(ZdevSwitch_bModelKeyMatch(51, 27));
    EXPECT_FALSE(ZdevSwitch_bModelKeyMatch(27, 51));
    EXPECT_FALSE(ZdevSwitch_bModelKeyMatch(355, 5000));
    // The transport settings of the wired families go through the transport row.
    EXPECT_EQ(ostrel_test::Found(ZdevSwitch_psDescribeFindByProperty(167, 0x0006))->u16DevPropertyId, 0x4002);
    EXPECT_EQ(ostrel_test::Found(ZdevSwitch_psDescribeFindByProperty(355, 0x0006))->u16DevPropertyId, 0x0006);
}

TEST(SwitchMaps, ButtonEventsByFamily)
{
    const struct {
        const char *what;
        uint32_t key;
        uint16_t pid;
        uint8_t type;
        uint16_t in;
        bool reported;
        uint16_t outPid;
        uint16_t out;
    } cases[] = {
        {"remote 135 single", 135, 0x0011, 0x21, 0, true, 0x0011, 16},
        {"remote 172 double", 172, 0x0011, 0x21, 1, true, 0x0011, 4},
        {"remote 135 long", 135, 0x0011, 0x21, 2, true, 0x0011, 5},
        {"remote 372 released", 1039, 0x0012, 0x21, 255, true, 0x0012, 17},
        {"remote 135 unknown", 135, 0x0011, 0x21, 7, false, 0, 0},
        {"178 both keys", 178, 0x000B, 0x21, 0x22, true, 0x0012, 4},
        {"219 three keys", 217, 0x000B, 0x21, 0x23, true, 0x0015, 4},
        {"178 double", 178, 0x000B, 0x21, 0x12, true, 0x000B, 2},
        {"178 single", 178, 0x000B, 0x21, 0x11, true, 0x000B, 1},
        {"178 only the 16-bit type", 178, 0x000B, 0x20, 0x12, true, 0x000B, 0x12},
        {"wired 7 press", 44, 0x000B, 0x10, 0, true, 0x000B, 1},
        {"wired 12 combination 1", 12, 0x0011, 0x20, 1, true, 0x0011, 4},
        {"wired 7 combination 2", 7, 0x0011, 0x20, 2, true, 0x0011, 5},
        {"wired 7 combination 3", 7, 0x0011, 0x20, 3, false, 0, 0},
        {"21 combination always", 30, 0x0011, 0x21, 9, true, 0x0011, 4},
        {"355 combination always", 1034, 0x0015, 0x21, 0, true, 0x0015, 4},
        {"other button single", 373, 0x000E, 0x21, 0, true, 0x000E, 16},
        {"other button hold", 1000, 0x000B, 0x21, 255, true, 0x000B, 17},
        {"mini 51 press", 27, 0x0001, 0x10, 0, true, 0x0001, 1},
        {"one-button 368", 1027, 0x0001, 0x21, 255, true, 0x0001, 17},
        {"one-button 1 as received", 1, 0x0001, 0x10, 0, true, 0x0001, 0},
    };
    for (const auto &c : cases) {
        uint16_t pid = c.pid;
        uint8_t v[8] = {(uint8_t)c.in, (uint8_t)(c.in >> 8)};
        ASSERT_EQ(ZdevSwitch_bButtonEventMap(c.key, &pid, c.type, v), c.reported) << c.what;
        if (!c.reported) continue;
        EXPECT_EQ(pid, c.outPid) << c.what;
        EXPECT_EQ(v[0] | v[1] << 8, c.out) << c.what;
    }
    const struct {
        uint32_t key;
        uint16_t pid;
        uint8_t in, out;
    } modes[] = {{7, 0x001C, 0xFE, 1}, {20, 0x001B, 0x12, 0}, {355, 0x001B, 1, 0}, {355, 0x001D, 0, 1},
                 {178, 0x0021, 0, 1}, {178, 0x0021, 1, 0}};
    for (const auto &c : modes) {
        uint8_t v[8] = {c.in};
        ZdevSwitch_vModeFromDevice(c.key, c.pid, v);
        EXPECT_EQ(v[0], c.out) << c.key << " " << c.pid;
    }
}

TEST_F(Switch, ButtonPressesReachTheNorth)
{
    const struct {
        uint32_t key;
        uint16_t cluster, attribute;
        uint8_t ep, type;
        std::vector<uint8_t> bytes;
        const char *expect;
    } cases[] = {
        {178, 0x0012, 0x0055, 1, 0x21, {0x22, 0}, "0012=4"},
        {178, 0x0012, 0x0055, 1, 0x21, {0x12, 0}, "000B=2"},
        {7, 0x0006, 0x0000, 4, 0x10, {0}, "000B=1"},
        {7, 0x0006, 0x0000, 6, 0x10, {3}, ""},
    };
    for (const auto &c : cases) {
        device(c.key, 0x0000);
        EXPECT_EQ(report(c.cluster, c.attribute, c.ep, c.type, c.bytes), 0);
        EXPECT_EQ(summary(), c.expect);
    }
}

TEST_F(Switch, ModesAndMappedValuesFromTheDevice)
{
    device(7, 0x0000);
    ASSERT_EQ(report(0x0000, 0xFF22, 1, 0x20, {0xFE}), 0);
    EXPECT_EQ(summary(), "001B=1");
    device(178, 0x0000);
    ASSERT_EQ(report(0xFCC0, 0x0200, 2, 0x20, {1}), 0);
    EXPECT_EQ(summary(), "001C=0");
    device(178, 0x0000);
    ASSERT_EQ(report(0xFCC0, 0x0203, 1, 0x10, {0}), 0);
    EXPECT_EQ(summary(), "0021=1");
    // An exception record is not a property; a report without a row is refused.
    device(219, 0x0000);
    EXPECT_EQ(report(0xFCC0, 0x000C, 1, 0x20, {0x4A}), 0);
    EXPECT_EQ(summary(), "");
    EXPECT_EQ(report(0x0006, 0x0000, 9, 0x10, {1}), -1);
    // Battery voltage in tenths of a volt becomes millivolts.
    device(428, 0x0000);
    ASSERT_EQ(report(0x0001, 0x0020, 1, 0x20, {30}), 0);
    EXPECT_EQ(summary(), "8008=3000");
}

TEST(SwitchText, TimeWindowBothWays)
{
    char text[64];
    ASSERT_EQ(ZdevSwitch_iTimeWindowText(0x00161E07, text, sizeof text), 0);
    EXPECT_STREQ(text, "1 - 30 7 * * * - 0 22 * * *");
    const struct {
        const char *text;
        int rc;
        uint32_t value;
    } cases[] = {
        {"1 - 30 7 * * * - 0 22 * * *", 0, 0x00161E07},
        {"1 - * 7 * * * - 23 * * * *", 0, 0x17FFFF07},
        {"1 - 5 6 - 7 8", 0, 0x07080506},
        {"1 - 30 7 * * *", -1, 0},
        {"no dashes", -1, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(ZdevSwitch_iTimeWindowParse(c.text, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST_F(Switch, TimeWindowWriteAndReport)
{
    device(219, 0x0000);
    ASSERT_EQ(write_text(0x0050, "1 - 30 7 * * * - 0 22 * * *"), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].attribute, 0x023E);
    EXPECT_EQ(sent()[0].type, 0x23);
    EXPECT_EQ(sent()[0].value, (std::vector<uint8_t>{0x07, 0x1E, 0x16, 0x00}));
    EXPECT_EQ(write_text(0x0050, "1 - 30 7"), -1);
    ASSERT_EQ(report(0xFCC0, 0x023E, 1, 0x23, {0x07, 0x1E, 0x16, 0x00}), 0);
    EXPECT_EQ(summary(), "0050=\"1 - 30 7 * * * - 0 22 * * *\"");
}

TEST_F(Switch, WritesSendWhatTheFamilyNeeds)
{
    const struct {
        const char *what;
        uint32_t key;
        uint16_t pid;
        double value;
        bool general;
        uint16_t cluster, attribute;
        uint8_t ep;
        uint16_t manu;
        std::vector<uint8_t> bytes;  // written value, or the command id
    } cases[] = {
        {"channel on", 20, 0x0007, 1, false, 0x0006, 0, 1, 0, {1}},
        {"channel 2 toggle", 7, 0x0008, 2, false, 0x0006, 0, 3, 0, {2}},
        {"mode 7 channel 2", 7, 0x001C, 0, true, 0x0000, 0xFF23, 1, 0x115F, {0x22}},
        {"mode 21 channel 2", 21, 0x001C, 0, true, 0x0000, 0xFF23, 1, 0x115F, {0x12}},
        {"mode 355 on", 355, 0x001B, 1, true, 0xFCC0, 0x0200, 1, 0x115F, {0x00}},
        {"inverted 355", 355, 0x0021, 0, true, 0xFCC0, 0x0203, 1, 0x115F, {1}},
        {"16-bit 355", 355, 0x0024, 300, true, 0xFCC0, 0x00EB, 1, 0x115F, {0x2C, 0x01}},
    };
    for (const auto &c : cases) {
        device(c.key, 0x0000);
        ASSERT_EQ(write_number(c.pid, c.value), 0) << c.what;
        ASSERT_EQ(sent().size(), 1u) << c.what;
        const auto &s = sent()[0];
        EXPECT_EQ(s.general, c.general) << c.what;
        EXPECT_EQ(s.cluster, c.cluster) << c.what;
        EXPECT_EQ(s.endpoint, c.ep) << c.what;
        if (c.general) {
            EXPECT_EQ(s.attribute, c.attribute) << c.what;
            EXPECT_EQ(s.manu, c.manu) << c.what;
        }
        EXPECT_EQ(s.value, c.bytes) << c.what;
    }
    // A channel read is a standard read; other rows carry the maker's code.
    device(20, 0x0000);
    ZSDEV_tsDevAttributeRequest req = request(1, nullptr, 9);
    ASSERT_EQ(ZdevSwitch_sDevHandler.iDevAttributeRead(&entry_, 0x0007, 0, 0, nullptr, &req), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].manu, 0);
    // An octet string whose length byte claims more than the text holds is refused.
    device(390, 0x0000);
    EXPECT_EQ(write_text(0x010C, "\x05" "ab"), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(write_text(0x010C, "\x02" "ab"), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].value, (std::vector<uint8_t>{2, 'a', 'b'}));
}

TEST_F(Switch, TransportSubTypes)
{
    device(167, 0x0000);  // one-channel wall switch whose settings travel in the transport
    ASSERT_EQ(write_number(0x0006, 1), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].attribute, 0xFFF0);
    std::vector<uint8_t> v = sent()[0].value;
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[2], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 7, v.end()), (std::vector<uint8_t>{1, 0x10, 1}));
    sent().clear();
    ZSDEV_tsDevAttributeRequest req = request(1, nullptr, 9);
    ASSERT_EQ(ZdevSwitch_sDevHandler.iDevAttributeRead(&entry_, 0x0021, 0, 0, nullptr, &req), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(ostrel_test::LastOf(sent()[0].value), 3);

    // From the device: the three sub-types and the pass-through; short payloads are dropped.
    const struct {
        std::vector<uint8_t> payload;
        const char *expect;
    } cases[] = {
        {{1, 0x10, 1}, "0006=1"},
        {{3, 0x10, 0}, "0021=0"},
        {{1, 0x10}, ""},
        {{3, 0x42, 1}, ""},  // a text type in one byte
        {{9, 0x10, 1}, ""},
    };
    device(20, 0x0000);
    for (const auto &c : cases) {
        published().clear();
        ZSDEV_tsVelkTransportPayload m{};
        m.u8DataLen = (uint8_t)c.payload.size();
        m.u8OperatorType = ZSDEV_TRANSPORT_OP_REQUEST;
        m.pu8Data = c.payload.data();
        EXPECT_EQ(ZdevSwitch_iVelkTransportPayloadHandle(&entry_, &m), 0);
        EXPECT_EQ(summary(), c.expect);
    }
    // The pass-through module: bytes claimed beyond the payload are refused.
    device(211, 0x0000);
    std::vector<uint8_t> pass = {0x55, 0x41, 3, 0xAB, 0x01};
    ZSDEV_tsVelkTransportPayload m{};
    m.u8DataLen = (uint8_t)pass.size();
    m.u8OperatorType = ZSDEV_TRANSPORT_OP_REQUEST;
    m.pu8Data = pass.data();
    EXPECT_EQ(ZdevSwitch_iVelkTransportPayloadHandle(&entry_, &m), 0);
    EXPECT_TRUE(published().empty());
    // The longest payload a frame can carry becomes hex text in full.
    std::vector<uint8_t> longest(253, 0xAB);
    longest[0] = 0x55, longest[1] = 0x41, longest[2] = 250;
    m.u8DataLen = (uint8_t)longest.size();
    m.pu8Data = longest.data();
    EXPECT_EQ(ZdevSwitch_iVelkTransportPayloadHandle(&entry_, &m), 0);
}

TEST_F(Switch, DeviceIdsAndTransportFramesReachTheHandler)
{
    EXPECT_EQ(ostrel_test::Found(ZSDEV_psSubDevDefineFind(0x0000))->psDevHandler, &ZdevSwitch_sDevHandler);
    EXPECT_EQ(ostrel_test::Found(ZSDEV_psSubDevDefineFind(0x0103))->psDevHandler, &ZdevSwitch_sDevHandler);
    // A whole frame of a wired switch through the transport receive path.
    device(20, 0x0103);
    const uint8_t frame[] = {9, 0xAA, 0x80, 5, 0xD1, 0x87, 4, 1, 0x10, 1};
    ASSERT_EQ(ZSDEV_iVelkTransportPayloadHandle(&entry_, frame, sizeof frame, 0), 0);
    EXPECT_EQ(summary(), "0006=1");
}

TEST_F(Switch, BoundListGoesOutInFramesAndIsConfirmedWhole)
{
    std::string list;
    for (int i = 0; i < 17; i++) {
        uint64_t mac = 0x00158d0000000100ull + i;
        other(mac, (uint16_t)(0x2000 + i));
        char id[32];
        snprintf(id, sizeof id, "velk.%llx", (unsigned long long)mac);
        if (!list.empty()) list += ",";
        list += id;
    }
    device(219, 0x0000);
    ASSERT_EQ(write_text(0x0026, list.c_str(), 77), 0);
    ASSERT_EQ(sent().size(), 3u);
    const size_t sizes[] = {66, 66, 10};
    for (int f = 0; f < 3; f++) {
        const auto &s = sent()[f];
        EXPECT_EQ(s.attribute, 0x00EA);
        EXPECT_EQ(s.endpoint, 2);
        EXPECT_EQ(s.type, 0x41);
        ASSERT_EQ(s.value.size(), sizes[f]);
        EXPECT_EQ(s.value[0], sizes[f] - 1);
        EXPECT_EQ(s.value[1], f == 0 ? 0 : 1);
        EXPECT_EQ(s.word, 3 << 8 | (f + 1));
    }
    // the first address of the second frame: the ninth id, most significant byte first
    EXPECT_EQ(std::vector<uint8_t>(sent()[1].value.begin() + 2, sent()[1].value.begin() + 10),
              (std::vector<uint8_t>{0x00, 0x15, 0x8d, 0x00, 0x00, 0x00, 0x01, 0x08}));
    // Confirmations: nothing until the last frame, then the whole text acknowledged and reported.
    for (int f = 1; f <= 3; f++) {
        published().clear();
        ASSERT_EQ(answer_write(0xFCC0, 0x00EA, 2, 0x41, {1, 0}, 77, (uint16_t)(3 << 8 | f)), 0);
        if (f < 3) {
            EXPECT_TRUE(published().empty()) << f;
        }
    }
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].cmd, "write_ack");
    EXPECT_EQ(e[1].cmd, "report");
    EXPECT_EQ(e[1].value, "\"" + list + "\"");
    // More than 255 ids cannot be counted by the frames: refused.
    std::string many;
    for (int i = 0; i < 256; i++) many += i ? ",x" : "x";
    sent().clear();
    EXPECT_EQ(write_text(0x0026, many.c_str()), -1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Switch, ReportedBoundListNeverOverflowsItsText)
{
    other(0x00158d00000000AAull, 0x2001);
    other(0x00158d00000000BBull, 0x2002);
    device(219, 0x0000);
    char text[ZSWITCH_BOUND_TEXT_SIZE];
    std::vector<uint8_t> two = {17, 0, 0x00, 0x15, 0x8d, 0, 0, 0, 0, 0xAA, 0x00, 0x15, 0x8d, 0, 0, 0, 0, 0xBB};
    ASSERT_EQ(ZdevSwitch_iBoundListText(two.data(), two.size(), text, sizeof text), 0);
    EXPECT_STREQ(text, "velk.158d00000000aa,velk.158d00000000bb");
    two[17] = 0xCC;  // an address without a device adds no id; the "," stays
    ASSERT_EQ(ZdevSwitch_iBoundListText(two.data(), two.size(), text, sizeof text), 0);
    EXPECT_STREQ(text, "velk.158d00000000aa,");
    // A length byte of 16 is not 8n + 1: the caller reports the octets as received.
    std::vector<uint8_t> odd = {16, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
    EXPECT_EQ(ZdevSwitch_iBoundListText(odd.data(), odd.size(), text, sizeof text), -1);

    // 31 addresses of devices with long ids: the ids that would not fit are left out.
    std::vector<uint8_t> full = {249, 0};
    for (int i = 0; i < 31; i++) {
        uint64_t mac = 0xFEDCBA9876540000ull + (uint64_t)i;
        other(mac, (uint16_t)(0x3000 + i));
        for (int b = 7; b >= 0; b--) full.push_back((uint8_t)(mac >> (8 * b)));
    }
    ASSERT_EQ(ZdevSwitch_iBoundListText(full.data(), full.size(), text, sizeof text), 0);
    EXPECT_LT(strlen(text), sizeof text);
    EXPECT_EQ(strncmp(text, "velk.fedcba9876540000,", 22), 0);
    // A length byte claiming more than was received is refused.
    EXPECT_EQ(ZdevSwitch_iBoundListText(full.data(), 100, text, sizeof text), -1);
}

TEST(SwitchGestures, CubeTables)
{
    const struct {
        uint16_t status;
        const char *name;
    } names[] = {{0x0042, "flip90"}, {0x0080, "flip180"}, {0x0100, "move"}, {0x0200, "tap_twice"},
                 {0x0000, "shake_air"}, {1, "swing"}, {2, "alert"}, {3, "free_fall"}, {5, ""},
                 // several bits: the first in the order 0x0040, 0x0080, 0x0100, 0x0200
                 {0x00C0, "flip90"}, {0x0380, "flip180"}, {0x0300, "move"}};
    for (const auto &c : names) EXPECT_STREQ(ZdevSwitch_pcCubeGestureName(c.status), c.name) << c.status;
    const struct {
        uint16_t status;
        bool known;
        uint16_t pid;
        uint8_t value;
    } numbers[] = {{0x0403, true, 0x010F, 3}, {0x0080, true, 0x0100, 1}, {0x0300, true, 0x0100, 2},
                   {0, true, 0x0100, 3},      {4, true, 0x0100, 28},     {3, false, 0, 0},
                   {0x0406, false, 0, 0}};
    for (const auto &c : numbers) {
        uint16_t pid = 0;
        uint8_t v = 0;
        EXPECT_EQ(ZdevSwitch_bCubeGestureNumber(c.status, &pid, &v), c.known) << c.status;
        if (c.known) {
            EXPECT_EQ(pid, c.pid) << c.status;
            EXPECT_EQ(v, c.value) << c.status;
        }
    }
    EXPECT_EQ(ZdevSwitch_dCubeRotation(90.5), 25.0);
    EXPECT_EQ(ZdevSwitch_dCubeRotation(-45), -12.0);
    EXPECT_EQ(ZdevSwitch_dCubeRotation(1e300), 2147483647.0);
    EXPECT_EQ(ZdevSwitch_dCubeRotation(NAN), 0.0);
}

TEST_F(Switch, CubeReportsThroughTheSwitch)
{
    device(8, 0x0000);
    ASSERT_EQ(report(0x0012, 0x0055, 2, 0x21, {0x42, 0x00}), 0);
    EXPECT_EQ(summary(), "0100=\"flip90\"");
    // A rotation goes with the stored companion value, all in one report.
    device(8, 0x0000);
    ZCL_tsDevAttribute *n = nullptr;
    const ZCL_tsAttributeDataInfo info{0xFF05, 0x21, 2, 0};
    ZCL_iCreatAttribute(&info, &n);
    n->u16ClusterId = 0x000C;
    n->u8Endpoint = 3;
    n->uValue.u32Value = 500;
    ZDEV_vDevAttributeAppend(&entry_.psAttributeList, n);
    float angle = 90.5f;
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &angle, 4);
    ASSERT_EQ(report(0x000C, 0x0055, 3, 0x39, b), 0);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(summary(), "0102=25 0101=500 0100=\"rotate\"");
}

TEST_F(Switch, CubeWithoutDeviceOrCompanionReportsNothing)
{
    device(8, 0x0000);
    const ZDEV_tsDevAttributeDescribe *row = ZdevSwitch_psDescribeFindByAttribute(8, 0x000C, 0x0055, 3);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(ZdevSwitch_iVelkCubeStatusReport(nullptr, 0x0042), -1);
    EXPECT_EQ(ZdevSwitch_iVelkCubeRotateReport(nullptr, 90.5, row), -1);
    EXPECT_EQ(ZdevSwitch_iVelkCubeRotateReport(&entry_, 90.5, nullptr), -1);
    // No companion value stored yet: the rotation is not reported at all.
    EXPECT_EQ(ZdevSwitch_iVelkCubeRotateReport(&entry_, 90.5, row), 0);
    EXPECT_TRUE(published().empty());
}

TEST_F(Switch, DeviceIdsNotInTheListAreLeftOutOfTheAddressList)
{
    other(0x00158d0000000201ull, 0x2001);
    other(0x00158d0000000202ull, 0x2002);
    // An unknown id, and one that only begins with a known one, are skipped; the others keep their order.
    const std::string list = "velk.158d0000000202,velk.77,velk.158d000000020,velk.158d0000000201";
    uint8_t out[64];
    ASSERT_EQ(didListToHexMac(list.c_str(), list.size(), out, sizeof out), 16);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
              (std::vector<uint8_t>{0x00, 0x15, 0x8d, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x15, 0x8d, 0x00, 0x00, 0x00,
                                    0x02, 0x01}));
}

TEST_F(Switch, KnobEventsWithTheirCompanions)
{
    device(428, 0x0000);
    auto add = [&](uint16_t attr, uint8_t ep, uint8_t type, float f, uint32_t u) {
        ZCL_tsDevAttribute *n = nullptr;
        const ZCL_tsAttributeDataInfo info{attr, type, 4, 0};
        ZCL_iCreatAttribute(&info, &n);
        n->u16ClusterId = 0xFCC0;
        n->u8Endpoint = ep;
        if (type == 0x39) {
            n->uValue.fValue = f;
        } else {
            n->uValue.u32Value = u;
        }
        ZDEV_vDevAttributeAppend(&entry_.psAttributeList, n);
    };
    add(0x022E, 71, 0x39, -1.5f, 0);
    add(0x0233, 71, 0x39, 2.0f, 0);
    add(0x0231, 71, 0x23, 0, 40);
    ASSERT_EQ(report(0xFCC0, 0x023A, 71, 0x20, {3}), 0);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(summary(), "004C=-1.5 0040=2 003C=40 000B=23");
    const struct {
        uint8_t ep, v;
        const char *expect;
    } cases[] = {{72, 0x81, "000B=27"}, {72, 7, "000B=7"}, {71, 2, "000B=20"}, {72, 0x83, "000B=25"}};
    for (const auto &c : cases) {
        published().clear();
        ASSERT_EQ(report(0xFCC0, 0x023A, c.ep, 0x20, {c.v}), 0);
        EXPECT_EQ(summary(), c.expect) << (int)c.v;
    }
}

// The second-generation transport: northbound writes leave as messages in attribute 0xFCC0/0xFFF2
// and the device's frames of that attribute reach the transport only as far as they arrived.
TEST_F(Switch, SecondGenerationTransportWritesAndFrames)
{
    // Frame as the device sees it: length, 0xAA, message type, payload count, control
    // (operator << 5 | version << 2), sequence, checksum, payload.
    const struct {
        const char *what;
        uint16_t pid;
        const char *text;  // nullptr: a number
        int rc;
        uint8_t type;      // 0: nothing sent
        std::vector<uint8_t> payload;
    } cases[] = {
        {"panel message", 0x3001, "0x0102ab", 0, 0x73, {0x01, 0x02, 0xAB}},
        {"panel message, upper case", 0x3002, "0A0B", 0, 0x73, {0x0A, 0x0B}},
        {"object message", 0x3004, "05", 0, 0x71, {0x05}},
        {"object message 2", 0x3005, "0501", 0, 0x71, {0x05, 0x01}},
        {"number for hex text", 0x3001, nullptr, -1, 0, {}},
        {"over 255 bytes", 0x3004, "", -1, 0, {}},  // text filled below
        {"reserved property", 0x3003, "01", 0, 0, {}},
        {"spec object", 0x3006, R"({"did":"velk.158d0001a2b3c4","res_name":"8.0.2001","type":"20","value":1})", 0, 0x71, {}},
        {"not JSON", 0x3006, "{oops", -1, 0, {}},
        {"number for an object", 0x3006, nullptr, -1, 0, {}},
    };
    std::string longText(2 * 256, 'a');
    for (const auto &c : cases) {
        device(355, 0x0000);
        ZSDEV_vVelkTransportV2Reset();
        const char *text = c.text != nullptr && c.text[0] == '\0' ? longText.c_str() : c.text;
        int rc = text != nullptr ? write_text(c.pid, text) : write_number(c.pid, 1);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.type == 0) {
            EXPECT_TRUE(sent().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sent().size(), 1u) << c.what;
        const auto &s = sent()[0];
        EXPECT_EQ(s.cluster, 0xFCC0) << c.what;
        EXPECT_EQ(s.attribute, 0xFFF2) << c.what;
        EXPECT_EQ(s.type, 0x41) << c.what;
        const std::vector<uint8_t> &f = s.value;
        ASSERT_GE(f.size(), 7u) << c.what;
        EXPECT_EQ(f[0] + 1u, f.size()) << c.what;
        EXPECT_EQ(f[1], 0xAA) << c.what;
        EXPECT_EQ(f[2], c.type) << c.what;
        EXPECT_EQ(f[4], 2 << 5 | 1 << 2) << c.what;
        if (!c.payload.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + 7, f.end()), c.payload) << c.what;
        }
    }

    // The device acknowledges the panel message through its transport attribute: the message is
    // done. A frame whose lengths disagree, or a value of another type, leaves it waiting.
    device(355, 0x0000);
    ZSDEV_vVelkTransportV2Reset();
    ASSERT_EQ(write_text(0x3001, "0102"), 0);
    ASSERT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 1u);
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_GE(sent()[0].value.size(), 6u);
    uint8_t seq = sent()[0].value[5];
    std::vector<uint8_t> ack = {7, 0xAA, 0x73, 1, 6 << 5 | 1 << 2, seq, 0, 0x01};
    uint8_t sum = 0;
    for (size_t i = 1; i < ack.size(); i++) sum = (uint8_t)(sum + ack[i]);
    ack[6] = (uint8_t)(0 - sum);
    std::vector<uint8_t> longer = ack;  // the length byte claims more than the payload count gives
    longer[0] = 8;
    EXPECT_EQ(report(0xFCC0, 0xFFF2, 1, 0x41, longer), 0);
    EXPECT_EQ(report(0xFCC0, 0xFFF2, 1, 0x20, ack), 0);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 1u);
    EXPECT_EQ(report(0xFCC0, 0xFFF2, 1, 0x41, ack), 0);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 0u);
    EXPECT_TRUE(published().empty());
}

}  // namespace switch_handler_test
