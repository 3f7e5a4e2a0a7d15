// Device heartbeat: the battery curve across its range, the common tags, the device-type rule
// table by family, the old fixed layout, bounds of the tagged form, version updates, and a whole
// Basic report through the ZCL core to the heartbeat message.
#include <math.h>

#include <map>

#include "coordinator/coordinator.h"
#include "family_handler_fixture.h"
#include "handlers/device_services.h"
#include "handlers/heartbeat.h"
#include "handlers/heartbeat_tags.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_msg.h"
#include "zcl/zcl.h"

namespace heartbeat_test {

using hfix::HandlerTest;

namespace {

struct Item {
    uint16_t pid;
    uint8_t type;
    uint64_t value;
    std::string text;
};

std::vector<Item> parse_new(ZDEV_tsDevListItem *dev, std::vector<uint8_t> payload, size_t len = 0)
{
    ZdevHeartBeat_tsList l;
    ZdevHeartBeat_vListInit(&l);
    ZdevHeartBeat_vHeartbeatNewGetItem(dev, dev->psDevObject->u32ModelKey, payload.data(),
                                       len ? len : payload.size(), &l);
    std::vector<Item> out;
    for (ZdevHeartBeat_tsItem *p = l.psHead; p; p = p->psNext) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= (uint64_t)p->au8Value[i] << (8 * i);
        out.push_back({p->u16PropertyId, p->u8DataType, v, p->pcText ? p->pcText : ""});
    }
    ZdevHeartBeat_vHeartbeatItemFree(&l);
    return out;
}

// A tagged record: the length byte first.
std::vector<uint8_t> record(std::vector<uint8_t> entries)
{
    entries.insert(entries.begin(), (uint8_t)entries.size());
    return entries;
}

const Item *find(const std::vector<Item> &v, uint16_t pid)
{
    for (const Item &i : v) {
        if (i.pid == pid) return &i;
    }
    return nullptr;
}

// The item of the property; a missing one fails the check that reads it.
Item item(const std::vector<Item> &v, uint16_t pid)
{
    if (const Item *i = find(v, pid)) return *i;
    ADD_FAILURE() << "no item of property 0x" << std::hex << pid;
    return Item{};
}

std::vector<uint16_t> pid_list(const std::vector<Item> &v)
{
    std::vector<uint16_t> out;
    for (const Item &i : v) out.push_back(i.pid);
    return out;
}

class Heartbeat : public HandlerTest {};

}  // namespace

TEST(HeartbeatBattery, CurveAcrossItsRange)
{
    const struct {
        uint32_t mv;
        uint8_t pct;
    } cases[] = {{0, 0}, {2599, 0}, {2600, 1}, {2700, 12}, {2800, 32}, {2900, 61}, {2999, 98},
                 {3000, 100}, {3300, 100}, {65535, 100}};
    for (const auto &c : cases) EXPECT_EQ(ZdevHeartBeat_u8BatteryPercent(c.mv), c.pct) << c.mv;
    // Never outside 0..100 on the way up.
    uint8_t last = 0;
    for (uint32_t v = 2600; v < 3000; v++) {
        uint8_t p = ZdevHeartBeat_u8BatteryPercent(v);
        EXPECT_LE(p, 100);
        EXPECT_GE(p + 1, last) << v;
        last = p;
    }
}

TEST_F(Heartbeat, VoltageAndVersionTagsGiveOnlyTheirItemsAndTheLinkQuality)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    d->psDevObject->u8AppVer = 9;
    ZCL_vSetRecvLqi(200);
    auto items = parse_new(d, record({1, 0x21, 0xB8, 0x0B, 8, 0x21, 0x05, 0x02}));  // 3000 mV, app 5 hw 2
    EXPECT_EQ(pid_list(items), (std::vector<uint16_t>{0x8008, 0x8001, 0x800D, 0x800E, 0x8007}));
    EXPECT_EQ(item(items, 0x8008).value, 3000u);
    EXPECT_EQ(item(items, 0x8008).type, 0x21);
    EXPECT_EQ(item(items, 0x8001).value, 100u);
    EXPECT_EQ(item(items, 0x800D).value, 5u);  // from the record, not the stored 9
    EXPECT_EQ(item(items, 0x800E).value, 2u);
    EXPECT_EQ(item(items, 0x8007).value, 200u);

    // A model of key 301 and above carries its version as text.
    ZDEV_tsDevListItem *l = device(443, 0x0107, 0x1002);
    items = parse_new(l, record({8, 0x21, 0x05, 0x02}));
    EXPECT_EQ(pid_list(items), (std::vector<uint16_t>{0x802A, 0x800E, 0x8007}));
    EXPECT_EQ(item(items, 0x802A).text, "0.0.0_0005");
}

TEST_F(Heartbeat, WithoutVersionTagTheStoredVersionsAreReported)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    d->psDevObject->u8AppVer = 9;
    d->psDevObject->u8HardVer = 3;
    auto items = parse_new(d, record({3, 0x28, 0x19}));  // temperature 25
    EXPECT_EQ(pid_list(items), (std::vector<uint16_t>{0x8006, 0x800D, 0x800E, 0x8007}));
    EXPECT_EQ(item(items, 0x8006).value, 25u);
    EXPECT_EQ(item(items, 0x800D).value, 9u);
    EXPECT_EQ(item(items, 0x800E).value, 3u);
    // Key 72 reports no voltage from tag 1.
    ZDEV_tsDevListItem *c = device(72, 0x0203, 0x1003);
    EXPECT_EQ(find(parse_new(c, record({1, 0x21, 0xB8, 0x0B})), 0x8008), nullptr);
}

TEST_F(Heartbeat, CommonTagsDecodeTheirFields)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    device(53, 0x0402, 0x2222);
    ZDEV_tsDevListItem *coord = ZCDEV_psGetCoordinator();
    (void)coord;
    auto items = parse_new(d, record({4, 0x21, 0x58, 0xA3,                  // bits
                                      5, 0x21, 0x10, 0x00,                  // 0x8002
                                      6, 0x24, 0x34, 0x12, 7, 8, 9,         // 40-bit record
                                      9, 0x21, 0x22, 0x11,                  // 0x804E
                                      10, 0x21, 0x22, 0x22,                 // parent 0x2222
                                      12, 0x20, 0x44}));
    EXPECT_EQ(item(items, 0x800A).value, 0xAu);
    EXPECT_EQ(item(items, 0x8009).value, 0x3u);
    EXPECT_EQ(item(items, 0x800B).value, 0x5u);
    EXPECT_EQ(item(items, 0x800C).value, 1u);
    EXPECT_EQ(item(items, 0x800C).type, 0x10);
    EXPECT_EQ(item(items, 0x8002).value, 0x10u);
    EXPECT_EQ(item(items, 0x8003).value, 0x1234u);
    EXPECT_EQ(item(items, 0x8004).value, 7u);
    EXPECT_EQ(item(items, 0x8005).value, 8u);
    EXPECT_EQ(item(items, 0x800F).value, 9u);
    EXPECT_EQ(item(items, 0x804E).value, 0x1122u);
    EXPECT_EQ(item(items, 0x8012).text, "velk.158d000000002222");
    EXPECT_EQ(item(items, 0x8050).value, 0x44u);
}

// Tag 16 is the device's wish to be told the gateway's cloud-link state: it goes to the
// network-status store with its byte.
TEST_F(Heartbeat, NetworkStatusTagReachesTheNotifyStore)
{
    static std::vector<std::pair<uint64_t, int>> wishes;
    wishes.clear();
    ZDEV_tsDeviceServices s = {};
    s.pfnNetworkNotifyStatus = [](ZDEV_tsDevObject *o, uint8_t v) {
        wishes.emplace_back(o->u64MacAddr, v);
        return 0;
    };
    ZDEV_vSetDeviceServices(&s);
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    auto items = parse_new(d, record({16, 0x20, 0x01, 12, 0x20, 0x44}));
    parse_new(d, record({16, 0x20, 0x00}));
    ZDEV_vSetDeviceServices(nullptr);
    ASSERT_EQ(wishes.size(), 2u);
    EXPECT_EQ(wishes[0].first, d->psDevObject->u64MacAddr);
    EXPECT_EQ(wishes[0].second, 1);
    EXPECT_EQ(wishes[1].second, 0);
    EXPECT_NE(find(items, 0x8050), nullptr);  // the other tags of the record still count
}

TEST_F(Heartbeat, ParentZeroIsTheGatewayItself)
{
    ZCDEV_vCoordinatorReset();
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    auto items = parse_new(d, record({10, 0x21, 0x00, 0x00}));
    ASSERT_NE(find(items, 0x8012), nullptr);
    EXPECT_EQ(item(items, 0x8012).text, std::string(ZCDEV_psGetCoordinatorInfo()->acGwDid));
}

TEST_F(Heartbeat, DeviceTypeTagsFollowTheFamilyRules)
{
    const struct {
        uint32_t key;
        uint16_t deviceId;
        std::vector<uint8_t> entry;
        uint16_t pid;
        uint64_t value;
        uint8_t type;
    } cases[] = {
        {7, 0x0000, {100, 0x20, 1}, 7, 1, 0x20},         // switch family 7
        {11, 0x0051, {100, 0x10, 1}, 1, 1, 0x10},        // plug family 11
        {25, 0x0051, {100, 0x10, 1}, 1, 1, 0x10},        // a plug of family 11 by the plug module's match
        {391, 0x0100, {101, 0x20, 254}, 2, 100, 0x20},   // level percent
        {391, 0x0100, {101, 0x20, 255}, 2, 100, 0x20},
        {391, 0x0100, {101, 0x20, 0}, 2, 0, 0x20},
        {391, 0x0100, {101, 0x20, 127}, 2, 50, 0x20},
        {353, 0x0301, {102, 0x21, 0x10, 0x00}, 3, 1600, 0x23},  // u16 x 100
        {13, 0x0203, {100, 0x20, 55}, 2, 55, 0x20},      // curtain position
        {15, 0x0402, {100, 0x20, 3}, 3, 3, 0x20},
        {1048, 0x0301, {201, 0x27, 1, 2, 3, 4, 5, 6, 7, 8}, 90, 0x0807060504030201ull, 0x27},
        {11, 0x0051, {152, 0x23, 0x10, 0x27, 0, 0}, 5, 10000, 0x23},
        {391, 0x0100, {103, 0x23, 0x78, 0x56, 0x34, 0x12}, 17, 0x12345678, 0x23},
        {425, 0x0100, {115, 0x20, 254}, 34, 100, 0x20},  // by the model key itself
    };
    uint16_t sid = 0x3000;
    for (const auto &c : cases) {
        ZDEV_tsDevListItem *d = device(c.key, c.deviceId, sid++);
        auto items = parse_new(d, record(c.entry));
        const Item *i = find(items, c.pid);
        ASSERT_NE(i, nullptr) << "key " << c.key << " tag " << (int)c.entry[0];
        EXPECT_EQ(i->value, c.value) << "key " << c.key << " tag " << (int)c.entry[0];
        EXPECT_EQ(i->type, c.type) << "key " << c.key << " tag " << (int)c.entry[0];
    }
}

TEST_F(Heartbeat, DeviceTypeTagsWithFormsOfTheirOwn)
{
    // Curtain status bits.
    auto items = parse_new(device(444, 0x0203, 0x1001), record({102, 0x20, 0xA5}));
    EXPECT_EQ(item(items, 6).value, 1u);
    EXPECT_EQ(item(items, 7).value, 0u);
    EXPECT_EQ(item(items, 8).value, 1u);
    EXPECT_EQ(item(items, 5).value, 5u);
    // A float times 1000 stays a float; times 100 becomes an integer.
    float f = 1.5f;
    uint8_t fb[4];
    memcpy(fb, &f, 4);
    items = parse_new(device(11, 0x0051, 0x1002),
                      record({149, 0x39, fb[0], fb[1], fb[2], fb[3], 150, 0x39, fb[0], fb[1], fb[2], fb[3]}));
    float out;
    uint32_t bits = (uint32_t)item(items, 2).value;
    memcpy(&out, &bits, 4);
    EXPECT_FLOAT_EQ(out, 1500.0f);
    EXPECT_EQ(item(items, 3).value, 150u);
    EXPECT_EQ(item(items, 3).type, 0x23);
    // Tag 149 of another type on a plug: no item.
    items = parse_new(device(11, 0x0051, 0x1003), record({149, 0x23, 1, 0, 0, 0}));
    EXPECT_EQ(find(items, 2), nullptr);
    // Smoke detector flags: 439 has the extra bits, 440 not.
    items = parse_new(device(439, 0x0402, 0x1004), record({160, 0x21, 0x4D, 0x00}));
    EXPECT_EQ(pid_list(items), (std::vector<uint16_t>{30, 31, 0x8038, 2, 0x802A, 0x800E, 0x8007}));
    items = parse_new(device(440, 0x0402, 0x1005), record({160, 0x21, 0x4D, 0x00}));
    EXPECT_EQ(find(items, 31), nullptr);
    EXPECT_EQ(item(items, 30).value, 1u);
    // Hex texts of the light.
    items = parse_new(device(391, 0x0100, 0x1006), record({161, 0x21, 0x0B, 0xA0, 163, 0x20, 0x07}));
    EXPECT_EQ(item(items, 63).text, "a00b");
    EXPECT_EQ(item(items, 65).text, "07");
    // Water sensor of family 55 with an old application version: no item; newer: property 2.
    ZDEV_tsDevListItem *w = device(55, 0x0402, 0x1007);
    w->psDevObject->u8AppVer = 5;
    EXPECT_EQ(find(parse_new(w, record({100, 0x20, 1})), 2), nullptr);
    w->psDevObject->u8AppVer = 6;
    EXPECT_EQ(item(parse_new(w, record({100, 0x20, 1})), 2).value, 1u);
    // A tag with no rule for the device is skipped; 154 falls to every device.
    items = parse_new(device(53, 0x0402, 0x1008), record({107, 0x20, 1, 154, 0x20, 9}));
    EXPECT_EQ(find(items, 72), nullptr);
    EXPECT_EQ(item(items, 0x8051).value, 9u);
}

TEST(HeartbeatTags, RuleTableShape)
{
    // Every rule names a device-type tag, has keys unless it applies to a whole class, and the
    // device-type tags that take several rules keep their order.
    std::map<int, int> per_tag;
    for (size_t i = 0; i < ZdevHeartBeat_uTagRuleCount; i++) {
        const ZdevHeartBeat_tsTagRule &r = ZdevHeartBeat_asTagRules[i];
        EXPECT_GE(r.u8Tag, 100);
        EXPECT_LE(r.u8Tag, 202);
        if (r.u8Family != HB_FAM_USABLE && r.u8Family != HB_FAM_ANY) {
            EXPECT_NE(r.au16Keys[0], 0) << i;
        }
        per_tag[r.u8Tag]++;
    }
    EXPECT_EQ(ZdevHeartBeat_uTagRuleCount, 144u);
    EXPECT_EQ(per_tag[100], 20);
    EXPECT_EQ(per_tag[101], 14);
    EXPECT_EQ(per_tag[102], 18);
    EXPECT_EQ(per_tag[149], 5);
    EXPECT_EQ(per_tag[150], 7);
    EXPECT_EQ(per_tag[152], 7);
    EXPECT_EQ(per_tag.count(169), 0u);
}

TEST_F(Heartbeat, TaggedRecordIsReadOnlyWithinWhatWasReceived)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    // The value of the second entry runs past the end: the parse ends there.
    auto items = parse_new(d, record({3, 0x20, 0x19, 1, 0x21, 0xB8}));
    EXPECT_NE(find(items, 0x8006), nullptr);
    EXPECT_EQ(find(items, 0x8008), nullptr);
    // A length byte that claims more than arrived: only the received bytes are read.
    std::vector<uint8_t> p = {200, 3, 0x20, 0x19, 1, 0x21};
    items = parse_new(d, p, p.size());
    EXPECT_NE(find(items, 0x8006), nullptr);
    EXPECT_EQ(find(items, 0x8008), nullptr);
    // A string entry whose length byte claims more than the record holds.
    items = parse_new(d, record({3, 0x20, 0x19, 14, 0x42, 50, 'a'}));
    EXPECT_NE(find(items, 0x8006), nullptr);
    // Only the stored versions and the link quality: an empty record.
    items = parse_new(d, {0});
    EXPECT_EQ(pid_list(items), (std::vector<uint16_t>{0x800D, 0x800E, 0x8007}));
}

TEST_F(Heartbeat, OldLayoutFieldsAndShortRecords)
{
    ZDEV_tsDevListItem *d = device(3, 0x0402, 0x1001);
    std::vector<uint8_t> p = {28, 0x02, 0x00, 0x01, 0x21, 0xD4, 0x0B, 0x00, 0x58, 0xA3, 0x00,
                              0x34, 0x12, 7, 8, 9, 0x00, 0x10, 0x00, 0x00, 0x19};
    ZdevHeartBeat_tsList l;
    ZdevHeartBeat_vListInit(&l);
    ASSERT_EQ(ZdevHeartBeat_iHeartbeatOldGetItem(d, p.data(), p.size(), &l), 0);
    std::map<uint16_t, uint64_t> got;
    for (ZdevHeartBeat_tsItem *i = l.psHead; i; i = i->psNext) got[i->u16PropertyId] = i->au8Value[0] | i->au8Value[1] << 8;
    ZdevHeartBeat_vHeartbeatItemFree(&l);
    EXPECT_EQ(got[1], 1u);
    EXPECT_EQ(got[0x8008], 3028u);
    EXPECT_EQ(got[0x8001], 100u);
    EXPECT_EQ(got[0x800A], 0xAu);
    EXPECT_EQ(got[0x8009], 0x3u);
    EXPECT_EQ(got[0x800B], 0x5u);
    EXPECT_EQ(got[0x800C], 1u);
    EXPECT_EQ(got[0x8003], 0x1234u);
    EXPECT_EQ(got[0x8004], 7u);
    EXPECT_EQ(got[0x8005], 8u);
    EXPECT_EQ(got[0x800F], 9u);
    EXPECT_EQ(got[0x8002], 0x10u);
    EXPECT_EQ(got[0x8006], 0x19u);
    // One-byte voltage: byte x 100 + 200.
    p[4] = 0x20;
    p[5] = 27;
    ZdevHeartBeat_vListInit(&l);
    ZdevHeartBeat_iHeartbeatOldGetItem(d, p.data(), p.size(), &l);
    ASSERT_TRUE(l.psHead && l.psHead->psNext);
    EXPECT_EQ(l.psHead->psNext->u16PropertyId, 0x8008);
    EXPECT_EQ(l.psHead->psNext->au8Value[0] | l.psHead->psNext->au8Value[1] << 8, 2900);
    ZdevHeartBeat_vHeartbeatItemFree(&l);
    // A record that ends before its last field is refused whole.
    ZdevHeartBeat_vListInit(&l);
    EXPECT_EQ(ZdevHeartBeat_iHeartbeatOldGetItem(d, p.data(), 20, &l), -1);
    EXPECT_EQ(l.psHead, nullptr);
}

TEST_F(Heartbeat, VersionsFromTheRecordUpdateTheDevice)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    d->psDevObject->u8AppVer = 1;
    d->psDevObject->u8HardVer = 1;
    auto p = record({8, 0x21, 0x07, 0x03});
    ZdevHeartBeat_vHeartbeatNewHandle(d, p.data(), p.size());
    EXPECT_EQ(d->psDevObject->u8AppVer, 7);
    EXPECT_EQ(d->psDevObject->u8HardVer, 3);
}

TEST_F(Heartbeat, BasicReportThroughTheCoreBecomesOneHeartbeatMessage)
{
    ZDEV_tsDevListItem *d = device(53, 0x0402, 0x1001);
    // Basic 0xFF01, character string of the tagged record: 2900 mV.
    std::vector<uint8_t> v = record({1, 0x21, 0x54, 0x0B, 8, 0x21, 0x05, 0x02});
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, 0x1001};
    ZCL_vRecvReportAttribute(a, 1, 0x0000, 0xFF01, 0x115F, -40, 0x42, v.data(), v.size(), 9);
    bool seen = false;
    for (const auto &x : values()) {
        if (x.cmd == "heartbeat" && x.pid == 0x8008) {
            seen = true;
            EXPECT_EQ(x.value->valuedouble, 2900);
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(num(0x8001, "heartbeat"), 61);
    EXPECT_EQ(d->psDevObject->u8AppVer, 5);

    // The same record from an NXP coordinator (0x8F06: head, the value from offset 10, the link
    // quality last) reaches the same place as Basic 0xFF01.
    clear();
    std::vector<uint8_t> f = {1, 0x10, 0x01, 1, 10, 0x00, 0x00, 0xFF, 0x01, 0x41};
    f.insert(f.end(), v.begin(), v.end());
    f.push_back(200);
    ZNXP_iDataParse(ZNXP_MSG_BASIC_FF01_REPORT, f.data(), (uint16_t)f.size());
    EXPECT_EQ(num(0x8001, "heartbeat"), 61);
}

TEST_F(Heartbeat, AnswerToADeviceThatAsksForIt)
{
    ZDEV_tsDevListItem *d = device(443, 0x0107, 0x1001);
    auto items = parse_new(d, record({18, 0x20, 0x01}));
    ASSERT_EQ(hfix::g_transport.size(), 1u);
    EXPECT_EQ(hfix::g_transport[0].msgType, 0x74);
    EXPECT_EQ(hfix::g_transport[0].data, (std::vector<uint8_t>{0x01, 0x20}));
    EXPECT_EQ(hfix::g_transport[0].origin, 1);
    hfix::g_transport.clear();
    parse_new(d, record({18, 0x20, 0x00}));
    EXPECT_TRUE(hfix::g_transport.empty());
}

TEST_F(Heartbeat, DeviceThatOnlyShowsItIsAliveSendsAnEmptyHeartbeat)
{
    ZDEV_tsDevListItem *d = device(2, 0x0107, 0x1001);
    ZdevHeartBeat_vDevHeartbeatReport(d);
    ASSERT_EQ(hfix::g_published.size(), 1u);
    const cJSON *m = hfix::g_published[0];
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(m, "cmd")), "heartbeat");
    const cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItem(m, "params"), 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(entry, "did")), "velk.158d000000001001");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(entry, "res_list")), 0);
}

}  // namespace heartbeat_test
