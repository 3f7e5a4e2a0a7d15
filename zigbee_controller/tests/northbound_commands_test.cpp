// Northbound commands through the inbound dispatch into the property routing: what each command
// hands to the routes (captured here), and which commands are answered at once with an error.
#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "file_store.h"
#include "handlers/handlers.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/packet_record.h"
#include "testing/support/temp_dir.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

namespace northbound_commands_test {

namespace {

struct Routed {
    std::string how;  // "read" or "write"
    uint16_t pid;
    uint8_t cls;
    double number;
    std::string text;
    uint32_t packet;
    std::string did;
};
// The handlers are called without a user pointer, so the captured items have to live at file
// level.
std::vector<Routed> g_routed;
std::vector<std::string> g_published;

// Copies what the tests need while the handler call is still running, so a Routed never points
// into the item. Only the union member named by u8ValueClass is read; for any other class number
// stays 0 and text stays empty. The return value 0 tells the router that the item was accepted.
int capture(const char *how, ZAPI_tsPropertyItem *i)
{
    Routed r{how, i->u16DevPropertyId, i->u8ValueClass, 0, "", i->u32PacketId,
             std::string((const char *)i->sResource.au8DevDid, strnlen((const char *)i->sResource.au8DevDid, 32))};
    if (i->u8ValueClass == ZAPI_VALUE_DOUBLE) r.number = i->uValue.dValue;
    if (i->u8ValueClass == ZAPI_VALUE_U32) r.number = i->uValue.u32Value;
    if (i->u8ValueClass == ZAPI_VALUE_TEXT) r.text = i->uValue.pcText;
    g_routed.push_back(r);
    return 0;
}
int on_read(ZDEV_tsDevListItem *, ZAPI_tsPropertyItem *i) { return capture("read", i); }
int on_write(ZDEV_tsDevListItem *, ZAPI_tsPropertyItem *i) { return capture("write", i); }
// Copies exactly iLen bytes instead of relying on a terminator. The topic is ignored, so the tests
// say nothing about where a message is published.
void on_publish(const char *, const char *pcText, int iLen) { g_published.emplace_back(pcText, (size_t)iLen); }

// One scene request as the hook receives it: ext holds the encoded extension fields, entries the
// number of resList elements in the command handed over for that endpoint.
struct SceneAdd {
    uint8_t endpoint;
    std::vector<uint8_t> ext;
    int entries;
};
std::vector<SceneAdd> g_scenes;
// Gives scene id 40 for whatever snapshot id is asked, so an add never stops at the id lookup.
// known_snapshot further down is the variant that can refuse.
uint16_t scene_map(const char *, int) { return 40; }
// Counts the entries of params.resList in the per-endpoint command and copies the extension bytes,
// which are only borrowed for the call.
void scene_add(uint16_t, uint8_t ep, uint8_t, uint16_t, cJSON *cmd, const uint8_t *ext, size_t len)
{
    cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(cmd, "params"), "resList");
    g_scenes.push_back({ep, std::vector<uint8_t>(ext, ext + len), cJSON_GetArraySize(list)});
}

class Commands : public ::testing::Test {
protected:
    ZDEV_tsDevObject *dev_ = nullptr;
    std::string dir_;

    void SetUp() override
    {
        // The registry's clean-up writes its files: into a folder of the test's own.
        dir_ = test_support::MakeTempDir("northbound-commands");
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        g_routed.clear();
        g_published.clear();
        g_scenes.clear();
        BACNET_vCommandHandlersInstall();
        // The same pair of handlers goes on the common, gateway and device routes, so an item is
        // captured in one vector whichever way it is routed. A test tells them apart by property
        // id, not by route.
        for (ZAPI_teRoute r : {ZAPI_ROUTE_COMMON, ZAPI_ROUTE_GATEWAY, ZAPI_ROUTE_DEVICE}) {
            ZAPI_vSetReadHandler(r, on_read);
            ZAPI_vSetWriteHandler(r, on_write);
        }
        BACNET_vSetPublishHook(on_publish);
        BACNET_vRecordsClear();
        ZDEV_vDeviceListEmpty();
        // The entry and its object are allocated on the heap and handed to the device list; no
        // test frees them. dev_ is kept only to change fields of the registered device and must
        // not be used after the list has been emptied.
        ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
        dev_ = (ZDEV_tsDevObject *)calloc(1, sizeof *dev_);
        dev_->u32ModelKey = 11;
        dev_->u16DeviceID = 0x0051;
        dev_->u16ShortId = 0x1234;
        dev_->u64MacAddr = 0x1;
        strcpy(dev_->au8DevDid, "velk.1");
        e->psDevObject = dev_;
        ZDEV_vDeviceListAdd(e);
    }

    void TearDown() override
    {
        ZSDEV_vHandlersInstall();
        ZAPI_vSetReadHandler(ZAPI_ROUTE_GATEWAY, nullptr);
        ZAPI_vSetWriteHandler(ZAPI_ROUTE_GATEWAY, nullptr);
        BACNET_vSetPublishHook(nullptr);
        BACNET_vSetActionHooks(nullptr);
        BACNET_vRecordsClear();
        // Has to come before RemoveTree: emptying the registry writes its files, and they belong
        // in dir_ while that folder still exists.
        ZDEV_vDeviceListEmpty();
        ZWLH_vPacketRecordClear();
        test_support::RemoveTree(dir_);
    }

    // Sends one command on the topic "zigbee/recv", whose length is 11. The result must be 0 even
    // for commands that are refused, because a refusal shows in the published answer and not in
    // the return value. A failed ASSERT here leaves only this helper, not the calling test.
    void recv(const std::string &json)
    {
        ASSERT_EQ(BACNET_iMqttMessageHandle("zigbee/recv", 11, json.data(), (int)json.size()), 0);
    }
};

// The entries are handled in order and the first bad one ends the command, without taking back
// what was already forwarded. With a known entry followed by 9.9.9, property 0x0001 is routed and
// then one answer with -4003 is published; in the reverse order nothing is routed. The command
// addresses velk.1_2 although the registered device is velk.1, and the item keeps the longer form.
TEST_F(Commands, WritesAreRoutedEntryByEntry)
{
    struct {
        const char *what;
        const char *params;
        std::vector<uint16_t> routed;
        // Value of the first routed item; not looked at when nothing is expected to be routed.
        double firstNumber;
        int error;  // 0: no error answer
    } cases[] = {
        {"number", R"([{"res_name":"4.1.85","value":1}])", {0x0001}, 1, 0},
        {"true is forwarded as the integer 0", R"([{"res_name":"4.1.85","value":true}])", {0x0001}, 0, 0},
        {"second entry unknown: the first still goes", R"([{"res_name":"4.1.85","value":1},{"res_name":"9.9.9","value":1}])",
         {0x0001}, 1, -4003},
        {"an unknown entry stops the ones after it", R"([{"res_name":"9.9.9","value":1},{"res_name":"4.1.85","value":1}])",
         {}, 0, -4003},
        {"an entry without value stops", R"([{"res_name":"4.1.85"},{"res_name":"4.1.85","value":1}])", {}, 0, -5005},
        {"common property", R"([{"res_name":"8.0.2096","value":5}])", {0x801A}, 5, 0},
    };
    for (const auto &c : cases) {
        g_routed.clear();
        g_published.clear();
        recv(std::string(R"({"cmd":"write","id":9,"did":"velk.1_2","params":)") + c.params + "}");
        std::vector<uint16_t> pids;
        for (const auto &r : g_routed) pids.push_back(r.pid);
        EXPECT_EQ(pids, c.routed) << c.what;
        if (!g_routed.empty()) {
            EXPECT_EQ(g_routed[0].number, c.firstNumber) << c.what;
            EXPECT_EQ(g_routed[0].packet, 9u) << c.what;
            EXPECT_EQ(g_routed[0].did, "velk.1_2") << c.what;
        }
        // A good command publishes nothing by itself: the answer would come from the device, and
        // the capturing handlers never produce one. A bad command gives exactly one message
        // however many entries it had.
        if (c.error != 0) {
            ASSERT_EQ(g_published.size(), 1u) << c.what;
            EXPECT_NE(g_published[0].find("\"error_code\":" + std::to_string(c.error)), std::string::npos) << c.what;
        } else {
            // The streamed text is evaluated only when the expectation fails, that is when the
            // vector has an element, so indexing it here is allowed. The same pattern is used
            // throughout these tests.
            EXPECT_TRUE(g_published.empty()) << c.what << ": " << g_published[0];
        }
    }
}

TEST_F(Commands, RemoveAllAndOfflineReads)
{
    // The gateway's own record: removal of every device travels as 0x6007.
    ZDEV_tsDevListItem *coor = (ZDEV_tsDevListItem *)calloc(1, sizeof *coor);
    ZDEV_tsDevObject *o = (ZDEV_tsDevObject *)calloc(1, sizeof *o);
    strcpy(o->au8DevDid, "velk.0");
    coor->psDevObject = o;
    ZDEV_vSetCoordinatorEntry(coor);
    recv(R"({"cmd":"write","id":3,"did":"velk.0","params":[{"res_name":"8.0.2082","value":"cleanall"}]})");
    // The record was never put in the device list, so the test frees it itself. It is detached
    // first so that the registry is not left with a pointer to freed memory.
    ZDEV_vSetCoordinatorEntry(nullptr);
    free(o);
    free(coor);
    ASSERT_EQ(g_routed.size(), 1u);
    // The resource 8.0.2082 also names property 0x6006, the leave of a single device; the text
    // "cleanall" is what turns this write into 0x6007.
    EXPECT_EQ(g_routed[0].pid, 0x6007);

    // An offline device: -5020 at once, and the read still goes to the device.
    g_routed.clear();
    dev_->u8DevStatus = 1;
    recv(R"({"cmd":"read","id":4,"did":"velk.1","params":[{"res_name":"4.1.85"}]})");
    // The captures of the first half were not cleared for published text, so a count of one also
    // shows that the remove-all command published nothing.
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_NE(g_published[0].find(R"("error_code":-5020)"), std::string::npos) << g_published[0];
    ASSERT_EQ(g_routed.size(), 1u);
    EXPECT_EQ(g_routed[0].how, "read");
}

// Three resources go in: 4.1.85 lies on endpoint 1, 0.12.85 on endpoint 2, and 9.9.9 has no
// property and is dropped. The result is one request for each of the two endpoints, each with one
// entry in its own resList.
TEST_F(Commands, SnapshotAddSendsOneRequestPerEndpoint)
{
    BACNET_tsActionHooks hooks{};
    hooks.pfnSceneMap = scene_map;
    hooks.pfnSceneAddRecord = scene_add;
    BACNET_vSetActionHooks(&hooks);
    recv(R"({"cmd":"action","object":"snapshot","method":"add","seq":1,"params":{"did":"velk.1","snapshotID":"s",)"
         R"("resList":[{"res_name":"4.1.85","value":"1"},{"res_name":"0.12.85","value":"0x10"},{"res_name":"9.9.9","value":"1"}]}})");
    ASSERT_EQ(g_scenes.size(), 2u);
    EXPECT_EQ(g_scenes[0].endpoint, 1);
    EXPECT_EQ(g_scenes[0].entries, 1);
    // The cluster id 0x0006 low byte first, then the field length 1, then the value 1 made from
    // the text "1".
    EXPECT_EQ(g_scenes[0].ext, (std::vector<uint8_t>{0x06, 0x00, 1, 1}));
    EXPECT_EQ(g_scenes[1].endpoint, 2);  // analog input: not a scene cluster, left out of the fields
    EXPECT_EQ(g_scenes[1].entries, 1);
    EXPECT_TRUE(g_scenes[1].ext.empty());
    // Without seq nothing happens.
    g_scenes.clear();
    recv(R"({"cmd":"action","object":"snapshot","method":"add","params":{"did":"velk.1","snapshotID":"s","resList":[{"res_name":"4.1.85","value":"1"}]}})");
    EXPECT_TRUE(g_scenes.empty());
}

}  // namespace

namespace {

TEST_F(Commands, RefusedCommandsAreAnsweredOnceForEveryEntry)
{
    // The device is "velk.1"; the error answer repeats every entry of the command with one code,
    // also the entries forwarded before the failure.
    struct {
        const char *what;
        const char *cmd;
        // Number of entries forwarded before the failure, which can be smaller than the number
        // repeated in the answer.
        size_t routed;
        int code;
        int entries;
    } cases[] = {
        {"read of an unknown device", R"({"cmd":"read","id":5,"did":"velk.7","params":[{"res_name":"4.1.85"}]})", 0, -5015, 1},
        {"write to an unknown device", R"({"cmd":"write","id":5,"did":"velk.7","params":[{"res_name":"4.1.85","value":1}]})",
         0, -5015, 1},
        {"a device id that only begins with a known one",
         R"({"cmd":"read","id":5,"did":"velk.12","params":[{"res_name":"4.1.85"}]})", 0, -5015, 1},
        {"read of an unknown resource after a known one",
         R"({"cmd":"read","id":5,"did":"velk.1","params":[{"res_name":"4.1.85"},{"res_name":"9.9.9"}]})", 1, -4003, 2},
        {"write entry without value after a good one",
         R"({"cmd":"write","id":5,"did":"velk.1","params":[{"res_name":"4.1.85","value":1},{"res_name":"4.1.85"}]})", 1,
         -5005, 2},
    };
    // For the read of 4.1.85 followed by 9.9.9, one item is routed, yet the single answer has two
    // results and both carry -4003. A northbound client therefore cannot tell from the answer
    // which entry was forwarded.
    for (const auto &c : cases) {
        g_routed.clear();
        g_published.clear();
        recv(c.cmd);
        EXPECT_EQ(g_routed.size(), c.routed) << c.what;
        ASSERT_EQ(g_published.size(), 1u) << c.what;
        cJSON *answer = cJSON_Parse(g_published[0].c_str());
        ASSERT_NE(answer, nullptr) << c.what;
        // cJSON_GetNumberValue gives NaN when the member is missing or not a number, and NaN
        // equals nothing, so an answer without an id fails here too.
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(answer, "id")), 5) << c.what;
        const cJSON *results = cJSON_GetObjectItem(answer, "results");
        // The size check is needed beside the loop below: with a missing or empty results array
        // the loop body would never run and the codes would go unchecked.
        EXPECT_EQ(cJSON_GetArraySize(results), c.entries) << c.what << ": " << g_published[0];
        const cJSON *e = nullptr;
        cJSON_ArrayForEach(e, results)
        {
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(e, "error_code")), c.code) << c.what;
        }
        cJSON_Delete(answer);
    }
}

// Not cleared by the fixture; the test that uses it clears it before each command.
std::vector<uint16_t> g_ioctl;
int on_ioctl(ZDEV_tsDevListItem *, ZAPI_tsPropertyItem *i)
{
    g_ioctl.push_back(i->u16DevPropertyId);
    return 0;
}

// A missing ver counts as version 1, while ver 2, a missing cmd, a missing data or a type other
// than rgb drops the command. Unlike a bad read or write, a dropped ioctl is not answered: the
// call still gives 0 and nothing is published. control becomes property 0x7001 and behave 0x7002.
TEST_F(Commands, IoctlNeedsVersionOneAndEveryField)
{
    ZDEV_tsDevListItem coor{};
    ZDEV_tsDevObject o{};
    coor.psDevObject = &o;
    // These commands carry no did, so the test provides a gateway record. It lives on the stack
    // and must be detached before the test returns; the loop uses EXPECT rather than ASSERT, so
    // the detaching lines are always reached.
    ZDEV_vSetCoordinatorEntry(&coor);
    ZAPI_vSetIOControlHandler(on_ioctl);
    struct {
        const char *what;
        const char *cmd;
        std::vector<uint16_t> handled;
    } cases[] = {
        {"control", R"({"ver":1,"type":"rgb","cmd":"control","id":3,"data":{}})", {0x7001}},
        {"behave, version left out", R"({"type":"rgb","cmd":"behave","id":3,"data":{}})", {0x7002}},
        {"another version", R"({"ver":2,"type":"rgb","cmd":"control","id":3,"data":{}})", {}},
        {"no data", R"({"ver":1,"type":"rgb","cmd":"control","id":3})", {}},
        {"no cmd", R"({"ver":1,"type":"rgb","id":3,"data":{}})", {}},
        {"another family", R"({"ver":1,"type":"ir","cmd":"control","id":3,"data":{}})", {}},
    };
    for (const auto &c : cases) {
        g_ioctl.clear();
        std::string json = c.cmd;
        EXPECT_EQ(BACNET_iMqttMessageHandle("ioctl/recv", 10, json.data(), (int)json.size()), 0) << c.what;
        EXPECT_EQ(g_ioctl, c.handled) << c.what;
        EXPECT_TRUE(g_published.empty()) << c.what;
    }
    ZAPI_vSetIOControlHandler(nullptr);
    ZDEV_vSetCoordinatorEntry(nullptr);
}

// One counter for all four counting hooks, so a case notices a call through any of them, not just
// the one its command would normally use.
int g_actionCalls;
// Knows only the snapshot "s"; BACNET_SCENE_NONE is the reply that makes an add or a recall of
// another snapshot stop.
uint16_t known_snapshot(const char *id, int) { return strcmp(id, "s") == 0 ? 40 : BACNET_SCENE_NONE; }
int unmap_nothing(const char *) { return 0; }
void count_scene_add(uint16_t, uint8_t, uint8_t, uint16_t, cJSON *, const uint8_t *, size_t) { g_actionCalls++; }
void count_exec(const char *, uint8_t, uint16_t, const cJSON *) { g_actionCalls++; }
void count_remove(uint16_t, uint8_t, uint8_t, cJSON *) { g_actionCalls++; }
void count_group(int, const char *, const char *, uint16_t, uint8_t, uint16_t, int) { g_actionCalls++; }

// The first case must reach a hook once. It proves that the hooks are connected, without which the
// zero counts of the other cases would mean nothing. Actions that cannot be carried out are
// dropped silently, with no error answer, in contrast to reads and writes.
TEST_F(Commands, ActionsWithoutTheirDeviceSnapshotOrGroupDoNothing)
{
    BACNET_tsActionHooks hooks{};
    hooks.pfnSceneMap = known_snapshot;
    hooks.pfnSceneUnmap = unmap_nothing;
    hooks.pfnSceneAddRecord = count_scene_add;
    hooks.pfnSceneExecRecord = count_exec;
    hooks.pfnSceneRemoveRecord = count_remove;
    hooks.pfnGroupRecord = count_group;
    BACNET_vSetActionHooks(&hooks);
    const std::string res = R"("resList":[{"res_name":"4.1.85","value":"1"}])";
    struct {
        const char *what;
        std::string cmd;
        int calls;
    } cases[] = {
        {"group add: the one that works", R"({"cmd":"action","object":"group","method":"add","seq":1,"params":{"did":"velk.1","groupid":7,)" + res + "}}", 1},
        {"snapshot add, unknown device", R"({"cmd":"action","object":"snapshot","method":"add","seq":1,"params":{"did":"velk.9","snapshotID":"s",)" + res + "}}", 0},
        {"snapshot add, no scene id for the snapshot", R"({"cmd":"action","object":"snapshot","method":"add","seq":1,"params":{"did":"velk.1","snapshotID":"none",)" + res + "}}", 0},
        {"snapshot recall, unknown snapshot", R"({"cmd":"action","object":"snapshot","method":"recall","seq":1,"params":{"snapshotID":"none"}})", 0},
        {"snapshot remove, unknown device", R"({"cmd":"action","object":"snapshot","method":"remove","seq":1,"params":{"did":"velk.9","snapshotID":"s",)" + res + "}}", 0},
        {"snapshot delete, unknown snapshot", R"({"cmd":"action","object":"snapshot","method":"delete","seq":1,"params":{"snapshotID":"none"}})", 0},
        {"group add, unknown device", R"({"cmd":"action","object":"group","method":"add","seq":1,"params":{"did":"velk.9","groupid":7,)" + res + "}}", 0},
        {"group add without groupid", R"({"cmd":"action","object":"group","method":"view","seq":1,"params":{"did":"velk.1",)" + res + "}}", 0},
        {"group remove of a resource with no property", R"({"cmd":"action","object":"group","method":"remove","seq":1,"params":{"did":"velk.1","groupid":7,"resList":[{"res_name":"9.9.9"}]}})", 0},
    };
    for (const auto &c : cases) {
        g_actionCalls = 0;
        g_published.clear();
        recv(c.cmd);
        EXPECT_EQ(g_actionCalls, c.calls) << c.what;
        EXPECT_TRUE(g_published.empty()) << c.what << ": " << g_published[0];
    }
}

// Both resources that carry a random code have to be covered, the cloud platform's and the
// maker's. The resource name must survive the masking so that the log line still tells what was
// written. The returned text is a separate allocation that the caller frees.
TEST(Secrets, RandomCodesAreMaskedInLoggedPayloads)
{
    for (const char *res : {"8.0.2087", "8.1.2087"}) {
        std::string cmd = std::string(R"({"cmd":"write","id":1,"did":"velk.1","params":[{"res_name":")") + res +
                          R"(","value":"00112233445566778899aabbccddeeff"}]})";
        char *text = ZLOG_pcMaskSecrets(cmd.data(), cmd.size());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text).find("0011223344"), std::string::npos) << text;
        EXPECT_NE(std::string(text).find(res), std::string::npos) << text;
        free(text);
    }
}

}  // namespace

}  // namespace northbound_commands_test
