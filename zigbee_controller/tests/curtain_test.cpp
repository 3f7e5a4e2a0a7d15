// Curtain handler: model groups and the first-row rule, motor-state renumbering, the battery in
// halves, the packed parameter record both ways, private text, reads that are sent or not, and the
// writes with their types and manufacturer codes.
#include "handlers/curtain.h"
#include "family_handler_fixture.h"

namespace curtain_test {

using hfix::g_sent;
using hfix::HandlerTest;

namespace {

class Curtain : public HandlerTest {
protected:
    ZDEV_tsDevListItem *dev(uint32_t key, uint16_t sid) { return device(key, 0x0203, sid); }
    // Takes the value as raw bytes, in the order the handler receives them, and returns the
    // handler's own result. Numbers are written low byte first, so 1 in 16 bits is {1, 0}.
    static int report(ZDEV_tsDevListItem *d, uint16_t cluster, uint16_t attr, uint8_t type, std::vector<uint8_t> v)
    {
        ZCL_tsAttributeDataInfo i = info(attr, type);
        return ZdevCurtain_sDevHandler.iDevAttributeReport(d, cluster, &i, 1, v.data());
    }
    static int write(ZDEV_tsDevListItem *d, uint16_t pid, double v)
    {
        // The request points at the local v, so it may be used only until this call returns. 55 is
        // the packet id.
        ZSDEV_tsDevAttributeRequest r = request(1, &v, 55);
        return ZdevCurtain_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &r);
    }
    static int write_text(ZDEV_tsDevListItem *d, uint16_t pid, const char *t)
    {
        // The request takes the address of the text pointer, not the text itself.
        ZSDEV_tsDevAttributeRequest r = request(1, &t, 56);
        return ZdevCurtain_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &r);
    }
};

}  // namespace

TEST_F(Curtain, TableShapeAndGroups)
{
    EXPECT_EQ(ZdevCurtain_iDescribeCount(), 35);
    EXPECT_TRUE(ZdevCurtain_bModelKeyMatch(13, 216));
    EXPECT_TRUE(ZdevCurtain_bModelKeyMatch(444, 72));
    // The match works in one direction only: rows of key 444 serve a key-72 device, but rows of
    // key 72 do not serve a key-444 device.
    EXPECT_FALSE(ZdevCurtain_bModelKeyMatch(72, 444));
    // Key 72 writes property 6 to Basic 0xFF27, key 444 to the private 0x0402.
    EXPECT_EQ(write(dev(72, 0x1001), 6, 1), 0);
    EXPECT_EQ(write(dev(444, 0x1002), 6, 1), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].cluster, 0x0000);
    EXPECT_EQ(g_sent[0].attribute, 0xFF27);
    EXPECT_EQ(g_sent[1].cluster, 0xFCC0);
    EXPECT_EQ(g_sent[1].attribute, 0x0402);
    EXPECT_EQ(g_sent[1].type, 0x10);
    EXPECT_EQ(g_sent[1].manu, 0x115F);
    // Multistate Output reports of a key-72 motor are refused: its own row lacks P and comes first.
    EXPECT_EQ(report(dev(72, 0x1003), 0x0013, 0x0055, 0x21, buf({1, 0})), -1);
    // The same report is accepted here. A key-72 device could match this row as well, but its own
    // row is found first and decides.
    EXPECT_EQ(report(dev(444, 0x1004), 0x0013, 0x0055, 0x21, buf({1, 0})), 0);
}

TEST_F(Curtain, MotorStateAndBatteryEncodings)
{
    ZDEV_tsDevListItem *d = dev(45, 0x1001);
    // 0 and 2 change places, 1 stays, 3 becomes 4 and 4 becomes 3; 5 also becomes 4, so the
    // original state cannot be recovered from a 4.
    const uint8_t in[] = {0, 1, 2, 3, 4, 5}, out[] = {2, 1, 0, 4, 3, 4};
    for (size_t i = 0; i < sizeof in; i++) {
        clear();
        ASSERT_EQ(report(d, 0x0000, 0x0404, 0x21, buf({in[i], 0})), 0);
        EXPECT_EQ(num(4, "report"), out[i]) << (int)in[i];
    }
    ZDEV_tsDevListItem *b = dev(72, 0x1002);
    clear();
    report(b, 0x0001, 0x0021, 0x20, buf({200}));
    EXPECT_EQ(num(0x8001), 100);
    clear();
    report(b, 0x0001, 0x0021, 0x20, buf({199}));
    // 199 halves are 99.5 percent; the fraction is dropped, not rounded up.
    EXPECT_EQ(num(0x8001), 99);
}

TEST_F(Curtain, PackedParametersBothWays)
{
    ZDEV_tsDevListItem *d = dev(444, 0x1001);
    EXPECT_EQ(write_text(d, 12, "0102030400000A0B"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cluster, 0x000D);
    EXPECT_EQ(g_sent[0].attribute, 0xFF03);
    EXPECT_EQ(g_sent[0].type, 0x41);
    EXPECT_EQ(g_sent[0].manu, 0);
    // Length 12, then two groups of six bytes: an index, a type and four value bytes. The first
    // group carries 01 02 of the text at its end and not 03 04; the second carries 00 00 0A 0B
    // unchanged.
    EXPECT_EQ(g_sent[0].value,
              (std::vector<uint8_t>{12, 0x01, 0x39, 0x00, 0x00, 0x01, 0x02, 0x02, 0x23, 0x00, 0x00, 0x0A, 0x0B}));
    ASSERT_EQ(report(d, 0x000D, 0xFF03, 0x41, buf({12, 0x01, 0x39, 0, 0, 0x01, 0x02, 0x02, 0x23, 0, 0, 0x0A, 0x0B})), 0);
    // On the way back 01 02 return to the front of the first half with zeros behind them, so the
    // text differs from the one written. The hex digits come out in lower case.
    EXPECT_EQ(str(12), "0102000000000a0b");
}

TEST_F(Curtain, PrivateTextAndReads)
{
    ZDEV_tsDevListItem *d = dev(13, 0x1001);
    ASSERT_EQ(report(d, 0x0000, 0x0401, 0x41, buf({3, 0xAB, 0x01, 0xFF})), 0);
    // The leading 3 is the length of the octet string and does not appear in the text.
    EXPECT_EQ(str(3), "ab01ff");
    EXPECT_EQ(write_text(d, 3, "0a0b"), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].type, 0x42);
    // Four hex digits make two bytes, with the length put in front again.
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{2, 0x0A, 0x0B}));
    // 300 digits would make 150 bytes, which is refused.
    EXPECT_EQ(write_text(d, 3, std::string(300, 'a').c_str()), -1);
    g_sent.clear();
    ZSDEV_tsDevAttributeRequest r = request(1, nullptr, 60);
    EXPECT_EQ(ZdevCurtain_sDevHandler.iDevAttributeRead(d, 1, 0, 0, nullptr, &r), -1);  // no R
    EXPECT_EQ(ZdevCurtain_sDevHandler.iDevAttributeRead(d, 12, 0, 0, nullptr, &r), 0);  // readable, not sent
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(ZdevCurtain_sDevHandler.iDevAttributeRead(d, 2, 0, 0, nullptr, &r), 0);
    EXPECT_EQ(ZdevCurtain_sDevHandler.iDevAttributeRead(d, 4, 0, 0, nullptr, &r), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].manu, 0);
    // The packet id of the request travels with the read that is sent.
    EXPECT_EQ(g_sent[0].packetId, 60u);
    EXPECT_EQ(g_sent[1].manu, 0x115F);
}

TEST_F(Curtain, WriteTypes)
{
    ZDEV_tsDevListItem *d = dev(13, 0x1001);
    EXPECT_EQ(write(d, 1, 2), 0);
    EXPECT_EQ(write(d, 2, 37.5), 0);
    EXPECT_EQ(write(d, 11, -5), 0);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].type, 0x21);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{2, 0}));
    EXPECT_EQ(g_sent[1].type, 0x39);
    float f;
    // The value is held as bytes, so it is copied into a float before it is compared.
    memcpy(&f, g_sent[1].value.data(), 4);
    EXPECT_FLOAT_EQ(f, 37.5f);
    EXPECT_EQ(g_sent[2].type, 0x28);
    // -5 in signed 8 bits is 256 - 5 = 251, or 0xFB.
    EXPECT_EQ(g_sent[2].value, (std::vector<uint8_t>{0xFB}));
    for (const auto &s : g_sent) EXPECT_EQ(s.manu, 0);
    ZDEV_tsDevListItem *w = dev(445, 0x1002);
    g_sent.clear();
    EXPECT_EQ(write(w, 16, 300), 0);  // unsigned 8-bit: the low byte
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].type, 0x20);
    // 300 - 256 = 44: the value wraps and is neither refused nor held at 255.
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{44}));
}

}  // namespace curtain_test
