// The northbound side of ostrel without a broker: the match table and its rules, the model-id
// transform, every outbound message form byte for byte, the pending command records on a driven
// clock, the private transport frame checks, and what the plug handler and the common properties
// send for a northbound write or read.
#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "handlers/air_conditioner.h"
#include "handlers/curtain.h"
#include "handlers/handlers.h"
#include "handlers/light.h"
#include "handlers/lock.h"
#include "handlers/scene_panel.h"
#include "handlers/security_sensor.h"
#include "handlers/switch.h"
#include "handlers/tovrak.h"
#include "last_of.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "file_store.h"
#include "testing/support/temp_dir.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"

namespace northbound_writers_test {

namespace {

// Calls the outbound writers, the command records, the private transport and the device handlers
// directly, then compares what goes north with what goes to the device. Both ends are replaced: a
// publish hook fills g_published, and a link stub fills g_sent with the Zigbee commands. Time is
// g_now, read through the timer module, so expiry is tested by stepping a number. The Northbound
// fixture installs these, resets records, packet ids and transport state, and prepares a plug.
// Tests switch model by calling device() again, and loops clear the captures before each round.
std::vector<std::string> g_published;
// Milliseconds. The clock stands still unless a test adds to it, which lets a test stop one
// millisecond before a limit and then step onto it.
uint64_t g_now = 1000000;

void on_publish(const char *, const char *pcText, int iLen) { g_published.emplace_back(pcText, (size_t)iLen); }
uint64_t fake_clock() { return g_now; }

// The message with its wall-clock "time" members set to 0, printed compactly.
std::string normalised(const std::string &text)
{
    cJSON *doc = cJSON_Parse(text.c_str());
    // Text that does not parse is returned with a marker, so the comparison fails and shows the
    // offending message instead of crashing on a null document.
    if (doc == nullptr) return "<not JSON: " + text + ">";
    // Walks the tree with an explicit stack. The visiting order does not matter, since only
    // numbers are overwritten in place and the printed member order stays that of the message.
    std::vector<cJSON *> stack{doc};
    while (!stack.empty()) {
        cJSON *n = stack.back();
        stack.pop_back();
        for (cJSON *c = n->child; c != nullptr; c = c->next) {
            // Every numeric member called "time" is zeroed at any depth, also one that is a real
            // value, such as the silent time in the online status. A test of such a value must
            // look at g_published itself.
            if (c->string != nullptr && strcmp(c->string, "time") == 0 && cJSON_IsNumber(c)) cJSON_SetNumberValue(c, 0);
            stack.push_back(c);
        }
    }
    char *p = cJSON_PrintUnformatted(doc);
    std::string out(p);
    // cJSON_PrintUnformatted returns an allocated buffer, which has already been copied into out.
    cJSON_free(p);
    cJSON_Delete(doc);
    return out;
}

// One record for both kinds of outgoing command. general tells which fields count: kind,
// attribute, type and value for a general command, cmd for a cluster command. The fields that do
// not apply stay 0 or empty.
struct Sent {
    bool general;
    uint8_t kind;
    uint16_t cluster;
    uint16_t attribute;
    uint8_t endpoint;
    uint16_t manu;
    uint8_t type;
    std::vector<uint8_t> value;
    uint32_t cmd;
};
std::vector<Sent> g_sent;

// The attribute is read from the payload only for a read or a write, because uPayload is a union
// and another kind would be misread. Other general commands are still recorded, with attribute 0.
// The written bytes are copied since the pointer is valid only during the call.
int on_general(const ZCL_tsGeneralCmd *c)
{
    Sent s{true, c->u8Kind, c->psHeader->u16ClusterId, 0, c->psHeader->u8DstEndpoint, c->psHeader->u16ManufacturerCode,
           0, {}, 0};
    if (c->u8Kind == ZCL_GENERAL_READ_ATTR) s.attribute = c->uPayload.sRead.u16AttributeId;
    if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        s.attribute = c->uPayload.sWrite.u16AttributeId;
        s.type = c->uPayload.sWrite.u8DataType;
        s.value.assign(c->uPayload.sWrite.pu8Value, c->uPayload.sWrite.pu8Value + c->uPayload.sWrite.u8ValueLength);
    }
    g_sent.push_back(s);
    return 0;
}

// Keeps only the command id of the payload; arguments such as a level or a position are not
// captured.
int on_cluster(ZCL_tsClusterCmd *c)
{
    g_sent.push_back({false, 0, c->psHeader->u16ClusterId, 0, c->psHeader->u8DstEndpoint,
                      c->psHeader->u16ManufacturerCode, 0, {}, c->uPayload.u32CmdId});
    return 0;
}


// The members are public because the outbound cases are lambdas that take a Northbound reference.
// A test body is a class derived from the fixture and could not reach protected members through a
// reference to the base.
class Northbound : public ::testing::Test {
public:
    ZDEV_tsDevObject dev_{};
    // Points at dev_ and is not in the device list. Tests of code that looks a device up later
    // have to register a heap copy instead.
    ZDEV_tsDevListItem entry_{};
    std::string dir_;

    void SetUp() override
    {
        // Device files written by the registry go to a folder of the test's own.
        dir_ = test_support::MakeTempDir("northbound-test");
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        g_published.clear();
        g_sent.clear();
        g_now = 1000000;
        ZTIMER_vSetClock(fake_clock);
        BACNET_vSetPublishHook(on_publish);
        // Makes the next generated packet id 2000000000, the number the expected messages contain
        // when the item has no id of its own.
        BACNET_vPacketIdReset();
        BACNET_vRecordsClear();
        ZSDEV_vVelkTransportReset();
        ZWLH_vPacketRecordClear();
        ZCL_tsPort port = {};
        port.psLink = ostrel_test::silabs_link(on_general, on_cluster);
        ZCL_vSetPort(&port);
        // With the debug mirror on, a report is published twice and the tests that expect one
        // message would fail. A test that turns it on does not turn it off, so the reset belongs
        // here.
        ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
        device(11, "velk.plug");
    }

    void TearDown() override
    {
        BACNET_vSetPublishHook(nullptr);
        ZCL_vSetPort(nullptr);
        ZTIMER_vSetClock(nullptr);
        BACNET_vRecordsClear();
        ZWLH_vPacketRecordClear();
        test_support::RemoveTree(dir_);
    }

    // Rebuilds dev_ from zero, so a status, address or silent time set by one case does not reach
    // the next. The fixed values reappear in the expected texts: u8Zseq as "zseq":7, u8JoinType as
    // "joined_type":1 and the address as 158d0001a2b3c4.
    void device(uint32_t key, const char *model, uint16_t devId = 0x0051)
    {
        memset(&dev_, 0, sizeof dev_);
        dev_.u32ModelKey = key;
        dev_.u16DeviceID = devId;
        dev_.u16ShortId = 0x1234;
        dev_.u16ManufacturerCode = 0x115F;
        dev_.u64MacAddr = 0x158d0001a2b3c4ull;
        dev_.u8Zseq = 7;
        dev_.u8JoinType = 1;
        // Copies at most size minus one bytes; after the memset above the last byte is 0, so a
        // long model name is cut but stays terminated.
        strncpy(dev_.au8ModelId, model, sizeof dev_.au8ModelId - 1);
        strncpy(dev_.au8DevDid, "velk.158d0001a2b3c4", sizeof dev_.au8DevDid);
        entry_.psDevObject = &dev_;
        // Only drops the pointer. A test that attached attribute nodes has to free them, or pass
        // them to the registry, before it calls device() again.
        entry_.psAttributeList = nullptr;
    }

    // Creates an item with an unsigned 32-bit value (type 0x23) on endpoint 1, cluster 0x0006. The
    // caller frees it with ZAPI_vPropertyItemFree. With packet 0 the messages show a generated id,
    // with another number, such as 55, that number itself. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    ZAPI_tsPropertyItem *item(uint16_t pid, uint32_t value, uint32_t packet = 0)
    {
        ZAPI_tsPropertyItem *ps = nullptr;
        EXPECT_EQ(ZAPI_iPropertyItemCreat(&ps, 0x23, 1, 0x0006, 0, pid, &value), 0);
        ps->u32PacketId = packet;
        return ps;
    }

    // The newest message with its times zeroed, or an empty text when nothing was published, so a
    // failed search can print it without indexing an empty vector.
    std::string last() const { return g_published.empty() ? "" : normalised(g_published.back()); }
};

// ---------------------------------------------------------------- match table

TEST(MatchTable, RowCountsAsWritten)
{
    // Adding or removing a row means changing these totals on purpose; a row lost by accident
    // shows up here before it shows as a missing property.
    EXPECT_EQ(BACNET_uMatchModelRowCount, 1030u);
    EXPECT_EQ(BACNET_uMatchCommonRowCount, 82u);
    std::set<int32_t> keys;
    size_t gateway = 0;
    for (size_t i = 0; i < BACNET_uMatchModelRowCount; i++) {
        keys.insert(BACNET_asMatchModelRows[i].i32BaseModelKey);
        // The comparison adds 1 for each row with base key 0, the gateway's.
        gateway += BACNET_asMatchModelRows[i].i32BaseModelKey == 0;
    }
    EXPECT_EQ(gateway, 46u);
    EXPECT_EQ(keys.size(), 52u);  // the gateway and 51 device families
}

// Forward and backward are not mirror images. For key 11 both 14.13.85 and 8.0.2096 lead to
// 0x801A, but going back 0x801A gives 8.0.2096 only. Key 200 resolves 14.64.85 to 0x014F while
// 14.200.85 finds no row, so a known first and last number are not enough.
TEST(MatchTable, BothDirectionsWithTheirRules)
{
    struct {
        uint32_t key;
        const char *res;
        int pid;  // -1: no row
    } byName[] = {
        {11, "4.1.85", 0x0001},   {25, "4.1.85", 0x0001},  // a family member folds to its base
        {13, "14.4.85", 0x0004},  {200, "14.64.85", 0x014F}, {200, "14.200.85", -1}, {200, "14.1.85", 0x0110},
        {200, "13.1.85", 0x0101}, {11, "14.13.85", 0x801A},  {11, "8.0.2096", 0x801A}, {0, "8.0.2084", 0x6005},
        {ZDEV_MODEL_KEY_TESKO, "9.9.9", 1}, {11, "99.9.9", -1}, {ZDEV_MODEL_KEY_UNKNOWN, "4.1.85", -1},
    };
    for (const auto &c : byName) {
        uint8_t t, o;
        uint16_t r;
        // Splits the dotted name into its three numbers; "4.1.85" gives 4, 1 and 85, which
        // together with the model key form the lookup.
        BACNET_vStrResourceIdParse(c.res, &t, &o, &r);
        BACNET_tsMatchRow row;
        int rc = BACNET_iMatchListFindByBacnet(c.key, t, o, r, &row);
        EXPECT_EQ(rc == 0 ? (int)row.u16DevPropertyId : -1, c.pid) << c.key << " " << c.res;
    }
    // The three numbers 3, 4 and 5 passed in the loop matter only to the ZDEV_MODEL_KEY_TESKO
    // case, where they come back as the name "3.4.5". For the other keys the name comes from the
    // row that was found.
    struct {
        uint32_t key;
        uint16_t pid;
        const char *res;
    } byId[] = {
        {11, 0x801A, "8.0.2096"}, {11, 0x0001, "4.1.85"}, {200, 0x014F, "14.64.85"}, {0, 0x6006, "8.0.2082"},
        {ZDEV_MODEL_KEY_TESKO, 0x0123, "3.4.5"}, {11, 0x0999, ""},
    };
    for (const auto &c : byId) {
        BACNET_tsMatchRow row;
        // Starts empty, so the empty expected text of property 0x0999 means that the lookup found
        // no row.
        char name[24] = "";
        if (BACNET_iMatchListFindByPropertyId(c.key, c.pid, 3, 4, 5, &row) == 0) BACNET_vMatchRowName(&row, name, sizeof name);
        EXPECT_STREQ(name, c.res) << c.key << " 0x" << std::hex << c.pid;
    }
}

// A model name of two parts gets a version suffix: velk.plug becomes velk.plug.v2, and one without
// a special version, such as velk.newthing, gets .v1. A name of one, three or four parts is sent
// as it is, so velk.plug.v1 is not raised to v2.
TEST(MatchTable, ModelIdTransform)
{
    struct {
        const char *model;
        const char *sent;
    } cases[] = {
        {"velk.plug", "velk.plug.v2"},       {"velk.sensor_ht", "velk.sensor_ht.v1"},
        {"velk.newthing", "velk.newthing.v1"}, {"velk.plug.v1", "velk.plug.v1"},
        {"single", "single"},                 {"a.b.c.d", "a.b.c.d"},
    };
    for (const auto &c : cases) {
        ZDEV_tsDevObject o{};
        strncpy(o.au8ModelId, c.model, sizeof o.au8ModelId - 1);
        char out[48];
        BACNET_vModelIdTransform(&o, out, sizeof out);
        EXPECT_STREQ(out, c.sent);
    }
}

// The gateway application finds a device's type by the model id this controller reports. Every
// model of this controller's table that the shipped type table names must be named there also in
// the form it is reported in, or that device is not recognised out of the box.
TEST(MatchTable, ShippedTypeTableNamesTheReportedModelIds)
{
    // The table is found relative to this source file, so the test needs the source tree where it
    // was compiled.
    std::string path = __FILE__;
    path = path.substr(0, path.rfind('/')) + "/../../gateway/conf/type_models_map.conf";
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    cJSON *doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << path;
    int checked = 0;
    for (cJSON *type = doc->child; type != nullptr; type = type->next) {
        std::set<std::string> listed;
        // Collects the model names of one type in a set, so that asking for the original and the
        // reported form is a plain lookup.
        for (cJSON *m = type->child; m != nullptr; m = m->next)
            if (cJSON_IsString(m)) listed.insert(m->valuestring);
        for (uint16_t i = 0; i < ZDEV_u16ModelInfoNum; ++i) {
            const char *model = ZDEV_asModelInfo[i].acModelId;
            // Models that a type does not name are passed over; the rule binds only names the
            // table already has. If a type lists velk.plug, which is reported as velk.plug.v2, the
            // same type has to list velk.plug.v2 as well.
            if (listed.count(model) == 0) continue;
            ZDEV_tsDevObject o{};
            strncpy(o.au8ModelId, model, sizeof o.au8ModelId - 1);
            char sent[48];
            BACNET_vModelIdTransform(&o, sent, sizeof sent);
            EXPECT_EQ(listed.count(sent), 1u) << type->string << ": " << model << " is reported as " << sent;
            ++checked;
        }
    }
    cJSON_Delete(doc);
    // A lower bound on the work done: with an empty table, or with names that no longer meet, the
    // loop would check nothing and the test would pass for no reason.
    EXPECT_GE(checked, 6);
}

// ---------------------------------------------------------------- outbound forms

TEST_F(Northbound, OutboundFormsByteForByte)
{
    // Each case runs one writer against the fixture and must publish exactly one message. The
    // whole text is compared, so member order, optional members and number formats are all fixed
    // by this test; a change to any of them breaks a northbound reader that depends on the form.
    struct Case {
        const char *what;
        std::function<void(Northbound &)> run;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"join, Zigbee 1.2",
         [](Northbound &t) {
             // The item value 3 is the version that appears as "3". The message is sent in the
             // gateway's name, velk.0, and the joining device appears only inside the value.
             ZAPI_tsPropertyItem *i = t.item(0x6005, 3);
             ZAPI_iReport(&t.dev_, i, 0);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"report","id":2000000000,"did":"velk.0","dev_src":"0","zseq":7,"params":[{"res_name":"8.0.2084","value":{"did":"velk.158d0001a2b3c4","mac":"158d0001a2b3c4","model":"velk.plug.v2","version":"3","zb_ver":"1.2","joined_type":1}}]})"},
        {"leave",
         [](Northbound &t) {
             ZAPI_tsPropertyItem *i = t.item(0x6006, 0);
             ZAPI_iReport(&t.dev_, i, 0);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"report","id":2000000000,"did":"velk.0","dev_src":"0","zseq":7,"params":[{"res_name":"8.0.2082","value":{"did":"velk.158d0001a2b3c4"}}]})"},
        {"read answer",
         [](Northbound &t) {
             ZAPI_tsPropertyItem *i = t.item(0x0001, 1, 55);
             ZAPI_iReadResponse(&t.dev_, i);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"read_rsp","id":55,"did":"velk.158d0001a2b3c4","time":0,"zseq":7,"results":[{"res_name":"4.1.85","value":1,"error_code":0}]})"},
        {"write answer of remove-all shows the leave resource",
         [](Northbound &t) {
             // Remove-all is written to the gateway itself, whose rows hold the leave resource.
             t.device(0, "velk.gateway.tqn07", 0x0050);
             snprintf(t.dev_.au8DevDid, sizeof t.dev_.au8DevDid, "velk.0");
             ZAPI_tsPropertyItem *i = nullptr;
             ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, 0x42, 0, 0, 0, 0x6007, "cleanall"), 0);
             ZAPI_iWriteResponse(&t.dev_, i, 0);
             ZAPI_vPropertyItemFree(i);
             // The cases share dev_, so the plug is put back for the ones that follow.
             t.device(11, "velk.plug");
         },
         R"({"cmd":"write_rsp","id":2000000000,"time":0,"did":"velk.0","zseq":7,"results":[{"res_name":"8.0.2082","value":"cleanall","error_code":0}]})"},
        {"report",
         [](Northbound &t) {
             ZAPI_tsPropertyItem *i = t.item(0x0001, 0);
             // The top byte of the trigger argument is the source of the change: 5u << 24 becomes
             // "dev_src":"5". The low bytes are not shown in this message.
             ZAPI_iReport(&t.dev_, i, 5u << 24);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"report","id":2000000000,"did":"velk.158d0001a2b3c4","time":0,"rssi":0,"zseq":7,"params":[{"res_name":"4.1.85","value":0}],"dev_src":"5"})"},
        {"write acknowledgement",
         [](Northbound &t) {
             ZAPI_tsPropertyItem *i = t.item(0x0001, 1, 77);
             ZSDEV_iSubDevReportAck(&t.dev_, i, 7u << 24, nullptr);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"write_ack","id":77,"did":"velk.158d0001a2b3c4","dev_src":"7","time":0,"rssi":0,"zseq":7,"params":[{"res_name":"4.1.85","value":1}]})"},
        {"heartbeat",
         [](Northbound &t) {
             ZAPI_tsPropertyItem *i = t.item(0x8001, 90);
             ZAPI_iHeartbeat(&t.dev_, i);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"cmd":"heartbeat","id":2000000000,"time":0,"rssi":0,"params":[{"did":"velk.158d0001a2b3c4","time":0,"zseq":7,"res_list":[{"res_name":"8.0.2001","value":90}]}]})"},
        {"ioctl result",
         [](Northbound &t) {
             // Property 0x7004 leaves in the ioctl form with the packet id 12, without a did or a
             // resource name.
             ZAPI_tsPropertyItem *i = t.item(0x7004, 0, 12);
             ZAPI_iReport(&t.dev_, i, 0);
             ZAPI_vPropertyItemFree(i);
         },
         R"({"ver":1,"type":"rgb","cmd":"behaved","id":12})"},
        {"error answer",
         [](Northbound &) {
             cJSON *p = cJSON_Parse(R"([{"res_name":"4.1.85","value":1},{"res_name":"0.3.85"}])");
             // The second entry has no value and is repeated without one, so the answer does not
             // invent a value for a malformed command.
             BACNET_vWriteResponseError("velk.9_2", 31, p, BACNET_ERR_NO_DEVICE);
             cJSON_Delete(p);
         },
         R"({"cmd":"write_rsp","id":31,"time":0,"did":"velk.9_2","results":[{"res_name":"4.1.85","value":1,"error_code":-5015},{"res_name":"0.3.85","error_code":-5015}]})"},
        {"superseded write",
         [](Northbound &) {
             cJSON *p = cJSON_Parse(R"([{"res_name":"4.1.85","value":1}])");
             BACNET_vWriteRecordAdd(44, "velk.9", p);
             // The parameter list is deleted before the report is made, yet the report carries the
             // entry: the record must not depend on the caller's list.
             cJSON_Delete(p);
             ZCL_tsZclHeader h{};
             h.u32PacketId = 44;
             ZCL_tsClusterCmd c{};
             c.psHeader = &h;
             reportIgnorePacket(&c);
             reportIgnorePacket(&c);  // answered once: the record is gone
         },
         R"({"cmd":"report","id":44,"did":"velk.9","dev_src":"ignore","time":0,"rssi":0,"params":[{"res_name":"4.1.85","value":1}]})"},
    };
    for (const auto &c : cases) {
        g_published.clear();
        // Resets the id counter for every case, so a case expects 2000000000 wherever it stands in
        // the table.
        BACNET_vPacketIdReset();
        c.run(*this);
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        EXPECT_EQ(last(), c.expected) << c.what;
    }
}

TEST_F(Northbound, JoinOfNewerModelsAndTheDebugMirror)
{
    device(1048, "velk.airrtc.pcacn2", 0x0301);
    // The same 32-bit version reads differently by model: here 0x01020304 becomes "1.0.2_0304",
    // with the low two bytes printed as 0304 and "zb_ver" 3.0, while the plug of the forms test
    // prints a plain number and 1.2.
    ZAPI_tsPropertyItem *i = item(0x6005, 0x01020304);
    ZAPI_iReport(&dev_, i, 0);
    ZAPI_vPropertyItemFree(i);
    EXPECT_NE(last().find(R"("version":"1.0.2_0304","zb_ver":"3.0")"), std::string::npos) << last();

    // With debug mirroring on, a report is repeated as the gateway's debug resource; a write answer
    // of a random code carries no value and is never repeated.
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;
    g_published.clear();
    i = item(0x0101, 3);
    ZAPI_iReport(&dev_, i, 0);
    ZAPI_vPropertyItemFree(i);
    // The report itself first, then its copy under the debug resource.
    ASSERT_EQ(g_published.size(), 2u);
    EXPECT_NE(g_published[1].find(R"("res_name":"8.0.2021")"), std::string::npos) << g_published[1];
    g_published.clear();
    const char *code = "00112233445566778899aabbccddeeff";
    ZAPI_tsPropertyItem *r = nullptr;
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&r, 0x42, 0, 0, 0, 0x8015, code), 0);
    ZAPI_iWriteResponse(&dev_, r, 0);
    ZAPI_vPropertyItemFree(r);
    // One message although mirroring is still on: repeating the answer would put another message
    // about a secret on the wire. The entry goes from the resource name straight to the error
    // code, without a value.
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(g_published[0].find("0011223344"), std::string::npos) << g_published[0];
    EXPECT_NE(g_published[0].find(R"("res_name":"8.0.2087","error_code":0)"), std::string::npos) << g_published[0];
}

// ---------------------------------------------------------------- pending command records

TEST_F(Northbound, RecordsMatchExactlyAndExpireOnTheirTiming)
{
    // Ids are unique and a device property has one pending record per command. Record 1 gives way
    // to 2 for the same property, 2 is then replaced by the read with the same id, and 3 is added
    // beside it. What remains is the read under 2 and the write under 3.
    BACNET_iPacketRecordAdd(1, "velk.12", "write", 4, 1, 85, 1);
    BACNET_iPacketRecordAdd(2, "velk.12", "write", 4, 1, 85, 1);  // same property: the older goes
    BACNET_iPacketRecordAdd(2, "velk.12_3", "read", 4, 1, 85, 1);  // same id: replaced
    BACNET_iPacketRecordAdd(3, "velk.12", "write", 4, 1, 85, 1);
    EXPECT_EQ(BACNET_uPacketRecordCount(), 2u);
    EXPECT_EQ(BACNET_iPacketRecordFindByValue("velk.1", "write", 1), nullptr);  // never a prefix
    EXPECT_EQ(BACNET_iPacketRecordFindByValue("velk.123", "write", 1), nullptr);
    // The part after the underscore is not compared, and "write_rsp" finds a record made for
    // "write". The whole device id before the underscore must agree, so velk.1 and velk.123 do not
    // find velk.12.
    ASSERT_NE(BACNET_iPacketRecordFindByValue("velk.12_9", "write_rsp", 1), nullptr);
    EXPECT_EQ(ostrel_test::Found(BACNET_iPacketRecordFindByValue("velk.12", "write", 1))->u32PacketId, 3u);
    // The record was stored for velk.12_3 and is found by the plain id, so the suffix is ignored
    // on either side.
    EXPECT_EQ(ostrel_test::Found(BACNET_iPacketRecordFindByValue("velk.12", "read", 1))->u32PacketId, 2u);

    // A record lives 20000 ms. At 19999 the task must keep both, and one millisecond later it must
    // drop both.
    g_now += 19999;
    BACNET_vPacketRecordTask(0, 0);
    EXPECT_EQ(BACNET_uPacketRecordCount(), 2u);
    g_now += 1;
    BACNET_vPacketRecordTask(0, 0);
    EXPECT_EQ(BACNET_uPacketRecordCount(), 0u);
}

TEST_F(Northbound, RecordTaskSleepsWithNothingRecordedAndWakesForAWrite)
{
    // Run by its own timer: with nothing recorded the task is not armed at all; a write recorded
    // wakes it, its time-out goes north on the task's tick at the end of the record's life, and the
    // task sleeps again.
    ZTIMER_vClearAll();
    BACNET_vPacketRecordTaskStart();
    g_now += BACNET_RECORD_TASK_MS;
    ZTIMER_vTick();
    // One tick with nothing recorded is enough for the task to stop arming itself; an idle
    // controller is not woken for it.
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    cJSON *params = cJSON_Parse(R"([{"res_name":"4.1.85","value":1}])");
    BACNET_vWriteRecordAdd(11, "velk.7", params);
    cJSON_Delete(params);
    const uint64_t added = g_now;
    EXPECT_EQ(ZTIMER_u64NextDue(), added + BACNET_RECORD_TASK_MS);
    // The clock moves in steps of 500 ms until the time-out is published. The bound of twice the
    // record's life makes a time-out that never comes end in a failed expectation instead of an
    // endless loop.
    while (g_published.empty() && g_now - added < 2 * BACNET_RECORD_LIFE_MS) {
        g_now += 500;
        ZTIMER_vTick();
    }
    EXPECT_EQ(g_now - added, (uint64_t)BACNET_RECORD_LIFE_MS);
    EXPECT_NE(last().find(R"("id":11,)"), std::string::npos) << last();
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    ZTIMER_vClearAll();
}

TEST_F(Northbound, WriteIsAnsweredByItsReportOrTimesOut)
{
    cJSON *params = cJSON_Parse(R"([{"res_name":"4.1.85","value":1}])");
    // A write that the device's report answers: the report carries its id, and it never times out.
    BACNET_vWriteRecordAdd(10, "velk.158d0001a2b3c4", params);
    // Two records with the same id work together. The write record keeps the parameters for a
    // possible time-out answer; the packet record ties property 1 of the device to id 10, so that
    // the report can take that id.
    BACNET_iPacketRecordAdd(10, "velk.158d0001a2b3c4", "write", 4, 1, 85, 1);
    ZAPI_tsPropertyItem *i = item(0x0001, 1);
    ZAPI_iReport(&dev_, i, 0);
    ZAPI_vPropertyItemFree(i);
    EXPECT_NE(last().find(R"("id":10,)"), std::string::npos) << last();
    // Publishing the report must also remove the write record, otherwise the client would get a
    // time-out for a write that has been answered.
    EXPECT_EQ(BACNET_uWriteRecordCount(), 0u);
    // A write nothing answers: the time-out code once the record's life is over.
    BACNET_vWriteRecordAdd(11, "velk.7", params);
    g_published.clear();
    // Still inside the record's life, so nothing may be sent yet; 5000 ms later the limit has
    // passed and the answer with -5033 repeats the entry as it was written.
    g_now += 19999;
    BACNET_vPacketRecordTask(0, 0);
    EXPECT_TRUE(g_published.empty());
    g_now += 5000;
    BACNET_vPacketRecordTask(0, 0);
    EXPECT_EQ(last(),
              R"({"cmd":"write_rsp","id":11,"time":0,"did":"velk.7","results":[{"res_name":"4.1.85","value":1,"error_code":-5033}]})");
    // A write whose answer went north does not time out.
    BACNET_vWriteRecordAdd(12, "velk.158d0001a2b3c4", params);
    BACNET_iPacketRecordAdd(12, "velk.158d0001a2b3c4", "write", 4, 1, 85, 1);
    i = item(0x0001, 1);
    ZAPI_iWriteResponse(&dev_, i, 0);
    ZAPI_vPropertyItemFree(i);
    g_published.clear();
    // Well past the 20000 ms of a record. Silence here means that the write answer removed the
    // record, just as the report did for id 10.
    g_now += 25000;
    BACNET_vPacketRecordTask(0, 0);
    EXPECT_TRUE(g_published.empty()) << g_published[0];
    // The list was used for three records and still belongs to the test, since adding a record
    // does not take it over.
    cJSON_Delete(params);
}

// ---------------------------------------------------------------- private transport

TEST(PrivateTransport, EveryLengthIsCheckedBeforeAFieldIsRead)
{
    // In the good frame the first octet 9 counts the bytes after it. The fourth byte, 5, counts
    // the operator byte, the sequence number and 3 data bytes. The fifth makes the marker, the
    // third and fourth byte and itself add up to 0 modulo 256: 0xAA + 0x10 + 0x05 + 0x41 = 0x100.
    // The two lengths are checked against each other and against the bytes received, so a frame
    // that lies in either one is rejected.
    struct {
        const char *what;
        std::vector<uint8_t> frame;
        ZSDEV_teTransportResult result;
    } cases[] = {
        {"good", {0x09, 0xAA, 0x10, 0x05, 0x41, 0x87, 0x01, 1, 2, 3}, ZSDEV_TRANSPORT_OK},
        {"check 0x10 0x03 0x43 passes", {0x07, 0xAA, 0x10, 0x03, 0x43, 0x87, 0x01, 9}, ZSDEV_TRANSPORT_OK},
        {"check 0x10 0x03 0x44 fails", {0x07, 0xAA, 0x10, 0x03, 0x44, 0x87, 0x01, 9}, ZSDEV_TRANSPORT_CHECK_BAD},
        {"marker", {0x07, 0xAB, 0x10, 0x03, 0x43, 0x87, 0x01, 9}, ZSDEV_TRANSPORT_MARKER_BAD},
        {"truncated head", {0x07, 0xAA, 0x10}, ZSDEV_TRANSPORT_SHORT},
        {"data claims more than the octet length", {0x07, 0xAA, 0x10, 0x05, 0x41, 0x87, 0x01, 1}, ZSDEV_TRANSPORT_LENGTH_BAD},
        {"octet length claims more than received", {0x20, 0xAA, 0x10, 0x03, 0x43, 0x87, 0x01, 9}, ZSDEV_TRANSPORT_SHORT},
        {"second length below 2", {0x06, 0xAA, 0x10, 0x01, 0x45, 0x87, 0x01}, ZSDEV_TRANSPORT_LENGTH_BAD},
        {"nothing", {}, ZSDEV_TRANSPORT_SHORT},
    };
    for (const auto &c : cases) {
        ZSDEV_tsVelkTransportPayload p;
        EXPECT_EQ(ZSDEV_eVelkTransportDecode(c.frame.data(), c.frame.size(), &p), c.result) << c.what;
        // The payload is looked at only after a good result, as a rejected frame need not have
        // filled it. The 7 bytes before the data plus u8DataLen must fit in the frame. The byte
        // 0x87 splits into operator 2 in its top two bits and table 7 below them.
        if (c.result == ZSDEV_TRANSPORT_OK) {
            EXPECT_LE((size_t)p.u8DataLen + 7, c.frame.size()) << c.what;
            EXPECT_EQ(p.u8OperatorType, 2) << c.what;
            EXPECT_EQ(p.u8TableType, 7) << c.what;
        }
    }
    uint8_t big[250] = {0}, out[256];
    // 249 data bytes plus 7 before them fill the 256-byte buffer exactly, and the leading octet is
    // then 255, the most it can hold. One byte more fits neither.
    EXPECT_EQ(ZSDEV_iVelkTransportEncode(0x80, 1, 0, big, 250, out, sizeof out), -1);  // does not fit
    EXPECT_EQ(ZSDEV_iVelkTransportEncode(0x80, 1, 0, big, 249, out, sizeof out), 256);
    uint8_t three[3] = {1, 0x10, 1};
    ASSERT_EQ(ZSDEV_iVelkTransportEncode(0x80, 1, 5, three, 3, out, sizeof out), 10);
    // Built for operator 1 and sequence 5: 9 bytes follow the first, the second length is 2 + 3 =
    // 5, the check is 0xD1 because 0xAA + 0x80 + 0x05 + 0xD1 = 0x200, and 0x47 joins operator 1
    // with table 7.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), (std::vector<uint8_t>{9, 0xAA, 0x80, 5, 0xD1, 0x47, 5, 1, 0x10, 1}));
}

TEST_F(Northbound, TransportSequenceSkips255AndAnswersTakeThePendingId)
{
    ZCL_tsAddress a{ZCL_ADDR_MODE_IEEE, dev_.u64MacAddr};
    uint8_t data[3] = {1, 0x10, 1};
    std::vector<uint8_t> seqs;
    // Starting from the reset in SetUp, the numbers run from 0 to 254 and then begin again at 0,
    // so 257 sends use 0 and 1 twice. Each send carries its own packet id, by which its pending
    // entry can later be answered.
    for (int i = 0; i < 257; i++) {
        ZCL_tsRequestInfo req{};
        req.u32PacketId = 900 + i;
        ASSERT_EQ(ZSDEV_iVelkTransportPayloadSend(a, 0x80, 1, 3, data, 0x115F, &req), 0);
        ASSERT_FALSE(g_sent.empty());
        ASSERT_GE(g_sent.back().value.size(), 7u);
        // Byte 6 of the written value is the sequence number, just before the data.
        seqs.push_back(g_sent.back().value[6]);
    }
    EXPECT_EQ(seqs[254], 254);
    EXPECT_EQ(seqs[255], 0);  // 255 is never sent
    // The repeated sequence numbers did not overwrite their older entries; every unanswered send
    // is pending on its own until the time-out of 15000 ms clears them all.
    EXPECT_EQ(ZSDEV_uVelkTransportPendingCount(), 257u);
    g_now += 15000;
    ZSDEV_vVelkTransportPayloadTimeout(15000);
    EXPECT_EQ(ZSDEV_uVelkTransportPendingCount(), 0u);
}

TEST_F(Northbound, TransportAnswerTakesOnlyTheFirstPendingEntryOfItsSequence)
{
    // 256 frames without answers: sequence number 0 is pending twice.
    ZCL_tsAddress a{ZCL_ADDR_MODE_IEEE, dev_.u64MacAddr};
    uint8_t data[3] = {1, 0x10, 1};
    for (int i = 0; i < 256; i++) {
        ZCL_tsRequestInfo req{};
        req.u32PacketId = 900 + i;
        ASSERT_EQ(ZSDEV_iVelkTransportPayloadSend(a, 0x80, 1, 3, data, 0x115F, &req), 0);
    }
    ASSERT_EQ(ZSDEV_uVelkTransportPendingCount(), 256u);
    uint8_t answer[16];
    // The answer is built for sequence 0, which both the first and the last of the 256 sends used,
    // since 255 is left out.
    int n = ZSDEV_iVelkTransportEncode(0x80, ZSDEV_TRANSPORT_OP_ANSWER, 0, data, sizeof data, answer, sizeof answer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ZSDEV_iVelkTransportPayloadHandle(&entry_, answer, (size_t)n, 0), 0);
    EXPECT_EQ(ZSDEV_uVelkTransportPendingCount(), 255u);
    // The identical answer a second time settles the other entry with that number. Had the first
    // answer removed every match, the count would have dropped to 254 at once and stayed there.
    EXPECT_EQ(ZSDEV_iVelkTransportPayloadHandle(&entry_, answer, (size_t)n, 0), 0);
    EXPECT_EQ(ZSDEV_uVelkTransportPendingCount(), 254u);
}

// ---------------------------------------------------------------- plug handler and common properties

TEST_F(Northbound, PlugWritesSendWhatTheModelNeeds)
{
    // The same property write takes a different shape by model: an On/Off cluster command, a
    // manufacturer attribute, or a standard attribute. The inverted property sends 0 for a written
    // 1, the 86-type outlet uses 0xFE for on and 0x12 for off, and 2300.7 loses its fraction and
    // goes as 2300, 0x08FC, low byte first.
    struct {
        const char *what;
        uint32_t key;
        uint16_t pid;
        double value;
        int count;  // commands sent
        bool general;
        uint16_t cluster, attribute;
        uint8_t endpoint;
        uint16_t manu;
        uint8_t type;
        std::vector<uint8_t> bytes;  // written value, or the cluster command id
    } cases[] = {
        {"on", 11, 0x0001, 1, 1, false, 0x0006, 0, 1, 0, 0, {1}},
        {"toggle", 50, 0x0001, 2, 1, false, 0x0006, 0, 1, 0, 0, {2}},
        {"3 sends nothing", 11, 0x0001, 3, 0, false, 0, 0, 0, 0, 0, {}},
        {"second relay of 369", 369, 0x0016, 0, 1, false, 0x0006, 0, 2, 0, 0, {0}},
        {"key 90 private", 90, 0x0006, 1, 1, true, 0xFCC0, 0x0201, 1, 0x115F, 0x10, {1}},
        {"inverted", 90, 0x0009, 1, 1, true, 0xFCC0, 0x0203, 1, 0x115F, 0x10, {0}},
        {"outlet 1", 17, 0x000C, 1, 1, true, 0x0000, 0xFF22, 1, 0x115F, 0x20, {0xFE}},
        {"outlet 0", 41, 0x000C, 0, 1, true, 0x0000, 0xFF22, 1, 0x115F, 0x20, {0x12}},
        {"regional 16-bit", 106, 0x000B, 2300.7, 1, true, 0x0B04, 0x0803, 1, 0, 0x29, {0xFC, 0x08}},
    };
    for (const auto &c : cases) {
        device(c.key, "velk.plug");
        g_sent.clear();
        ZWLH_vPacketRecordClear();
        ZSDEV_tsDevAttributeRequest req{};
        // Kind 1 is a request from the north, with pvData pointing at a double. Kind 2, used in
        // other tests, is the device's answer, with pvData pointing at the raw attribute bytes.
        // Mixing the two would make the handler read the value in the wrong form.
        req.u32RequestKind = 1;
        double v = c.value;
        req.pvData = &v;
        req.u32PacketId = 5;
        EXPECT_EQ(ZdevPlug_sDevHandler.iDevAttributeWrite(&entry_, c.pid, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &req), 0)
            << c.what;
        // An ASSERT, because the lines below index the first command; the case that sends nothing
        // leaves the round right after it.
        ASSERT_EQ((int)g_sent.size(), c.count) << c.what;
        if (c.count == 0) continue;
        const Sent &s = g_sent[0];
        EXPECT_EQ(s.general, c.general) << c.what;
        EXPECT_EQ(s.cluster, c.cluster) << c.what;
        EXPECT_EQ(s.endpoint, c.endpoint) << c.what;
        if (c.general) {
            EXPECT_EQ(s.attribute, c.attribute) << c.what;
            EXPECT_EQ(s.manu, c.manu) << c.what;
            EXPECT_EQ(s.type, c.type) << c.what;
            EXPECT_EQ(s.value, c.bytes) << c.what;
        } else {
            // A cluster command has no written value, so the first byte of the case is compared
            // with the command id: 0 off, 1 on, 2 toggle.
            EXPECT_EQ(s.cmd, c.bytes[0]) << c.what;
        }
    }
    // A first-generation plug takes its private settings through the transport: payload 01 10 v.
    device(25, "velk.plug.v2");
    g_sent.clear();
    ZSDEV_tsDevAttributeRequest req{};
    req.u32RequestKind = 1;
    double v = 1;
    req.pvData = &v;
    ASSERT_EQ(ZdevPlug_sDevHandler.iDevAttributeWrite(&entry_, 0x0006, ZAPI_VALUE_DOUBLE, 0, 0, nullptr, &req), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF0);
    ASSERT_EQ(g_sent[0].value.size(), 10u);
    // The first 7 bytes are the transport's own; what follows is the setting, ending in the
    // written value 1.
    EXPECT_EQ(std::vector<uint8_t>(g_sent[0].value.begin() + 7, g_sent[0].value.end()),
              (std::vector<uint8_t>{1, 0x10, 1}));
}

TEST_F(Northbound, CommonReadsAndWrites)
{
    struct {
        uint16_t pid;
        uint32_t key;
        uint16_t cluster, attribute;
    } reads[] = {{0x800E, 11, 0x0000, 0x0003}, {0x8035, 11, 0xFCC0, 0x0138}, {0x803F, 11, 0xFCC0, 0x0740}};
    // Each of these common properties is asked of the device as a single attribute, in a cluster
    // fixed by the property id and not by the cluster 0x0006 that item() puts in the item.
    for (const auto &c : reads) {
        g_sent.clear();
        ZWLH_vPacketRecordClear();
        ZAPI_tsPropertyItem *i = item(c.pid, 0);
        EXPECT_EQ(ZSDEV_iDevCommonPropertyRead(&entry_, i), 0);
        ZAPI_vPropertyItemFree(i);
        ASSERT_EQ(g_sent.size(), 1u) << std::hex << c.pid;
        EXPECT_EQ(g_sent[0].cluster, c.cluster);
        EXPECT_EQ(g_sent[0].attribute, c.attribute);
    }
    // The target of one property depends on the model key. The heartbeat period goes to attribute
    // 0x00F6 of cluster 0xFCC0 for keys 90, 176 and 300, but to 0xFF03 of the basic cluster for
    // key 89; the polling time likewise goes to 0x0004 of 0xFCC0 for 177 and 1026, and to 0xFF08
    // of cluster 0 for key 11. Where answer is nullptr the published text is not compared.
    struct {
        const char *what;
        uint16_t pid;
        uint32_t key;
        const char *text;  // nullptr: the number
        double number;
        int count;
        uint16_t cluster, attribute;
        const char *answer;  // the entry of the write answer
    } writes[] = {
        {"text-only row given a number", 0x8044, 11, nullptr, 3, 0, 0, 0, R"({"res_name":"8.0.2191","value":0,"error_code":0})"},
        {"text-only row given text", 0x8044, 11, "3", 0, 1, 0xFCC0, 0x0783, R"({"res_name":"8.0.2191","value":"3","error_code":0})"},
        {"heartbeat period, key 90", 0x8020, 90, nullptr, 60, 1, 0xFCC0, 0x00F6, nullptr},
        {"heartbeat period, key 89", 0x8020, 89, nullptr, 60, 1, 0x0000, 0xFF03, nullptr},
        {"heartbeat period, key 176", 0x8020, 176, nullptr, 60, 1, 0xFCC0, 0x00F6, nullptr},
        {"heartbeat period, key 300", 0x8020, 300, nullptr, 60, 1, 0xFCC0, 0x00F6, nullptr},
        {"reset with 2", 0x8023, 11, nullptr, 2, 0, 0, 0, R"({"res_name":"8.0.2108","value":2,"error_code":0})"},
        {"polling time, key 177", 0x802F, 177, nullptr, 30, 1, 0xFCC0, 0x0004, R"({"res_name":"8.0.2171","value":30,"error_code":0})"},
        {"polling time, key 1026", 0x802F, 1026, nullptr, 30, 1, 0xFCC0, 0x0004, nullptr},
        {"polling time, key 11", 0x802F, 11, nullptr, 30, 1, 0x0000, 0xFF08, nullptr},
        {"unknown common id", 0x8099, 11, nullptr, 1, 0, 0, 0, nullptr},
    };
    for (const auto &c : writes) {
        device(c.key, "velk.plug");
        g_sent.clear();
        g_published.clear();
        ZWLH_vPacketRecordClear();
        ZAPI_tsPropertyItem *i = nullptr;
        // The item is created without a value and then given one by hand, in the class that a
        // number or a text from the north arrives in.
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, 0, 0, c.pid, nullptr), 0);
        if (c.text != nullptr) {
            i->u8ValueClass = ZAPI_VALUE_TEXT;
            i->uValue.pcText = c.text;
        } else {
            i->u8ValueClass = ZAPI_VALUE_DOUBLE;
            i->uValue.dValue = c.number;
        }
        int rc = ZSDEV_iDevCommonPropertyWrite(&entry_, i);
        ZAPI_vPropertyItemFree(i);
        // Only the unknown id gives -1. A write that sends nothing to the device, such as the
        // reset with 2, still returns 0 and is answered with code 0.
        EXPECT_EQ(rc, c.pid == 0x8099 ? -1 : 0) << c.what;
        ASSERT_EQ((int)g_sent.size(), c.count) << c.what;
        if (c.count) {
            EXPECT_EQ(g_sent[0].cluster, c.cluster) << c.what;
            EXPECT_EQ(g_sent[0].attribute, c.attribute) << c.what;
        }
        if (c.answer != nullptr) {
            ASSERT_EQ(g_published.size(), 1u) << c.what;
            EXPECT_NE(last().find(c.answer), std::string::npos) << c.what << ": " << last();
        }
        // An id that no common handler takes gets no answer from here, so the caller has to act on
        // the -1.
        if (c.pid == 0x8099) {
            EXPECT_TRUE(g_published.empty());
        }
    }
}

// Degradation: the byte goes to the Silicon Labs host's upgrade policy and then to the device; the
// NXP coordinator only writes it; without a known coordinator nothing is written. The write is
// answered with the byte on every platform.
TEST_F(Northbound, DegradationWritePerPlatform)
{
    // Static, because the hook is a plain function pointer: a lambda can become one only without
    // captures, and then it reaches only variables of static storage.
    static std::vector<int> policies;
    ZSDEV_tsCommonHooks hooks = {};
    hooks.pfnOtaPolicy = [](uint8_t b) {
        policies.push_back(b);
        return 0;
    };
    ZSDEV_vSetCommonHooks(&hooks);
    // The settings are shared by the whole process, so the chip is saved here and put back after
    // the loop.
    const uint8_t chip = ZCFG_psGetSettings()->u8Chip;
    struct {
        const char *what;
        uint8_t chip;
        bool written;
        bool policy;
    } cases[] = {
        {"Silicon Labs", ZCFG_CHIP_EFR32MG, true, true},
        {"NXP JN5189", ZCFG_CHIP_JN5189, true, false},
        {"NXP JN5169", ZCFG_CHIP_JN5169, true, false},
        {"no coordinator chip", ZCFG_CHIP_NONE, false, false},
    };
    for (const auto &c : cases) {
        ZCFG_psGetSettings()->u8Chip = c.chip;
        g_sent.clear();
        g_published.clear();
        policies.clear();
        ZWLH_vPacketRecordClear();
        ZAPI_tsPropertyItem *i = nullptr;
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, 0, 0, 0x8024, nullptr), 0);
        i->u8ValueClass = ZAPI_VALUE_DOUBLE;
        i->uValue.dValue = 1;
        EXPECT_EQ(ZSDEV_iDevCommonPropertyWrite(&entry_, i), 0) << c.what;
        ZAPI_vPropertyItemFree(i);
        // Only the case without a coordinator chip sends nothing, and even then the loop goes on
        // to expect an answer with code 0.
        ASSERT_EQ(g_sent.size(), c.written ? 1u : 0u) << c.what;
        if (c.written) {
            EXPECT_EQ(g_sent[0].kind, ZCL_GENERAL_WRITE_ATTR) << c.what;
            EXPECT_EQ(g_sent[0].cluster, 0xFCC0) << c.what;
            EXPECT_EQ(g_sent[0].attribute, 0x00FA) << c.what;
            EXPECT_EQ(g_sent[0].type, 0x10) << c.what;
            EXPECT_EQ(g_sent[0].value, std::vector<uint8_t>{1}) << c.what;
        }
        // The policy hook gets the same byte as the device, once, and only on the Silicon Labs
        // chip; on the others the list must stay empty.
        EXPECT_EQ(policies, c.policy ? std::vector<int>{1} : std::vector<int>{}) << c.what;
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        EXPECT_NE(last().find(R"({"res_name":"8.0.2144","value":1,"error_code":0})"), std::string::npos)
            << c.what << ": " << last();
    }
    ZCFG_psGetSettings()->u8Chip = chip;
    ZSDEV_vSetCommonHooks(nullptr);
}

// Reads answered from the device object at once, and the random codes: a hex text written as a
// 16-byte octet string (zero-filled when shorter) to the code's own attribute, an item addressed to
// the maker's code attribute taken as that code whatever its id, the answer never carrying the code.
TEST_F(Northbound, CommonAnswersAndRandomCodes)
{
    struct {
        const char *what;
        uint16_t pid;
        uint64_t mac;
        uint8_t status;
        uint16_t silent;
        int rc;
        const char *answer;  // nullptr: nothing published
    } reads[] = {
        {"IEEE address", 0x8019, 0x158d0001a2b3c4ull, 0, 0, 0, R"("res_name":"8.0.2095","value":"00158d0001a2b3c4")"},
        {"IEEE address 0", 0x8019, 0, 0, 0, -1, nullptr},
        {"online status", 0x801B, 0x158d0001a2b3c4ull, 0, 75, 0, R"("value":{"status":"online","time":75})"},
        {"offline status", 0x801B, 0x158d0001a2b3c4ull, 1, 1300, 0, R"("value":{"status":"offline","time":1300})"},
    };
    for (const auto &c : reads) {
        device(11, "velk.plug");
        dev_.u64MacAddr = c.mac;
        dev_.u8DevStatus = c.status;
        dev_.u16OfflineTime = c.silent;
        g_sent.clear();
        g_published.clear();
        ZAPI_tsPropertyItem *i = item(c.pid, 0, 77);
        EXPECT_EQ(ZSDEV_iDevCommonPropertyRead(&entry_, i), c.rc) << c.what;
        ZAPI_vPropertyItemFree(i);
        // These values come from fields of the device object, so the device must not be asked at
        // all.
        EXPECT_TRUE(g_sent.empty()) << c.what;
        if (c.answer == nullptr) {
            EXPECT_TRUE(g_published.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        // Searches the raw message: last() would set the 75 or 1300 inside the status value to 0.
        EXPECT_NE(g_published[0].find(c.answer), std::string::npos) << c.what << ": " << g_published[0];
    }

    // The first byte is the length 16 of the octet string; the 16 code bytes follow in the order
    // of the hex text.
    std::vector<uint8_t> code = {16, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // "abcd" gives only two bytes, 0xab and 0xcd; the other 14 stay 0 while the length still says
    // 16, so the device gets a full-size string in either case.
    std::vector<uint8_t> shortCode(17, 0);
    shortCode[0] = 16, shortCode[1] = 0xab, shortCode[2] = 0xcd;
    // The third case shows that the attribute outranks the property id: 0x8099 is refused
    // elsewhere, but addressed to 0x00FF in 0xFCC0 it is taken as the maker's code and answered as
    // 8.1.2087.
    struct {
        const char *what;
        uint16_t pid, cluster, attribute;  // the item as it arrives
        const char *text;
        uint16_t sentAttribute;
        std::vector<uint8_t> sent;
        const char *resource;
        uint8_t status;
        int code;
    } codes[] = {
        {"cloud platform's code", 0x8015, 0, 0, "00112233445566778899aabbccddeeff", 0x0008, code, "8.0.2087", 0, 0},
        {"maker's code, short text", 0x8016, 0, 0, "abcd", 0x00FF, shortCode, "8.1.2087", 0, 0},
        {"maker's code attribute, another id", 0x8099, 0xFCC0, 0x00FF, "00112233445566778899aabbccddeeff", 0x00FF, code,
         "8.1.2087", 0, 0},
        {"offline device: sent, answered offline", 0x8015, 0, 0, "00112233445566778899aabbccddeeff", 0x0008, code,
         "8.0.2087", 1, -5020},
    };
    for (const auto &c : codes) {
        device(11, "velk.plug");
        dev_.u8DevStatus = c.status;
        g_sent.clear();
        g_published.clear();
        ZWLH_vPacketRecordClear();
        ZAPI_tsPropertyItem *i = nullptr;
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, c.cluster, c.attribute, c.pid, nullptr), 0);
        i->u8ValueClass = ZAPI_VALUE_TEXT;
        i->uValue.pcText = c.text;
        EXPECT_EQ(ZSDEV_iDevCommonPropertyWrite(&entry_, i), 0) << c.what;
        ZAPI_vPropertyItemFree(i);
        ASSERT_EQ(g_sent.size(), 1u) << c.what;
        EXPECT_EQ(g_sent[0].cluster, 0xFCC0) << c.what;
        EXPECT_EQ(g_sent[0].attribute, c.sentAttribute) << c.what;
        EXPECT_EQ(g_sent[0].type, 0x41) << c.what;
        EXPECT_EQ(g_sent[0].value, c.sent) << c.what;
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        // The error code must follow the resource name directly, which leaves no room for a value.
        // For the offline device the code was sent all the same, and only the answer says -5020.
        EXPECT_NE(last().find(std::string(R"({"res_name":")") + c.resource + R"(","error_code":)" + std::to_string(c.code) + "}"),
                  std::string::npos)
            << c.what << ": " << last();
        EXPECT_EQ(g_published[0].find("aabbcc"), std::string::npos) << c.what;
    }
}

// The dispatcher returns 0 in all three cases; the outcome is found only in the error_code of the
// published answer. That is -1 when no module serves the device id, 0 for a working plug and -5020
// for an offline one, so the client is never left waiting for its write.
TEST_F(Northbound, DispatcherAnswersEveryWrite)
{
    struct {
        const char *what;
        uint16_t devId;
        uint8_t status;
        int code;
    } cases[] = {
        {"no handler for the device id", 0x0104, 0, -1},
        {"plug", 0x0051, 0, 0},
        {"offline plug", 0x0051, 1, -5020},
    };
    for (const auto &c : cases) {
        device(11, "velk.plug", c.devId);
        dev_.u8DevStatus = c.status;
        g_published.clear();
        ZAPI_tsPropertyItem *i = nullptr;
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, 0, 0, 0x0001, nullptr), 0);
        i->u8ValueClass = ZAPI_VALUE_DOUBLE;
        i->uValue.dValue = 1;
        EXPECT_EQ(ZSDEV_iDevPropertyWrite(&entry_, i), 0);
        ZAPI_vPropertyItemFree(i);
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        EXPECT_NE(last().find(R"("results":[{"res_name":"4.1.85","value":1,"error_code":)" + std::to_string(c.code) + "}"),
                  std::string::npos)
            << c.what << ": " << last();
    }
}

TEST_F(Northbound, DispatchersServeOnlyDevicesWithAModule)
{
    // Several device ids share a module, such as four lights and two switches. The last two rows
    // have none and must give a null handler, not a default one.
    struct {
        uint16_t devId;
        const ZDEV_tsDevHandler *handler;
    } rows[] = {
        {0x0000, &ZdevSwitch_sDevHandler}, {0x0051, &ZdevPlug_sDevHandler},    {0x0203, &ZdevCurtain_sDevHandler},
        {0x0103, &ZdevSwitch_sDevHandler}, {0x0402, &ZdevIas_sDevHandler},     {0x0107, &ZdevLight_sDevHandler},
        {0x0302, &ZdevHvac_sDevHandler},   {0x0301, &ZdevHvac_sDevHandler},    {0x0100, &ZdevLight_sDevHandler},
        {0x0102, &ZdevLight_sDevHandler},  {0x0106, &ZdevLight_sDevHandler},   {0x000A, &ZdevLock_sDevHandler},
        {0xFFF1, &ZdevScenePanel_sDevHandler}, {0xFFF0, &ZdevTovrak_sDevHandler}, {0x0104, nullptr},
        {0xFFFF, nullptr},
    };
    for (const auto &r : rows) {
        const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(r.devId);
        // A device id without a define row and a row without a handler are both treated as nullptr
        // here.
        EXPECT_EQ(def != nullptr ? def->psDevHandler : nullptr, r.handler) << std::hex << r.devId;
    }

    const ZCL_tsAttributeDataInfo *onOff = ZCL_psAttributeDataInfoFind(0x0006, 0x0000);
    ASSERT_NE(onOff, nullptr);
    const uint8_t on[] = {1};
    ZSDEV_tsWriteRspContext ctx{};
    ZAPI_tsPropertyItem *i = item(0x0001, 1);
    // Missing arguments are refused before anything is looked up, and nothing is answered.
    EXPECT_EQ(ZSDEV_iDevPropertyRead(nullptr, i), -1);
    EXPECT_EQ(ZSDEV_iDevPropertyWrite(nullptr, i), -1);
    EXPECT_EQ(ZSDEV_iDevPropertyWrite(&entry_, nullptr), -1);
    EXPECT_EQ(ZSDEV_iDevAttributeReadRespone(nullptr, 0x0006, onOff, 1, on, 0, 0), -1);
    EXPECT_EQ(ZSDEV_iDevAttributeReadRespone(&entry_, 0x0006, onOff, 1, nullptr, 0, 0), -1);
    EXPECT_EQ(ZSDEV_iDevAttributeWriteRespone(nullptr, 0x0006, onOff, 1, on, &ctx), -1);
    EXPECT_EQ(ZSDEV_iSubDevAttributeReport(&entry_, 0x0006, nullptr, 1, on), -1);
    EXPECT_EQ(ZSDEV_iSubDevClsuterCmdRecv(nullptr, 0x0500, 0, 1, on), -1);
    // Checked before the device is changed, so it covers all the refused calls above.
    EXPECT_TRUE(g_published.empty());

    // A device whose device id has no define row: reads go unanswered, answers and reports are
    // dropped.
    device(11, "velk.plug", 0x0104);
    // For a device without a module only a write is answered, with -1 as the dispatcher test
    // shows. A read returns 0 and leaves the client without a reply.
    EXPECT_EQ(ZSDEV_iDevPropertyRead(&entry_, i), 0);
    EXPECT_EQ(ZSDEV_iDevAttributeReadRespone(&entry_, 0x0006, onOff, 1, on, 0, 0), 0);
    EXPECT_EQ(ZSDEV_iDevAttributeWriteRespone(&entry_, 0x0006, onOff, 1, on, &ctx), 0);
    EXPECT_EQ(ZSDEV_iSubDevAttributeReport(&entry_, 0x0006, onOff, 1, on), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(g_published.empty()) << g_published[0];

    // A plug of unknown model never reaches the plug module: its write is answered -1 and nothing
    // goes to the device, its report goes nowhere.
    device(ZDEV_MODEL_KEY_UNKNOWN, "velk.odd", 0x0051);
    EXPECT_EQ(ZSDEV_iSubDevAttributeReport(&entry_, 0x0006, onOff, 1, on), 0);
    EXPECT_TRUE(g_published.empty()) << g_published[0];
    // item() made an integer; the write is given the double form in which numbers arrive from the
    // north.
    i->u8ValueClass = ZAPI_VALUE_DOUBLE;
    i->uValue.dValue = 1;
    EXPECT_EQ(ZSDEV_iDevPropertyWrite(&entry_, i), 0);
    EXPECT_TRUE(g_sent.empty());
    // Its answer has no resource to name (an unknown model maps none), but it is given.
    EXPECT_EQ(g_published.size(), 1u);
    ZAPI_vPropertyItemFree(i);
}

TEST_F(Northbound, HandlersRefuseWhatTheirRowsDoNotAllow)
{
    // Nothing in any module is kept on endpoint 200, and no module knows property 0x3FFF.
    const ZCL_tsAttributeDataInfo *onOff = ZCL_psAttributeDataInfoFind(0x0006, 0x0000);
    ASSERT_NE(onOff, nullptr);
    // Reports and write answers find their row by cluster, attribute and endpoint, so endpoint 200
    // defeats them. Reads and writes find it by property id, and 0x3FFF does the same for them.
    enum Op { REPORT, READ, WRITE, WRITE_ANSWER };
    struct {
        const char *what;
        const ZDEV_tsDevHandler *h;
        uint32_t key;
        Op op;
    } cases[] = {
        {"curtain report", &ZdevCurtain_sDevHandler, 13, REPORT},
        {"air conditioning report", &ZdevHvac_sDevHandler, 59, REPORT},
        {"light report", &ZdevLight_sDevHandler, 7, REPORT},
        {"security sensor report", &ZdevIas_sDevHandler, 9, REPORT},
        {"lock report", &ZdevLock_sDevHandler, 66, REPORT},
        {"plug report", &ZdevPlug_sDevHandler, 11, REPORT},
        {"switch report", &ZdevSwitch_sDevHandler, 20, REPORT},
        {"curtain read", &ZdevCurtain_sDevHandler, 13, READ},
        {"light read", &ZdevLight_sDevHandler, 7, READ},
        {"security sensor read", &ZdevIas_sDevHandler, 9, READ},
        {"lock read", &ZdevLock_sDevHandler, 66, READ},
        {"plug read", &ZdevPlug_sDevHandler, 11, READ},
        {"scene panel read", &ZdevScenePanel_sDevHandler, 420, READ},
        {"curtain write", &ZdevCurtain_sDevHandler, 13, WRITE},
        {"security sensor write", &ZdevIas_sDevHandler, 9, WRITE},
        {"lock write", &ZdevLock_sDevHandler, 66, WRITE},
        {"plug write", &ZdevPlug_sDevHandler, 11, WRITE},
        {"curtain write answer", &ZdevCurtain_sDevHandler, 13, WRITE_ANSWER},
        {"light write answer", &ZdevLight_sDevHandler, 7, WRITE_ANSWER},
        {"security sensor write answer", &ZdevIas_sDevHandler, 9, WRITE_ANSWER},
        {"lock write answer", &ZdevLock_sDevHandler, 66, WRITE_ANSWER},
        {"plug write answer", &ZdevPlug_sDevHandler, 11, WRITE_ANSWER},
        {"switch write answer", &ZdevSwitch_sDevHandler, 20, WRITE_ANSWER},
    };
    for (const auto &c : cases) {
        device(c.key, "velk.any");
        g_sent.clear();
        g_published.clear();
        const uint8_t on[] = {1};
        double value = 1;
        ZSDEV_tsDevAttributeRequest req{};
        req.u32RequestKind = 1;
        req.pvData = &value;
        req.u32PacketId = 9;
        if (c.op == WRITE_ANSWER) {
            // The device's Write Attributes answer: no property id, the row is looked up by attribute.
            req.u32RequestKind = 2;
            req.pvData = (void *)on;
        }
        // The value of a report is passed directly, while the other calls carry theirs in the
        // request. The write answer goes through the write function too, with property id 0 and
        // kind 2.
        int r = c.op == REPORT ? c.h->iDevAttributeReport(&entry_, 0x0006, onOff, 200, on)
                : c.op == READ ? c.h->iDevAttributeRead(&entry_, 0x3FFF, 200, 0x0006, onOff, &req)
                : c.op == WRITE ? c.h->iDevAttributeWrite(&entry_, 0x3FFF, ZAPI_VALUE_DOUBLE, 200, 0x0006, onOff, &req)
                                : c.h->iDevAttributeWrite(&entry_, 0, 0, 200, 0x0006, onOff, &req);
        // A refused call must leave no trace: neither a command to the device nor a message north.
        // The caller learns of it only through -1.
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_TRUE(g_sent.empty()) << c.what;
        EXPECT_TRUE(g_published.empty()) << c.what << ": " << g_published[0];
    }
}

TEST_F(Northbound, CommonIdsNobodyHandlesAreRefusedWithoutAnAnswer)
{
    ZAPI_tsPropertyItem *i = item(0x8099, 1);
    EXPECT_EQ(ZSDEV_iDevCommonPropertyRead(&entry_, i), -1);
    EXPECT_EQ(ZSDEV_iDevCommonPropertyRead(nullptr, i), -1);
    // The entry exists but has no device behind it, which a null check on the entry alone would
    // miss. dev_ itself is untouched.
    entry_.psDevObject = nullptr;
    i->u16DevPropertyId = 0x8020;  // a writable id, but no device object to write it to
    EXPECT_EQ(ZSDEV_iDevCommonPropertyWrite(&entry_, i), -1);
    ZAPI_vPropertyItemFree(i);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(g_published.empty()) << g_published[0];
}

TEST_F(Northbound, WritersRefuseAMissingDeviceOrItemList)
{
    ZAPI_tsPropertyItem *i = item(0x0001, 1);
    struct {
        const char *what;
        // The lambdas borrow the single item i, so it may be freed only after the loop has run
        // them all.
        std::function<int()> call;
    } cases[] = {
        {"join without device", [&] { return BACNET_iReportDeviceJoin(nullptr, i); }},
        {"join without item", [&] { return BACNET_iReportDeviceJoin(&dev_, nullptr); }},
        {"leave without device", [&] { return BACNET_iReportDeviceLeave(nullptr, i); }},
        {"read answer without device", [&] { return BACNET_iReadResponeValue(nullptr, i); }},
        {"read answer without items", [&] { return BACNET_iReadResponeValue(&dev_, nullptr); }},
        {"write answer without device", [&] { return BACNET_iWriteResponse(nullptr, i, 0); }},
        {"write answer without items", [&] { return BACNET_iWriteResponse(&dev_, nullptr, 0); }},
        {"report without device", [&] { return BACNET_iReportValue(nullptr, i, 0); }},
        {"report without items", [&] { return BACNET_iReportValue(&dev_, nullptr, 0); }},
        {"write ack without device", [&] { return BACNET_iReportAck(nullptr, i, 0); }},
        {"write ack without items", [&] { return BACNET_iReportAck(&dev_, nullptr, 0); }},
        {"heartbeat without device", [&] { return BACNET_iHeartbeat(nullptr, i); }},
        {"ioctl result without item", [&] { return BACNET_iIoctlResult(&dev_, nullptr); }},
    };
    for (const auto &c : cases) EXPECT_EQ(c.call(), -1) << c.what;
    ZAPI_vPropertyItemFree(i);
    EXPECT_TRUE(g_published.empty()) << g_published[0];
}

TEST_F(Northbound, HandlersRefuseWhatARowsPermissionDoesNotGrant)
{
    // For each module and permission bit, the first row without the bit that is the only row its
    // device would find (by attribute for reports, by property for reads and writes).
    const uint16_t R = 0x0001, W = 0x0002, P = 0x0004;
    // Only pairs for which the module's table has a suitable row are listed; a pair without one
    // would stop at the ASSERT on pick.
    struct {
        const char *what;
        const ZDEV_tsDevHandler *h;
        uint16_t bit;
    } cases[] = {
        {"curtain", &ZdevCurtain_sDevHandler, P},       {"curtain", &ZdevCurtain_sDevHandler, R},
        {"curtain", &ZdevCurtain_sDevHandler, W},       {"air conditioning", &ZdevHvac_sDevHandler, P},
        {"light", &ZdevLight_sDevHandler, P},           {"light", &ZdevLight_sDevHandler, R},
        {"light", &ZdevLight_sDevHandler, W},           {"security sensor", &ZdevIas_sDevHandler, P},
        {"security sensor", &ZdevIas_sDevHandler, R},   {"security sensor", &ZdevIas_sDevHandler, W},
        {"lock", &ZdevLock_sDevHandler, P},             {"lock", &ZdevLock_sDevHandler, R},
        {"lock", &ZdevLock_sDevHandler, W},             {"plug", &ZdevPlug_sDevHandler, P},
        {"plug", &ZdevPlug_sDevHandler, R},             {"plug", &ZdevPlug_sDevHandler, W},
        {"switch", &ZdevSwitch_sDevHandler, P},         {"switch", &ZdevSwitch_sDevHandler, R},
    };
    for (const auto &c : cases) {
        const ZDEV_tsDevAttributeDescribe *rows = c.h->psDevAttributeDescribe;
        const int n = c.h->iDescribeCount();
        const ZDEV_tsDevAttributeDescribe *pick = nullptr;
        // Takes the first suitable row, so the tested property follows the table when rows are
        // added or moved.
        for (int i = 0; i < n && pick == nullptr; i++) {
            const ZDEV_tsDevAttributeDescribe &r = rows[i];
            // Leaves out rows that grant the bit and rows that cannot be addressed alone: endpoint
            // 0, no property id, the two highest model keys, which are not a concrete model, or an
            // attribute the ZCL table does not describe.
            if ((r.u16Permission & c.bit) || r.u8EndPoint == 0 || r.u16DevPropertyId == 0 || r.u32ModelKey >= 0xFFFFFFFEu ||
                ZCL_psAttributeDataInfoFind(r.u16Cluster, r.u16Attribute) == nullptr) {
                continue;
            }
            bool alone = true;
            for (int j = 0; j < n && alone; j++) {
                const ZDEV_tsDevAttributeDescribe &o = rows[j];
                // The module's own matching is used, not plain equality, because a row for a model
                // family can also serve the picked model.
                if (j == i || !c.h->bModelKeyMatch(o.u32ModelKey, r.u32ModelKey)) continue;
                // Compares the way the handler looks rows up: by cluster, attribute and endpoint
                // for a report, by property id for a read or write. A second match might grant the
                // bit, and the call would then rightly succeed and the test would be wrong.
                bool same = c.bit == P ? (o.u16Cluster == r.u16Cluster && o.u16Attribute == r.u16Attribute &&
                                          o.u8EndPoint == r.u8EndPoint)
                                       : o.u16DevPropertyId == r.u16DevPropertyId;
                if (same) alone = false;
            }
            if (alone) pick = &r;
        }
        // A table change that leaves no such row makes the test fail here rather than pass without
        // having tried the permission.
        ASSERT_NE(pick, nullptr) << c.what << " " << c.bit;
        device(pick->u32ModelKey, "velk.any");
        g_sent.clear();
        g_published.clear();
        const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(pick->u16Cluster, pick->u16Attribute);
        // As large as the largest attribute value, since the picked attribute can be of any type
        // and the handler may read its full width.
        uint8_t value[ZDEV_VALUE_BUF] = {1};
        double number = 1;
        ZSDEV_tsDevAttributeRequest req{};
        req.u32RequestKind = 1;
        req.pvData = &number;
        req.u32PacketId = 9;
        int rc = c.bit == P ? c.h->iDevAttributeReport(&entry_, pick->u16Cluster, info, pick->u8EndPoint, value)
                 : c.bit == R ? c.h->iDevAttributeRead(&entry_, pick->u16DevPropertyId, pick->u8EndPoint, pick->u16Cluster,
                                                       info, &req)
                              : c.h->iDevAttributeWrite(&entry_, pick->u16DevPropertyId, ZAPI_VALUE_DOUBLE,
                                                        pick->u8EndPoint, pick->u16Cluster, info, &req);
        // The row is chosen at run time, so the failure message has to name its model key and
        // property.
        SCOPED_TRACE(testing::Message() << c.what << " bit " << c.bit << " key " << pick->u32ModelKey << " property 0x"
                                        << std::hex << pick->u16DevPropertyId);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(g_sent.empty());
        EXPECT_TRUE(g_published.empty()) << g_published[0];
    }
}

TEST_F(Northbound, HandlersRefuseMissingArguments)
{
    const ZCL_tsAttributeDataInfo *onOff = ZCL_psAttributeDataInfoFind(0x0006, 0x0000);
    ASSERT_NE(onOff, nullptr);
    const struct {
        const char *what;
        const ZDEV_tsDevHandler *h;
    } modules[] = {
        {"curtain", &ZdevCurtain_sDevHandler}, {"encrypted device", &ZdevTovrak_sDevHandler},
        {"air conditioning", &ZdevHvac_sDevHandler}, {"security sensor", &ZdevIas_sDevHandler},
        {"light", &ZdevLight_sDevHandler},     {"lock", &ZdevLock_sDevHandler},
        {"plug", &ZdevPlug_sDevHandler},       {"scene panel", &ZdevScenePanel_sDevHandler},
        {"switch", &ZdevSwitch_sDevHandler},
    };
    uint8_t value[ZDEV_VALUE_BUF] = {1};
    double number = 1;
    // Each call leaves out one thing: the entry, the attribute description, the value or the
    // request. The last write has a request but no pvData, which the handler must notice before it
    // reads the number.
    for (const auto &m : modules) {
        const ZDEV_tsDevHandler *h = m.h;
        ZSDEV_tsDevAttributeRequest req{};
        req.u32RequestKind = 1;
        req.pvData = &number;
        ZSDEV_tsDevAttributeRequest empty{};
        empty.u32RequestKind = 1;
        EXPECT_EQ(h->iDevAttributeReport(nullptr, 0x0006, onOff, 1, value), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeReport(&entry_, 0x0006, nullptr, 1, value), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeReport(&entry_, 0x0006, onOff, 1, nullptr), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeRead(nullptr, 1, 1, 0x0006, onOff, &req), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeRead(&entry_, 1, 1, 0x0006, onOff, nullptr), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeWrite(nullptr, 1, ZAPI_VALUE_DOUBLE, 1, 0x0006, onOff, &req), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeWrite(&entry_, 1, ZAPI_VALUE_DOUBLE, 1, 0x0006, onOff, nullptr), -1) << m.what;
        EXPECT_EQ(h->iDevAttributeWrite(&entry_, 1, ZAPI_VALUE_DOUBLE, 1, 0x0006, onOff, &empty), -1) << m.what;
        // The cluster command receiver is optional in a module, so a caller has to test the
        // pointer first.
        if (h->iDevClsuterCmdReceive != nullptr) {
            EXPECT_EQ(h->iDevClsuterCmdReceive(nullptr, 0x0500, 0, 1, value), -1) << m.what;
            EXPECT_EQ(h->iDevClsuterCmdReceive(&entry_, 0x0500, 0, 1, nullptr), -1) << m.what;
        }
    }
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(g_published.empty()) << g_published[0];
}

TEST(SceneExtension, EntriesThatDoNotFitAreSkipped)
{
    BACNET_tsSceneEntry e[20];
    // Fills all twenty places with a colour entry, then replaces the first two, with the level
    // ahead of On/Off to show that the output order does not follow the input.
    for (int i = 0; i < 20; i++) e[i] = {1, 0x0300, 1, 0x00010002};
    e[0] = {1, 0x0008, 1, 50};
    e[1] = {1, 0x0006, 1, 1};
    uint8_t out[BACNET_SCENE_EXT_SIZE];
    size_t n = BACNET_uSceneExtensionBuild(e, 20, out, sizeof out);
    EXPECT_LE(n, sizeof out);
    // On/Off first, then the level in 0-255 (50 % is 127), then as many colour sets as fit.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0x06, 0x00, 1, 1, 0x08, 0x00, 1, 127}));
    // 18 colour entries were offered. After the 8 bytes for On/Off and level, 15 sets of 16 bytes
    // fit, 248 in all, and the remaining three are left out whole rather than cut.
    EXPECT_EQ(n, 8u + 15u * 16u);
}

}  // namespace

namespace {

TEST(PropertyItem, RawValuesAreReadAtTheirTypesWidth)
{
    // The signed types must keep their sign when widened: three bytes of 0xFF are -1 as type 0x2A
    // but 16777215 as type 0x22. Signed and floating types come out as a double, short unsigned
    // ones as 32 bits and those from 40 bits up as 64. The half-precision value 0x3C00 is 1.0 and
    // 0xC000 is -2.0. Type 0xFF has no width, so its value is 0 and not 0x55.
    struct {
        uint8_t type;
        std::vector<uint8_t> raw;  // followed by bytes that must not be read into the value
        uint8_t cls;
        double number;      // classes 0 and 2
        uint64_t u64;       // class 1
    } cases[] = {
        {0x20, {0xFF}, ZAPI_VALUE_U32, 255, 0},
        {0x28, {0xFF}, ZAPI_VALUE_DOUBLE, -1, 0},
        {0x2A, {0xFF, 0xFF, 0xFF}, ZAPI_VALUE_DOUBLE, -1, 0},
        {0x22, {0xFF, 0xFF, 0xFF}, ZAPI_VALUE_U32, 16777215, 0},
        {0x24, {1, 2, 3, 4, 5}, ZAPI_VALUE_U64, 0, 0x0504030201ull},  // 40 bits, zero-extended
        {0x26, {1, 2, 3, 4, 5, 6, 7}, ZAPI_VALUE_U64, 0, 0x07060504030201ull},
        {0xF0, {1, 2, 3, 4, 5, 6, 7, 8}, ZAPI_VALUE_U64, 0, 0x0807060504030201ull},
        {0x38, {0x00, 0x3C}, ZAPI_VALUE_DOUBLE, 1.0, 0},  // half precision
        {0x38, {0x00, 0xC0}, ZAPI_VALUE_DOUBLE, -2.0, 0},
        {0xFF, {0x55}, ZAPI_VALUE_U32, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(c.raw);
        // The bytes after the value are 0xEE, so reading too many shows: 24 bits read as 32 would
        // give 0xEEFFFFFF instead of 0x00FFFFFF.
        buf.resize(16, 0xEE);
        ZAPI_tsPropertyItem *i = nullptr;
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&i, c.type, 0, 0, 0, 1, buf.data()), 0);
        EXPECT_EQ(i->u8ValueClass, c.cls) << std::hex << (int)c.type;
        if (c.cls == ZAPI_VALUE_U32) {
            EXPECT_EQ(i->uValue.u32Value, (uint32_t)c.number) << std::hex << (int)c.type;
        } else if (c.cls == ZAPI_VALUE_DOUBLE) {
            // Exact comparison is right here, as -1, 1.0 and -2.0 are represented exactly in half
            // and double precision.
            EXPECT_EQ(i->uValue.dValue, c.number) << std::hex << (int)c.type;
        } else {
            EXPECT_EQ(i->uValue.u64Value, c.u64) << std::hex << (int)c.type;
        }
        ZAPI_vPropertyItemFree(i);
    }
}

}  // namespace

namespace {

TEST_F(Northbound, PlugReportsAndAnswersMapDeviceValues)
{
    // The four bytes 00 00 20 41 are the float 10 with the low byte first. The return code and the
    // message are separate results: the exception record is accepted with 0 but publishes nothing,
    // while a missing row or a property the plug may not report gives -1.
    struct {
        const char *what;
        uint32_t key;
        uint16_t cluster, attribute;
        uint8_t endpoint, type;
        std::vector<uint8_t> value;  // host order
        int rc;
        const char *entry;  // expected entry of the report; nullptr: nothing published
    } cases[] = {
        {"outlet 0xFE is on", 17, 0x0000, 0xFF22, 1, 0x20, {0xFE}, 0, R"({"res_name":"4.10.85","value":1})"},
        {"outlet 0x12 is off", 17, 0x0000, 0xFF22, 1, 0x20, {0x12}, 0, R"({"res_name":"4.10.85","value":0})"},
        {"power of a first-generation plug", 25, 0x000C, 0x0055, 2, 0x39, {0x00, 0x00, 0x20, 0x41}, 0,
         R"({"res_name":"0.12.85","value":10})"},
        {"key 90 has no row on endpoint 2", 90, 0x000C, 0x0055, 2, 0x39, {0, 0, 0, 0}, -1, nullptr},
        {"exception record is not a property", 369, 0xFCC0, 0x000C, 1, 0x20, {3}, 0, nullptr},
        {"on/off is not reported by the plug itself", 11, 0x0006, 0x0000, 1, 0x10, {1}, -1, nullptr},
    };
    for (const auto &c : cases) {
        device(c.key, "velk.plug");
        g_published.clear();
        ZCL_tsAttributeDataInfo info{c.attribute, c.type, 1, 0};
        std::vector<uint8_t> v(c.value);
        // Padded to a full value buffer, so that a handler copying more than the few bytes given
        // here does not run past the vector.
        v.resize(264, 0);
        EXPECT_EQ(ZdevPlug_sDevHandler.iDevAttributeReport(&entry_, c.cluster, &info, c.endpoint, v.data()), c.rc) << c.what;
        if (c.entry == nullptr) {
            EXPECT_TRUE(g_published.empty()) << c.what << ": " << g_published[0];
        } else {
            ASSERT_EQ(g_published.size(), 1u) << c.what;
            EXPECT_NE(last().find(c.entry), std::string::npos) << c.what << ": " << last();
        }
    }

    // A read answer of the device answers under the request's id; a write confirmation of the
    // inverted property reports the property value once and drops the repeat.
    device(11, "velk.plug");
    g_published.clear();
    ZCL_tsAttributeDataInfo onoff{0x0000, 0x10, 1, 0};
    uint8_t one[264] = {1};
    ZSDEV_tsDevAttributeRequest req{};
    req.u32RequestKind = 2;
    req.pvData = one;
    req.u32PacketId = 66;
    // Property id 0 means the row is found by endpoint, cluster and attribute, as for any answer
    // that comes from the device. The message takes the request's id 66 so the client can match
    // it.
    EXPECT_EQ(ZdevPlug_sDevHandler.iDevAttributeRead(&entry_, 0, 1, 0x0006, &onoff, &req), 0);
    EXPECT_NE(last().find(R"("id":66,)"), std::string::npos) << last();
    EXPECT_NE(last().find(R"({"res_name":"4.1.85","value":1,"error_code":0})"), std::string::npos) << last();

    device(17, "velk.ctrl_86plug");
    ZCL_tsAttributeDataInfo ff22{0xFF22, 0x20, 1, 0};
    uint8_t fe[264] = {0xFE};
    req.pvData = fe;
    req.u32PacketId = 67;
    // The same confirmation twice: the acknowledgement is filtered as a repeat the second time,
    // while the report goes out in both rounds.
    for (int i = 0; i < 2; i++) {
        g_published.clear();
        EXPECT_EQ(ZdevPlug_sDevHandler.iDevAttributeWrite(&entry_, 0, 0, 1, 0x0000, &ff22, &req), 0);
        if (i == 0) {
            ASSERT_EQ(g_published.size(), 2u);  // the acknowledgement, then the report
            EXPECT_NE(normalised(g_published[0]).find(R"("cmd":"write_ack","id":67)"), std::string::npos);
            EXPECT_NE(normalised(g_published[1]).find(R"("cmd":"report","id":67)"), std::string::npos);
        } else {
            ASSERT_EQ(g_published.size(), 1u);  // the repeated acknowledgement is dropped
            EXPECT_NE(last().find(R"("cmd":"report")"), std::string::npos);
        }
    }
}

TEST_F(Northbound, IdentifyBlinksTheRelayForOneSecond)
{
    for (uint32_t on : {1u, 0u}) {
        device(11, "velk.plug");
        ZCL_tsAttributeDataInfo info{0x0000, 0x10, 1, 0};
        ZCL_tsDevAttribute *node = nullptr;
        ASSERT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
        node->u16ClusterId = 0x0006;
        node->u8Endpoint = 1;
        // The stored relay state decides the order of the blink: from on it goes off and on again,
        // from off the other way round, so the relay ends as it began.
        node->uValue.u32Value = on;
        entry_.psAttributeList = node;
        // The blink continues from a timer after the write has returned, so the device is placed
        // in the registry as a heap copy instead of using the fixture's entry.
        ZDEV_tsDevListItem *copy = (ZDEV_tsDevListItem *)calloc(1, sizeof *copy);
        ZDEV_tsDevObject *obj = (ZDEV_tsDevObject *)calloc(1, sizeof *obj);
        *obj = dev_;
        copy->psDevObject = obj;
        copy->psAttributeList = node;
        ZDEV_vDeviceListEmpty();
        ZDEV_vDeviceListAdd(copy);
        g_sent.clear();
        ZAPI_tsPropertyItem *i = item(0x801A, 5);
        i->u8ValueClass = ZAPI_VALUE_DOUBLE;
        i->uValue.dValue = 5;
        ZSDEV_iDevCommonPropertyWrite(copy, i);
        ZAPI_vPropertyItemFree(i);
        // The write itself only starts the blink; the first command leaves on this tick.
        ZTIMER_vTick();
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].cmd, on ? 0u : 1u);  // first the other state
        // At 999 ms the relay must not have been switched back; the next millisecond completes the
        // second. The written value 5 does not lengthen it.
        g_now += 999;
        ZTIMER_vTick();
        EXPECT_EQ(g_sent.size(), 1u);
        g_now += 1;
        ZTIMER_vTick();
        ASSERT_EQ(g_sent.size(), 2u);
        EXPECT_EQ(g_sent[1].cmd, on ? 1u : 0u);  // then back
        ZDEV_vDeviceListEmpty();
        // The node went into the list together with the copy, so the test does not free it and
        // must drop its own pointer once the list is emptied.
        entry_.psAttributeList = nullptr;
        ZWLH_vPacketRecordClear();
    }
}

// Without a stored On/Off attribute there is no state to return to, so the relay is never touched.
TEST_F(Northbound, IdentifyWithoutAStoredRelayStateEndsAtOnce)
{
    ZDEV_tsDevListItem *copy = (ZDEV_tsDevListItem *)calloc(1, sizeof *copy);
    ZDEV_tsDevObject *obj = (ZDEV_tsDevObject *)calloc(1, sizeof *obj);
    *obj = dev_;
    copy->psDevObject = obj;
    ZDEV_vDeviceListEmpty();
    ZDEV_vDeviceListAdd(copy);
    // The check at the end asks for the next due time of all timers, so earlier ones have to be
    // gone.
    ZTIMER_vClearAll();
    ZAPI_tsPropertyItem *i = item(0x801A, 5);
    i->u8ValueClass = ZAPI_VALUE_DOUBLE;
    i->uValue.dValue = 5;
    ZSDEV_iDevCommonPropertyWrite(copy, i);
    ZAPI_vPropertyItemFree(i);
    ZTIMER_vTick();
    g_now += 1000;
    ZTIMER_vTick();
    EXPECT_TRUE(g_sent.empty());
    // The blink must also give up its timer; otherwise it would keep ticking for a device it can
    // do nothing with.
    EXPECT_EQ(ZTIMER_u64NextDue(), ZTIMER_NOT_ARMED);
    ZDEV_vDeviceListEmpty();
    ZWLH_vPacketRecordClear();
}

}  // namespace

namespace {

TEST_F(Northbound, SourceTaggedReportFiltersRepeats)
{
    device(11, "velk.plug");
    ZCL_tsAttributeDataInfo info{0x0000, 0x10, 1, 0};
    ZCL_tsDevAttribute *node = nullptr;
    ASSERT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
    node->u16ClusterId = 0x0006;
    node->u8Endpoint = 1;
    // The report call takes no value; it sends what is stored in this node, so the state has to be
    // in place first.
    node->uValue.u32Value = 1;
    entry_.psAttributeList = node;
    ZCL_tsZclHeader h{};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x1234};
    h.u16ClusterId = 0x0006;
    h.u8SrcEndpoint = 1;
    // The trigger packs the source into the top byte, the short address of the triggering device
    // into the next two and its sequence number into the lowest. The second case repeats 5, 0x0000
    // and 0x34 and is dropped with -1. The third has the same trigger but a frame sequence of 0x34
    // as well, and the fourth names the device's own address 0x1234; both skip the repeat filter.
    struct {
        const char *what;
        uint8_t msgSeq;
        uint32_t trigger;
        int rc;
        const char *src;  // dev_src of the report, nullptr: none published
    } cases[] = {
        {"source 5 from the gateway", 0x10, 5u << 24 | 0x0000u << 8 | 0x34, 0, "\"dev_src\":\"5\""},
        {"the same trigger again is a repeat", 0x11, 5u << 24 | 0x0000u << 8 | 0x34, -1, nullptr},
        {"trigger sequence equal to the frame's bypasses the filter", 0x34, 5u << 24 | 0x0000u << 8 | 0x34, 0,
         "\"dev_src\":\"5\""},
        {"the device itself as trigger bypasses it too", 0x12, 6u << 24 | 0x1234u << 8 | 0x34, 0, "\"dev_src\":\"6\""},
    };
    for (const auto &c : cases) {
        g_published.clear();
        // The frame sequence differs from the trigger's 0x34 in every case but the third, so only
        // that one takes the equal-sequence path.
        h.u8Seq = c.msgSeq;
        EXPECT_EQ(ZSDEV_iDevTriSourceReport(&entry_, &h, 0x0000, 1, c.trigger), c.rc) << c.what;
        if (c.src == nullptr) {
            EXPECT_TRUE(g_published.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        EXPECT_NE(last().find(c.src), std::string::npos) << c.what << ": " << last();
        EXPECT_NE(last().find(R"({"res_name":"4.1.85","value":1})"), std::string::npos) << c.what << ": " << last();
    }
    // The fixture's entry is not in the registry, so nobody else frees the node.
    ZCL_vFreeAttribute(node);
    entry_.psAttributeList = nullptr;
}

// A curtain reports every step of its travel with the trigger of the command that moved it: the
// same trigger twice is a new position each time, never a repeat.
TEST_F(Northbound, ColourCoordinateWithoutItsPartnerIsNotReported)
{
    device(66, "velk.light", 0x0102);
    // Appends a 16-bit attribute of the colour cluster to the entry, as if the device had reported
    // it earlier.
    auto store = [&](uint16_t attribute, uint32_t value) {
        ZCL_tsAttributeDataInfo info{attribute, 0x21, 2, 0};
        ZCL_tsDevAttribute *node = nullptr;
        ASSERT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
        node->u16ClusterId = 0x0300;
        node->u8Endpoint = 1;
        node->uValue.u32Value = value;
        ZDEV_vDevAttributeAppend(&entry_.psAttributeList, node);
    };
    // Only the x coordinate is stored. A colour needs both x and y, so the report must wait; the
    // call still returns 0, since a missing partner is no error.
    store(0x0003, 0x1111);
    ZCL_tsZclHeader h{};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x1234};
    h.u16ClusterId = 0x0300;
    h.u8SrcEndpoint = 1;
    h.u8Seq = 0x10;
    const uint32_t trigger = 6u << 24 | 0x1234u << 8 | 0x34;  // the device itself: no repeat filter
    EXPECT_EQ(ZSDEV_iDevTriSourceReport(&entry_, &h, 0x0003, 1, trigger), 0);
    EXPECT_TRUE(g_published.empty()) << g_published[0];
    // With both coordinates stored the same report goes north.
    store(0x0004, 0x2222);
    h.u8Seq = 0x11;
    // The same attribute and trigger now produce a message: the stored y coordinate is the only
    // thing that matters in the difference, as the self-trigger is exempt from the repeat filter.
    EXPECT_EQ(ZSDEV_iDevTriSourceReport(&entry_, &h, 0x0003, 1, trigger), 0);
    EXPECT_EQ(g_published.size(), 1u);
    ZDEV_vDevAttributeListFree(entry_.psAttributeList);
    entry_.psAttributeList = nullptr;
}

TEST_F(Northbound, CurtainPositionReportIsNeverDroppedAsARepeat)
{
    device(13, "velk.curtain", 0x0203);
    ZCL_tsAttributeDataInfo info{0x0055, 0x39, 4, 0};
    ZCL_tsDevAttribute *node = nullptr;
    ASSERT_EQ(ZCL_iCreatAttribute(&info, &node), 0);
    node->u16ClusterId = 0x000D;
    node->u8Endpoint = 1;
    entry_.psAttributeList = node;
    ZCL_tsZclHeader h{};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x1234};
    h.u16ClusterId = 0x000D;
    h.u8SrcEndpoint = 1;
    const uint32_t trigger = 5u << 24 | 0x0000u << 8 | 0x34;
    // Both rounds use one trigger, which the filter would drop the second time for a plug. Neither
    // exemption applies: the trigger's address is 0x0000 and not the device's 0x1234, and the
    // frame sequences are 0x38 and 0x4C, not 0x34. What lets 60 through is the rule for the
    // curtain position.
    for (int pos : {40, 60}) {
        g_published.clear();
        // The position is an analog value of type 0x39, so it is stored as a float; the message
        // prints it as the plain number 40 or 60.
        node->uValue.fValue = (float)pos;
        h.u8Seq = (uint8_t)(0x10 + pos);
        EXPECT_EQ(ZSDEV_iDevTriSourceReport(&entry_, &h, 0x0055, 1, trigger), 0) << pos;
        ASSERT_EQ(g_published.size(), 1u) << pos;
        EXPECT_NE(last().find(R"("value":)" + std::to_string(pos) + "}"), std::string::npos) << last();
    }
    ZCL_vFreeAttribute(node);
    entry_.psAttributeList = nullptr;
}

}  // namespace

}  // namespace northbound_writers_test
