// The air-conditioning handler: the compress code both ways, the panel's state words field by
// field, the companion's state word and the VRF units in transport records, the writes and reads
// each property sends, the sensor binding list and its cap, and records too short for their fields.
#include "handlers/air_conditioner.h"
#include "switch_climate_fixture.h"

namespace air_conditioner_test {

using swc_test::HandlerTest;
using swc_test::published;
using swc_test::sent;

namespace {

class Hvac : public HandlerTest {
public:
    int write_number(uint16_t pid, double d, uint32_t packet = 5)
    {
        ZSDEV_tsDevAttributeRequest req = request(1, &d, packet);
        return ZdevHvac_sDevHandler.iDevAttributeWrite(&entry_, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &req);
    }

    int write_text(uint16_t pid, const char *text, uint32_t packet = 5)
    {
        const char *p = text;
        ZSDEV_tsDevAttributeRequest req = request(1, &p, packet);
        return ZdevHvac_sDevHandler.iDevAttributeWrite(&entry_, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &req);
    }

    int report(uint16_t cluster, uint16_t attribute, uint8_t type, std::vector<uint8_t> bytes)
    {
        ZCL_tsAttributeDataInfo info{attribute, type, 8, 0};
        std::vector<uint8_t> v = value(bytes);
        return ZdevHvac_sDevHandler.iDevAttributeReport(&entry_, cluster, &info, 1, v.data());
    }

    int records(std::vector<uint8_t> payload, uint8_t op = ZSDEV_TRANSPORT_OP_REQUEST, uint32_t packet = 0)
    {
        ZSDEV_tsVelkTransportPayload m{};
        m.u8DataLen = (uint8_t)payload.size();
        m.u8OperatorType = op;
        m.u32PacketID = packet;
        m.pu8Data = payload.data();
        return ZdevHvac_iVelkTransportPayloadHandle(&entry_, &m);
    }

    // The transport data of the i-th command sent (empty when it is not a transport frame).
    static std::vector<uint8_t> transport(size_t i)
    {
        if (i >= sent().size() || sent()[i].attribute != 0xFFF0 || sent()[i].value.size() < 7) return {};
        return std::vector<uint8_t>(sent()[i].value.begin() + 7, sent()[i].value.end());
    }
};

std::vector<uint8_t> le64(uint64_t v)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

}  // namespace

TEST(HvacCodes, CompressCodeBothWays)
{
    const struct {
        const char *text;
        uint32_t w0, w1;
    } cases[] = {
        {"P1_M2_T26_S3_D1", 0x123DFFFF, 0x0A28FFFF},
        {"", 0x000CFFFF, 0x0000FFFF},
        {"M4_P0", 0x040CFFFF, 0x0000FFFF},
        {"P1_X_T", 0x100CFFFF, 0x0000FFFF},  // tokens under two characters are skipped
    };
    for (const auto &c : cases) {
        uint64_t v = 0;
        ASSERT_EQ(ZdevHvac_iCompressCodeSet(&v, c.text), 0) << c.text;
        EXPECT_EQ((uint32_t)(v >> 32), c.w0) << c.text;
        EXPECT_EQ((uint32_t)v, c.w1) << c.text;
    }
    EXPECT_EQ(ZdevHvac_iCompressCodeSet(nullptr, "P1"), -1);
    char text[128];
    ASSERT_EQ(ZdevHvac_iCompressCodeGet(0x123DFFFF, 0x00000A28, text, sizeof text), 0);
    EXPECT_STREQ(text, "P1_M2_T26_S3_D1");
    int64_t p;
    ASSERT_EQ(ZdevHvac_iPressure(10130, -1, &p), 0);
    EXPECT_EQ(p, 101300);
    ASSERT_EQ(ZdevHvac_iPressure(10130, 1, &p), 0);
    EXPECT_EQ(p, 1013);
    EXPECT_EQ(ZdevHvac_iPressure(10130, 64, &p), -1);
    EXPECT_EQ(ZdevHvac_iDescribeCount(), 65);
}

TEST_F(Hvac, PanelStateReportedFieldByField)
{
    device(1048, 0x0301);
    ASSERT_EQ(report(0xFCC0, 0x024F, 0x27, le64(0x123DFFFF00000A28ull)), 0);
    // (the mode's resource name reads back as 0x003A, which shares it)
    EXPECT_EQ(summary(), "003A=2 006A=3 0069=1 006B=0 0001=2600 006D=\"P1_M2_T26_S3_D1\" 006F=1");
    // Fields not given are left out.
    published().clear();
    ASSERT_EQ(report(0xFCC0, 0x024F, 0x27, le64(0xF2FFFFFFFFFFFFFFull)), 0);
    EXPECT_EQ(summary(), "003A=2 006D=\"P15_M2_T655_S15_D3\"");
}

TEST_F(Hvac, PanelWritesLeaveUnwrittenFieldsAllOnes)
{
    const struct {
        uint16_t pid;
        double v;
        uint64_t state;
    } cases[] = {
        {112, 2, 0x12FFFFFFFFFFFFFFull},  // the mode also switches on
        {107, 26, 0xFFFFFFFF001AFFFFull},
        {1, 2600, 0xFFFFFFFFFFFF0A28ull},
        {111, 0, 0x0FFFFFFFFFFFFFFFull},
    };
    for (const auto &c : cases) {
        device(1048, 0x0301);
        ASSERT_EQ(write_number(c.pid, c.v), 0) << c.pid;
        ASSERT_EQ(sent().size(), 1u) << c.pid;
        EXPECT_EQ(sent()[0].attribute, 0x024F);
        EXPECT_EQ(sent()[0].type, 0x27);
        EXPECT_EQ(sent()[0].value, le64(c.state)) << c.pid;
    }
    device(1048, 0x0301);
    ASSERT_EQ(write_text(109, "P1_M2_T26_S3_D1"), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].value, le64(0x123DFFFF0A28FFFFull));
    // An octet string whose length byte claims more than the text holds is refused.
    device(1048, 0x0301);
    EXPECT_EQ(write_text(69, "\x09" "ab"), -1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Hvac, CompanionStateWordBecomesItsFields)
{
    device(38, 0x0301);
    ASSERT_EQ(records({0x85, 0x23, 0xFC, 0x1A, 0x30, 0x12}, ZSDEV_TRANSPORT_OP_REQUEST, 0), 0);
    EXPECT_EQ(summary(), "0004=305142524 0008=2 0007=26 000A=3 0005=1");
    // Records too short for their fields are dropped.
    const std::vector<std::vector<uint8_t>> shorts = {{0x85, 0x23, 0xFC, 0x1A}, {0x8F, 0x23, 1, 0, 9}, {0x86, 0x20}, {0x85}};
    for (const auto &r : shorts) {
        published().clear();
        EXPECT_EQ(records(r), 0);
        EXPECT_TRUE(published().empty()) << (int)r[0];
    }
    // A class record: the text of all four bytes and the class's own value.
    published().clear();
    ASSERT_EQ(records({0x8F, 0x23, 0x05, 0x00, 0x0B, 0x05}), 0);
    EXPECT_EQ(summary(), "000E=\"050b0005\" 000D=5");
}

TEST_F(Hvac, VrfUnitsInTheirRecords)
{
    device(200, 0x0301);
    ASSERT_EQ(records({0x85, 0x27, 0xFC, 0x1A, 0x30, 0x12, 1, 0, 0, 0}), 0);
    EXPECT_EQ(summary(), "0110=305142524 0101=0");
    published().clear();
    EXPECT_EQ(records({0x85, 0x23, 0xFC, 0x1A, 0x30, 0x12}), 0);  // no unit number
    EXPECT_TRUE(published().empty());
    ASSERT_EQ(write_number(272, 0x12301AFC), 0);
    ASSERT_EQ(write_number(256, 0x12301AFC), 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(transport(0), (std::vector<uint8_t>{0x85, 0x27, 0xFC, 0x1A, 0x30, 0x12, 1, 1, 0, 0}));
    EXPECT_EQ(transport(1), (std::vector<uint8_t>{0x85, 0x27, 0xFC, 0x1A, 0x30, 0x12, 0xFF, 1, 0, 0}));
    // A unit read asks with the unit number.
    ZSDEV_tsDevAttributeRequest req = request(1, nullptr, 9);
    ASSERT_EQ(ZdevHvac_sDevHandler.iDevAttributeRead(&entry_, 300, 0, 0, nullptr, &req), 0);
    EXPECT_EQ(transport(2), (std::vector<uint8_t>{0x85, 0x27, 0, 0, 0, 0, 29, 1, 0, 0}));
}

TEST_F(Hvac, CompanionWritesAndReads)
{
    const struct {
        uint16_t pid;
        double v;
        int rc;
        std::vector<uint8_t> record;  // empty: nothing sent
    } cases[] = {
        {8, 2, 0, {0x85, 0x23, 0xFF, 0xFF, 0xFF, 0xF2}},
        {7, 26, 0, {0x85, 0x23, 0xFF, 0x1A, 0xFF, 0xFF}},
        {5, 1, 0, {0x85, 0x23, 0xFF, 0xFF, 0xFF, 0x1F}},
        {10, 3, 0, {0x85, 0x23, 0xFF, 0xFF, 0x3F, 0xFF}},
        {13, 5, 0, {0x8F, 0x23, 0x05, 0x00, 0x0B, 0x05}},
        {24, 1, 0, {0xF1, 0x23, 0x11, 0x10, 0x18, 0x10}},
        {24, 2, -1, {}},
        {6, 20, 0, {}},
    };
    for (const auto &c : cases) {
        device(38, 0x0301);
        EXPECT_EQ(write_number(c.pid, c.v), c.rc) << c.pid;
        if (c.record.empty()) {
            EXPECT_TRUE(sent().empty()) << c.pid;
            continue;
        }
        ASSERT_EQ(sent().size(), 1u) << c.pid;
        EXPECT_EQ(transport(0), c.record) << c.pid;
        ASSERT_GE(sent()[0].value.size(), 6u) << c.pid;
        EXPECT_EQ(sent()[0].value[5] >> 6, 1) << c.pid;  // a write
    }
    device(38, 0x0301);
    ZSDEV_tsDevAttributeRequest req = request(1, nullptr, 9);
    ASSERT_EQ(ZdevHvac_sDevHandler.iDevAttributeRead(&entry_, 7, 0, 0, nullptr, &req), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(transport(0), (std::vector<uint8_t>{0x85, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_GE(sent()[0].value.size(), 6u);
    EXPECT_EQ(sent()[0].value[5] >> 6, 0);  // a read
    ASSERT_EQ(ZdevHvac_sDevHandler.iDevAttributeRead(&entry_, 24, 0, 0, nullptr, &req), 0);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Hvac, SensorBindingListIsCapped)
{
    other(0x00158d0000aabbccull, 0x4321, 0x1037);
    device(38, 0x0301);
    ASSERT_EQ(write_text(17, R"([1, "velk.158d0000aabbcc", "velk.1"])"), 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(transport(0), (std::vector<uint8_t>{0x71, 0x23, 0x21, 0x43, 0x37, 0x10}));
    EXPECT_EQ(transport(1), (std::vector<uint8_t>{0x71, 0x23, 0x21, 0x43, 0x37, 0x10, 0x71, 0x23, 0x11, 0x11, 0x5F,
                                                  0x11}));
    // 42 sensors do not fit one frame: refused before anything is sent.
    std::string many = "[0";
    for (int i = 0; i < 42; i++) many += ", \"velk.1\"";
    many += "]";
    device(38, 0x0301);
    EXPECT_EQ(write_text(17, many.c_str()), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(write_text(17, "[1, "), -1);  // not JSON
    EXPECT_EQ(write_text(17, "[]"), -1);    // no bind flag
    // The sensor source: temperature record with the value in whole degrees.
    ASSERT_EQ(write_text(27, R"({"did":"velk.158d0000aabbcc","res_name":"0.1.85","value":"2650"})"), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(transport(0), (std::vector<uint8_t>{0x82, 0x23, 0x21, 0x43, 0, 26}));
    EXPECT_EQ(write_text(27, R"({"did":"velk.1","res_name":"0.9.85","value":"1"})"), -1);
    // The device's answer to a bind names the sensor.
    published().clear();
    ASSERT_EQ(records({0x71, 0x23, 0x21, 0x43}, ZSDEV_TRANSPORT_OP_WRITE_ANSWER, 12), 0);
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].cmd, "write_ack");
    EXPECT_EQ(e[0].value, "\"[1,\\\"158d0000aabbcc\\\"]\"");
    EXPECT_EQ(e[1].cmd, "report");
}

TEST_F(Hvac, HeaterLightAndHexTexts)
{
    device(1049, 0x0301);
    ASSERT_EQ(report(0x0008, 0x0000, 0x20, {127}), 0);
    EXPECT_EQ(summary(), "005F=50");
    published().clear();
    ASSERT_EQ(report(0xFCC0, 0x02A0, 0x41, {3, 0xAB, 0x01, 0xFF}), 0);
    EXPECT_EQ(summary(), "0062=\"03AB01FF\"");
    // A level write goes out scaled to 0..255 with on/off; through the alias without it.
    ASSERT_EQ(write_number(95, 50), 0);
    ASSERT_EQ(write_number(116, 100), 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].cluster, 0x0008);
    EXPECT_EQ(sent()[0].payload.sMoveToLevel.u32CmdId, 0x04u);
    EXPECT_EQ(sent()[0].payload.sMoveToLevel.u8Level, 128);
    EXPECT_EQ(sent()[1].payload.sMoveToLevel.u32CmdId, 0x00u);
    EXPECT_EQ(sent()[1].payload.sMoveToLevel.u8Level, 255);
    EXPECT_EQ(sent()[1].payload.sMoveToLevel.u8OptionsMask, 1);
}

}  // namespace air_conditioner_test
