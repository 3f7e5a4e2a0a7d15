// Scene panel handler: raw payload writes and their message types, status frames by object type
// and value type (bytes checked one by one), the caps on texts and hex bytes, and the refusals.
#include "coordinator/coordinator.h"
#include "handlers/scene_panel.h"
#include "family_handler_fixture.h"
#include "last_of.h"

namespace scene_panel_test {

using hfix::g_transport;
using hfix::HandlerTest;

namespace {

class Panel : public HandlerTest {
protected:
    ZDEV_tsDevListItem *d_ = nullptr;
    void SetUp() override
    {
        HandlerTest::SetUp();
        ZCDEV_vCoordinatorReset();
        // gw() spells this same address as bytes, highest first. The two must be changed together.
        ZCDEV_iSetCoordintorMacAddr(0x00124B0001020304ull);
        d_ = device(397, 0xFFF1, 0x1001);
    }
    int write_text(uint16_t pid, const std::string &t)
    {
        const char *p = t.c_str();
        // A text is handed over as the address of the char pointer, not as the pointer itself,
        // while a number is passed as the address of the double. Both t and p live until the
        // handler returns. The 70 comes back as the packetId of the transport message.
        ZSDEV_tsDevAttributeRequest r = request(1, &p, 70);
        return ZdevScenePanel_sDevHandler.iDevAttributeWrite(d_, pid, ZAPI_VALUE_TEXT, 0, 0, nullptr, &r);
    }
    static std::vector<uint8_t> gw() { return {0x00, 0x12, 0x4B, 0x00, 0x01, 0x02, 0x03, 0x04}; }
};

}  // namespace

TEST_F(Panel, RawPayloadsGoOutAsTheirMessageType)
{
    EXPECT_EQ(write_text(0x0013, "0a0b"), 0);
    EXPECT_EQ(write_text(0x0016, "ff"), 0);
    EXPECT_EQ(write_text(0x0015, "ff"), 0);  // not a panel payload: nothing sent
    EXPECT_EQ(write_text(0x0030, "ff"), 0);
    // All four writes answered 0, so the answer alone does not tell whether something was sent;
    // the count does. Only 0x0013 and 0x0016 produced a message, of types 0x73 and 0x71.
    ASSERT_EQ(g_transport.size(), 2u);
    EXPECT_EQ(g_transport[0].msgType, 0x73);
    EXPECT_EQ(g_transport[0].data, (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(g_transport[0].op, 2);
    EXPECT_EQ(g_transport[0].version, 1);
    EXPECT_EQ(g_transport[0].ep, 1);
    EXPECT_EQ(g_transport[0].packetId, 70u);
    EXPECT_EQ(g_transport[1].msgType, 0x71);
    // The sender's result is the answer.
    hfix::g_transport_result = -1;
    EXPECT_EQ(write_text(0x0014, "01"), -1);
    // A number where a hex text belongs is refused.
    double v = 3;
    ZSDEV_tsDevAttributeRequest r = request(1, &v);
    EXPECT_EQ(ZdevScenePanel_sDevHandler.iDevAttributeWrite(d_, 0x0013, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &r), -1);
}

TEST_F(Panel, StatusFrames)
{
    struct {
        const char *json;
        // The tail holds the three numbers of res_name, the last in two bytes with the high one
        // first (300 is 0x01 0x2C), then the value. For type "04" the first number picks the form:
        // 3 gives a 32-bit integer, 1 a float, so 1.5 becomes 3F C0 00 00. Type "05" writes a
        // length byte and the text, "17" a byte count and the decoded hex, and "09" no value at
        // all.
        std::vector<uint8_t> tail;  // bytes 11 onwards
        uint8_t first;
    } cases[] = {
        {R"({"did":"velk.0","res_name":"3.1.85","type":"04","value":"12"})", {3, 1, 0x00, 0x55, 0, 0, 0, 12}, 8},
        {R"({"did":"velk.0","res_name":"1.1.85","type":"04","value":1.5})", {1, 1, 0x00, 0x55, 0x3F, 0xC0, 0, 0}, 8},
        {R"({"did":"velk.0","res_name":"0.2.7","type":"01","value":"2.5"})", {0, 2, 0x00, 0x07, 0x40, 0x20, 0, 0}, 8},
        {R"({"did":"velk.0","res_name":"0.2.7","type":"01","value":true})", {0, 2, 0x00, 0x07, 0, 0, 0, 0}, 8},
        {R"({"did":"velk.0","res_name":"4.1.300","type":"02","value":-2})", {4, 1, 0x01, 0x2C, 0xFF, 0xFF, 0xFF, 0xFE}, 8},
        {R"({"did":"velk.0","res_name":"3.1.85","type":"05","value":"abc"})", {3, 1, 0, 0x55, 3, 'a', 'b', 'c'}, 8},
        {R"({"did":"velk.0","res_name":"3.1.85","type":"17","value":"a0b1"})", {3, 1, 0, 0x55, 2, 0xA0, 0xB1}, 8},
        {R"({"did":"velk.0","res_name":"3.1.85","type":"09","value":"x"})", {3, 1, 0, 0x55}, 8},
        {R"({"did":"velk.158d0000abcd","res_name":"3.1.85","type":"04","value":7})", {3, 1, 0, 0x55, 0, 0, 0, 7}, 5},
    };
    for (const auto &c : cases) {
        g_transport.clear();
        ASSERT_EQ(write_text(0x0018, c.json), 0) << c.json;
        ASSERT_EQ(g_transport.size(), 1u);
        const std::vector<uint8_t> &f = g_transport[0].data;
        EXPECT_EQ(g_transport[0].msgType, 0x71);
        ASSERT_EQ(f.size(), 11 + c.tail.size()) << c.json;
        EXPECT_EQ(f[0], c.first);
        EXPECT_EQ(f[1], 0x41);
        // The length byte counts what follows it, so not the first three bytes. A four-byte value
        // gives a frame of 19 bytes and a length of 16.
        EXPECT_EQ(f[2], f.size() - 3);
        std::vector<uint8_t> addr(f.begin() + 3, f.begin() + 11);
        // "velk.0" stands for the coordinator: first byte 8 and its own MAC. Another did gives 5
        // and its hex digits as an eight-byte address, padded with zeros in front.
        if (c.first == 8) {
            EXPECT_EQ(addr, gw()) << c.json;
        } else {
            EXPECT_EQ(addr, (std::vector<uint8_t>{0, 0, 0x15, 0x8d, 0, 0, 0xab, 0xcd}));
        }
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 11, f.end()), c.tail) << c.json;
    }
}

TEST_F(Panel, OverLongTextsBadObjectsAndOtherCallsAreRefused)
{
    // The limit comes from a frame of 128 bytes: 11 of head, 4 of resource, 1 length byte and 112
    // of text. One more character would make 129.
    std::string t112(112, 'x'), t113(113, 'x');
    EXPECT_EQ(write_text(0x0018, R"({"did":"velk.0","res_name":"3.1.85","type":"05","value":")" + t112 + "\"}"), 0);
    EXPECT_EQ(ostrel_test::LastOf(g_transport).data.size(), 128u);
    EXPECT_EQ(write_text(0x0018, R"({"did":"velk.0","res_name":"3.1.85","type":"05","value":")" + t113 + "\"}"), -1);
    // Two hex digits make one byte, so 224 digits are the same 112 bytes and 226 are one too many.
    std::string h224(224, 'a'), h226(226, 'a');
    EXPECT_EQ(write_text(0x0018, R"({"did":"velk.0","res_name":"3.1.85","type":"17","value":")" + h224 + "\"}"), 0);
    EXPECT_EQ(write_text(0x0018, R"({"did":"velk.0","res_name":"3.1.85","type":"17","value":")" + h226 + "\"}"), -1);
    EXPECT_EQ(write_text(0x0018, "not json"), -1);
    // The part of the did after the dot must be hexadecimal, so "zz!" gives no address and the
    // object is refused.
    EXPECT_EQ(write_text(0x0018, R"({"did":"velk.zz!","res_name":"3.1.85","type":"04","value":1})"), -1);
    ZSDEV_tsDevAttributeRequest r = request(2, &r);
    EXPECT_EQ(ZdevScenePanel_sDevHandler.iDevAttributeWrite(d_, 0, 0, 1, 0xFCC0, nullptr, &r), -1);
    EXPECT_EQ(ZdevScenePanel_sDevHandler.iDevAttributeRead(d_, 0x0018, 0, 0, nullptr, &r), -1);
    ZCL_tsAttributeDataInfo i = info(0x00F7, 0x41);
    std::vector<uint8_t> v = buf({1, 2});
    // Unlike the read and the confirmation above, a report is answered with 0, yet nothing is
    // published north.
    EXPECT_EQ(ZdevScenePanel_sDevHandler.iDevAttributeReport(d_, 0xFCC0, &i, 1, v.data()), 0);
    EXPECT_TRUE(hfix::g_published.empty());
}

TEST_F(Panel, RawPayloadOfMoreThan255BytesIsRefused)
{
    // The transport frame counts its data in one byte: 255 bytes go out whole, 256 are refused.
    EXPECT_EQ(write_text(0x0013, std::string(510, 'a')), 0);
    ASSERT_EQ(g_transport.size(), 1u);
    // 510 hex digits decode to 255 bytes, and all of them must arrive.
    EXPECT_EQ(g_transport[0].data.size(), 255u);
    EXPECT_EQ(write_text(0x0017, std::string(512, 'a')), -1);
    // Still the one message from before: the 256-byte payload is dropped whole, not cut to 255 and
    // sent.
    EXPECT_EQ(g_transport.size(), 1u);
}

}  // namespace scene_panel_test
