// Northbound message core: packet ids, topics, inbound dispatch, property items and routing, and
// the masking of key material in logged payloads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "protocol/bacnet/zapi.h"
#include "zlog.h"
#include "zmqtt.h"

namespace bacnet_test {

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Routes the log to stderr and lets errors through. The last check of the LogMask test captures
// stderr and looks for the parser's error line, so it depends on both settings, while lower levels
// stay out of the test output.
void quiet_logs()
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

TEST(PacketId, StartsAt2000000000AndSkipsAllOnes)
{
    // The counter outlives a single test, so it is put back to its start before exact ids are
    // compared.
    BACNET_vPacketIdReset();
    EXPECT_EQ(BACNET_u32GetPacketId(), 2000000000u);
    EXPECT_EQ(BACNET_u32GetPacketId(), 2000000001u);
    // The value set is the next id handed out, not the last one used: after setting 4294967293 the
    // calls give 4294967293, then 4294967294, and the next step wraps to 2000000000.
    BACNET_vPacketIdSet(4294967293u);
    EXPECT_EQ(BACNET_u32GetPacketId(), 4294967293u);
    EXPECT_EQ(BACNET_u32GetPacketId(), 4294967294u);
    EXPECT_EQ(BACNET_u32GetPacketId(), 2000000000u);  // never 0xFFFFFFFF
    EXPECT_EQ(BACNET_u32GetPacketId(), 2000000001u);
}

TEST(Topics, KindsAreMatchedExactly)
{
    struct {
        const char *topic;
        uint32_t kind;
    } cases[] = {
        {"zigbee/recv", 10}, {"ioctl/recv", 12}, {"broker/ping", 13}, {"zigbee/send", 9}, {"ioctl/send", 11},
        {"zigbee/", 0},      // only the beginning of a topic
        {"zigbee/recvX", 0}, {"zigbee/recv/1", 0}, {"debug/host", 0}, {"gw/abc", 0}, {"", 0}, {"z", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BACNET_u32MqttTopicKind(c.topic, (int)strlen(c.topic)), c.kind) << c.topic;
        // The match function must agree with the kind lookup in each row: a topic matches exactly
        // when its kind is not 0, which includes the topics the gateway itself sends on.
        EXPECT_EQ(ZAPI_bTopicMatch(c.topic, (int)strlen(c.topic)), c.kind != 0) << c.topic;
    }
    // A null topic yields kind 0 even with a non-zero length, so the pointer has to be checked
    // before the length is used.
    EXPECT_EQ(BACNET_u32MqttTopicKind(nullptr, 3), 0u);
    // The length given bounds the comparison: a longer buffer does not leak in.
    EXPECT_EQ(BACNET_u32MqttTopicKind("zigbee/recvGARBAGE", 11), 10u);
}

// Every published kind goes to its topic; kind 0 and the kinds without a topic publish nothing.
TEST(Topics, EachPublishedKindGoesToItsTopic)
{
    // Static because the hook lambda captures nothing, and such a lambda can reach a static local
    // but not an automatic one.
    static std::vector<std::string> topics;
    BACNET_vSetPublishHook([](const char *t, const char *, int) { topics.emplace_back(t); });
    struct {
        uint32_t kind;
        const char *topic;  // nullptr: nothing published
    } cases[] = {
        {0, nullptr},          {1, "zigbee/send"}, {2, "zigbee/send"},  {3, nullptr},
        {4, "zigbee/send"},    {6, "zigbee/send"}, {9, "zigbee/send"},  {10, nullptr},
        {11, "ioctl/send"},    {12, nullptr},      {13, "broker/ping"}, {14, nullptr},
    };
    for (const auto &c : cases) {
        topics.clear();
        // The result is 0 whether or not something went out, so it cannot tell the two apart. The
        // recorded topics do: kinds 10 and 12 are inbound topics and must leave the list empty,
        // while 13 is both received and published.
        EXPECT_EQ(BACNET_iMqttPublish(c.kind, "{}", 2), 0) << c.kind;
        EXPECT_EQ(topics, c.topic ? std::vector<std::string>{c.topic} : std::vector<std::string>{}) << c.kind;
    }
    BACNET_vSetPublishHook(nullptr);
}

// Shared by the four handlers below, which append in call order. A test clears it before
// dispatching and then compares the whole list, so an extra, missing or reordered call shows up.
std::vector<std::string> g_calls;
// The command a handler was given; a message without one is recorded as such.
std::string cmd_of(const cJSON *m)
{
    // cJSON gives null both for a missing member and for one that is not a string. The fallback
    // text keeps a null from being turned into a std::string, which is undefined behaviour.
    const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItem(m, "cmd"));
    return cmd ? cmd : "(no cmd)";
}
int on_read(const cJSON *m)
{
    g_calls.push_back("read:" + cmd_of(m));
    return 0;
}
int on_write(const cJSON *m)
{
    g_calls.push_back("write:" + cmd_of(m));
    return 0;
}
int on_action(const cJSON *) { g_calls.push_back("action"); return 0; }
int on_ioctl(const cJSON *) { g_calls.push_back("ioctl"); return 0; }

// Hands the payload over in a heap buffer of exactly its length (no terminator), so a read past
// the end shows under AddressSanitizer.
int handle(const char *topic, const std::string &payload)
{
    // malloc(0) may return null, so an empty payload still gets one byte. The length passed on
    // stays 0, so the handler meets an empty message and not a null pointer.
    char *buf = (char *)malloc(payload.size() ? payload.size() : 1);
    memcpy(buf, payload.data(), payload.size());
    int r = ZAPI_iMqttMessageHandle(topic, (int)strlen(topic), buf, (int)payload.size());
    free(buf);
    return r;
}

TEST(Dispatch, CommandsByPrefixOfCmd)
{
    quiet_logs();
    BACNET_vSetCommandHandler(BACNET_CMD_READ, on_read);
    BACNET_vSetCommandHandler(BACNET_CMD_WRITE, on_write);
    BACNET_vSetCommandHandler(BACNET_CMD_ACTION, on_action);
    BACNET_vSetCommandHandler(BACNET_CMD_IOCTL, on_ioctl);
    g_calls.clear();
    // The result tells whether the payload parsed as one JSON value, not whether a handler ran: an
    // unknown command, a cmd of the wrong type and an ignored topic all give 0. The prefix runs
    // one way: "readable" begins with "read" and reaches the read handler, but "rea" is too short.
    struct {
        const char *topic;
        std::string payload;
        int result;
    } cases[] = {
        {"zigbee/recv", R"({"cmd":"read","id":1})", 0},
        {"zigbee/recv", R"({"cmd":"readable"})", 0},
        {"zigbee/recv", R"({"cmd":"write_rsp"})", 0},
        {"zigbee/recv", R"({"cmd":"discovery"})", 0},
        {"zigbee/recv", R"({"cmd":"action"})", 0},
        {"zigbee/recv", R"({"cmd":"rea"})", 0},
        {"zigbee/recv", R"({"cmd":5})", 0},             // wrong type: dropped
        {"zigbee/recv", R"({"id":1})", 0},              // no cmd: dropped
        {"zigbee/recv", R"([1,2,3])", 0},
        {"zigbee/recv", "not json", -1},
        {"zigbee/recv", R"({"cmd":"read")", -1},       // cut short
        {"zigbee/recv", "", -1},
        {"ioctl/recv", R"({"ver":1,"type":"rgb"})", 0},
        {"zigbee/send", R"({"cmd":"read"})", 0},        // ours to publish: ignored
        {"zigbee/recv", R"({"cmd":"read","id":1e400})", 0},  // huge number
        {"zigbee/recv", R"({"cmd":"write"}garbage)", -1},  // trailing bytes: not one JSON value
        {"zigbee/recv", std::string("{\"cmd\":\"read\"} \0", 16), 0},  // trailing blank and NUL are fine
    };
    for (const auto &c : cases) EXPECT_EQ(handle(c.topic, c.payload), c.result) << c.payload;
    // Seven calls come from the seventeen rows. The last two "read:read" entries belong to the row
    // with the huge number and the row ending in a blank and a NUL. The write followed by garbage
    // leaves no entry, because it fails to parse before dispatch.
    std::vector<std::string> want = {"read:read", "read:readable", "write:write_rsp", "action", "ioctl", "read:read", "read:read"};
    EXPECT_EQ(g_calls, want);
    EXPECT_EQ(ZAPI_iMqttMessageHandle(nullptr, 0, "{}", 2), -1);
    EXPECT_EQ(ZAPI_iMqttMessageHandle("zigbee/recv", 11, nullptr, 0), -1);
    // Handlers stay registered across tests, so all slots are emptied here. This also sets up the
    // next check, where a valid read command finds no handler and still returns 0.
    for (int i = 0; i < BACNET_CMD_COUNT; i++) BACNET_vSetCommandHandler((BACNET_teCommand)i, nullptr);
    EXPECT_EQ(handle("zigbee/recv", R"({"cmd":"read"})"), 0);  // no handler: logged, dropped
}

TEST(Dispatch, PingEchoClearsTheMissedCount)
{
    quiet_logs();
    ZMQTT_vBrokerPingTask();  // no client: counts, publishes nothing
    ZMQTT_vBrokerPingTask();
    // Each ping task run adds one missed ping until an echo arrives, so two runs give 2. The exact
    // figure relies on the count being 0 when the test starts.
    EXPECT_EQ(ZMQTT_iGetMissedPings(), 2);
    EXPECT_EQ(handle("broker/ping", R"({"cmd":"ping","id":4294967295})"), 0);
    EXPECT_EQ(ZMQTT_iGetMissedPings(), 0);
    ZMQTT_vBrokerPingTask();
    EXPECT_EQ(handle("broker/ping", "[]"), 0);  // any content counts as an echo
    EXPECT_EQ(ZMQTT_iGetMissedPings(), 0);
}

TEST(Housekeeping, ArmedForTheKeepAliveOrTheRetry)
{
    // (now, link up, last sent, last received, retry at) -> when the client's housekeeping runs.
    struct Case {
        uint64_t now;
        int up;
        // With the link up, the due time is the older of last sent and last received plus 30000
        // ms, but not before now: min(99000, 80000) + 30000 = 110000, while 60000 + 30000 = 90000
        // has passed and becomes 100000. With the link down it is a retry time still ahead, such
        // as 100400, or else now + 1000. A retry of 0 counts as passed.
        uint64_t out, in, retry, due;
    } cases[] = {
        {100000, 1, 95000, 99000, 0, 125000},       // nothing sent for 30 s
        {100000, 1, 99000, 80000, 0, 110000},       // nothing received for 30 s
        {100000, 1, 60000, 60000, 0, 100000},       // overdue: at once
        {100000, 0, 99000, 99000, 0, 101000},       // link down: once a second
        {100000, 0, 99000, 99000, 100400, 100400},  // a failure waits for its retry
        {100000, 0, 99000, 99000, 99000, 101000},   // a passed retry time: a second on
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZMQTT_u64HousekeepingDue(c.now, c.up, c.out, c.in, c.retry), c.due)
            << c.now << " " << c.up << " " << c.out << " " << c.in << " " << c.retry;
    }
}

TEST(DebugHost, CommandsParsedFromExactBuffers)
{
    quiet_logs();
    // A result of 0 needs a string object, a string method and a param that is an object. An
    // unknown method with an empty param still gives 0. The row with 1000 hex digits checks that a
    // very long data value is got through without an error.
    struct {
        std::string payload;
        int result;
    } cases[] = {
        {R"({"object":"group","method":"add","param":{"address":"0x1234","endpoint":"1","groupid":"5"}})", 0},
        {R"({"object":"scene","method":"recall","param":{"address":"0","sceneID":"3","seq":"0x1ff"}})", 0},
        {R"({"object":"scene","method":"add","param":{"data":"0x)" + std::string(1000, 'a') + R"("}})", 0},
        {R"({"object":"scene","method":"unknown","param":{}})", 0},
        {R"({"object":"scene","param":{}})", -1},
        {R"({"object":1,"method":"add","param":{}})", -1},
        {R"({"object":"group","method":"add","param":"x"})", -1},
        {"nope", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        char *buf = (char *)malloc(c.payload.size() ? c.payload.size() : 1);
        memcpy(buf, c.payload.data(), c.payload.size());
        // Calls the debug handler directly, since debug/host has topic kind 0 in the Topics test.
        EXPECT_EQ(debugHandle("debug/host", 10, buf, (int)c.payload.size()), c.result) << c.payload;
        free(buf);
    }
}

TEST(Resource, NameParse)
{
    struct {
        const char *text;
        uint8_t a, b;
        uint16_t c;
    } cases[] = {
        {"8.0.2084", 8, 0, 2084}, {"14.4.85", 14, 4, 85}, {"0.3.85", 0, 3, 85},
        {"1.2", 1, 2, 0},         {"", 0, 0, 0},          {"300.1.70000", 44, 1, 4464},
    };
    for (const auto &c : cases) {
        // The outputs start at 9, a value no row expects, so a parser that leaves a missing part
        // untouched fails: "1.2" must write 0 to the third part and an empty text must write 0 to
        // all three.
        uint8_t a = 9, b = 9;
        uint16_t r = 9;
        BACNET_vStrResourceIdParse(c.text, &a, &b, &r);
        // Parts too large for their field keep their low bits: 300 - 256 = 44 in the 8-bit part
        // and 70000 - 65536 = 4464 in the 16-bit part.
        EXPECT_EQ(a, c.a) << c.text;
        EXPECT_EQ(b, c.b) << c.text;
        EXPECT_EQ(r, c.c) << c.text;
    }
}

TEST(PropertyItem, ValuesByDataType)
{
    struct {
        uint8_t type;
        // Holds just the bytes the type needs, so reading a 24-bit value as four bytes would run
        // past the buffer. The same three 0xFF bytes give -1 as type 0x2A, which extends the sign,
        // and 16777215 as type 0x22, which does not.
        std::vector<uint8_t> raw;  // host order (little-endian)
        // Selects the union member that is valid and therefore compared below: 0 for u32Value, 1
        // for u64Value, 2 for dValue. Reading another member would compare unrelated bytes.
        uint8_t cls;
        double number;  // class 0 and 2
        uint64_t u64;   // class 1
    } cases[] = {
        {0x20, {0xFF}, 0, 255, 0},
        {0x28, {0xFF}, 2, -1, 0},
        {0x21, {0x34, 0x12}, 0, 0x1234, 0},
        {0x29, {0x00, 0x80}, 2, -32768, 0},
        {0x2A, {0xFF, 0xFF, 0xFF}, 2, -1, 0},
        {0x22, {0xFF, 0xFF, 0xFF}, 0, 16777215, 0},
        {0x2B, {0xFE, 0xFF, 0xFF, 0xFF}, 2, -2, 0},
        {0x23, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 4294967295.0, 0},
        {0x10, {0x01}, 0, 1, 0},
        {0x30, {0x07}, 0, 7, 0},
        {0xFF, {0x55}, 0, 0, 0},
        {0x00, {0x55}, 0, 0, 0},  // no length: 0
        {0xF0, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 0x0807060504030201ull},
        {0x27, {1, 0, 0, 0, 0, 0, 0, 0x80}, 1, 0, 0x8000000000000001ull},
    };
    for (const auto &c : cases) {
        ZAPI_tsPropertyItem *it = nullptr;
        ASSERT_EQ(ZAPI_iPropertyItemCreat(&it, c.type, 1, 6, 0, 0x10, c.raw.data()), 0);
        SCOPED_TRACE(c.type);
        EXPECT_EQ(it->u8ValueClass, c.cls);
        EXPECT_EQ(it->u8Origin, ZAPI_ORIGIN_RAW);
        EXPECT_EQ(it->psNext, nullptr);
        if (c.cls == 0) {
            EXPECT_EQ(it->uValue.u32Value, (uint32_t)c.number);
        }
        if (c.cls == 1) {
            EXPECT_EQ(it->uValue.u64Value, c.u64);
        }
        if (c.cls == 2) {
            EXPECT_EQ(it->uValue.dValue, c.number);
        }
        ZAPI_vPropertyItemFree(it);
    }
    float f = 21.5f;
    double d = -3.25;
    ZAPI_tsPropertyItem *a = nullptr, *b = nullptr, *s = nullptr, *j = nullptr, *e = nullptr;
    // The float is widened to double. 21.5 and -3.25 are exact in binary, so plain equality holds
    // here; a value such as 21.6 would not compare equal after widening.
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&a, 0x39, 1, 0x0402, 0, 0x10, &f), 0);
    EXPECT_EQ(a->uValue.dValue, 21.5);
    // Creating the second item straight into the first one's psNext links the two, so b must not
    // own it and a single free of a releases both.
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&a->psNext, 0x3A, 1, 0, 0, 0x11, &d), 0);
    EXPECT_EQ(a->psNext->uValue.dValue, -3.25);
    const char *text = "hello";
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&s, 0x42, 1, 0, 5, 0x8013, text), 0);
    EXPECT_EQ(s->u8ValueClass, ZAPI_VALUE_TEXT);
    // Compares pointers, not characters: the item borrows the text, so the caller must keep it
    // alive as long as the item is in use.
    EXPECT_EQ(s->uValue.pcText, text);
    cJSON *tree = cJSON_CreateObject();
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&j, 0xF8, 0, 0, 0, 0x7001, tree), 0);
    EXPECT_EQ(j->u8ValueClass, ZAPI_VALUE_JSON);
    EXPECT_EQ(j->uValue.psJson, tree);
    // Type 0 has no length, so the null data pointer is not read and the value is 0.
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&e, 0, 0, 0, 0, 0x10, nullptr), 0);  // empty integer item
    EXPECT_EQ(e->uValue.u32Value, 0u);
    uint8_t signedByte = 0xFF;
    // The same byte 0xFF with type 0x28 became -1 in the table above. Created by value it stays
    // 255, and the origin field records which way the item was made.
    ASSERT_EQ(ZAPI_iPropertyItemCreatByValue(&b, 0x28, 1, 0, 0, 0x10, &signedByte), 0);
    EXPECT_EQ(b->u8ValueClass, ZAPI_VALUE_U32);  // by value: signed types stay unsigned
    EXPECT_EQ(b->uValue.u32Value, 255u);
    EXPECT_EQ(b->u8Origin, ZAPI_ORIGIN_VALUE);
    ZAPI_vPropertyItemSetResource(b, "8.0.2091");
    EXPECT_EQ(b->sResource.u8BacnetObjectType, 8);
    EXPECT_EQ(b->sResource.u16BacnetPropertyId, 2091);
    ZAPI_vPropertyItemFree(a);  // frees the chain
    ZAPI_vPropertyItemFree(s);  // borrowed text untouched
    ZAPI_vPropertyItemFree(j);
    ZAPI_vPropertyItemFree(e);
    ZAPI_vPropertyItemFree(b);
    ZAPI_vPropertyItemFree(nullptr);
    // The tree is borrowed like the text: it must still be intact after its item was freed, and
    // the test deletes it itself. An item that freed it would cause a double free on the next
    // line.
    EXPECT_TRUE(cJSON_IsObject(tree));
    cJSON_Delete(tree);
    EXPECT_EQ(ZAPI_iPropertyItemCreat(nullptr, 0x20, 0, 0, 0, 0, "x"), -1);
}

TEST(PropertyItem, RouteByPropertyId)
{
    // The rows sit on the edges of the ranges: 0x4000 is the last device id and 0x4001 has no
    // route, 0x6001 to 0x8000 go to the gateway, and 0x8001 upwards is common. The coordinator
    // flag changes the route at 0x4000, from device to gateway, but gives 0x5000 no route.
    struct {
        uint16_t id;
        int coordinator;
        ZAPI_teRoute route;
    } cases[] = {
        {0x0001, 0, ZAPI_ROUTE_DEVICE},  {0x4000, 0, ZAPI_ROUTE_DEVICE},  {0x4000, 1, ZAPI_ROUTE_GATEWAY},
        {0x4001, 0, ZAPI_ROUTE_NONE},    {0x5000, 1, ZAPI_ROUTE_NONE},    {0x6000, 0, ZAPI_ROUTE_NONE},
        {0x6001, 0, ZAPI_ROUTE_GATEWAY}, {0x8000, 0, ZAPI_ROUTE_GATEWAY}, {0x8001, 0, ZAPI_ROUTE_COMMON},
        {0xFFFF, 1, ZAPI_ROUTE_COMMON},
    };
    for (const auto &c : cases) EXPECT_EQ(ZAPI_eRouteGet(c.id, c.coordinator), c.route) << std::hex << c.id;
}

TEST(LogMask, KeyMaterialNeverInClear)
{
    // Values are hidden on two grounds: the resource named beside them, as with 8.0.2085, or the
    // member's own name, as with install_code or linkKey. The second applies at any depth shown
    // here and to strings, numbers and arrays alike. 0.3.85 is an ordinary resource and stays
    // readable.
    struct {
        std::string in;
        std::vector<std::string> hidden;  // must not appear
        std::vector<std::string> kept;    // must still appear
    } cases[] = {
        {R"({"cmd":"write","params":[{"res_name":"8.0.2085","value":"83FED3407A939723A5C639B26916D505C3B5_00158d0001"}]})",
         {"83FED3407A939723"}, {"8.0.2085", "write"}},
        {R"({"params":[{"res_name":"8.0.2111","value":{"mac":"1","install_code":"SECRETCODE","code":0}}]})",
         {"SECRETCODE"}, {"8.0.2111"}},
        {R"({"params":[{"res_name":"8.0.2194","value":"00112233445566778899aabbccddeeff"}]})",
         {"00112233445566778899"}, {}},
        {R"({"data":{"install_code":"ABCDEF","networkKey":"0011","random_code":"9999","linkKey":[1,2]}})",
         {"ABCDEF", "0011", "9999", "[1,2]"}, {"data"}},
        {R"({"cmd":"report","params":[{"res_name":"0.3.85","value":"visible"}]})", {}, {"visible", "0.3.85"}},
        // The member keeps its name; only its value is masked.
        {R"({"token":"T0K3N","a":{"pswd_key":7}})", {"T0K3N", ":7"},
         {std::string(R"({"token":")") + ZLOG_SECRET_MASK + R"(","a":{"pswd_key":")" + ZLOG_SECRET_MASK + "\"}}"}},
    };
    for (const auto &c : cases) {
        char *out = ZLOG_pcMaskSecrets(c.in.data(), c.in.size());
        ASSERT_NE(out, nullptr);
        // The masked text is a heap string the caller frees, so it is copied before the checks
        // read it.
        std::string s(out);
        free(out);
        for (const auto &h : c.hidden) EXPECT_EQ(s.find(h), std::string::npos) << s;
        for (const auto &k : c.kept) EXPECT_NE(s.find(k), std::string::npos) << s;
        // Dropping a secret member altogether would pass the hidden check, so the mask itself must
        // also be present.
        if (!c.hidden.empty()) {
            EXPECT_NE(s.find(ZLOG_SECRET_MASK), std::string::npos) << s;
        }
    }
    // Not JSON: copied within its length, control bytes shown as dots.
    const char raw[] = {'a', '\n', 'b'};
    // The array has no terminator, so only the size bounds the read; the returned copy is
    // terminated.
    char *out = ZLOG_pcMaskSecrets(raw, sizeof raw);
    EXPECT_STREQ(out, "a.b");
    free(out);
    // Not JSON but naming key material (a damaged command): nothing of it is shown.
    for (std::string bad : {std::string(R"({"cmd":"write" "params":[{"res_name":"8.0.2085","value":"83FED3407A93")"),
                            std::string(R"({"install_CODE":"ABCDEF")")}) {
        // Without a parsed tree there is no telling where a secret starts or ends, so the whole
        // text becomes the mask. The second text shows that key names are found whatever their
        // letter case.
        out = ZLOG_pcMaskSecrets(bad.data(), bad.size());
        EXPECT_STREQ(out, ZLOG_SECRET_MASK) << bad;
        free(out);
    }
    // Nor in the parser's error line.
    quiet_logs();
    // Capturing starts after quiet_logs has pointed the log at stderr, and GetCapturedStderr ends
    // it. The payload lacks a comma before "params", so parsing stops just ahead of the key and an
    // unmasked error line would quote it.
    CaptureStderr();
    EXPECT_EQ(handle("zigbee/recv", R"({"cmd":"write" "params":[{"res_name":"8.0.2085","value":"83FED3407A93"}]})"), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Error before: [******"), std::string::npos) << err;
    EXPECT_EQ(err.find("83FED3"), std::string::npos) << err;
}

}  // namespace

}  // namespace bacnet_test
