// The spec property layer through the northbound dispatch, the real plug handler and the ZCL
// core: spec reads and writes of template properties, private properties and actions with the
// private-cluster payloads they send, the answers under the command's id, spec messages from
// devices, colour pairing, elapsed-time reports on a driven clock, and the template file.
#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "file_store.h"
#include "handlers/handlers.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_spec_hooks.h"
#include "protocol/bacnet/zapi.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "spec/spec_property.h"
#include "spec/spec_template.h"
#include "testing/support/temp_dir.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"
#include "ztimer.h"

namespace spec_property_test {

namespace {

// Time stands still unless a test adds to this counter. The timers and the spec tasks run on it
// through fake_clock, so a test reaches an exact age of a record without sleeping. SetUp puts it
// back to the same start for each test.
uint64_t g_now = 1000000;
uint64_t fake_clock() { return g_now; }
// The vector owns these parsed trees. clear() deletes them, so a pointer taken from last() or
// spec0() must not be used after it.
std::vector<cJSON *> g_published;
void on_publish(const char *, const char *pcText, int iLen)
{
    // Text that is not valid JSON parses to null and is still pushed. The message is then counted,
    // and last() gives null, which the tests' null checks catch.
    g_published.push_back(cJSON_ParseWithLength(pcText, (size_t)iLen));
}

// One frame handed to the link. The attribute is filled in for a general read only and is 0
// otherwise. The payload is filled in for the private cluster only and stays empty for other
// clusters, so comparing it there says nothing.
struct Sent {
    bool general;
    uint16_t cluster;
    uint16_t attribute;
    uint8_t endpoint;
    uint32_t cmd;
    std::vector<uint8_t> payload;
};
std::vector<Sent> g_sent;

int on_general(const ZCL_tsGeneralCmd *c)
{
    // The read fields are looked at only when the kind is a read, because the payload holds
    // something else for the other kinds.
    g_sent.push_back({true, c->psHeader->u16ClusterId,
                      c->u8Kind == ZCL_GENERAL_READ_ATTR ? c->uPayload.sRead.u16AttributeId : (uint16_t)0,
                      c->psHeader->u8DstEndpoint, c->u8Kind, {}});
    return 0;
}
int on_cluster(ZCL_tsClusterCmd *c)
{
    Sent s{false, c->psHeader->u16ClusterId, 0, c->psHeader->u8DstEndpoint, c->uPayload.u32CmdId, {}};
    // A private-cluster command keeps its id in its own structure, so the id read above is
    // replaced. The bytes are copied because the tests compare them after the sending call has
    // returned.
    if (c->psHeader->u16ClusterId == ZCL_CLUSTER_PRIVATE) {
        s.cmd = c->uPayload.sPrivate.u8CmdId;
        s.payload.assign(c->uPayload.sPrivate.pu8Data, c->uPayload.sPrivate.pu8Data + c->uPayload.sPrivate.u8Length);
    }
    g_sent.push_back(s);
    return 0;
}

// The printed text is allocated by cJSON and freed here. A missing item prints as null and becomes
// an empty string, so a comparison fails with a readable message instead of crashing.
std::string text(const cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// Each test sends JSON in through recv(), or calls the device-side functions directly, and then
// looks at what was captured in g_sent (towards the device) and g_published (northbound). The
// modules under test keep process-wide state, so SetUp and TearDown both empty it. Otherwise the
// outcome of a test would depend on the one before.
class Spec : public ::testing::Test {
protected:
    std::string dir_;
    ZDEV_tsDevObject *plug_ = nullptr;

    void SetUp() override
    {
        // A new directory per test means that no template file of an earlier test is found, which
        // the template test relies on when it expects an empty start.
        dir_ = test_support::MakeTempDir("spec-test");
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        clear();
        g_now = 1000000;
        // The clock is replaced before the handlers and the spec layer are set up, so that a timer
        // started by them counts from g_now and not from real time.
        ZTIMER_vSetClock(fake_clock);
        BACNET_vSetPublishHook(on_publish);
        BACNET_vPacketIdReset();
        BACNET_vRecordsClear();
        ZWLH_vPacketRecordClear();
        ZCL_tsPort port = {};
        port.psLink = ostrel_test::silabs_link(on_general, on_cluster);
        ZCL_vSetPort(&port);
        BACNET_vCommandHandlersInstall();
        ZSDEV_vHandlersInstall();
        ZDEV_vDeviceListEmpty();
        BACNET_vHovoTemplateListClear();
        // The plug is the device most tests talk to. It is added after the list was emptied, and
        // the list holds it until TearDown, so plug_ stays valid for the whole test.
        plug_ = device(90, "velk.plug.maeu01", "velk.100", 0x1001, 0xC808);
        BACNET_iSpecInit();
    }

    void TearDown() override
    {
        BACNET_vSetSpecHooks(nullptr);
        ZSPEC_vSetLookups(nullptr);
        BACNET_vSpecListsClear();
        BACNET_vHovoTemplateListClear();
        BACNET_vSetPublishHook(nullptr);
        ZCL_vSetPort(nullptr);
        // Timers set on the driven time are removed before the clock is taken away, so none of
        // them is left to be measured against another time base.
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        BACNET_vRecordsClear();
        ZWLH_vPacketRecordClear();
        ZDEV_vDeviceListEmpty();
        clear();
        test_support::RemoveTree(dir_);
    }

    // Only the captured traffic is dropped. The records of commands waiting for an answer stay,
    // which is why a test can send a command, call clear(), and still see the answer come back
    // under that command's id.
    static void clear()
    {
        for (cJSON *j : g_published) cJSON_Delete(j);
        g_published.clear();
        g_sent.clear();
    }

    // Adds a device to the global list and returns a pointer that the list's entry keeps, so
    // callers must not free it. The MAC is a fixed prefix with the short id in its low 16 bits
    // (0x1001 gives 0x158d000000001001), so devices need different short ids to have different
    // MACs. A tpid of 0 stands for a device that has no template id yet.
    ZDEV_tsDevObject *device(uint32_t key, const char *model, const char *did, uint16_t shortId, uint32_t tpid)
    {
        ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
        ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
        o->u32ModelKey = key;
        o->u16DeviceID = 0x0051;
        o->u16ShortId = shortId;
        o->u16ManufacturerCode = 0x115F;
        o->u64MacAddr = 0x158d000000000000ull | shortId;
        o->u32Tpid = tpid;
        // The structure comes zeroed from calloc, so copying at most one byte less than the field
        // keeps the terminating null.
        strncpy(o->au8ModelId, model, sizeof o->au8ModelId - 1);
        strncpy(o->au8DevDid, did, sizeof o->au8DevDid - 1);
        e->psDevObject = o;
        ZDEV_vDeviceListAdd(e);
        return o;
    }

    void recv(const std::string &json)
    {
        // The topic's length, 11, is passed beside it and must change with the topic. A return of
        // 0 means the message was handled, not that the command was accepted: refused commands
        // pass here too and are told apart by the code in their answer. A failed assertion leaves
        // this helper only, and the test goes on.
        ASSERT_EQ(BACNET_iMqttMessageHandle("zigbee/recv", 11, json.data(), (int)json.size()), 0);
    }

    const cJSON *last() const { return g_published.empty() ? nullptr : g_published.back(); }
    // A missing or non-numeric field gives NaN, which equals nothing, so a comparison with an
    // expected number fails by itself.
    static double num(const cJSON *j, const char *k) { return cJSON_GetNumberValue(cJSON_GetObjectItem(j, k)); }
    static const cJSON *spec0(const cJSON *j) { return cJSON_GetArrayItem(cJSON_GetObjectItem(j, "zeb_spec"), 0); }

    // Builds an attribute item as a device would report it. The caller frees it with
    // ZAPI_vPropertyItemFree, since the functions it is passed to leave it usable. The value is
    // handed over in a uint32_t whatever the type, even for the one-byte types 0x10 (boolean) and
    // 0x18 (8-bit bitmap).
    static ZAPI_tsPropertyItem *item(uint8_t type, uint8_t ep, uint16_t cl, uint16_t at, uint16_t pid, uint32_t v)
    {
        ZAPI_tsPropertyItem *ps = nullptr;
        EXPECT_EQ(ZAPI_iPropertyItemCreat(&ps, type, ep, cl, at, pid, &v), 0);
        return ps;
    }
};

TEST_F(Spec, TemplatePropertyWriteAndReadOfThePlugAnswerUnderTheCommandId)
{
    recv(R"({"cmd":"write","id":41,"did":"velk.100","zeb_spec":[{"siid":2,"piid":1,"value":true}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_FALSE(g_sent[0].general);
    EXPECT_EQ(g_sent[0].cluster, 0x0006);
    EXPECT_EQ(g_sent[0].cmd, 1u);  // On
    EXPECT_EQ(g_sent[0].endpoint, 1);
    // The plug confirms: the write answer carries the spec entry and the command's id.
    clear();
    ZAPI_tsPropertyItem *ack = item(0x10, 1, 0x0006, 0x0000, 0x0001, 1);
    ZAPI_iWriteResponse(plug_, ack, 0);
    ZAPI_vPropertyItemFree(ack);
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(num(last(), "id"), 41);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"siid":2,"piid":1,"code":0}])");

    clear();
    recv(R"({"cmd":"read","id":42,"did":"velk.100","zeb_spec":[{"siid":2,"piid":1}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_TRUE(g_sent[0].general);
    EXPECT_EQ(g_sent[0].cluster, 0x0006);
    EXPECT_EQ(g_sent[0].attribute, 0x0000);
    clear();
    ZAPI_tsPropertyItem *rsp = item(0x10, 1, 0x0006, 0x0000, 0x0001, 1);
    ZAPI_iReadResponse(plug_, rsp);
    ZAPI_vPropertyItemFree(rsp);
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(num(last(), "id"), 42);
    // The three kinds of message differ in their entry: a read answer has both value and code, a
    // write answer has the code alone, and a report has the value alone.
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"siid":2,"piid":1,"value":true,"code":0}])");

    // A later report of the plug carries the spec entry too.
    clear();
    ZAPI_tsPropertyItem *rep = item(0x10, 1, 0x0006, 0x0000, 0x0001, 0);
    ZAPI_iReport(plug_, rep, 0);
    ZAPI_vPropertyItemFree(rep);
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"siid":2,"piid":1,"value":false}])");
}

TEST_F(Spec, PrivatePropertiesAndActionsSendTheirPayloads)
{
    // A property outside the template: private write, answered at once with code 0.
    recv(R"({"cmd":"write","id":50,"did":"velk.100","zeb_spec":[{"siid":5,"piid":1,"value":3}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cluster, ZCL_CLUSTER_PRIVATE);
    EXPECT_EQ(g_sent[0].cmd, 1u);
    // The first byte counts the bytes after it, here 8. Then come siid 5, piid 1, a type byte, the
    // value's length and the value with its low byte first: type 1, length 4, and 3 as 3 0 0 0.
    EXPECT_EQ(g_sent[0].payload, (std::vector<uint8_t>{8, 5, 1, 1, 4, 3, 0, 0, 0}));
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(num(last(), "id"), 50);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"siid":5,"piid":1,"code":0}])");

    // The JSON value decides the type byte: 0 for a negative integer, 2 for a fraction (1.5 is the
    // float 0x3FC00000, low byte first), 5 for a boolean in one byte. The string a1b2 is packed
    // into two bytes under type 4. The string abc has only hex digits too, but three of them do
    // not fill whole bytes, so it goes as text under type 3.
    struct {
        const char *value;
        std::vector<uint8_t> payload;
    } values[] = {
        {"-2", {8, 5, 1, 0, 4, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"1.5", {8, 5, 1, 2, 4, 0, 0, 0xC0, 0x3F}},
        {"false", {5, 5, 1, 5, 1, 0}},
        {R"("a1b2")", {6, 5, 1, 4, 2, 0xA1, 0xB2}},
        {R"("abc")", {7, 5, 1, 3, 3, 'a', 'b', 'c'}},
    };
    for (const auto &v : values) {
        // Without this the count of sent frames would include the previous value's frame.
        clear();
        recv(std::string(R"({"cmd":"write","id":51,"did":"velk.100","zeb_spec":[{"siid":5,"piid":1,"value":)") +
             v.value + "}]}");
        ASSERT_EQ(g_sent.size(), 1u) << v.value;
        EXPECT_EQ(g_sent[0].payload, v.payload) << v.value;
    }

    // A private read sends the read request; the device's answer comes back under the read's id.
    clear();
    recv(R"({"cmd":"read","id":52,"did":"velk.100","zeb_spec":[{"siid":6,"piid":2}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cmd, 0u);
    EXPECT_EQ(g_sent[0].payload, (std::vector<uint8_t>{2, 6, 2}));
    // After siid and piid a read answer has two code bytes before the type. Type 0 is signed, so
    // F6 FF FF FF is read as -10 and not as 4294967286.
    const uint8_t answer[] = {10, 6, 2, 0, 0, 0, 4, 0xF6, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 0, answer, sizeof answer), 0);
    EXPECT_EQ(num(last(), "id"), 52);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(last(), "cmd")), "read_rsp");
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"siid":6,"piid":2,"value":-10,"code":0}])");

    // An action with true and 3.5; the device answers with code bytes 0x00 0x01.
    clear();
    recv(R"({"cmd":"write","id":53,"did":"velk.100","zeb_spec":[{"siid":7,"aiid":3,"in":[{"piid":1,"value":true},{"piid":2,"value":3.5}]}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].cmd, 2u);
    // Each argument follows siid and aiid as piid, type, length and value: 1 5 1 1 is true, and 2
    // 2 4 with 0 0 0x60 0x40 is the float 3.5. Together with siid and aiid that makes the 13 in
    // front.
    EXPECT_EQ(g_sent[0].payload, (std::vector<uint8_t>{13, 7, 3, 1, 5, 1, 1, 2, 2, 4, 0, 0, 0x60, 0x40}));
    // The code is read with its high byte first, so 0x00 0x01 is 1, while the values keep their
    // low byte first: 9 0 0 0 is 9.
    const uint8_t done[] = {11, 7, 3, 0, 1, 1, 1, 4, 9, 0, 0, 0};
    ASSERT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 2, done, 12), 0);
    EXPECT_EQ(num(last(), "id"), 53);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")), R"([{"code":1,"out":[{"piid":1,"value":9}]}])");

    // Without arguments the payload is three bytes.
    clear();
    recv(R"({"cmd":"write","id":54,"did":"velk.100","zeb_spec":[{"siid":7,"aiid":4}]})");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].payload, (std::vector<uint8_t>{2, 7, 4}));
}

TEST_F(Spec, RefusedCommandsAreAnsweredWithTheirCodes)
{
    // Devices are created with status 0, which counts as online. Status 1 makes this second plug
    // the offline one of the cases below.
    device(90, "velk.plug.maeu01", "velk.200", 0x2002, 0xC808)->u8DevStatus = 1;
    // As an action argument this text needs 45 bytes after the length byte: siid, aiid, piid,
    // type, length and 40 characters. The case below expects that to be refused rather than cut
    // short.
    std::string longText(40, 'x');
    // The codes fall into three groups: -5005 for a request that cannot be converted, -5015 for a
    // device that is not listed, and -5020 for one that is offline.
    struct {
        const char *what;
        std::string cmd;
        int code;
    } cases[] = {
        {"no zeb_spec", R"({"cmd":"read","id":60,"did":"velk.100"})", -5005},
        {"empty zeb_spec", R"({"cmd":"write","id":60,"did":"velk.100","zeb_spec":[]})", -5005},
        {"unknown device", R"({"cmd":"read","id":60,"did":"velk.999","zeb_spec":[{"siid":2,"piid":1}]})", -5015},
        {"offline device", R"({"cmd":"write","id":60,"did":"velk.200","zeb_spec":[{"siid":2,"piid":1,"value":1}]})",
         -5020},
        {"action arguments beyond the payload",
         R"({"cmd":"write","id":60,"did":"velk.100","zeb_spec":[{"siid":7,"aiid":1,"in":[{"piid":1,"value":")" +
             longText + R"("}]}]})",
         -5005},
        {"action argument without encoding",
         R"({"cmd":"write","id":60,"did":"velk.100","zeb_spec":[{"siid":7,"aiid":1,"in":[{"piid":1,"value":null}]}]})",
         -5005},
        {"read entry without piid", R"({"cmd":"read","id":60,"did":"velk.100","zeb_spec":[{"siid":2}]})", -5005},
        {"write to an unknown device", R"({"cmd":"write","id":60,"did":"velk.999","zeb_spec":[{"siid":2,"piid":1,"value":1}]})",
         -5015},
        {"read of an offline device", R"({"cmd":"read","id":60,"did":"velk.200","zeb_spec":[{"siid":2,"piid":1}]})", -5020},
        {"write entry without piid conversion",
         R"({"cmd":"write","id":60,"did":"velk.100","zeb_spec":[{"siid":2,"piid":-1,"value":1}]})", -5005},
    };
    for (const auto &c : cases) {
        clear();
        recv(c.cmd);
        // A refusal has two sides: nothing goes to the device, and exactly one answer goes north
        // under the command's id. That holds even for a command without zeb_spec, whose answer
        // still has an entry to carry the code.
        EXPECT_TRUE(g_sent.empty()) << c.what;
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        EXPECT_EQ(num(last(), "id"), 60) << c.what;
        EXPECT_EQ(num(spec0(last()), "code"), c.code) << c.what;
        // A refused write must not echo the value it was given, since a value in the answer could
        // be taken for the device's state.
        EXPECT_EQ(cJSON_GetObjectItem(spec0(last()), "value"), nullptr) << c.what;
    }
    // Several properties of which the second has no conversion: the first is sent.
    clear();
    recv(R"({"cmd":"read","id":61,"did":"velk.100","zeb_spec":[{"siid":2,"piid":1},{"siid":2}]})");
    EXPECT_EQ(g_sent.size(), 1u);
    // The frame already sent for the first entry is not taken back, yet the answer's first entry
    // carries the error. A caller can therefore see -5005 for a command that was partly carried
    // out.
    EXPECT_EQ(num(spec0(last()), "code"), -5005);
}

TEST_F(Spec, DeviceMessagesAndColourPairing)
{
    // Report of two values, and an event with its argument; a frame that does not decode is dropped.
    const uint8_t report[] = {10, 3, 1, 5, 1, 1, 2, 3, 2, 'o', 'k'};
    ASSERT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 3, report, sizeof report), 0);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")),
              R"([{"siid":3,"piid":1,"value":true},{"siid":3,"piid":2,"value":"ok"}])");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(last(), "dev_src")), "0");
    // Type 4 data comes out as upper-case hex digits, two per byte, so 0xAB 0xCD reads ABCD.
    const uint8_t event[] = {7, 4, 2, 1, 4, 2, 0xAB, 0xCD};
    ASSERT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 4, event, 8), 0);
    EXPECT_EQ(text(cJSON_GetObjectItem(last(), "zeb_spec")),
              R"([{"siid":4,"eiid":2,"arguments":[{"piid":1,"value":"ABCD"}]}])");
    size_t before = g_published.size();
    // The first byte announces 10 more bytes but only 4 are there. The line after the next sends a
    // whole payload under command 9, which is not one a device message uses. Both must return -1
    // and publish nothing.
    const uint8_t cut[] = {10, 3, 1, 5, 1};
    EXPECT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 3, cut, sizeof cut), -1);
    EXPECT_EQ(BACNET_iPrivateHovoSpecFromDevice(plug_, 9, report, sizeof report), -1);
    EXPECT_EQ(g_published.size(), before);

    // A colour light: X alone gives nothing, Y then gives one colour value with both.
    ZDEV_tsDevObject *light = device(500, "velk.light.x", "velk.300", 0x3003, 0xC814);
    // Attributes 0x0003 and 0x0004 of the colour cluster are the X and Y coordinates. A single
    // coordinate is no colour, so the first one returns -1 but is remembered for its partner.
    ZAPI_tsPropertyItem *x = item(0x21, 1, 0x0300, 0x0003, 0, 20000);
    ZSPEC_tsSpecEntry e;
    EXPECT_EQ(BACNET_iZclToZebSpecOne(ZSPEC_KIND_REPORT, x, light, &e), -1);
    ZAPI_tsPropertyItem *y = item(0x21, 1, 0x0300, 0x0004, 0, 20000);
    // This returns the light's existing record if there is one. The X taken in just before must
    // outlive the call, or the Y below would find no partner.
    BACNET_vHovoDevValueAdd(light->u64MacAddr)->u8Level = 200;
    ASSERT_EQ(BACNET_iZclToZebSpecOne(ZSPEC_KIND_REPORT, y, light, &e), 0);
    EXPECT_EQ(e.u16Siid, 2);
    EXPECT_EQ(e.u16Piid, 4);
    EXPECT_GT(e.dValue, 0);
    // Both were used up: a second Y alone gives nothing.
    EXPECT_EQ(BACNET_iZclToZebSpecOne(ZSPEC_KIND_REPORT, y, light, &e), -1);
    ZAPI_vPropertyItemFree(x);
    ZAPI_vPropertyItemFree(y);
}

TEST_F(Spec, ElapsedTimeReportsEveryTwentySecondsOnTheDrivenClock)
{
    // The prefix makes the sensor created next a member of the motion family, so it has to be set
    // before the sensor's first report is converted.
    BACNET_vSetSpecFamilyPrefixes("velk.motion", nullptr);
    ZDEV_tsDevObject *m = device(501, "velk.motion.ac01", "velk.400", 0x4004, 0xC80B);
    // Occupancy 0 starts the count of the time without motion. The item is kept and freed at the
    // end, as the conversion does not take it over.
    ZAPI_tsPropertyItem *free_ = item(0x18, 1, 0x0406, 0x0000, 0, 0);
    ZSPEC_tsSpecEntry e;
    ASSERT_EQ(BACNET_iZclToZebSpecOne(ZSPEC_KIND_REPORT, free_, m, &e), 0);
    clear();
    std::vector<double> values;
    // Twelve task periods bring three reports, one in every fourth period. The values rise by 20 s
    // each time, which makes 5 s per period.
    for (int step = 0; step < 12; step++) {
        g_now += BACNET_SPEC_TASK_MS;
        ZTIMER_vTick();
    }
    for (const cJSON *j : g_published) {
        // Only the sensor's messages count here. Anything another device publishes while the
        // timers run is left out.
        if (strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(j, "did")), "velk.400") != 0) continue;
        EXPECT_EQ(num(spec0(j), "siid"), 6);
        EXPECT_EQ(num(j, "rssi"), 255);
        values.push_back(num(spec0(j), "value"));
    }
    EXPECT_EQ(values, (std::vector<double>{20, 40, 60}));
    // Occupied: the count goes idle and nothing more is reported.
    ZAPI_tsPropertyItem *busy = item(0x18, 1, 0x0406, 0x0000, 0, 1);
    BACNET_iZclToZebSpecOne(ZSPEC_KIND_REPORT, busy, m, &e);
    clear();
    // Eight periods span two report intervals, so a count that was still running would have
    // published by then.
    for (int step = 0; step < 8; step++) {
        g_now += BACNET_SPEC_TASK_MS;
        ZTIMER_vTick();
    }
    EXPECT_TRUE(g_published.empty());
    ZAPI_vPropertyItemFree(free_);
    ZAPI_vPropertyItemFree(busy);
    // Spec packet records are gone after their 20 s.
    BACNET_iSepcPacketRecordAdd(70, "velk.100", "read", 2, 1, 0);
    // This checks both sides of the limit: a record one millisecond short of its life is kept, and
    // one that has reached it exactly is removed. The task is called directly because moving g_now
    // alone runs nothing.
    g_now += BACNET_SPEC_RECORD_LIFE_MS - 1;
    BACNET_vSepcPacketRecordTask(0, 0);
    EXPECT_EQ(BACNET_uSepcPacketRecordCount(), 1u);
    g_now += 1;
    BACNET_vSepcPacketRecordTask(0, 0);
    EXPECT_EQ(BACNET_uSepcPacketRecordCount(), 0u);
}

TEST_F(Spec, ElapsedTimeStopsCountingAtItsLimit)
{
    ZDEV_tsDevObject *m = device(501, "velk.motion.ac01", "velk.400", 0x4004, 0xC80B);
    BACNET_vSpecTimeRecordAdd(m, 6, BACNET_SPEC_TIME_IDLE);
    // The count is set just under the limit, at 13107 - 4 = 13103, so the test need not run
    // through hours of periods. At 5 s each, 13107 periods are 65535 s, the largest 16-bit number.
    BACNET_vSpecTimeRecordAdd(m, 6, BACNET_SPEC_TIME_LIMIT - 4);
    clear();
    std::vector<double> values;
    // Without the limit, eight runs would carry the count from 13103 to 13111, past 13108, and a
    // second report would appear.
    for (int step = 0; step < 8; step++) BACNET_vSpecTimeReportTask(0, 0);
    for (const cJSON *j : g_published) values.push_back(num(spec0(j), "value"));
    // 13104 is the last multiple of 4 below the limit of 13107: reported as 65520 s. From the limit
    // on the count stands still, so 13108 is never reached.
    EXPECT_EQ(values, (std::vector<double>{5.0 * 13104}));
}

// A door sensor whose family has no zone-status row passes on the status's two alarm bits alone:
// a status with only the tamper bit set (0x0024) is a closed door, one with the alarm bit (0x0021)
// an open one; the sensor's template inverts the contact.
TEST_F(Spec, ZoneStatusWithoutAFamilyRowCarriesItsAlarmBitsOnly)
{
    ZSDEV_vHandlersInstall();
    ZDEV_tsDevObject *s = device(351, "velk.magnet.door", "velk.351", 0x1351, 0xC80D);
    // The helper gives each device the id 0x0051. A door sensor needs 0x0402, the id of an IAS
    // zone device, instead.
    s->u16DeviceID = 0x0402;
    std::vector<std::string> specs;
    // The two alarm bits are the mask 0x0003. 0x0024 leaves 0, a closed door, which the template
    // inverts to true. 0x0021 leaves 1, an open door, which becomes false. Bit 5 is set in both
    // and must not show in the value.
    for (uint16_t zs : {0x0024, 0x0021}) {
        clear();
        ZCL_tuClusterPayload p;
        memset(&p, 0, sizeof p);
        p.sIasZone.u16ZoneStatus = zs;
        EXPECT_EQ(ZSDEV_iSubDevClsuterCmdRecv(ZDEV_psDeviceListFindByMac(s->u64MacAddr), 0x0500, 0, 1, &p), 0);
        ASSERT_NE(last(), nullptr);
        specs.push_back(text(cJSON_GetObjectItem(last(), "zeb_spec")));
    }
    EXPECT_EQ(specs[0], R"([{"siid":2,"piid":1,"value":true}])");
    EXPECT_EQ(specs[1], R"([{"siid":2,"piid":1,"value":false}])");
}

TEST_F(Spec, TemplateFileKeepsEachModelUnderItsLastId)
{
    std::string path = dir_ + "/hovo.info";
    // Reads the file anew at each call, so every check sees what is on disk at that moment. A file
    // that cannot be opened reads as an empty string.
    auto read = [&]() {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    EXPECT_EQ(read(), "");  // a first start writes no template file
    ASSERT_EQ(BACNET_iHovoTemplateAdd(0xC803, "velk.switch.a"), 0);
    EXPECT_EQ(read(), R"({"template":[{"id":"0x0000c803","model":["velk.switch.a"]}]})");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(BACNET_iHovoTemplateAdd(0xC803, "velk.switch.a"), 0);  // unchanged: not rewritten
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A file replaced by a new one gets another inode, so an equal number shows that it was left
    // in place. Modification times could be equal even after a rewrite, if both writes fell within
    // one tick of the file system's clock.
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(BACNET_iHovoTemplateAdd(0xC804, "velk.switch.a"), 0);
    // A model stands under one id at a time: adding it under 0xC804 takes it out of 0xC803. The
    // emptied id keeps its entry with an empty model list.
    EXPECT_EQ(read(), R"({"template":[{"id":"0x0000c803","model":[]},{"id":"0x0000c804","model":["velk.switch.a"]}]})");
    EXPECT_EQ(BACNET_iHovoTemplateAdd(0xC804, nullptr), -1);

    // Devices take the listed id from model key 300 on; below, and unlisted, the built-in ids.
    ZDEV_tsDevObject *hi = device(400, "velk.switch.a", "velk.500", 0x5005, 0);
    ZDEV_tsDevObject *lo = device(299, "velk.switch.a", "velk.501", 0x5006, 0);
    device(359, "velk.other", "velk.502", 0x5007, 0);
    BACNET_vHovoTemplateDevUpdata(ZDEV_psGetDeviceListHead());
    EXPECT_EQ(hi->u32Tpid, 0xC804u);
    EXPECT_EQ(lo->u32Tpid, 0u);
    EXPECT_EQ(BACNET_u32GetdevTpid("velk.502"), 0xC808u);
    EXPECT_EQ(BACNET_u32GetdevTpid("velk.501"), 0u);  // asked later, below key 300 still takes no listed id
    EXPECT_EQ(BACNET_u32GetdevTpid("velk.nobody"), 0u);

    // On the next start the list comes back from the file; a damaged file is kept aside.
    BACNET_vHovoTemplateListClear();
    BACNET_vHovoTemplateLoad(nullptr);
    uint32_t id = 0;
    ASSERT_EQ(BACNET_iHovoTemplateGetId("velk.switch.a", &id), 0);
    EXPECT_EQ(id, 0xC804u);
    EXPECT_EQ(BACNET_iHovoTemplateGetId("velk.switch", &id), -1);  // not listed, not even as a prefix
    // A failed lookup leaves the caller's variable as it was, so callers must go by the return
    // value and not by the id.
    EXPECT_EQ(id, 0xC804u);
    {
        // The inner block closes the stream, which writes the text out before the load reads it.
        // The JSON stops in the middle of a string and so cannot be parsed.
        std::ofstream f(path, std::ios::trunc);
        f << R"({"template":[{"id":"0x0000c8)";
    }
    BACNET_vHovoTemplateLoad(nullptr);
    std::ifstream bad(path + ".bad");
    EXPECT_TRUE(bad.good());
}

}  // namespace

namespace {

TEST_F(Spec, ColourValuesGoWhenTheDeviceLeavesOrIsRemoved)
{
    ZDEV_tsDevObject *a = device(500, "velk.light.x", "velk.301", 0x3011, 0xC814);
    ZDEV_tsDevObject *b = device(500, "velk.light.x", "velk.302", 0x3012, 0xC814);
    BACNET_vHovoDevValueAdd(a->u64MacAddr)->u8Level = 200;
    BACNET_vHovoDevValueAdd(b->u64MacAddr)->u8Level = 100;

    // The leave report of a device drops its colour values only.
    uint32_t v = 0;
    ZAPI_tsPropertyItem *leave = nullptr;
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&leave, 0x42, 0, 0, 0, 0x6006, &v), 0);
    ZAPI_iReport(a, leave, 0);
    ZAPI_vPropertyItemFree(leave);
    // The same call looks a record up and creates it when it is missing, so a level of 0 is the
    // sign that the old record with 200 has gone. It also leaves a new record behind for the
    // device.
    EXPECT_EQ(BACNET_vHovoDevValueAdd(a->u64MacAddr)->u8Level, 0);  // a fresh record
    EXPECT_EQ(BACNET_vHovoDevValueAdd(b->u64MacAddr)->u8Level, 100);

    // A gateway write removing a device drops its values before the removal is routed; "cleanall"
    // drops every device's.
    ZDEV_tsDevListItem *coor = (ZDEV_tsDevListItem *)calloc(1, sizeof *coor);
    ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
    strcpy(o->au8DevDid, "velk.0");
    coor->psDevObject = o;
    ZDEV_vSetCoordinatorEntry(coor);
    BACNET_vHovoDevValueAdd(a->u64MacAddr)->u8Level = 7;
    recv(R"({"cmd":"write","id":5,"did":"velk.0","params":[{"res_name":"8.0.2082","value":"velk.302"}]})");
    EXPECT_EQ(BACNET_vHovoDevValueAdd(b->u64MacAddr)->u8Level, 0);
    // The value of the write names the device to remove, here the second light. The first light's
    // level of 7 shows that the other records are left alone.
    EXPECT_EQ(BACNET_vHovoDevValueAdd(a->u64MacAddr)->u8Level, 7);
    recv(R"({"cmd":"write","id":6,"did":"velk.0","params":[{"res_name":"8.0.2082","value":"cleanall"}]})");
    EXPECT_EQ(BACNET_vHovoDevValueAdd(a->u64MacAddr)->u8Level, 0);
    // The registration is withdrawn before the memory is freed, so that the device layer is not
    // left with a pointer to freed memory when TearDown runs.
    ZDEV_vSetCoordinatorEntry(nullptr);
    free(o);
    free(coor);
}

}  // namespace

}  // namespace spec_property_test
