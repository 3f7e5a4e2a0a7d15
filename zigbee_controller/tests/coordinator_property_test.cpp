// Gateway properties: what a write sends to the coordinator and answers, the rounding, clamping
// and refused values, and the reads answered from the record or the registry.
#include "coordinator_fixture.h"

namespace coordinator_property_test {

using namespace coor_test;

namespace {

// Each test builds one property item, hands it to the coordinator's read, write or ioctl entry
// point, and then checks two outlets: the frames sent to the chip and the messages published north
// in g_north. The write() declared here hides the base fixture's write() for files, so that one
// must be called as CoordinatorTest::write; the read helper is named readp, which leaves the base
// read() of files reachable.
class Property : public CoordinatorTest {
protected:
    ZAPI_tsPropertyItem number(uint16_t id, double v)
    {
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = id;
        item.u8ValueClass = ZAPI_VALUE_DOUBLE;
        item.uValue.dValue = v;
        item.u32PacketId = 77;
        return item;
    }
    // The item holds only the pointer, so the text must stay alive until the call under test has
    // returned.
    ZAPI_tsPropertyItem text(uint16_t id, const char *t)
    {
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = id;
        item.u8ValueClass = ZAPI_VALUE_TEXT;
        item.uValue.pcText = t;
        item.u32PacketId = 77;
        return item;
    }
    // The tree stays the caller's: the tests delete it themselves once the call has returned.
    ZAPI_tsPropertyItem json(uint16_t id, cJSON *j)
    {
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = id;
        item.u8ValueClass = ZAPI_VALUE_JSON;
        item.uValue.psJson = j;
        item.u32PacketId = 77;
        return item;
    }
    // The item is passed by value, so the entry point works on a copy that ends with this call; a
    // test's own item is not changed by it.
    int write(ZAPI_tsPropertyItem item) { return ZCDEV_iCoorPropertyWrite(ZCDEV_psGetCoordinator(), &item); }
    int readp(ZAPI_tsPropertyItem item) { return ZCDEV_iCoorPropertyRead(ZCDEV_psGetCoordinator(), &item); }
    // Gives an empty string when nothing was published. A check that some text is absent would
    // then pass without any answer, which is why such tests first assert that g_north holds one
    // message.
    std::string last_north() const { return g_north.empty() ? "" : g_north.back(); }
};

TEST_F(Property, NumbersAreTruncatedRoundedAndClamped)
{
    // Channel 26.7 goes out as 25 and 5 as 11, the two ends of the clamp. The illumination value
    // packs two 16-bit halves, 120 x 65536 + 50 = 7864370, and leaves as four bytes, high byte
    // first: 0, 120, 0, 50.
    struct {
        uint16_t id;
        double value;
        uint16_t frame;
        Bytes payload;
    } cases[] = {
        {ZCDEV_PPTID_CHANNEL, 26.7, ZNXP_MSG_CHANGE_CHANNEL, {25}},
        {ZCDEV_PPTID_CHANNEL, 5, ZNXP_MSG_CHANGE_CHANNEL, {11}},
        {ZCDEV_PPTID_ILL_CFG, (120 << 16) | 50, ZNXP_MSG_ILL_REPORT_CFG, {0, 120, 0, 50}},
        {ZCDEV_PPTID_PA, 7, ZNXP_MSG_PA_SET, {7}},
    };
    for (const auto &c : cases) {
        write(number(c.id, c.value));
        // Taking the frames also removes them from the record. Both channel rows use the same
        // frame type, so the second would otherwise count two.
        std::vector<Msg> m = sent_of(c.frame);
        ASSERT_EQ(m.size(), 1u) << std::hex << c.id;
        EXPECT_EQ(m[0].payload, c.payload) << std::hex << c.id;
    }
}

TEST_F(Property, WritesAreAnsweredWithTheWrittenValue)
{
    write(number(ZCDEV_PPTID_CLOUD_STATUS, 1));
    EXPECT_NE(last_north().find("\"value\":1,\"error_code\":0"), std::string::npos) << last_north();
    EXPECT_EQ(sent_of(0x9F06).size(), 1u);  // the local time
    // An id without a handler: answered with no value, result 0; a read of it is not answered.
    g_north.clear();
    write(number(0x6010, 3));
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_EQ(last_north().find("\"value\""), std::string::npos) << last_north();
    g_north.clear();
    readp(number(0x6010, 0));
    EXPECT_TRUE(g_north.empty());
    EXPECT_EQ(ZCDEV_iCoorPropertyWrite(nullptr, nullptr), -1);
}

// Requests without their entry or item are refused with -1 and answered with nothing; a prevent-
// leave list that is not JSON is answered without value and with result -1.
TEST_F(Property, RefusedRequests)
{
    // A valid item and a real entry are shared by the rows, so the one null argument is the only
    // possible reason for a refusal.
    ZAPI_tsPropertyItem item = number(ZCDEV_PPTID_CHANNEL, 15);
    ZDEV_tsDevListItem *coor = ZCDEV_psGetCoordinator();
    const struct {
        const char *name;
        int (*fn)(ZDEV_tsDevListItem *, ZAPI_tsPropertyItem *);
        ZDEV_tsDevListItem *entry;
        ZAPI_tsPropertyItem *item;
    } cases[] = {
        {"read without entry", ZCDEV_iCoorPropertyRead, nullptr, &item},
        {"read without item", ZCDEV_iCoorPropertyRead, coor, nullptr},
        {"write without entry", ZCDEV_iCoorPropertyWrite, nullptr, &item},
        {"write without item", ZCDEV_iCoorPropertyWrite, coor, nullptr},
        {"ioctl without entry", ZCDEV_iCoorIOControl, nullptr, &item},
        {"ioctl without item", ZCDEV_iCoorIOControl, coor, nullptr},
    };
    for (const auto &c : cases) {
        g_north.clear();
        EXPECT_EQ(c.fn(c.entry, c.item), -1) << c.name;
        EXPECT_TRUE(g_north.empty()) << c.name;
        // sent() also empties the record, so a frame wrongly sent in one row is not blamed on the
        // next.
        EXPECT_TRUE(sent().empty()) << c.name;
    }
    g_north.clear();
    write(text(ZCDEV_PPTID_SUB_PRE_LEAVE, "velk.a"));
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(last_north().find("\"error_code\":-1"), std::string::npos) << last_north();
    EXPECT_EQ(last_north().find("\"value\""), std::string::npos) << last_north();
}

// Writes that act only on some values: deleting the network only for 1; enabling the channel
// scan only while no device is registered.
TEST_F(Property, WritesThatActOnlyOnSomeValues)
{
    const struct {
        uint16_t id;
        double value;
        int devices;
        uint16_t frame;
        bool sent;
    } cases[] = {
        {ZCDEV_PPTID_NWK_DELETE, 0, 0, ZNXP_MSG_ERASE_PDM, false},
        {ZCDEV_PPTID_NWK_DELETE, 2, 0, ZNXP_MSG_ERASE_PDM, false},
        {ZCDEV_PPTID_NWK_DELETE, 1, 0, ZNXP_MSG_ERASE_PDM, true},
        {ZCDEV_PPTID_SCAN_CHANNEL, 1, 1, ZNXP_MSG_SET_SCAN_CHANNEL, false},
        {ZCDEV_PPTID_SCAN_CHANNEL, 1, 0, ZNXP_MSG_SET_SCAN_CHANNEL, true},
    };
    for (const auto &c : cases) {
        // Rows must not inherit devices: the scan row with one device is followed by the row that
        // needs none.
        ZDEV_vDeviceListEmpty();
        if (c.devices) addDevice(0x00124B0000000001ull, 0x1111);
        // Written anew for every row, because an accepted network deletion removes the file.
        CoordinatorTest::write(ZFLS_FILE_NETWORK_BAK, "{}");
        // Discards whatever the preparation sent, leaving only the frames of the write below.
        sent();
        write(number(c.id, c.value));
        EXPECT_EQ(!sent_of(c.frame).empty(), c.sent) << std::hex << c.id << " " << c.value;
        if (c.id == ZCDEV_PPTID_NWK_DELETE) {
            // The backup file must go exactly when the erase frame is sent, and stay when the
            // value is refused.
            EXPECT_EQ(exists(ZFLS_FILE_NETWORK_BAK), !c.sent) << c.value;
        }
    }
}

TEST_F(Property, InstallCodesBeyondTheStoreAreRefused)
{
    struct {
        const char *text;
        int code;
        uint8_t len;
        uint64_t mac;
    } cases[] = {
        {"83FED3407A939723A5C639B26916D505C3B5", 0, 18, UINT64_MAX},            // no MAC: any device
        {"83FED3407A939723A5C639B26916D505_00124b0001020304", 0, 16, 0x00124b0001020304ull},
        {"83FED3407A939723A5C639B26916D505C3B5AA_1", -1, 0, 0},                 // 19 bytes
        {"83FED3407A939723A5C639B26916D505C3B", -1, 0, 0},                      // odd digits
    };
    for (const auto &c : cases) {
        // Clears the stored code first. Without this a refused row would still see the 16 bytes
        // accepted in the row before it, and the expected length 0 would prove nothing.
        ZCDEV_iSetJoinInstallCode(0, nullptr, 0);
        g_north.clear();
        write(text(ZCDEV_PPTID_INSTALL_CODE, c.text));
        uint8_t len = 0;
        ZCDEV_psGetJoinInstallCode(&len);
        EXPECT_EQ(len, c.len) << c.text;
        // A refused code stores nothing, so the MAC is compared for accepted rows only.
        if (c.code == 0) {
            EXPECT_EQ(ZCDEV_u64GetJoinInstallCodeMac(), c.mac) << c.text;
        }
        EXPECT_NE(last_north().find("\"error_code\":" + std::to_string(c.code)), std::string::npos) << c.text;
    }
}

TEST_F(Property, CloudInstallCode)
{
    // The two requests differ only in "code": 1 is refused without any frame, 0 lets the device
    // in.
    cJSON *refused = cJSON_Parse("{\"mac\":\"0x00124b0001020304\",\"install_code\":\"\",\"code\":1}");
    write(json(ZCDEV_PPTID_CLOUD_INSTALL_CODE, refused));
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(last_north().find("\"error_code\":-1"), std::string::npos);
    cJSON_Delete(refused);
    cJSON *allowed = cJSON_Parse("{\"mac\":\"0x00124b0001020304\",\"install_code\":\"\",\"code\":0}");
    write(json(ZCDEV_PPTID_CLOUD_INSTALL_CODE, allowed));
    // The default trust-centre link key is delivered for the device (address, then 16 key bytes).
    std::vector<Msg> join = sent_of(ZNXP_MSG_LINK_KEY_MATERIAL);
    ASSERT_EQ(join.size(), 1u);
    EXPECT_EQ(Bytes(join[0].payload.begin(), join[0].payload.begin() + 8),
              (Bytes{0x00, 0x12, 0x4b, 0x00, 0x01, 0x02, 0x03, 0x04}));
    // Comparing up to the end of the payload also fixes its length at 8 + 16 = 24 bytes.
    EXPECT_EQ(std::string(join[0].payload.begin() + 8, join[0].payload.end()), "ZigBeeAlliance09");
    EXPECT_NE(last_north().find("\"error_code\":0"), std::string::npos) << last_north();
    cJSON_Delete(allowed);
}

TEST_F(Property, SubDeviceInformationReachesTheObjectInMemory)
{
    // The checks below go through this same pointer, so the write has to update the registered
    // object in place and not replace it.
    ZDEV_tsDevObject *o = addDevice(0x00124B0000000001ull, 0x1111);
    ASSERT_NE(o, nullptr);
    o->u8Zseq = 42;  // state that the file does not hold stays as it is
    // The MAC names the device; short id and did both change, yet the device count must stay 1.
    cJSON *info = cJSON_Parse("{\"mac\":\"0x00124b0000000001\",\"shortId\":\"0x2222\",\"model\":\"velk.kind\","
                              "\"did\":\"velk.new\",\"appVer\":9}");
    write(json(ZCDEV_PPTID_SUB_DEVICE, info));
    cJSON_Delete(info);
    EXPECT_EQ(o->u16ShortId, 0x2222);
    EXPECT_EQ(o->u8AppVer, 9);
    EXPECT_STREQ(o->au8DevDid, "velk.new");
    EXPECT_EQ(o->u8Zseq, 42);
    EXPECT_NE(read("device.info").find("velk.new"), std::string::npos);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 1);
    // Read back by did.
    g_north.clear();
    readp(text(ZCDEV_PPTID_SUB_DEVICE, "velk.new"));
    EXPECT_NE(last_north().find("\"shortId\":\"0x2222\""), std::string::npos) << last_north();
}

TEST_F(Property, PreventLeaveOfUnknownDevicesReadsZero)
{
    // Neither did is registered; the answer still holds one number per did asked.
    cJSON *dids = cJSON_Parse("[\"velk.a\",\"velk.b\"]");
    readp(json(ZCDEV_PPTID_SUB_PRE_LEAVE, dids));
    cJSON_Delete(dids);
    EXPECT_NE(last_north().find("[0,0]"), std::string::npos) << last_north();
    // 7 is above the highest mode and is stored as 3, both in memory and in the coordinator's
    // file.
    write(number(ZCDEV_PPTID_PRE_LEAVE, 7));
    EXPECT_EQ(ZCDEV_u8GetPreLeave(), 3);
    EXPECT_NE(read("coordinator.info").find("\"preLeave\":3"), std::string::npos);
}

TEST_F(Property, FastJoinWithZeroMacIsRefusedWithoutAnswer)
{
    g_north.clear();
    // The text is a model, an underscore and a MAC in hex. A zero MAC gives -1 and no message at
    // all, unlike a bad install code, which is answered with its error.
    EXPECT_EQ(write(text(ZCDEV_PPTID_FAST_JOIN, "velk.kind_0")), -1);
    EXPECT_TRUE(g_north.empty());
    EXPECT_EQ(write(text(ZCDEV_PPTID_FAST_JOIN, "velk.kind_00124b0001020304")), 0);
    EXPECT_EQ(north_count("\"8.0.2194\""), 1);  // the network parameters published
}

TEST_F(Property, LedRequestAndItsResult)
{
    cJSON *v = cJSON_Parse("{\"red\":255,\"green\":16,\"blue\":1,\"breath\":500}");
    ZAPI_tsPropertyItem item = json(ZCDEV_PPTID_LED_BREATH, v);
    // An id other than the helpers' 77, so that the answer can be matched to this very request.
    item.u32PacketId = 901;
    ZCDEV_iCoorIOControl(ZCDEV_psGetCoordinator(), &item);
    cJSON_Delete(v);
    std::vector<Msg> m = sent_of(ZNXP_MSG_LIGHT_SETTINGS_SHORT);
    ASSERT_EQ(m.size(), 1u);
    // The colours follow the first byte as 0xFF, 0x10 and 0x01; the last two bytes are the breath
    // time, 500 = 1 x 256 + 244.
    EXPECT_EQ(m[0].payload, (Bytes{1, 0xFF, 0x10, 0x01, 0x00, 0x01, 0xF4}));
    g_north.clear();
    // The chip's response carries no packet id, so 901 must have been kept since the request,
    // whose JSON is already deleted by now.
    deliver(ZNXP_MSG_LIGHT_RSP_7EC8, {0x00, 0x05, 0x00});
    EXPECT_NE(last_north().find("\"id\":901"), std::string::npos) << last_north();
}

}  // namespace

}  // namespace coordinator_property_test
