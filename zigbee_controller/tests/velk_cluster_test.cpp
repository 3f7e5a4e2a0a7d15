// The private cluster's attribute rows and handlers: the generated table against its description,
// items north by kind, the cloud-link answer and the pre-leave writes, the exception and
// system-error decoders (state codes, records that do not fit), and values from unknown devices.
#include "coordinator/coordinator.h"
#include "devices/device_join.h"
#include "spec/spec_property.h"
#include "zcl/packet_record.h"
#include "private/velk_attr_table.h"
#include "private/velk_cluster.h"
#include "velk_fixture.h"
#include "zcl/zcl.h"

namespace velk_cluster_test {

using namespace velk_test;

namespace {

class Cluster : public Fixture {
protected:
    ZDEV_tsDevListItem *dev_ = nullptr;

    void SetUp() override
    {
        Fixture::SetUp();
        dev_ = device(0x5555);
    }

    void attr(uint8_t kind, uint16_t id, uint8_t type, std::vector<uint8_t> value, uint16_t shortId = 0x5555)
    {
        ZCL_tsZclHeader h = {};
        h.sAddress = {ZCL_ADDR_MODE_SHORT, shortId};
        h.u8SrcEndpoint = 1;
        h.u16ClusterId = 0xFCC0;
        value.resize(264);
        ZclVelk_vAttribteHandle(kind, &h, id, type, value.data());
    }
};

TEST_F(Cluster, GeneratedTableMatchesItsDescription)
{
    EXPECT_EQ(ZclVelk_uAttributeRows, 212u);
    EXPECT_EQ(ZclVelk_asAttributeDataInfo[0].u16AttributeId, 0x0000);
    struct Case {
        uint16_t id;
        uint8_t type, size;
    } cases[] = {{0x0000, 0x21, 2},  {0x000C, 0x41, 32}, {0x0123, 0x20, 1}, {0x0411, 0x20, 1}, {0x0101, 0x27, 8},
                 {0x0204, 0x39, 4},  {0x0134, 0x41, 1},  {0x010A, 0x41, 31}, {0xFFF2, 0x41, 64}, {0x0228, 0x42, 64},
                 {0x0703, 0x28, 1},  {0xF019, 0x20, 1}};
    for (const Case &c : cases) {
        const ZCL_tsAttributeDataInfo *r = ZCL_psAttributeDataInfoFind(0xFCC0, c.id);
        ASSERT_NE(r, nullptr) << std::hex << c.id;
        EXPECT_EQ(r->u8DataType, c.type) << std::hex << c.id;
        EXPECT_EQ(r->u8Size, c.size) << std::hex << c.id;
    }
    EXPECT_EQ(ZCL_psAttributeDataInfoFind(0xFCC0, 0x00F6), nullptr);
    EXPECT_EQ(ZCL_psAttributeDataInfoFind(0xFCC0, 0x1234), nullptr);
}

TEST_F(Cluster, ItemsGoNorthOnlyForTheKindsTheirRowLists)
{
    attr(VELK_KIND_READ_RSP, 0x0004, 0x21, {0x01, 0x02});  // reports and write answers only
    EXPECT_TRUE(g_published.empty());
    attr(VELK_KIND_REPORT, 0x0701, 0x28, {0x05});
    EXPECT_EQ(g_published.size(), 1u);
    attr(VELK_KIND_REPORT, 0x1234, 0x20, {1});  // not in the table
    attr(VELK_KIND_REPORT, 0x0701, 0x28, {5}, 0x7777);  // no such device
    EXPECT_EQ(g_published.size(), 1u);
}

TEST_F(Cluster, CloudLinkReadIsAnsweredAndPreLeaveIsRefusedThreeTimes)
{
    attr(VELK_KIND_READ, 0x00E4, 0x23, {});
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].attribute, 0x00E4);
    EXPECT_EQ(g_written[0].type, 0x23);
    EXPECT_EQ(g_written[0].manu, 0x115F);
    g_written.clear();
    attr(VELK_KIND_REPORT, 0x00FC, 0x10, {0});  // mode check fails: nothing
    EXPECT_TRUE(g_written.empty());
    dev_->psDevObject->u8PreLeave = 2;
    attr(VELK_KIND_REPORT, 0x00FC, 0x10, {0});
    ASSERT_EQ(g_written.size(), 3u);
    for (const auto &w : g_written) {
        EXPECT_EQ(w.attribute, 0x00FC);
        EXPECT_EQ(w.value, std::vector<uint8_t>{1});
    }
}

TEST_F(Cluster, ExceptionAndSystemErrorStates)
{
    const uint8_t states[] = {0, 1, 3, 5, 2, 4, 6, 0, 0};
    for (uint32_t v = 0; v < sizeof states; v++) EXPECT_EQ(ZclVelk_u8ExceptionState(v), states[v]) << v;
    EXPECT_EQ(ZclVelk_u8SystemErrorState(0, 1), 1);
    EXPECT_EQ(ZclVelk_u8SystemErrorState(0, 2), 3);
    EXPECT_EQ(ZclVelk_u8SystemErrorState(1, 1), 2);
    EXPECT_EQ(ZclVelk_u8SystemErrorState(1, 2), 4);
    EXPECT_EQ(ZclVelk_u8SystemErrorState(1, 9), 9);

    // Value 4: the raw record (0x802E) and its state (0x8022) 2. With bit 31 set: the record alone.
    const uint8_t ok[] = {8, 1, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(ZclVelk_iExceptionEvent(dev_, ok), 0);
    const uint8_t bit31[] = {8, 1, 0, 0, 0, 4, 0, 0, 0x80};
    EXPECT_EQ(ZclVelk_iExceptionEvent(dev_, bit31), 0);
    const uint8_t bad[] = {7, 1, 0, 0, 0, 4, 0, 0};
    EXPECT_EQ(ZclVelk_iExceptionEvent(dev_, bad), -1);
    ASSERT_EQ(g_published.size(), 2u);
    EXPECT_NE(g_published[0].find(R"("params":[{"res_name":"8.1.2014","value":"0100000004000000"},)"
                                  R"({"res_name":"8.0.2014","value":2}])"),
              std::string::npos)
        << g_published[0];
    EXPECT_NE(g_published[1].find(R"("params":[{"res_name":"8.1.2014","value":"0100000004000080"}])"),
              std::string::npos)
        << g_published[1];

    // Two records, two messages; a record whose value runs past the length ends the walk.
    g_published.clear();
    const uint8_t two[] = {6, 1, 0x20, 1, 0, 0x20, 2};
    ZSDEV_vVelkSystemError(dev_, two, VELK_KIND_REPORT, 0);
    EXPECT_EQ(g_published.size(), 2u);
    g_published.clear();
    const uint8_t cut[] = {5, 1, 0x20, 1, 0, 0x21, 2, 0xEE, 0xEE};
    ZSDEV_vVelkSystemError(dev_, cut, VELK_KIND_REPORT, 0);
    EXPECT_EQ(g_published.size(), 1u);
    g_published.clear();
    const uint8_t other[] = {3, 7, 0x20, 1};  // other tags are skipped
    ZSDEV_vVelkSystemError(dev_, other, VELK_KIND_READ_RSP, 0);
    EXPECT_TRUE(g_published.empty());
}

// A private-cluster command goes north as the device's spec message; a default response on the
// cluster does not.
TEST_F(Cluster, DefaultResponseOnThePrivateClusterIsNotPassedNorth)
{
    const uint8_t report[] = {10, 3, 1, 5, 1, 1, 2, 3, 2, 'o', 'k'};
    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x5555};
    h.u8SrcEndpoint = 1;
    h.u16ClusterId = 0xFCC0;
    ZCL_tuClusterPayload p = {};
    p.sPrivateRecv.u16Length = sizeof report;
    p.sPrivateRecv.pu8Data = report;
    const struct {
        uint8_t kind, cmd;
        size_t published;
    } cases[] = {{ZCL_FRAME_KIND_DEFAULT_RSP, 3, 0}, {ZCL_FRAME_KIND_CLUSTER_CMD, 3, 1}};
    for (const auto &c : cases) {
        g_published.clear();
        h.u8FrameKind = c.kind;
        p.sPrivateRecv.u8CmdId = c.cmd;
        ZclVelk_vClusterCmd(&h, &p);
        EXPECT_EQ(g_published.size(), c.published) << int(c.kind) << " " << int(c.cmd);
    }
}

// The join version (0x00EE) of a known device is stored like any other value before it goes to the
// join; from a device still joining (no entry yet) it reaches the join and nothing is stored.
TEST_F(Cluster, JoinVersionIsStoredForAKnownDeviceAndReachesTheJoin)
{
    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x5555};
    h.u8SrcEndpoint = 1;
    h.u16ClusterId = 0xFCC0;
    ZCL_vZclPacketCreatDevAttribute(&h, 0x00EE, 0x23);  // the node that the device's attributes hold
    attr(VELK_KIND_REPORT, 0x00EE, 0x23, {0x00, 0x01, 0x02, 0x03});
    const ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(dev_->psAttributeList, 0xFCC0, 0x00EE, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uValue.u32Value, 0x00010203u);

    ZNWKS_vJoinListClear();
    ASSERT_EQ(ZNWKS_iJoinAnnounce(0x6666, 0x158d000000006666ull, 0x8E, 0), 0);
    attr(VELK_KIND_REPORT, 0x00EE, 0x23, {0x00, 0x00, 0x00, 0x2A}, 0x6666);
    ZNWKS_tsJoinInfo *j = ZNWKS_psJoinDeviceFindByAddr({ZCL_ADDR_MODE_SHORT, 0x6666});
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->u32Version, 0x2Au);
    ZNWKS_vJoinListClear();
}

// The key of a pending spec command names its item: a newer command for the same item replaces
// the pending one, and items whose numbers only run together, such as (1, 12) and (11, 2), never do.
TEST_F(Cluster, PendingSpecCommandIsReplacedOnlyByOneForTheSameItem)
{
    const uint8_t data[] = {1, 2, 3};
    auto pending = [] {
        size_t n = 0;
        for (ZWLH_tsPacketRecord *r = ZWLH_psGetPacketListHead(); r != nullptr; r = r->psNext) {
            const ZCL_tsZclHeader *h = ZWLH_psRecordHeader(r);
            if (h != nullptr && h->u16ClusterId == 0xFCC0) n++;
        }
        return n;
    };
    ASSERT_EQ(ZclVelk_iPrivateHovoSpecValueToDevice(dev_, 1, sizeof data, data, 10, 1, 12, 3), 0);
    ASSERT_EQ(ZclVelk_iPrivateHovoSpecValueToDevice(dev_, 1, sizeof data, data, 11, 11, 2, 3), 0);
    EXPECT_EQ(pending(), 2u);
    ASSERT_EQ(ZclVelk_iPrivateHovoSpecValueToDevice(dev_, 1, sizeof data, data, 12, 1, 12, 3), 0);
    EXPECT_EQ(pending(), 2u);
}

TEST_F(Cluster, DeviceIdCopyIsBoundedByTheDestination)
{
    char buf[8];
    EXPECT_EQ(ZclVelk_iDeviceDidGet(dev_->psDevObject->u64MacAddr, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "velk.158");
    EXPECT_EQ(ZclVelk_iDeviceDidGet(0x1, buf, sizeof buf), 0);
}

}  // namespace

}  // namespace velk_cluster_test
