// The device automation agent and rule translation: the rule store (exact ids, reused linkage ids,
// adds without an id refused), the data-list check against a device's version, the packed messages
// (checked field by field with a small wire reader of the test's own), the TLV reports, address
// tables and the sync walk through its states on a driven clock.
#include <unistd.h>

#include <functional>
#include <map>

#include "automation/automate_agent.h"
#include "automation/automate_rule.h"
#include "velk_fixture.h"

namespace automate_agent_test {

using namespace velk_test;

namespace {

// A minimal protobuf wire reader: field number -> list of (varint value or bytes).
struct Field {
    uint64_t v = 0;
    std::vector<uint8_t> bytes;
    bool isBytes = false;
};
std::multimap<int, Field> decode(const std::vector<uint8_t> &b)
{
    std::multimap<int, Field> out;
    size_t i = 0;
    auto varint = [&]() {
        uint64_t v = 0;
        for (int s = 0; i < b.size(); s += 7) {
            uint8_t c = b[i++];
            v |= (uint64_t)(c & 0x7F) << s;
            if (!(c & 0x80)) break;
        }
        return v;
    };
    while (i < b.size()) {
        uint64_t key = varint();
        Field f;
        if ((key & 7) == 0) {
            f.v = varint();
        } else if ((key & 7) == 2) {
            size_t n = (size_t)varint();
            f.bytes.assign(b.begin() + (long)i, b.begin() + (long)std::min(b.size(), i + n));
            f.isBytes = true;
            i += n;
        } else {
            ADD_FAILURE() << "unexpected wire type " << (key & 7);
            break;
        }
        out.emplace((int)(key >> 3), f);
    }
    return out;
}

// The first field of the number; a missing one fails the check that reads it.
Field field(const std::multimap<int, Field> &m, int number)
{
    auto it = m.find(number);
    if (it != m.end()) return it->second;
    ADD_FAILURE() << "no field " << number;
    return Field{};
}

std::vector<uint8_t> pack(AutomateMessage *m)
{
    std::vector<uint8_t> b(automate_message__get_packed_size(m));
    automate_message__pack(m, b.data());
    return b;
}

cJSON *json(const char *t) { return cJSON_Parse(t); }

class Agent : public Fixture {
protected:
    void TearDown() override
    {
        Automate_vReset();
        Fixture::TearDown();
    }

    void add(const char *t)
    {
        cJSON *j = json(t);
        EXPECT_EQ(Automate_vDataAdd(j), 0) << t;
        cJSON_Delete(j);
    }

    static const cJSON *rules() { return storage_entry_get_itemObject("automateDateList"); }
    static double num(const cJSON *o, const char *k) { return cJSON_GetNumberValue(cJSON_GetObjectItem(o, k)); }

    // The queued automation messages: (index, body) of each, in order.
    static std::vector<std::pair<uint8_t, std::vector<uint8_t>>> queued()
    {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (ZSDEV_tsVelkTransportV2Msg *m = ZSDEV_psVelkTransportV2Head(); m; m = m->psNext) {
            std::vector<uint8_t> payload;
            for (unsigned k = 0; k < m->u8FrameAll; k++) {
                const uint8_t *f = m->ppu8Frames[k];
                size_t head = m->u8FrameAll > 1 ? 9 : 7;
                payload.insert(payload.end(), f + head, f + head + f[3]);
            }
            out.push_back({m->u8Index, std::vector<uint8_t>(payload.begin() + 4, payload.end())});
        }
        return out;
    }
};

TEST_F(Agent, RulesAreFoundByExactIdAndDeletedIdsAreReused)
{
    add(R"({"1":"10","21":5})");
    add(R"({"1":"1","21":7})");  // a prefix of "10" is another rule
    ASSERT_EQ(cJSON_GetArraySize(rules()), 2);
    EXPECT_EQ(num(cJSON_GetArrayItem(rules(), 0), "devLinkageId"), 1);
    EXPECT_EQ(num(cJSON_GetArrayItem(rules(), 1), "devLinkageId"), 2);
    add(R"({"1":"10","21":9})");  // replaces its own rule
    EXPECT_EQ(cJSON_GetArraySize(rules()), 2);
    EXPECT_EQ(num(cJSON_GetObjectItem(cJSON_GetArrayItem(rules(), 0), "params"), "21"), 9);
    EXPECT_EQ(num(cJSON_GetArrayItem(rules(), 0), "version"), 3);
    cJSON *noId = json(R"({"21":1})");
    EXPECT_EQ(Automate_vDataAdd(noId), -1);
    cJSON_Delete(noId);
    EXPECT_EQ(storage_entry_get_itemNum("automateVersion", 0), 3);

    cJSON *del = json(R"({"linkageIds":["10", 5, "nope"]})");
    EXPECT_EQ(Automate_vDataDel(del), 0);
    cJSON_Delete(del);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(rules(), 0), "params"), nullptr);
    EXPECT_EQ(storage_entry_get_itemNum("automateVersion", 0), 4);
    add(R"({"1":"30"})");  // takes the deleted entry and its id
    EXPECT_EQ(cJSON_GetArraySize(rules()), 2);
    EXPECT_EQ(num(cJSON_GetArrayItem(rules(), 0), "devLinkageId"), 1);
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 0), 2);

    cJSON *en = json(R"({"linkageId":"1","enable":0,"time":99})");
    EXPECT_EQ(Automate_vDataEnable(en), 0);
    cJSON_Delete(en);
    const cJSON *p = cJSON_GetObjectItem(cJSON_GetArrayItem(rules(), 1), "params");
    EXPECT_EQ(num(p, "21"), 99);
    EXPECT_EQ(cJSON_GetObjectItem(p, "23"), nullptr);  // only keys the rule has are set
    // The store survives a reload from its file.
    storage_entry_list_reset();
    ASSERT_EQ(storage_entry_list_load(), 0);
    EXPECT_EQ(cJSON_GetArraySize(rules()), 2);
    EXPECT_EQ(storage_entry_get_itemNum("automateVersion", 0), 6);
}

// A delete or enable naming no stored rule changes nothing, yet still saves the store, as any
// change would: the file comes back after it was lost.
TEST_F(Agent, UnknownRuleIdsChangeNothingButStillSaveTheStore)
{
    struct Case {
        const char *params;
        int (*call)(const cJSON *);
    } cases[] = {
        {R"({"linkageIds":["nope"]})", Automate_vDataDel},
        {R"({"linkageId":"nope","enable":0})", Automate_vDataEnable},
    };
    add(R"({"1":"10","21":5})");
    const double version = storage_entry_get_itemNum("automateVersion", 0);
    const std::string file = dir_ + "/ostrel.info";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_EQ(unlink(file.c_str()), 0);
        advance(AUTOMATE_SYNC_DELAY_MS);  // the pending sync runs: no timer left
        ASSERT_EQ(Automate_u16SyncTimerId(), 0);
        cJSON *j = json(c.params);
        EXPECT_EQ(c.call(j), 0);
        cJSON_Delete(j);
        EXPECT_EQ(access(file.c_str(), F_OK), 0);
        EXPECT_NE(Automate_u16SyncTimerId(), 0);  // the sync is planned again
        EXPECT_EQ(storage_entry_get_itemNum("automateVersion", 0), version);
        EXPECT_EQ(num(cJSON_GetObjectItem(cJSON_GetArrayItem(rules(), 0), "params"), "21"), 5);
    }
}

TEST_F(Agent, DataListCheckSendsNewerRulesOneDeleteListAndTheVersion)
{
    ZDEV_tsDevListItem *d = device(0x4000, AUTOMATE_MODEL_KEY, 40);
    uint64_t mac = d->psDevObject->u64MacAddr;
    add(R"({"1":"a","21":100})");  // v1
    add(R"({"1":"b","21":5})");    // v2
    add(R"({"1":"c"})");           // v3
    add(R"({"1":"d"})");           // v4
    add(R"({"1":"e"})");           // v5
    cJSON *del = json(R"({"linkageIds":["c"]})");
    Automate_vDataDel(del);  // v6
    cJSON_Delete(del);
    add(R"({"1":"b","21":6})");  // v7
    g_written.clear();
    ASSERT_EQ(Automate_vCheckDataList(mac, 5), 0);
    auto q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].first, AUTOMATE_IDX_RULE);
    auto rule = decode(q[0].second);
    EXPECT_EQ(field(rule, 1).v, (uint64_t)(2 | 1 << 12));  // rule "b": stored id 2, type 1
    EXPECT_EQ(field(rule, 3).v, 6u);
    EXPECT_EQ(q[1].first, AUTOMATE_IDX_DELETE);
    auto dl = decode(q[1].second);
    ASSERT_EQ(dl.count(1), 1u);
    EXPECT_EQ(field(decode(dl.find(1)->second.bytes), 1).v, (uint64_t)(3 | 1 << 12));
    EXPECT_EQ(q[2].first, AUTOMATE_IDX_VERSION);
    // version 7, four live rules, checksum of (linkage id + "21") over live rules.
    uint32_t sum = (0x1001 + 100) + (0x1002 + 6) + 0x1004 + 0x1005;
    std::vector<uint8_t> want = {1, 0x23, 0, 0, 0, 7, 2, 0x21, 0, 4, 3, 0x23, (uint8_t)(sum >> 24),
                                 (uint8_t)(sum >> 16), (uint8_t)(sum >> 8), (uint8_t)sum};
    EXPECT_EQ(q[2].second, want);
    ZSDEV_vVelkTransportV2Reset();
    EXPECT_EQ(Automate_vCheckDataList(mac, 7), -1);  // up to date: nothing
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 0u);
}

TEST_F(Agent, PackedRuleCarriesTheFieldsItAsksFor)
{
    cJSON *r = json(R"({"1":"r","devLinkageId":4097,"21":3,"22":-1,"23":1,
        "2":{"5":1,"3":[{"12":2,"14":"velk.158d0000abcd","11":"4.1.85","13":"1","6":3,"7":"08:00","15":"09:00",
                        "30":4,"33":1,"31":1}]},
        "4":{"3":[{"12":1,"14":"velk.158d00001234","13":"2","9":7,"10":0},{"12":1,"10":-1,"28":1}]}})");
    AutomateMessage *m = Automate_CreateAutomateMsg(r);
    ASSERT_NE(m, nullptr);
    auto f = decode(pack(m));
    EXPECT_EQ(field(f, 1).v, 4097u);
    EXPECT_EQ(field(f, 3).v, 3u);
    EXPECT_EQ((int64_t)field(f, 4).v, -1);  // a negative int32 in ten bytes
    EXPECT_EQ(field(f, 5).v, 1u);
    auto cnds = decode(field(f, 2).bytes);
    EXPECT_EQ(field(cnds, 2).v, 1u);
    auto c0 = decode(field(cnds, 1).bytes);
    EXPECT_EQ(field(c0, 2).v, 0x158d0000abcdull);
    EXPECT_EQ(field(c0, 7).v, 0u);  // unresolved device: value 0
    EXPECT_EQ(field(c0, 8).v, 3u);
    EXPECT_EQ(field(c0, 9).v, 5u);  // moment + cross-shot
    EXPECT_EQ(field(c0, 10).v, 4u);
    const std::vector<uint8_t> hours = field(c0, 11).bytes;
    EXPECT_EQ(std::string(hours.begin(), hours.end()), "08:00-09:00");
    auto acts = decode(field(f, 6).bytes);
    ASSERT_EQ(acts.count(1), 2u);
    auto a0 = decode(acts.find(1)->second.bytes);
    EXPECT_EQ(field(a0, 8).v, 2u);
    EXPECT_EQ(field(a0, 9).v, 7u);
    EXPECT_EQ(a0.count(10), 1u);  // a delay of 0 is still sent
    auto a1 = decode(std::next(acts.find(1))->second.bytes);
    EXPECT_EQ(field(a1, 1).v, 30u);
    EXPECT_EQ(a1.count(10), 0u);
    EXPECT_EQ(a1.count(4) + a1.count(5), 0u);
    Automate_vAutomateMsgFree(m);
    cJSON_Delete(r);

    // Without conditions there is no field 2; without actions field 6 is an empty message.
    cJSON *bare = json(R"({"1":"x"})");
    m = Automate_CreateAutomateMsg(bare);
    std::vector<uint8_t> b = pack(m);
    auto g = decode(b);
    EXPECT_EQ(g.count(2), 0u);
    ASSERT_EQ(g.count(6), 1u);
    EXPECT_TRUE(g.find(6)->second.bytes.empty());
    EXPECT_EQ((int64_t)field(g, 1).v, -1);
    Automate_vAutomateMsgFree(m);
    cJSON_Delete(bare);
}

TEST_F(Agent, CommandMappingOfLightingClusters)
{
    struct Case {
        uint16_t cluster, attribute;
        const char *value;
        bool hasCommand;
        uint16_t command;
    } cases[] = {{0x0008, 0x0000, "30", true, 4}, {0x0300, 0x0007, "300", true, 10}, {0x0300, 0x0003, "1", true, 7},
                 {0x0300, 0x0004, "1", true, 7},  {0x0006, 0x0000, "2", true, 2},    {0x0006, 0x0000, "1", true, 1},
                 {0x0006, 0x0000, "3", false, 0}, {0x0006, 0x4003, "1", false, 0},   {0x0102, 0x0008, "1", false, 0}};
    for (const Case &c : cases) {
        Automate_tsDevFun f = {};
        f.u16Cluster = c.cluster, f.u16Attribute = c.attribute;
        Automate_vDevFunCommand(&f, c.value);
        EXPECT_EQ(f.u8HasCommand != 0, c.hasCommand) << c.cluster << "/" << c.attribute << "=" << c.value;
        EXPECT_EQ(f.u16Command, c.command);
    }
    // A delete list of n rules is n items with field 1 only.
    cJSON *a = json("[4097, 4098, \"x\"]");
    DeleteList *l = Automate_CreateDeleteList(a);
    std::vector<uint8_t> b(delete_list__get_packed_size(l));
    delete_list__pack(l, b.data());
    auto d = decode(b);
    ASSERT_EQ(d.count(1), 3u);
    auto it = d.find(1);
    EXPECT_EQ(field(decode(it->second.bytes), 1).v, 4097u);
    EXPECT_EQ(decode((++it)->second.bytes).size(), 1u);
    EXPECT_EQ(Automate_iDeleteListPrint(b.data(), b.size()), 0);
    EXPECT_EQ(Automate_iDeleteListPrint((const uint8_t *)"\x0a\x05\x08", 3), -1);
    Automate_vDeleteListFree(l);
    cJSON_Delete(a);
    cJSON *empty = json("[]");
    EXPECT_EQ(Automate_CreateDeleteList(empty), nullptr);
    cJSON_Delete(empty);
}

TEST_F(Agent, TlvReportsAreReadWithinTheirLength)
{
    const uint8_t report[] = {1, 0x23, 0, 0, 0, 9, 9, 0x20, 1, 2, 0x21, 0, 3, 5, 0x23, 0, 0, 0x12, 0x34};
    Automate_tsDataReport r;
    EXPECT_EQ(Automate_iDataReportDecode(report, sizeof report, &r), 0);
    EXPECT_EQ(r.u32Version, 9u);
    EXPECT_EQ(r.u16Count, 3u);
    EXPECT_EQ(r.u32AddrChecksum, 0x1234u);
    EXPECT_EQ(r.u8Seen, 1 | 2 | 8);
    // A value cut short ends the walk; the fields before it stay.
    EXPECT_EQ(Automate_iDataReportDecode(report, sizeof report - 2, &r), -1);
    EXPECT_EQ(r.u32Version, 9u);
    EXPECT_EQ(r.u8Seen & 8, 0);
    const uint8_t badType[] = {1, 0x41, 200, 1};
    EXPECT_EQ(Automate_iDataReportDecode(badType, sizeof badType, &r), -1);
    uint8_t seq = 7;
    const uint8_t hb[] = {2, 0x20, 5, 1, 0x20, 3, 1, 0x20, 4};
    EXPECT_EQ(Automate_iHeartbeatSeqDecode(hb, sizeof hb, &seq), 0);
    EXPECT_EQ(seq, 4);
    EXPECT_EQ(Automate_iHeartbeatSeqDecode(hb, 3, &seq), 0);
    EXPECT_EQ(seq, 0);  // no tag 1: answered with 0
    EXPECT_EQ(Automate_iHeartbeatSeqDecode(hb, 1, &seq), -1);

    // The heartbeat answer and the address table through the transport.
    ZDEV_tsDevListItem *sw = device(0x4000, AUTOMATE_MODEL_KEY, 40);
    device(0x0101);
    EXPECT_EQ(Automate_iReportPxyHeatbeat(sw->psDevObject->u64MacAddr, hb, sizeof hb), 0);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].first, AUTOMATE_IDX_HEARTBEAT);
    EXPECT_EQ(q[0].second, (std::vector<uint8_t>{1, 0x20, 4}));
    ZSDEV_vVelkTransportV2Reset();
    // A matching address checksum sends no table; a different one sends the whole table.
    const uint8_t same[] = {5, 0x23, 0, 0, 0x41, 0x01};
    Automate_iReportDataVersion(sw->psDevObject->u64MacAddr, same, sizeof same);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 0u);
    const uint8_t other[] = {5, 0x23, 0, 0, 0, 1};
    Automate_iReportDataVersion(sw->psDevObject->u64MacAddr, other, sizeof other);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].first, AUTOMATE_IDX_ADDRESS);
    ASSERT_EQ(q[0].second.size(), 21u);
    EXPECT_EQ(q[0].second[0], AUTOMATE_ADDR_FULL);
}

TEST_F(Agent, SyncWalkTakesDevicesThroughTheirStates)
{
    ZDEV_tsDevListItem *a = device(0x4001, AUTOMATE_MODEL_KEY, 40);
    ZDEV_tsDevListItem *b = device(0x4002, AUTOMATE_MODEL_KEY, 41);
    ZDEV_tsDevListItem *off = device(0x4003, AUTOMATE_MODEL_KEY, 40);
    ZDEV_tsDevListItem *old = device(0x4004, AUTOMATE_MODEL_KEY, 39);
    EXPECT_EQ(Automate_AddDevToSyncList(off->psDevObject), 0);
    EXPECT_EQ(Automate_AddDevToSyncList(a->psDevObject), 0);
    EXPECT_EQ(Automate_AddDevToSyncList(b->psDevObject), 0);
    EXPECT_EQ(Automate_AddDevToSyncList(old->psDevObject), -1);
    off->psDevObject->u8DevStatus = 1;
    const cJSON *devs = storage_entry_get_itemObject("automateDevices");
    ASSERT_EQ(cJSON_GetArraySize(devs), 3);
    auto flags = [&](int i) { return (int)num(cJSON_GetArrayItem(devs, i), "flags"); };
    ZSDEV_vVelkTransportV2Reset();
    add(R"({"1":"r1"})");
    EXPECT_NE(Automate_u16SyncTimerId(), 0);
    advance(AUTOMATE_SYNC_DELAY_MS);
    // The offline device is given up; the first live one is served and waited on.
    EXPECT_EQ(flags(0), AUTOMATE_SYNC_GIVEN_UP);
    EXPECT_EQ(flags(1), AUTOMATE_SYNC_SENT);
    EXPECT_EQ(flags(2), AUTOMATE_SYNC_PENDING);
    // It confirms; the next step serves the second.
    const uint8_t ok[] = {0, 0, 0, 0, 1};
    Automate_iReportErrorCode(a->psDevObject->u64MacAddr, ok, sizeof ok);
    EXPECT_EQ(flags(1), AUTOMATE_SYNC_CONFIRMED);
    advance(AUTOMATE_STEP_MS);
    EXPECT_EQ(flags(2), AUTOMATE_SYNC_SENT);
    // Silent for 30 s: given up, and the walk ends without a timer.
    advance(AUTOMATE_WAIT_MS + AUTOMATE_STEP_MS);
    EXPECT_EQ(flags(2), AUTOMATE_SYNC_GIVEN_UP);
    EXPECT_EQ(Automate_u16SyncTimerId(), 0);
    // A removed device leaves the list.
    EXPECT_EQ(Automate_DelDevFromSyncList(b->psDevObject), 0);
    EXPECT_EQ(cJSON_GetArraySize(devs), 2);
}

TEST_F(Agent, RefusalsAnswerMinusOneAndSendNothing)
{
    // No automation device yet, no rule stored, and one plain device in the device list.
    ZDEV_tsDevListItem *plain = device(0x4010);
    const uint64_t mac = plain->psDevObject->u64MacAddr;
    const uint8_t body[] = {1, 0x23, 0, 0, 0, 1};
    struct {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"add without a rule", [] { return Automate_vDataAdd(nullptr); }},
        {"delete without a rule", [] { return Automate_vDataDel(nullptr); }},
        {"enable without a rule", [] { return Automate_vDataEnable(nullptr); }},
        {"address update without automation devices", [&] { return Automate_vUpdateAllAddr(0, mac, AUTOMATE_ADDR_ONE); }},
        {"address update of a device not in the list", [] { return Automate_vUpdateAllAddr(0, 0x77, AUTOMATE_ADDR_ONE); }},
        {"power-on notify without automation devices", [] { return Automate_iPowerOnNotify(); }},
        {"data-list check without rules", [&] { return Automate_vCheckDataList(mac, 0); }},
        {"frame to a device not in the list", [&] { return Automate_iTransV2Write(0x77, 6, body, sizeof body); }},
        {"sync list add without a device", [] { return Automate_AddDevToSyncList(nullptr); }},
        {"sync list removal without a device", [] { return Automate_DelDevFromSyncList(nullptr); }},
        {"data report without a body", [&] { return Automate_iReportDataVersion(mac, nullptr, 0); }},
    };
    for (const auto &c : cases) {
        ZSDEV_vVelkTransportV2Reset();
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_TRUE(queued().empty()) << c.what;
    }
    EXPECT_EQ(storage_entry_get_itemObject("automateDateList"), nullptr);
}

TEST_F(Agent, BuildersGiveNothingForAMissingRuleOrAnEmptySet)
{
    EXPECT_EQ(Automate_CreateAutomateMsg(nullptr), nullptr);
    cJSON *empty = json(R"({"3":[],"5":1})");
    EXPECT_EQ(Automate_CreateConditions(empty), nullptr);
    EXPECT_EQ(Automate_CreateActions(empty), nullptr);
    EXPECT_EQ(Automate_CreateConditions(nullptr), nullptr);
    cJSON_Delete(empty);
}

}  // namespace

}  // namespace automate_agent_test
