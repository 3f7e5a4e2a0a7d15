// Security sensor handler: zone status notifications by family, reports with their extra flag
// items and byte forms, reads that are sent or not, writes with their types and address modes,
// the 64-bit read answer and the write confirmations.
#include "handlers/security_sensor.h"
#include "family_handler_fixture.h"
#include "last_of.h"

namespace security_sensor_test {

using hfix::g_sent;
using hfix::HandlerTest;

namespace {

class Ias : public HandlerTest {
protected:
    ZDEV_tsDevListItem *dev(uint32_t key, uint16_t sid) { return device(key, 0x0402, sid); }

    static void notify(ZDEV_tsDevListItem *d, uint16_t cluster, uint8_t cmd, uint16_t zs)
    {
        ZCL_tuClusterPayload p;
        memset(&p, 0, sizeof p);
        p.sIasZone.u8CmdId = cmd;
        p.sIasZone.u16ZoneStatus = zs;
        EXPECT_EQ(ZSDEV_iSubDevClsuterCmdRecv(d, cluster, cmd, 1, &p), 0);
    }
    static int report(ZDEV_tsDevListItem *d, uint16_t cluster, uint16_t attr, uint8_t type, std::vector<uint8_t> v)
    {
        ZCL_tsAttributeDataInfo i = info(attr, type);
        return ZdevIas_sDevHandler.iDevAttributeReport(d, cluster, &i, 1, v.data());
    }
    static int write(ZDEV_tsDevListItem *d, uint16_t pid, double v)
    {
        ZSDEV_tsDevAttributeRequest r = request(1, &v, 55);
        return ZdevIas_sDevHandler.iDevAttributeWrite(d, pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &r);
    }
    static int read(ZDEV_tsDevListItem *d, uint16_t pid)
    {
        ZSDEV_tsDevAttributeRequest r = request(1, nullptr, 56);
        return ZdevIas_sDevHandler.iDevAttributeRead(d, pid, 0, 0, nullptr, &r);
    }
};

}  // namespace

TEST_F(Ias, TableShapeAndFamilies)
{
    EXPECT_EQ(ZdevIas_iDescribeCount(), 72);
    EXPECT_TRUE(ZdevIas_bModelKeyMatch(53, 29));
    EXPECT_TRUE(ZdevIas_bModelKeyMatch(350, 451));
    EXPECT_TRUE(ZdevIas_bModelKeyMatch(440, 1016));
    EXPECT_FALSE(ZdevIas_bModelKeyMatch(440, 441));
    EXPECT_FALSE(ZdevIas_bModelKeyMatch(3, 9999));
    // Shared attribute: the first row wins by attribute; property 5 is looked up as 6.
    EXPECT_EQ(ostrel_test::Found(ZdevIas_psDescribeFindByAttribute(441, 0xFCC0, 0x013E, 1))->u16DevPropertyId, 0x0015);
    EXPECT_EQ(ostrel_test::Found(ZdevIas_psDescribeFindByProperty(15, 0x0005))->u16Attribute, 0xFFF0);
    EXPECT_EQ(ostrel_test::Found(ZdevIas_psDescribeFindByProperty(1045, 0x0001))->u16Cluster, 0x0000);
}

TEST_F(Ias, ZoneStatusNotificationsByFamily)
{
    // The door sensor of family 450 reports the alarm bit alone; the water-leak sensor the whole
    // status word.
    ZDEV_tsDevListItem *leak = dev(55, 0x1002);
    notify(dev(450, 0x1001), 0x0500, 0, 0x0021);
    EXPECT_EQ(num(0x0001, "report"), 1);
    clear();
    notify(leak, 0x0500, 0, 0x0021);
    EXPECT_EQ(num(0x0002, "report"), 0x21);
    clear();
    // No zone-status row (family 3): a property-0 item, which has no resource name north.
    notify(dev(3, 0x1003), 0x0500, 0, 0x0023);
    EXPECT_TRUE(pids("report").empty());
    // Another command reports nothing.
    clear();
    notify(leak, 0x0500, 1, 0x0021);
    notify(leak, 0x0006, 0, 0x0021);
    EXPECT_TRUE(hfix::g_published.empty());
}

// A zone status notification that the radio delivers twice (same device, sequence number and
// command) goes north once, through the ZCL core's receive path; the next one goes again.
TEST_F(Ias, NotificationDeliveredTwiceGoesNorthOnce)
{
    dev(55, 0x1002);
    const uint8_t zone[] = {0x00, 0x21, 0x00, 0x01, 0x00, 0x00};  // status 0x0021, zone 1, no delay
    auto deliver = [&](int seq) {
        ZCL_vReportClusterCmdHandle({ZCL_ADDR_MODE_SHORT, 0x1002}, 1, 0x0500, 0x00, 0, sizeof zone, zone, seq,
                                    ZCL_FRAME_KIND_CLUSTER_CMD);
    };
    deliver(17);
    EXPECT_EQ(num(0x0002, "report"), 0x21);
    EXPECT_EQ(hfix::g_published.size(), 1u);
    deliver(17);
    EXPECT_EQ(hfix::g_published.size(), 1u);
    deliver(18);
    EXPECT_EQ(hfix::g_published.size(), 2u);
}

TEST_F(Ias, SmokeDetectorStatusCarriesItsFlagItemsFirst)
{
    ZDEV_tsDevListItem *d440 = dev(440, 0x1002);
    EXPECT_EQ(report(d440, 0xFCC0, 0x013A, 0x21, buf({0x45, 0x00})), 0);
    EXPECT_EQ(pids("report"), (std::vector<uint16_t>{0x001E, 0x0002}));
    EXPECT_EQ(num(0x001E), 1);
    EXPECT_EQ(num(0x0002), 1);
    clear();
    // Model 439 adds bits 2 and 3; it reports north under the rows of the private-cluster family.
    ZDEV_tsDevListItem *d439 = dev(439, 0x1001);
    EXPECT_EQ(report(d439, 0x0500, 0x0002, 0x19, buf({0x45, 0x00})), 0);
    EXPECT_EQ(pids("report"), (std::vector<uint16_t>{0x001E, 0x001F, 0x8038, 0x0002}));
    EXPECT_EQ(num(0x001E), 1);
    EXPECT_EQ(num(0x001F), 1);
    EXPECT_EQ(num(0x8038), 0);
    EXPECT_EQ(num(0x0002), 1);
    clear();
    EXPECT_EQ(report(d439, 0x0500, 0x0002, 0x19, buf({0x4D, 0x00})), 0);
    EXPECT_EQ(num(0x8038), 1);
}

TEST_F(Ias, ReportFormsAndRefusals)
{
    ZDEV_tsDevListItem *d = dev(440, 0x1001);
    EXPECT_EQ(report(d, 0xFCC0, 0x013F, 0x23, buf({1, 2, 3, 4})), 0);
    EXPECT_EQ(num(0x0011), (double)0x01020304);
    clear();
    EXPECT_EQ(report(d, 0xFCC0, 0x0127, 0x10, buf({1})), 0);
    EXPECT_EQ(num(0x0010), 1);
    clear();
    EXPECT_EQ(report(d, 0xFCC0, 0x0139, 0x21, buf({7, 9})), 0);
    EXPECT_EQ(num(0x001B), 7);  // the first byte only
    clear();
    EXPECT_EQ(report(d, 0xFCC0, 0x013A, 0x21, buf({0x02, 0x01})), 0);
    EXPECT_EQ(num(0x0002), 0x0100);  // byte 0 becomes bit 0, byte 1 stays
    // Unknown attribute, missing report permission.
    EXPECT_EQ(report(d, 0xFCC0, 0x0999, 0x20, buf({1})), -1);
    EXPECT_EQ(report(d, 0xFCC0, 0x0141, 0x21, buf({1, 0})), -1);
    // Copies stop at the destination's size, and an octet string whose length byte claims more
    // than the received value holds is refused.
    ZDEV_tsDevListItem *c = dev(53, 0x1003);
    EXPECT_EQ(report(c, 0x0000, 0xFF01, 0x41, buf({3, 1, 2})), 0);
    std::vector<uint8_t> out(16, 0), claim = buf({200, 1, 2});
    EXPECT_EQ(ZDEV_iValueCopy(0x41, claim.data(), out.data(), out.size()), 16);
    std::vector<uint8_t> invalid = buf({0xFF, 1});
    EXPECT_EQ(ZDEV_iValueCopy(0x41, invalid.data(), out.data(), out.size()), -1);
}

TEST_F(Ias, ReadsOnlySomePropertiesAndAnswersThe64BitValue)
{
    ZDEV_tsDevListItem *d = dev(440, 0x1001);
    EXPECT_EQ(read(d, 0x000F), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(read(d, 0x0018), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].kind, ZCL_GENERAL_READ_ATTR);
    EXPECT_EQ(g_sent[0].attribute, 0x014B);
    EXPECT_EQ(g_sent[0].manu, 0);
    EXPECT_EQ(g_sent[0].mode, (uint32_t)ZCL_ADDR_MODE_IEEE);
    EXPECT_EQ(read(d, 0x0017), -1);  // no R
    // Writing property 6 of a smoke detector reads 0x0500/0xFFF0 with the maker's code.
    g_sent.clear();
    ZDEV_tsDevListItem *s = dev(15, 0x1002);
    EXPECT_EQ(write(s, 0x0006, 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].kind, ZCL_GENERAL_READ_ATTR);
    EXPECT_EQ(g_sent[0].cluster, 0x0500);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF0);
    EXPECT_EQ(g_sent[0].manu, 0x115F);
    // Its answer: decimal text, byte 0 and byte 6.
    std::vector<uint8_t> v = buf({0x02, 0x01, 0, 0, 0, 0, 0, 0});
    ZCL_tsAttributeDataInfo i = info(0xFFF0, 0x27);
    ZSDEV_tsDevAttributeRequest r = request(2, v.data(), 91);
    EXPECT_EQ(ZdevIas_sDevHandler.iDevAttributeRead(s, 0, 1, 0x0500, &i, &r), 0);
    EXPECT_EQ(str(0x0006), "258");
    EXPECT_EQ(num(0x0003), 2);
    EXPECT_EQ(num(0x0007), 0);
}

TEST_F(Ias, WritesTakeTheirTypeAndAddressMode)
{
    ZDEV_tsDevListItem *d = dev(441, 0x1001);
    EXPECT_EQ(write(d, 0x0016, 5), 0);
    EXPECT_EQ(write(d, 0x0015, 5), 0);
    EXPECT_EQ(write(d, 0x0019, 70000), 0);
    EXPECT_EQ(write(d, 0x0010, 1), 0);
    EXPECT_EQ(write(d, 0x0017, 1), -1);  // no W
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(g_sent[0].mode, (uint32_t)ZCL_ADDR_MODE_BROADCAST);
    EXPECT_EQ(g_sent[0].addr, 0x158d000000000000ull);
    EXPECT_EQ(g_sent[0].attribute, 0x013E);
    EXPECT_EQ(g_sent[0].type, 0x23);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_EQ(g_sent[1].mode, (uint32_t)ZCL_ADDR_MODE_IEEE);
    EXPECT_EQ(g_sent[1].addr, 0x158d000000001001ull);
    EXPECT_EQ(g_sent[2].type, 0x21);
    EXPECT_EQ(g_sent[2].value, (std::vector<uint8_t>{0x70, 0x11}));
    EXPECT_EQ(g_sent[3].type, 0x10);
    for (const auto &s : g_sent) EXPECT_EQ(s.manu, 0x115F);
}

TEST_F(Ias, WriteConfirmationOfTheThresholdAcknowledgesAndReports)
{
    ZDEV_tsDevListItem *d = dev(15, 0x1001);
    std::vector<uint8_t> v = buf({0x10, 0x27, 0, 0});
    ZCL_tsAttributeDataInfo i = info(0xFFF1, 0x23);
    ZSDEV_tsDevAttributeRequest r = request(2, v.data(), 93);
    EXPECT_EQ(ZdevIas_sDevHandler.iDevAttributeWrite(d, 0, 0, 1, 0x0500, &i, &r), 0);
    EXPECT_EQ(num(0x0004, "report"), 10000);
    EXPECT_EQ(num(0x0008, "report"), 1);
}

}  // namespace security_sensor_test
