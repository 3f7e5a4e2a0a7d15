// Device registry: model table rules, lookups (coordinator entry, did matching, address modes),
// the 256-device limit, join/leave/remove and the attribute setters. Runs with the real (still
// empty) handler table, so joined devices here are of models outside the model table.
#include <set>
#include <tuple>
#include <vector>

#include "last_of.h"
#include "link_fixture.h"
#include "protocol/bacnet/bacnet_report.h"
#include "zdev_fixture.h"
#include "zdo/zdo.h"

namespace device_registry_test {

namespace {

const ZDEV_tsModelInfo &row(int i)
{
    return ZDEV_asModelInfo[i];
}

TEST(ModelTable, FirstAndLastRowsAreFixed)
{
    ASSERT_GE(ZDEV_u16ModelInfoNum, 3);
    EXPECT_EQ(row(0).u32ModelKey, 0u);
    EXPECT_STREQ(row(0).acModelId, "velk.gateway.tqn07");
    EXPECT_EQ(row(0).u8Class, 1);
    EXPECT_EQ(row(0).u16DeviceID, 0x0050);
    const ZDEV_tsModelInfo &last = row(ZDEV_u16ModelInfoNum - 1);
    EXPECT_EQ(last.u32ModelKey, 0xFFFFFFFFu);
    EXPECT_EQ(last.u8Class, 0);
    EXPECT_EQ(last.u16DeviceID, 0);
}

// Every row must be reachable by its own id: an id that is the beginning of another id stands
// before it, and ids are unique and fit their field.
TEST(ModelTable, EveryRowIsFoundByItsOwnId)
{
    std::set<std::string> ids;
    for (int i = 0; i < ZDEV_u16ModelInfoNum; ++i) {
        SCOPED_TRACE(row(i).acModelId);
        EXPECT_LT(strnlen(row(i).acModelId, ZDEV_MODEL_ID_SIZE), (size_t)ZDEV_MODEL_ID_SIZE);
        EXPECT_TRUE(ids.insert(row(i).acModelId).second);
        EXPECT_EQ(ZDEV_psModelInfoFindById(row(i).acModelId), &row(i));
        EXPECT_TRUE(strncmp(row(i).acModelId, "velk.", 5) == 0);
        EXPECT_LE(row(i).u8Class, 2);
    }
}

TEST(ModelTable, KeyRangesAndDeviceKinds)
{
    std::set<uint16_t> deviceIds;
    for (int i = 1; i < ZDEV_u16ModelInfoNum - 1; ++i) {
        uint32_t key = row(i).u32ModelKey;
        EXPECT_NE(key, 0u);
        EXPECT_NE(key, ZDEV_MODEL_KEY_TESKO);
        if (key >= 82 && key <= 88) {  // other manufacturers' lights
            EXPECT_TRUE(row(i).u16DeviceID == 0x0100 || row(i).u16DeviceID == 0x0102) << key;
        }
        deviceIds.insert(row(i).u16DeviceID);
    }
    for (int k = 82; k <= 88; ++k) {
        EXPECT_NE(ZDEV_pcGetModelIdByKey(k), nullptr) << k;
    }
    // plug, switch, light, IAS sensor, curtain, lock
    for (uint16_t id : {0x0051, 0x0000, 0x0102, 0x0402, 0x0203, 0x000A}) {
        EXPECT_EQ(deviceIds.count(id), 1u) << std::hex << id;
    }
}

TEST(ModelTable, Lookups)
{
    struct {
        const char *id;
        uint32_t key;
    } cases[] = {
        {"velk.plug", 11},
        {"velk.plug.v1", 11},             // the older id of key 11
        {"velk.plug.v2", 25},
        {"velk.sensor_m", 2},             // a prefix finds the first row beginning with it
        {"", ZDEV_MODEL_KEY_UNKNOWN},     // an empty text names no model, never the gateway
        {"velk.", 0},
        {"velk.kind", ZDEV_MODEL_KEY_UNKNOWN},
        {"velk.plug.v9", ZDEV_MODEL_KEY_UNKNOWN},
        {"velk.lock.qx14", 379},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZDEV_u32GetModelKeyById(c.id), c.key) << c.id;
    }
    EXPECT_EQ(ZDEV_u32GetModelKeyById(nullptr), ZDEV_MODEL_KEY_UNKNOWN);
    EXPECT_EQ(ZDEV_psModelInfoFindById(nullptr), nullptr);

    EXPECT_STREQ(ZDEV_pcGetModelIdByKey(0), "velk.gateway.tqn07");
    EXPECT_STREQ(ZDEV_pcGetModelIdByKey(11), "velk.plug");  // first of the two rows of key 11
    EXPECT_STREQ(ZDEV_pcGetModelIdByKey(ZDEV_MODEL_KEY_UNKNOWN), "velk.unknown");
    EXPECT_EQ(ZDEV_pcGetModelIdByKey(12345), nullptr);

    EXPECT_TRUE(ZDEV_bModelKeyCheck(ZDEV_MODEL_KEY_UNKNOWN));  // last row, class 0
    EXPECT_TRUE(ZDEV_bModelKeyCheck(3));                       // class 0
    EXPECT_TRUE(ZDEV_bModelKeyCheck(59));                      // class 2
    EXPECT_FALSE(ZDEV_bModelKeyCheck(11));                     // class 1
    EXPECT_FALSE(ZDEV_bModelKeyCheck(0));
    EXPECT_FALSE(ZDEV_bModelKeyCheck(12345));
}

class RegistryTest : public ZdevTest {
protected:
    ZDEV_tsDevObject coorObj_{};
    ZDEV_tsDevListItem coor_{};

    void installCoordinator()
    {
        coorObj_.u64MacAddr = 0x00158d00000000c0ull;
        coorObj_.u16ShortId = 0x0000;
        snprintf(coorObj_.au8DevDid, sizeof(coorObj_.au8DevDid), "velk.0");
        coor_.psDevObject = &coorObj_;
        ZDEV_vSetCoordinatorEntry(&coor_);
    }

    int joinWithDid(uint64_t mac, uint16_t shortId, const char *did)
    {
        ZNWKS_tsJoinInfo j = joinInfo(mac, shortId, "velk.kind");
        snprintf(j.acDid, sizeof(j.acDid), "%s", did);
        return ZDEV_iDeviceObjectJoin(&j);
    }
};

TEST_F(RegistryTest, CoordinatorEntryRules)
{
    installCoordinator();
    ASSERT_EQ(join(0xA1, 0x1001, "velk.kind"), 0);
    ZCL_tsAddress coorIeee = {ZCL_ADDR_MODE_IEEE, coorObj_.u64MacAddr};
    ZCL_tsAddress coorShort = {ZCL_ADDR_MODE_SHORT, 0x0000};

    EXPECT_EQ(ZDEV_psDeviceListFindByMac(coorObj_.u64MacAddr), &coor_);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(coorObj_.u64MacAddr), nullptr);
    EXPECT_EQ(ZDEV_psDeviceListFindByDid("velk.0"), &coor_);
    EXPECT_EQ(ZDEV_psDeviceFindByDid("velk.0"), nullptr);
    EXPECT_EQ(ZDEV_psDeviceListFindByAddr(coorIeee), &coor_);
    EXPECT_EQ(ZDEV_psDeviceFindByAddr(coorIeee), nullptr);
    EXPECT_EQ(ZDEV_psDeviceListFindByShortId(0x0000), nullptr);
    EXPECT_EQ(ZDEV_psDeviceListFindByAddr(coorShort), nullptr);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 1);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psGetDeviceListHead())->next, nullptr);  // never linked into the list

    // The coordinator is neither removed nor replaced by a device.
    EXPECT_EQ(ZDEV_iDeviceObjectRemove(coorIeee), -1);
    EXPECT_EQ(ZDEV_iDeviceObjectLeave(&coor_), -1);
    EXPECT_EQ(join(coorObj_.u64MacAddr, 0x2222, "velk.kind"), -1);
    EXPECT_EQ(coorObj_.u16ShortId, 0x0000);
}

TEST_F(RegistryTest, DidLookupMatchesExactlyFirstThenByPrefix)
{
    installCoordinator();
    ASSERT_EQ(joinWithDid(0xB1, 0x0B01, "velk.12"), 0);
    ASSERT_EQ(joinWithDid(0xB2, 0x0B02, "velk.123"), 0);
    ASSERT_EQ(joinWithDid(0xB3, 0x0B03, "velk.0a"), 0);
    struct {
        const char *query;
        uint64_t mac;  // 0: none; 1: the coordinator
    } cases[] = {
        {"velk.12", 0xB1},
        {"velk.123", 0xB2},     // exact beats the earlier prefix "velk.12"
        {"velk.1234", 0xB1},    // no exact match: first device whose did begins the text
        {"velk.12.ep2", 0xB1},
        {"velk.0", 1},          // the coordinator, exactly
        {"velk.0a", 0xB3},
        {"velk.9", 0},
        {"velk.1", 0},          // a text shorter than every did matches none
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        ZDEV_tsDevListItem *ps = ZDEV_psDeviceListFindByDid(c.query);
        ZDEV_tsDevObject *obj = ZDEV_psDeviceFindByDid(c.query);
        if (c.mac == 0) {
            EXPECT_EQ(ps, nullptr);
            EXPECT_EQ(obj, nullptr);
        } else if (c.mac == 1) {
            EXPECT_EQ(ps, &coor_);
            EXPECT_EQ(obj, nullptr);
        } else {
            ASSERT_NE(ps, nullptr);
            EXPECT_EQ(ps->psDevObject->u64MacAddr, c.mac);
            EXPECT_EQ(obj, ps->psDevObject);
        }
    }
    EXPECT_EQ(ZDEV_psDeviceListFindByDid(nullptr), nullptr);
    EXPECT_EQ(ZDEV_psDeviceFindByDid(nullptr), nullptr);
}

TEST_F(RegistryTest, AddressModes)
{
    ASSERT_EQ(join(0xC1, 0x0C01, "velk.kind"), 0);
    ASSERT_EQ(join(0xC2, 0x0C02, "velk.kind"), 0);
    struct {
        uint32_t mode;
        uint64_t value;
        uint64_t mac;       // expected device (0 none)
        int shortId;        // ZDEV_u16GetShortIdByAddr
        uint64_t macByAddr; // ZDEV_u64GetMacByAddr
    } cases[] = {
        {ZCL_ADDR_MODE_SHORT, 0x0C02, 0xC2, 0x0C02, 0xC2},
        {ZCL_ADDR_MODE_SHORT, 0x10C02, 0xC2, 0x0C02, 0xC2},  // only the low 16 bits count
        {ZCL_ADDR_MODE_IEEE, 0xC1, 0xC1, 0x0C01, 0xC1},
        {ZCL_ADDR_MODE_IEEE, 0xDEAD, 0, -1, 0xDEAD},
        {ZCL_ADDR_MODE_SHORT, 0x7777, 0, 0x7777, 0},
        {ZCL_ADDR_MODE_GROUP, 0x0C01, 0, 0x0C01, 0},
        {ZCL_ADDR_MODE_BROADCAST, 0xFFFD, 0, 0xFFFD, 0},
        {7, 0xC1, 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value 0x" << std::hex << c.value);
        ZCL_tsAddress a = {c.mode, c.value};
        ZDEV_tsDevListItem *ps = ZDEV_psDeviceListFindByAddr(a);
        EXPECT_EQ(ps ? ps->psDevObject->u64MacAddr : 0, c.mac);
        ZDEV_tsDevObject *obj = ZDEV_psDeviceFindByAddr(a);
        EXPECT_EQ(obj ? obj->u64MacAddr : 0, c.mac);
        EXPECT_EQ(ZDEV_u16GetShortIdByAddr(a), c.shortId);
        EXPECT_EQ(ZDEV_u64GetMacByAddr(a), c.macByAddr);
    }
}

TEST_F(RegistryTest, ListHoldsAtMost256Devices)
{
    for (int i = 1; i <= ZDEV_MAX_DEVICES; ++i) {
        ASSERT_EQ(join(0x1000 + i, (uint16_t)i, "velk.kind"), 0) << i;
    }
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), ZDEV_MAX_DEVICES);
    EXPECT_EQ(join(0x9999, 0x9999, "velk.kind"), -1);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), ZDEV_MAX_DEVICES);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(0x9999), nullptr);
    // A listed device may still join again while the list is full.
    EXPECT_EQ(join(0x1000 + 7, 0x7777, "velk.kind"), 0);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(0x1000 + 7))->u16ShortId, 0x7777);
    // Join order is list order.
    int i = 1;
    for (ZDEV_tsDevListItem *ps = ZDEV_psGetDeviceListHead(); ps; ps = ps->next, ++i) {
        ASSERT_EQ(ps->psDevObject->u64MacAddr, 0x1000u + i);
    }
}

TEST_F(RegistryTest, NewDeviceOutsideTheModelTable)
{
    ZNWKS_tsJoinInfo j = joinInfo(0x00158d0001a2b3c4ull, 0x4321, "velk.kind.with.a.very.long.model.id");
    j.u8MacCapability = 0x8E;  // full-function device
    j.u8BindFlag = 1;
    j.u16ManufacturerCode = 0x1234;
    ZNWKS_tsEndpoint ep0 = {}, ep1 = {};
    ep0.u16DeviceId = 0x0009;
    ep1.u16DeviceId = 0x0302;
    ZNWKS_tsEndpoint *eps[] = {&ep0, &ep1};
    j.ppsEndpointList = eps;
    j.u8EndpointCount = 2;
    j.u8BasicEndpointIndex = 1;
    j.u32Version = 0x0217;
    j.u8KeyFlag = 2;
    ASSERT_EQ(ZDEV_iDeviceObjectJoin(&j), 0);
    ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByMac(0x00158d0001a2b3c4ull);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->u32ModelKey, ZDEV_MODEL_KEY_UNKNOWN);
    EXPECT_EQ(ps->iDeviceType, 1);
    EXPECT_EQ(ps->iStdFlag, 1);
    EXPECT_EQ(ps->u16ManufacturerCode, 0x1234);
    EXPECT_EQ(ps->u16DeviceID, 0x0302);
    EXPECT_EQ(ps->u8AppVer, 0x17);
    EXPECT_EQ(ps->u8ModelVersion, 0x17);
    EXPECT_EQ(ps->u8JoinType, 2);
    EXPECT_STREQ(ps->au8ModelId, "velk.kind.with.a.very.long.mode");  // cut to 31
    EXPECT_STREQ(ps->au8DevDid, "velk.158d0001a2b3c4");

    // No node-descriptor code: the maker's.
    ZNWKS_tsJoinInfo k = joinInfo(0xE2, 0x0E02, "velk.kind");
    ASSERT_EQ(ZDEV_iDeviceObjectJoin(&k), 0);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(0xE2))->u16ManufacturerCode, 0x115F);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(0xE2))->iDeviceType, 0);
}

// A "tesko" model is outside the table yet not unknown: its own key and device id pick the
// encrypted-device handler.
TEST_F(RegistryTest, TeskoModelJoinsWithItsOwnKeyAndDeviceId)
{
    ASSERT_EQ(join(0xF5, 0x0F05, "tesko.a.b"), 0);
    ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByMac(0xF5);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->u32ModelKey, ZDEV_MODEL_KEY_TESKO);
    EXPECT_EQ(ps->u16DeviceID, 0xFFF0);
}

TEST_F(RegistryTest, ModelsWithoutHandlerAreRefused)
{
    // A known model needs a handler for its device id: the gateway's own model (0x0050) has none.
    EXPECT_EQ(join(0xF2, 0x0F02, "velk.gateway.tqn07"), -1);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
    EXPECT_EQ(ZDEV_psGetDeviceListHead(), nullptr);
}

TEST_F(RegistryTest, RejoinKeepsPlaceAndValues)
{
    ASSERT_EQ(join(0xD1, 0x0D01, "velk.kind"), 0);
    ASSERT_EQ(join(0xD2, 0x0D02, "velk.kind"), 0);
    ZDEV_tsDevListItem *first = ZDEV_psGetDeviceListHead();
    ZCL_tsAttributeDataInfo info = {0x0000, 0x21, 2, 0};
    ZCL_tsDevAttribute *node = nullptr;
    ASSERT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
    node->u16ClusterId = 0x0402;
    node->u8Endpoint = 1;
    ZDEV_vDevAttributeAppend(&first->psAttributeList, node);
    ZDEV_psDevAttributeSetU32(first->psAttributeList, 0x0402, 0x0000, 1, 2150);

    ASSERT_EQ(join(0xD1, 0x5555, "velk.kind.v2"), 0);
    EXPECT_EQ(ZDEV_psGetDeviceListHead(), first);
    EXPECT_EQ(first->psDevObject->u16ShortId, 0x5555);
    EXPECT_STREQ(first->psDevObject->au8ModelId, "velk.kind.v2");
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDevAttributeFind(first->psAttributeList, 0x0402, 0, 1))->uValue.u32Value,
              2150u);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 2);
}

TEST_F(RegistryTest, LeaveAndRemove)
{
    ASSERT_EQ(join(0xAB01, 0x0A01, "velk.kind"), 0);
    ASSERT_EQ(join(0xAB02, 0x0A02, "velk.kind"), 0);
    ASSERT_EQ(join(0xAB03, 0x0A03, "velk.kind"), 0);
    EXPECT_TRUE(exists("ab02.data"));

    EXPECT_EQ(ZDEV_iDeviceObjectLeave(ZDEV_psDeviceListFindByMac(0xAB02)), 0);
    EXPECT_FALSE(exists("ab02.data"));
    EXPECT_EQ(ZDEV_psDeviceFindByMac(0xAB02), nullptr);
    EXPECT_EQ(ZDEV_iDeviceObjectLeave(nullptr), -1);

    ZCL_tsAddress unknown = {ZCL_ADDR_MODE_SHORT, 0x7777};
    EXPECT_EQ(ZDEV_iDeviceObjectRemove(unknown), -1);
    ZCL_tsAddress byShort = {ZCL_ADDR_MODE_SHORT, 0x0A01};
    EXPECT_EQ(ZDEV_iDeviceObjectRemove(byShort), 0);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 1);
    ASSERT_NE(ZDEV_psGetDeviceListHead(), nullptr);
    EXPECT_EQ(ZDEV_psGetDeviceListHead()->psDevObject->u64MacAddr, 0xAB03u);

    ZDEV_iDeviceObjectClean();
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
    EXPECT_EQ(ZDEV_psGetDeviceListHead(), nullptr);
    EXPECT_EQ(read("device.info"), "{\"devInfo\":[]}");
}

// What a leave, a removal and a remove-all tell the others: the leave goes north as the device's
// leave report, a removed device is told to leave the network, and remove-all ends with the network
// itself deleted. The ZDO commands go to a Silicon Labs link that records them.
// Each command with the address it went to (the command's own address record does not outlive the send).
std::vector<std::pair<ZDO_tsZdoCmd, uint64_t>> g_zdo;

class DepartureTest : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        g_zdo.clear();
        ostrel_test::clear_north();
        BACNET_vSetPublishHook(ostrel_test::record_north);
        ZCL_tsPort zcl = {};
        zcl.psLink = ostrel_test::silabs_link(nullptr, nullptr, [](const ZDO_tsZdoCmd *c) {
            g_zdo.emplace_back(*c, c->psAddress != nullptr ? c->psAddress->sAddress.u64Value : ~0ull);
            return 0;
        });
        ZCL_vSetPort(&zcl);
        ZDO_tsPort zdo = {};
        ZDO_vSetPort(&zdo);
    }

    void TearDown() override
    {
        RegistryTest::TearDown();
        ZDO_vSetPort(nullptr);
        ZCL_vSetPort(nullptr);
        BACNET_vSetPublishHook(nullptr);
        ostrel_test::clear_north();
    }

    // The management leave requests sent, as (short address, IEEE address, rejoin, remove children).
    static std::vector<std::tuple<uint16_t, uint64_t, int, int>> leaves()
    {
        std::vector<std::tuple<uint16_t, uint64_t, int, int>> out;
        for (const auto &[c, to] : g_zdo) {
            if (c.u16Code == ZDO_MGMT_LEAVE_REQ) {
                out.emplace_back((uint16_t)to, c.uPayload.sLeave.u64IeeeAddr, c.uPayload.sLeave.u8Rejoin,
                                 c.uPayload.sLeave.u8RemoveChildren);
            }
        }
        return out;
    }
};

std::vector<std::pair<uint64_t, uint16_t>> g_gone;

TEST_F(DepartureTest, LeaveIsReportedNorthAndSendsNothingToTheDevice)
{
    ASSERT_EQ(join(0x158d00aa01ull, 0x0A01, "velk.kind"), 0);
    ostrel_test::clear_north();
    // What other modules keep for the device (its upgrade, its key record) goes on the report.
    g_gone.clear();
    BACNET_vAddDeviceGoneHook([](const ZDEV_tsDevObject *o) { g_gone.emplace_back(o->u64MacAddr, o->u16ShortId); });
    ASSERT_EQ(ZDEV_iDeviceObjectLeave(ZDEV_psDeviceListFindByMac(0x158d00aa01ull)), 0);
    BACNET_vDeviceGoneHooksClear();
    EXPECT_EQ(g_gone, (std::vector<std::pair<uint64_t, uint16_t>>{{0x158d00aa01ull, 0x0A01}}));
    ASSERT_EQ(ostrel_test::g_north_json.size(), 1u);
    const cJSON *msg = ostrel_test::g_north_json[0];
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "cmd")), "report");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "did")), "velk.0");
    const cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItem(msg, "params"), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(entry, "res_name")), "8.0.2082");
    char *value = cJSON_PrintUnformatted(cJSON_GetObjectItem(entry, "value"));
    EXPECT_STREQ(value, R"({"did":"velk.158d00aa01"})");
    cJSON_free(value);
    EXPECT_TRUE(leaves().empty());
}

TEST_F(DepartureTest, RemovalTellsTheDeviceToLeaveAndRemoveAllDeletesTheNetwork)
{
    ASSERT_EQ(join(0xAB01, 0x0A01, "velk.kind"), 0);
    ASSERT_EQ(join(0xAB02, 0x0A02, "velk.kind"), 0);
    ASSERT_EQ(join(0xAB03, 0x0A03, "velk.kind"), 0);
    ostrel_test::clear_north();

    ZCL_tsAddress byMac = {ZCL_ADDR_MODE_IEEE, 0xAB02};
    ASSERT_EQ(ZDEV_iDeviceObjectRemove(byMac), 0);
    using L = std::tuple<uint16_t, uint64_t, int, int>;
    EXPECT_EQ(leaves(), (std::vector<L>{{0x0A02, 0xAB02, 0, 0}}));
    EXPECT_TRUE(ostrel_test::g_north_text.empty());  // the removal's own answer says it
    EXPECT_EQ(ZDEV_iDeviceObjectRemove(byMac), -1);   // gone: nothing more is sent
    EXPECT_EQ(leaves().size(), 1u);

    // Remove-all: every device from the last to the first, then the network.
    g_zdo.clear();
    ZDEV_iDeviceObjectClean();
    EXPECT_EQ(leaves(), (std::vector<L>{{0x0A03, 0xAB03, 0, 0}, {0x0A01, 0xAB01, 0, 0}}));
    ASSERT_FALSE(g_zdo.empty());
    EXPECT_EQ(g_zdo.back().first.u16Code, 0xFF02);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
}

class SetterTest : public ::testing::Test {
protected:
    ZCL_tsDevAttribute *list_ = nullptr;

    ZCL_tsDevAttribute *add(uint16_t cluster, uint16_t attr, uint8_t ep, uint8_t type, uint8_t size)
    {
        ZCL_tsAttributeDataInfo info = {attr, type, size, 0};
        ZCL_tsDevAttribute *node = nullptr;
        EXPECT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
        node->u16ClusterId = cluster;
        node->u8Endpoint = ep;
        ZDEV_vDevAttributeAppend(&list_, node);
        return node;
    }
    void TearDown() override { ZDEV_vDevAttributeListFree(list_); }
};

TEST_F(SetterTest, ChangedMarkAndMatching)
{
    ZCL_tsDevAttribute *onoff1 = add(0x0006, 0x0000, 1, 0x10, 1);
    ZCL_tsDevAttribute *onoff2 = add(0x0006, 0x0000, 2, 0x10, 1);
    ZCL_tsDevAttribute *energy = add(0x0702, 0x0000, 1, 0x25, 8);
    ZCL_tsDevAttribute *temp = add(0x000C, 0x0055, 1, 0x39, 4);
    ZCL_tsDevAttribute *dbl = add(0x000C, 0x0056, 1, 0x3A, 8);

    EXPECT_EQ(ZDEV_psDevAttributeFind(list_, 0x0006, 0x0000, 0), onoff1);  // endpoint 0: any
    EXPECT_EQ(ZDEV_psDevAttributeFind(list_, 0x0006, 0x0000, 2), onoff2);
    EXPECT_EQ(ZDEV_psDevAttributeFind(list_, 0x0006, 0x0000, 3), nullptr);
    EXPECT_EQ(ZDEV_psDevAttributeSetU32(list_, 0x0006, 0x0001, 1, 1), nullptr);

    EXPECT_EQ(ZDEV_psDevAttributeSetU32(list_, 0x0006, 0x0000, 2, 1), onoff2);
    EXPECT_EQ(onoff2->u8Changed, 1);
    EXPECT_EQ(onoff1->uValue.u32Value, 0u);
    ZDEV_psDevAttributeSetU32(list_, 0x0006, 0x0000, 2, 1);
    EXPECT_EQ(onoff2->u8Changed, 0);

    ZDEV_psDevAttributeSetU64(list_, 0x0702, 0x0000, 1, 0xFFFFFFFFFFull);
    EXPECT_EQ(energy->u8Changed, 1);
    ZDEV_psDevAttributeSetU64(list_, 0x0702, 0x0000, 1, 0xFFFFFFFFFFull);
    EXPECT_EQ(energy->u8Changed, 0);

    ZDEV_psDevAttributeSetFloat(list_, 0x000C, 0x0055, 1, 21.5f);
    EXPECT_EQ(temp->u8Changed, 1);
    ZDEV_psDevAttributeSetFloat(list_, 0x000C, 0x0055, 1, 21.5f);
    EXPECT_EQ(temp->u8Changed, 0);
    ZDEV_psDevAttributeSetDouble(list_, 0x000C, 0x0056, 1, -0.25);
    EXPECT_EQ(dbl->u8Changed, 1);
    EXPECT_EQ(dbl->uValue.dValue, -0.25);
}

TEST_F(SetterTest, ArraysAreCutToCapacityAndTypesKeptApart)
{
    ZCL_tsDevAttribute *str = add(0x0000, 0x0005, 1, 0x42, 8);
    ZCL_tsDevAttribute *num = add(0x0006, 0x0000, 1, 0x10, 1);
    const uint8_t text[] = {11, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};

    // The row's size counts the characters: the node keeps the length byte besides them.
    EXPECT_EQ(ZDEV_psDevAttributeSetArray(list_, 0x0000, 0x0005, 1, text, sizeof(text)), str);
    EXPECT_EQ(str->uValue.sArray.u8Length, 9);
    EXPECT_EQ(memcmp(str->uValue.sArray.pu8Data, text, 9), 0);
    EXPECT_EQ(str->u8Changed, 1);
    ZDEV_psDevAttributeSetArray(list_, 0x0000, 0x0005, 1, text, sizeof(text));
    EXPECT_EQ(str->u8Changed, 0);
    const uint8_t shorter[] = {11, 'h', 'e'};
    ZDEV_psDevAttributeSetArray(list_, 0x0000, 0x0005, 1, shorter, sizeof(shorter));
    EXPECT_EQ(str->u8Changed, 1);  // same first bytes, other length
    EXPECT_EQ(str->uValue.sArray.u8Length, 3);

    // A number never lands on a string's buffer pointer, nor bytes on a number.
    uint8_t *buffer = str->uValue.sArray.pu8Data;
    EXPECT_EQ(ZDEV_psDevAttributeSetU32(list_, 0x0000, 0x0005, 1, 0x41414141), nullptr);
    EXPECT_EQ(ZDEV_psDevAttributeSetU64(list_, 0x0000, 0x0005, 1, 1), nullptr);
    EXPECT_EQ(str->uValue.sArray.pu8Data, buffer);
    EXPECT_EQ(ZDEV_psDevAttributeSetArray(list_, 0x0006, 0x0000, 1, text, 2), nullptr);
    EXPECT_EQ(num->uValue.u32Value, 0u);
    EXPECT_EQ(ZDEV_psDevAttributeSetArray(list_, 0x0000, 0x0005, 1, nullptr, 3), nullptr);
    EXPECT_EQ(ZDEV_psDevAttributeSetArray(list_, 0x0000, 0x0005, 1, text, -1), nullptr);
}

}  // namespace

}  // namespace device_registry_test
