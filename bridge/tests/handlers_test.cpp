// The method handlers and both registries, through the dispatcher as the hub link calls it.
#include <gtest/gtest.h>

#include "bridge_world.h"
#include "log_capture.h"

using nlohmann::json;
using velk::Value;

namespace {
// The entries are built without a value, as a read request needs them.
json entry(const char* did, int siid, int piid) { return {{"did", did}, {"siid", siid}, {"piid", piid}}; }
// The order in which members are written doesn't matter, since JSON objects compare by name.
json result_entry(const char* did, int siid, int piid, int value)
{
    return {{"code", 0}, {"did", did}, {"piid", piid}, {"siid", siid}, {"value", value}};
}
}  // namespace

// A list is answered as a whole or not at all: in "another did" the first entry is valid, yet no
// part of it is answered. The refusal is silence, not an error code.
TEST(Handlers, GetPropertiesAnswersAndAddressing)
{
    struct Case {
        const char* name;
        json params;
        int from;
        json answer;  // null: no answer
    };
    // An entry without a did takes the one from the entry before it. "no did" fails because its
    // first entry has nothing to take over. The siid must be a number: 6.7 is cut to 6, while the
    // text "2" and true are refused.
    const Case cases[] = {
        {"empty list", json::array(), -1, {{"id", 5}, {"result", json::array()}}},
        {"one entry", json::array({entry("123456", 6, 6)}), -1, {{"id", 5}, {"result", {result_entry("123456", 6, 6, 1)}}}},
        {"from the engine", json::array({entry("123456", 3, 11)}), 16,
         {{"_to", 16}, {"id", 5}, {"result", {result_entry("123456", 3, 11, 3)}}}},
        {"did reused", json::array({entry("123456", 6, 6), {{"siid", 3}, {"piid", 1}}}), -1,
         {{"id", 5}, {"result", {result_entry("123456", 6, 6, 1), result_entry("123456", 3, 1, 0)}}}},
        {"absent property reads 0", json::array({entry("123456", 3, 23)}), -1,
         {{"id", 5}, {"result", {result_entry("123456", 3, 23, 0)}}}},
        {"fraction truncated", json::array({{{"did", "123456"}, {"siid", 6.7}, {"piid", 6}}}), -1,
         {{"id", 5}, {"result", {result_entry("123456", 6, 6, 1)}}}},
        {"another did", json::array({entry("123456", 6, 6), entry("999", 6, 6)}), -1, nullptr},
        {"no did", json::array({{{"siid", 6}, {"piid", 6}}}), -1, nullptr},
        {"siid as text", json::array({{{"did", "123456"}, {"siid", "2"}, {"piid", 1}}}), -1, nullptr},
        {"siid as boolean", json::array({{{"did", "123456"}, {"siid", true}, {"piid", 1}}}), -1, nullptr},
        {"entry not an object", json::array({1}), -1, nullptr},
    };
    for (const Case& c : cases) {
        BridgeWorld w;
        w.request("get_properties", 5, c.params, c.from);
        if (c.answer.is_null()) {
            EXPECT_TRUE(w.sent.empty()) << c.name;
        } else {
            ASSERT_EQ(w.sent.size(), 1u) << c.name;
            EXPECT_EQ(w.sent[0], c.answer) << c.name;
        }
    }
}

// The ids rise from 6 to 9 so that no request is dropped as a repeat. With a reused id the checks
// for an empty list would pass without the handler having run.
TEST(Handlers, SetPropertiesWritesAndAnswersCodeZero)
{
    BridgeWorld w;
    w.request("set_properties", 6, json::array({{{"did", "123456"}, {"siid", 6}, {"piid", 6}, {"value", 0}}}), 16);
    ASSERT_FALSE(w.sent.empty());
    // The answer is the last message, after the light's word and the reports that the write itself
    // causes.
    EXPECT_EQ(w.sent.back(), (json{{"_to", 16}, {"id", 6}, {"result", {{{"code", 0}, {"did", "123456"}, {"piid", 6}, {"siid", 6}}}}}));
    EXPECT_EQ(w.status_words(), std::vector<std::string>{"shutdown_led"});
    w.sent.clear();
    w.request("set_properties", 7, json::array({{{"did", "123456"}, {"siid", 7}, {"piid", 1}, {"value", true}}}));
    EXPECT_TRUE(w.sent.empty());  // a boolean value: no answer
    w.request("set_properties", 8, json::array({{{"did", "1"}, {"siid", 7}, {"piid", 1}, {"value", 1}}}));
    EXPECT_TRUE(w.sent.empty());  // another device
    LogCapture log;
    w.request("set_properties", 9, "not json");  // params that are a JSON string, not a list
    // Params of the wrong type are caught in the handler, which logs one warning and sends
    // nothing.
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(log.count("WARN  pemmis setProperties() exception: "), 1);
}

// Writing 3.21 doesn't arm at once. It asks peer 4 first and keeps a pending session under the
// question's id, and the reply decides what happens to 3.1. The answer to the writer goes out
// right after the question, without waiting for that reply.
TEST(Handlers, SecurityModeRoundTripThroughTheGatewayApplication)
{
    FakeClock clock;
    BridgeWorld w;
    w.request("set_properties", 10, json::array({{{"did", "123456"}, {"siid", 3}, {"piid", 21}, {"value", 2}}}));
    ASSERT_EQ(w.sent.size(), 2u);
    const json ask = w.sent[0];
    EXPECT_EQ(ask["_to"], 4);
    EXPECT_EQ(ask["method"], "get_homekit_set_alarm");
    EXPECT_EQ(ask["params"], (json{{"mode", 2}}));
    EXPECT_EQ(w.sent[1]["id"], 10);  // then the answer, code 0
    w.sent.clear();
    // The reply has to carry the question's id, since that is how the pending session is found.
    json ready = {{"id", ask["id"]}, {"result", {{"state", true}, {"target_mode", 2}}}};
    EXPECT_EQ(w.bridge->handle_cloud_response(ask["id"].get<int>(), ready.dump().c_str()), 0);
    Value v;
    w.gateway->readProperty("3.1", v);
    EXPECT_EQ(v.asString(), "2");
    // Arming gives one signal, where disarming by button gives two.
    EXPECT_EQ(w.status_words(), (std::vector<std::string>{"temp_state", "alarm_long_one"}));

    // Refused: the HomeKit disarm.
    w.sent.clear();
    w.request("set_properties", 11, json::array({{{"did", "123456"}, {"siid", 3}, {"piid", 21}, {"value", 3}}}));
    ASSERT_FALSE(w.sent.empty());
    const json ask2 = w.sent[0];
    w.sent.clear();
    json refused = {{"id", ask2["id"]}, {"result", {{"state", false}, {"target_mode", 3}}}};
    w.bridge->handle_cloud_response(ask2["id"].get<int>(), refused.dump().c_str());
    w.gateway->readProperty("3.1", v);
    EXPECT_EQ(v.asString(), "0");
    // A refusal sets 3.1 to 0 without any signal, like the disarm from HomeKit.
    EXPECT_TRUE(w.status_words().empty());

    // No answer within 20 s: the time-out changes nothing.
    w.request("set_properties", 12, json::array({{{"did", "123456"}, {"siid", 3}, {"piid", 21}, {"value", 1}}}));
    // The count of 1 also shows that the two answered questions above were taken off the list.
    EXPECT_EQ(w.sessions.size(), 1u);
    clock.seconds += 21;
    w.sent.clear();
    // This reply matches no session and returns 1, but the walk through the list expires the
    // pending question, now 21 seconds old.
    EXPECT_EQ(w.bridge->handle_cloud_response(424242, "{}"), 1);
    EXPECT_EQ(w.sessions.size(), 0u);
    EXPECT_TRUE(w.sent.empty());
}

// The same request from 16 gets neither an answer nor an event, because the sender's address
// decides.
TEST(Handlers, HomekitPairedOnlyFrom8)
{
    BridgeWorld w;
    w.request("local.hk_paired", 13, json::object(), 16);
    EXPECT_TRUE(w.sent.empty());
    w.request("local.hk_paired", 14, json::object(), 8);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0], (json{{"_to", 8}, {"code", 0}, {"id", 14}, {"result", {"OK"}}}));
    EXPECT_EQ(w.sent[1]["method"], "event_occured");
    EXPECT_EQ(w.sent[1]["params"]["eiid"], 2);
    // The event has no _to, so it goes to the cloud and not back to the peer that reported the
    // pairing.
    EXPECT_FALSE(w.sent[1].contains("_to"));
}

// One report may carry a button and a request together. The button is handled first, so the words
// of the double click come before reopen_led. Id 0 can be used twice because it doesn't count as a
// repeat.
TEST(Handlers, ButtonAndLightReports)
{
    BridgeWorld w;
    w.gateway->initProperty("3.1", Value(1));
    w.gateway->initProperty("3.22", Value(1));
    w.request("local.report", 0, {{"button", "double_click"}, {"request", "light_enable"}}, 1);
    EXPECT_EQ(w.status_words(), (std::vector<std::string>{"stop_alarm", "temp_state", "alarm_long_one", "temp_state",
                                                          "alarm_long_one", "reopen_led"}));
    w.sent.clear();
    w.request("local.request", 0, {{"request", "light_enable"}}, 1);
    EXPECT_EQ(w.status_words(), std::vector<std::string>{"reopen_led"});
    EXPECT_TRUE(w.reports().empty());  // the unchanged light is not reported
}

// With 7.1 at 0 the answer is "disable", with 1 it is "enable". It is sent as a message with the
// method's own name and params, not as a result.
TEST(Handlers, UnbindAnswersByProperty71)
{
    BridgeWorld w;
    w.request("gateway.try_unbind", 21, json::object(), 1);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0], (json{{"_to", 1}, {"id", 21}, {"method", "gateway.try_unbind"}, {"params", "disable"}}));
    w.sent.clear();
    w.gateway->initProperty("7.1", Value(1));
    w.request("gateway.try_unbind", 22, json::object(), 1);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0]["method"], "event_occured");  // event 7.1 first, to the cloud only
    EXPECT_EQ(w.sent[0]["params"]["eiid"], 1);
    EXPECT_EQ(w.sent[1]["params"], "enable");
}

// Even a well-formed request with an empty list gets no answer here, unlike get_properties.
TEST(Handlers, ActionsAreNeverAnswered)
{
    BridgeWorld w;
    w.request("actions", 30, json::array());
    EXPECT_TRUE(w.sent.empty());
}

// Two connections give two rounds of three messages: the bind, the automation query and the
// HomeKit query. The bind has no id, and the ids of the queries go on counting, so the second
// round has 3 and 4.
TEST(Registries, QueriesAfterEveryConnection)
{
    BridgeWorld w;
    w.bridge->onAgentServerConnected();
    w.bridge->onAgentServerConnected();
    ASSERT_EQ(w.sent.size(), 6u);
    EXPECT_EQ(w.sent[0], (json{{"address", 32}, {"method", "bind"}}));
    EXPECT_EQ(w.sent[1], (json{{"_to", 16}, {"id", 1}, {"method", "local.query_dev"}, {"params", json::object()}}));
    EXPECT_EQ(w.sent[2], (json{{"_to", 8}, {"id", 2}, {"method", "local.query_pid"}, {"params", json::object()}}));
    EXPECT_EQ(w.sent[4]["id"], 3);
    EXPECT_EQ(w.sent[5]["id"], 4);
}

// A registration switches the light on first, then answers and then sends the arming state to 16.
// The answer lists just the bridge's own did; "other" is left out.
TEST(Registries, AutomationRegistration)
{
    BridgeWorld w;
    w.request("local.reg_dev", 9, {{"did", {"123456", "other"}}}, 16);
    EXPECT_EQ(w.status_words(), std::vector<std::string>{"reopen_led"});
    ASSERT_EQ(w.sent.size(), 3u);
    EXPECT_EQ(w.sent[1], (json{{"_to", 16}, {"id", 9}, {"result", {{{"did", "123456"}, {"ttl", 0}}}}}));
    EXPECT_EQ(w.reports(), std::vector<std::string>{"3.1=0@16"});

    struct Case {
        const char* name;
        json params;
        int id;
        std::vector<std::string> methods;  // what is sent, by method ("" for an answer)
    };
    // Without the own did in the list there is still the light's word and an answer, but no report
    // of 3.1. Params that aren't an object cause nothing at all. Id -1 marks the answer to the
    // bridge's own query, which must not be answered again.
    const Case cases[] = {
        {"not listed", {{"did", {"other"}}}, 9, {"local.status", ""}},
        {"did is a number", {{"did", 5}}, 9, {"local.status", ""}},
        {"params an array", json::array({1}), 9, {}},
        {"answer to the query", {{"did", {"123456"}}}, -1, {"local.status"}},
    };
    for (const Case& c : cases) {
        BridgeWorld v;
        v.request("local.reg_dev", c.id, c.params, 16);
        std::vector<std::string> methods;
        // An answer has no method, so it appears as an empty string in the list.
        for (const auto& m : v.sent) methods.push_back(m.value("method", ""));
        EXPECT_EQ(methods, c.methods) << c.name;
    }
    w.sent.clear();
    w.request("local.unreg_dev", 4, {{"anything", 1}}, 16);
    // Unregistering doesn't depend on what the params contain; it is confirmed with OK.
    EXPECT_EQ(w.sent, std::vector<json>{json({{"_to", 16}, {"id", 4}, {"result", {"OK"}}})});
}

// The sender selects the registry that answers, 16 for the automation and 8 for HomeKit. Both
// return the same single entry.
TEST(Registries, DeviceListsByAsker)
{
    BridgeWorld w;
    const json entry = {{"did", "123456"}, {"mac", "FF:FF:FF:FF:FF:FF:FF:FF"}, {"pid", "123456"}};
    w.request("local.get_dev_list", 3, json::object(), 16);
    w.request("local.get_dev_list", 7, json::object(), 8);
    w.request("local.get_dev_list", 8, json::object(), -1);  // from the cloud side: nothing
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0], (json{{"_to", 16}, {"id", 3}, {"result", {entry}}}));
    EXPECT_EQ(w.sent[1], (json{{"_to", 8}, {"id", 7}, {"result", {entry}}}));
}

// Of the five requests, the two with a list under "pid" and a real id are confirmed. A plain
// number, an array as params and id -1 are passed over without an answer or an exception line. The
// confirmations carry no _to, although the requests came from 8.
TEST(Registries, HomekitPids)
{
    BridgeWorld w;
    LogCapture log;
    w.request("local.reg_pid", 12, {{"pid", {1, 2}}}, 8);
    w.request("local.reg_pid", 13, {{"pid", 1}}, 8);
    w.request("local.reg_pid", 14, json::array({1}), 8);
    w.request("local.reg_pid", -1, {{"pid", {1}}}, 8);  // the answer to the query
    w.request("local.unreg_pid", 15, {{"pid", {1}}}, 8);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0], (json{{"id", 12}, {"result", {"OK"}}}));
    EXPECT_EQ(w.sent[1], (json{{"id", 15}, {"result", {"OK"}}}));
    EXPECT_EQ(log.count("Exception"), 0);
    // The message is built by hand because request() takes JSON, and this case needs params whose
    // text can't be parsed.
    velk::HubMessage bad;
    bad.id = 16;
    bad.method = "local.unreg_pid";
    bad.params = "not json";
    bad._from = 8;
    w.bridge->on_request(bad);
    EXPECT_EQ(log.count("WARN  pemmis unRegisterPid() Exception:"), 1);
    EXPECT_EQ(w.sent.size(), 2u);
}
