// The coordinator module's services in the modules around it: the LQI round-trip check (property
// 0x6030, its record and the one-time "sent" report), the cloud-link state told to the devices that
// asked for it, the private cluster's router neighbour reports and confirmations, the restart of the
// network check on joins and removals, and the NXP text value 0x9FFD.
#include "coordinator/coordinator_report_netstatus.h"
#include "coordinator_fixture.h"
#include "devices/device_status.h"
#include "handlers/device_services.h"
#include "private/velk_cluster.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "storage.h"

namespace coordinator_services_test {

using namespace coor_test;

namespace {

const uint64_t kMac = 0x00124B0000000001ull;
const uint16_t kShort = 0x1111;

class Services : public CoordinatorTest {
protected:
    void SetUp() override
    {
        CoordinatorTest::SetUp();
        ZCDEV_vServiceHooksInstall();
    }
    void TearDown() override
    {
        ZDEV_vDeviceLqiTimeCheckClear();
        ZDEV_vSetMembershipHook(nullptr);
        ZDEV_vSetDeviceServices(nullptr);
        ZclVelk_vSetHooks(nullptr);
        CoordinatorTest::TearDown();
    }
    int write_item(uint16_t id, uint8_t cls, const char *text, cJSON *json = nullptr)
    {
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = id;
        item.u8ValueClass = cls;
        if (cls == ZAPI_VALUE_TEXT) item.uValue.pcText = text;
        if (cls == ZAPI_VALUE_JSON) item.uValue.psJson = json;
        item.u32PacketId = 55;
        return ZCDEV_iCoorPropertyWrite(ZCDEV_psGetCoordinator(), &item);
    }
    // The "GwNetStatus" item of the device, or null.
    const cJSON *status_item(uint64_t mac)
    {
        char ac[24];
        ZDEV_vMacText(mac, ac, sizeof(ac));
        return storage_entry_list_query_string("GwNetStatus", "mac", ac);
    }
    int notify_flag(uint64_t mac)
    {
        const cJSON *f = cJSON_GetObjectItemCaseSensitive(status_item(mac), "DevNotifyFlg");
        return cJSON_IsNumber(f) ? f->valueint : -1;
    }
};

TEST_F(Services, LqiTimeCheckReadsTheTargetAndReportsTheSendOnce)
{
    addDevice(kMac, kShort);
    const char *req = "{\"tid\":\"t-9\",\"targetId\":\"velk.124b0000000001\",\"nextNodeId\":\"velk.0\","
                      "\"t1\":1700000000123,\"serialNum\":4}";
    g_north.clear();
    EXPECT_EQ(write_item(ZCDEV_PPTID_LQI_TIME, ZAPI_VALUE_TEXT, req), 0);
    std::vector<Msg> reads = sent_of(ZNXP_MSG_READ_ATTR);
    ASSERT_EQ(reads.size(), 1u);
    ZDEV_tsDevLqiTimeCheck *rec = ZDEV_psDeviceLqiTimeCheckFind(kShort);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->u8Reported, 1);
    EXPECT_STREQ(rec->acTid, "t-9");
    // The send time went north once, with the request's values; the write is answered as well.
    ASSERT_EQ(north_count("\\\"t2\\\":"), 1) << (g_north.empty() ? "" : g_north.back());
    EXPECT_EQ(north_count("write_rsp"), 1);
    for (const std::string &m : g_north) {
        if (m.find("\"report\"") == std::string::npos) continue;
        EXPECT_NE(m.find("\"200.1.14\""), std::string::npos) << m;
        EXPECT_NE(m.find("\\\"tid\\\":\\\"t-9\\\""), std::string::npos) << m;
        EXPECT_NE(m.find("\\\"serialNum\\\":4"), std::string::npos) << m;
        EXPECT_NE(m.find("\\\"t2\\\":"), std::string::npos) << m;
    }
    // A second read to that device (a resend) publishes nothing more.
    ZCDEV_vLqiTimeCheckOnRead(kShort);
    EXPECT_EQ(north_count("\\\"t2\\\":"), 1);

    // An unknown target sends nothing; a value that is not text is answered without value.
    ZDEV_vDeviceLqiTimeCheckClear();
    EXPECT_EQ(write_item(ZCDEV_PPTID_LQI_TIME, ZAPI_VALUE_TEXT, "{\"targetId\":\"velk.dead\"}"), 0);
    EXPECT_TRUE(sent_of(ZNXP_MSG_READ_ATTR).empty());
    EXPECT_EQ(ZDEV_vReadDeviceLqiTime("not json", 1), -1);
    g_north.clear();
    write_item(ZCDEV_PPTID_LQI_TIME, ZAPI_VALUE_JSON, nullptr, nullptr);
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_EQ(g_north.back().find("\"value\""), std::string::npos) << g_north.back();
}

// Whether a device's request may be served now: a gateway in mode 1 or 2 decides for every device,
// otherwise the device's own mode does; mode 1 waits for the cloud link, mode 2 never does, modes 0
// and 3 refuse.
TEST_F(Services, ModeCheckByGatewayThenDeviceMode)
{
    ZDEV_tsDevObject *d = addDevice(kMac, kShort);
    ASSERT_NE(d, nullptr);
    ZDEV_tsDevObject *gw = ZCDEV_psGetCoordinator()->psDevObject;
    struct {
        uint8_t gateway, device, link;
        int served;
    } cases[] = {
        {0, 1, 0, 0}, {0, 1, 1, 1}, {0, 2, 0, 1}, {0, 0, 1, 0}, {0, 3, 1, 0},
        {1, 2, 0, 0}, {1, 0, 1, 1}, {2, 0, 0, 1}, {3, 2, 0, 1}, {3, 1, 0, 0},
    };
    for (const auto &c : cases) {
        gw->u8PreLeave = c.gateway;
        d->u8PreLeave = c.device;
        ZCDEV_vSetCloudLink(c.link);
        EXPECT_EQ(ZSDEV_iDevModeCheck(d), c.served)
            << "gateway " << (int)c.gateway << " device " << (int)c.device << " link " << (int)c.link;
    }
    EXPECT_EQ(ZSDEV_iDevModeCheck(nullptr), 0);
    gw->u8PreLeave = 0;
    ZCDEV_vSetCloudLink(0);
}

TEST_F(Services, CloudLinkStateReachesTheDevicesThatAskedForIt)
{
    ZDEV_tsDevObject *a = addDevice(kMac, kShort);
    ZDEV_tsDevObject *b = addDevice(0x00124B0000000002ull, 0x2222);
    ASSERT_TRUE(a && b);
    // The heartbeats' wishes (through the handlers' service slot): a and b, and one of a device
    // that is gone by the time the state changes.
    EXPECT_EQ(ZDEV_iGwSaveDevNetworkNotifyStatus(a, 1), 0);
    EXPECT_EQ(ZDEV_iGwSaveDevNetworkNotifyStatus(b, 1), 0);
    cJSON *gone = cJSON_Parse("{\"mac\":\"0x124b00000000ff\",\"DevNotifyFlg\":0}");
    storage_entry_list_add("GwNetStatus", gone);
    cJSON_Delete(gone);
    EXPECT_EQ(notify_flag(kMac), 0);
    sent();

    cJSON *link = cJSON_Parse("{\"cloud_link\":1}");
    write_item(ZCDEV_PPTID_CLOUD, ZAPI_VALUE_JSON, nullptr, link);
    cJSON_Delete(link);
    // Both listed devices are written the state, whatever the order of the gone item.
    std::vector<Msg> writes = sent_of(ZNXP_MSG_WRITE_ATTR);
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(notify_flag(kMac), 1);
    EXPECT_EQ(notify_flag(0x00124B0000000002ull), 1);
    EXPECT_EQ(status_item(0x124b00000000ffull), nullptr);
    EXPECT_NE(read("ostrel.info").find("\"DevNotifyFlg\":1"), std::string::npos);

    // a's write response through the private cluster: it took the state.
    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
    h.u16ClusterId = 0xFCC0;
    uint8_t value[4] = {1, 0, 0, 0};
    ZclVelk_vAttribteHandle(VELK_KIND_WRITE_RSP, &h, ZCDEV_NET_STATUS_ATTR, 0x23, value);
    EXPECT_EQ(notify_flag(kMac), 0);
    // b's next heartbeat still wishes while unconfirmed: it is told again; a heartbeat of 0 withdraws.
    ZDEV_iGwSaveDevNetworkNotifyStatus(b, 1);
    EXPECT_EQ(sent_of(ZNXP_MSG_WRITE_ATTR).size(), 1u);
    ZDEV_iGwSaveDevNetworkNotifyStatus(b, 0);
    EXPECT_EQ(status_item(0x00124B0000000002ull), nullptr);
}

// Writing the state: nothing listed is no failure; an item whose device is gone is deleted and
// the write answers -1, while the listed devices are still written.
TEST_F(Services, StateWriteWithAGoneDeviceFails)
{
    EXPECT_EQ(ZDEV_vGwWriteNetworkStatusToDev(1), 0);
    ZDEV_tsDevObject *a = addDevice(kMac, kShort);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ZDEV_iGwSaveDevNetworkNotifyStatus(a, 1), 0);
    sent();
    EXPECT_EQ(ZDEV_vGwWriteNetworkStatusToDev(1), 0);
    EXPECT_EQ(sent_of(ZNXP_MSG_WRITE_ATTR).size(), 1u);
    cJSON *gone = cJSON_Parse("{\"mac\":\"0x124b00000000ff\",\"DevNotifyFlg\":0}");
    storage_entry_list_add("GwNetStatus", gone);
    cJSON_Delete(gone);
    EXPECT_EQ(ZDEV_vGwWriteNetworkStatusToDev(1), -1);
    EXPECT_EQ(status_item(0x124b00000000ffull), nullptr);
    EXPECT_EQ(sent_of(ZNXP_MSG_WRITE_ATTR).size(), 1u);
}

TEST_F(Services, RouterNeighboursThroughThePrivateCluster)
{
    addDevice(kMac, kShort, true);
    // Octet string: length, then total 1, start 0, count 1, one entry (short 0x0000 LE, two bytes).
    uint8_t value[] = {7, 1, 0, 1, 0x00, 0x00, 0xAB, 0xCD};
    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
    h.u16ClusterId = 0xFCC0;
    g_north.clear();
    ZclVelk_vAttribteHandle(VELK_KIND_REPORT, &h, 0x00E5, 0x41, value);
    EXPECT_EQ(north_count("8.0.2244"), 1) << (g_north.empty() ? "" : g_north.back());
    EXPECT_EQ(north_count("0101" "00124b0000000001"), 1);
}

TEST_F(Services, JoinsAndRemovalsRestartTheNetworkCheck)
{
    addDevice(kMac, kShort);
    sent();
    advance(ZCDEV_MEMBERSHIP_CHECK_MS - 1000);
    EXPECT_TRUE(sent_of(ZNXP_MSG_NETWORK_BACKUP).empty());
    // A removal half-way restarts the wait.
    ZDEV_iDeviceObjectRemove({ZCL_ADDR_MODE_IEEE, kMac});
    advance(2000);
    EXPECT_TRUE(sent_of(ZNXP_MSG_NETWORK_BACKUP).empty());
    advance(ZCDEV_MEMBERSHIP_CHECK_MS);
    EXPECT_EQ(sent_of(ZNXP_MSG_NETWORK_BACKUP).size(), 1u);
    // The neighbour collection follows 30 minutes after the change.
    advance(ZCDEV_ROUTE_FIRST_MS - ZCDEV_MEMBERSHIP_CHECK_MS);
    EXPECT_EQ(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).size(), 1u);
}

TEST_F(Services, TextValueIsTheCoordinatorVersion)
{
    const char v[] = "1.2.3-build-long-text";
    deliver(0x9FFD, Bytes(v, v + sizeof(v) - 1));
    EXPECT_STREQ(ZCDEV_pcGetCoordinatorVersion(), "1.2.3-build-long");
    deliver(0x9FFD, Bytes{'7', 0, 'x'});
    EXPECT_STREQ(ZCDEV_pcGetCoordinatorVersion(), "7");
}

}  // namespace

}  // namespace coordinator_services_test
