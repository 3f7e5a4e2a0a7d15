/*
 * Checks how the text of a hub packet turns into calls on a sink. Single messages go straight
 * through method_json_parse and cut_objects, while the packet tests send text through feed() into
 * a Collect sink and read the log with a LogCapture. handle_packet tries the whole text as one
 * message first and walks its brace-balanced pieces when that fails, so the number of error lines
 * tells which path was taken. A usable message ends in on_request or on_reply; unusable text ends
 * in the log.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "message_handler/hub_packet.h"

using velk::HubMessage;

namespace {

// Keeps copies of what it is handed, so a test can look at them after handle_packet has returned.
struct Collect : velk::PacketSink {
    std::vector<HubMessage> requests;
    std::vector<std::pair<int, std::string>> replies;
    // Requests and replies in one sequence, since the two vectors above can't show how they were
    // interleaved.
    std::vector<std::string> order;
    void on_request(HubMessage& m) override
    {
        requests.push_back(m);
        order.push_back("request " + m.method);
    }
    void on_reply(int id, const std::string& text) override
    {
        replies.emplace_back(id, text);
        order.push_back("reply " + std::to_string(id));
    }
};

// Passes the size along instead of relying on a terminator, so a packet with a zero byte inside
// arrives at its full length.
void feed(const std::string& packet, Collect& sink) { velk::handle_packet(packet.data(), packet.size(), sink); }

}  // namespace

TEST(MethodJsonParse, FieldsOfEachKindOfMessage)
{
    struct Case {
        const char* text;
        // 0 when a method could be found or derived, -1 when not. A rejected message may still
        // have its id and params filled in, as the rows with "_from":4 show.
        int result;
        int id;
        const char* method;
        const char* params;
        const char* from;
        const char* sid;
        // -1 when the message has no such member, and also when it is negative, as in the row with
        // -8.
        int _from;
    };
    // The less obvious rows: object params are written out again with sorted keys, so
    // {"b":1,"a":"x"} comes back as {"a":"x","b":1}. A missing or empty sid reads as "0". For
    // local.get_dev_list the numeric _from replaces from, so 16 wins over "x". local.bind takes
    // its params from result. A result without a method becomes local.reg_pid for _from 8 and
    // local.reg_dev for 16, both with id -1.
    const Case cases[] = {
        {R"({"id":5,"method":"get_properties","params":[{"did":"1","siid":2}]})", 0, 5, "get_properties",
         R"([{"did":"1","siid":2}])", "", "0", -1},
        {R"({"id":"6","method":"set_properties","sid":"77","from":"cloud","params":{"b":1,"a":"x"}})", 0, 6,
         "set_properties", R"({"a":"x","b":1})", "cloud", "77", -1},
        {R"({"id":1,"method":"m","sid":""})", 0, 1, "m", "", "", "0", -1},
        {R"({"id":1,"method":"m","sid":12,"params":"s"})", 0, 1, "m", R"("s")", "", "12", -1},
        {R"({"id":2,"method":"local.get_dev_list","_from":16,"from":"x"})", 0, 2, "local.get_dev_list", "", "16",
         "0", 16},
        {R"({"id":2,"method":"local.get_dev_list"})", 0, 2, "local.get_dev_list", "", "0", "0", -1},
        {R"({"id":3,"method":"local.bind","result":{"ok":1},"params":[1]})", 0, 3, "local.bind", R"({"ok":1})", "",
         "", -1},
        {R"({"id":4,"result":{"pids":[]},"_from":8})", 0, -1, "local.reg_pid", R"({"pids":[]})", "", "", 8},
        {R"({"id":4,"result":[1],"_from":16})", 0, -1, "local.reg_dev", "[1]", "", "", 16},
        {R"({"id":4,"result":"x","_from":4})", -1, 4, "", R"("x")", "", "", 4},
        {R"({"id":4,"result":"x"})", -1, 4, "", R"("x")", "", "", -1},
        {R"({"method":"m","_from":-8})", 0, 0, "m", "", "", "0", -1},
        {"null", -1, 0, "", "", "", "", -1},
        {"not json", -1, 0, "", "", "", "", -1},
        {R"({"a":1}{"b":2})", -1, 0, "", "", "", "", -1},
        {"[1,2]", -1, 0, "", "", "", "", -1},
    };
    for (const Case& c : cases) {
        // A new message for each row, so fields the parser leaves alone show their defaults (id 0,
        // _from -1) and not values from the row before.
        HubMessage m;
        EXPECT_EQ(velk::method_json_parse(c.text, m), c.result) << c.text;
        EXPECT_EQ(m.id, c.id) << c.text;
        EXPECT_EQ(m.method, c.method) << c.text;
        EXPECT_EQ(m.params, c.params) << c.text;
        EXPECT_EQ(m.from, c.from) << c.text;
        EXPECT_EQ(m.sid, c.sid) << c.text;
        EXPECT_EQ(m._from, c._from) << c.text;
    }
}

TEST(MethodJsonParse, BadTextsAreLogged)
{
    LogCapture log;
    HubMessage m;
    velk::method_json_parse("null", m);
    // The text null is valid JSON and so raises no exception; it has a log line of its own. The
    // expected part stops at the colon, which leaves the source line number out of the test.
    EXPECT_EQ(log.count("ERROR pemmis method_json_parse() Json is NULL -- message_handler:"), 1);
    velk::method_json_parse("{", m);
    EXPECT_EQ(log.count("ERROR pemmis method_json_parse() Exception: "), 1);
}

TEST(CutObjects, BraceBalancedPieces)
{
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // The walk counts braces and knows nothing of quotes. In {"a":"}"}{"b":2} the brace inside the
    // string brings the depth back to 0, which gives the piece {"a":"}. The next brace is then a
    // stray one and ends the walk, so {"b":2} is not reached.
    const Case cases[] = {
        {R"({"a":1}{"b":{"c":2}})", {R"({"a":1})", R"({"b":{"c":2}})"}},
        {R"(  x{"a":1} junk {} )", {R"({"a":1})", "{}"}},
        {R"(}{"a":1})", {}},                        // a stray "}" first ends the walk
        {R"({"a":1}}{"b":2})", {R"({"a":1})"}},     // ... wherever it stands
        {R"({"a":"}"}{"b":2})", {R"({"a":"})"}},    // braces in strings count too
        {R"({"a":{"b":1})", {}},                    // never closed
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        velk::cut_objects(c.text.data(), c.text.size(), [&](const char* p, size_t n) { got.emplace_back(p, n); });
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}

TEST(HandlePacket, OneRequestIsDispatchedByTheWholePacketAttempt)
{
    LogCapture log;
    Collect sink;
    const std::string text = R"({"id":9,"method":"get_properties","params":[]})";
    feed(text, sink);
    // One request and no error line show that a packet which parses whole is not cut up as well;
    // otherwise it would be dispatched twice.
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].id, 9);
    EXPECT_EQ(log.count("ERROR"), 0);
    EXPECT_EQ(log.count("INFO  pemmis handle_ot_event() recv message from cloud: " + text + " -- message_handler:"), 1);
}

TEST(HandlePacket, TwoObjectsInOnePacketDispatchInOrderAfterOneError)
{
    LogCapture log;
    Collect sink;
    // The whole text fails to parse once, which is the single exception line; then the three
    // pieces are handled from left to right. The middle one has a result but no method that can be
    // derived from _from 4, so it goes to on_reply.
    feed(R"({"id":1,"method":"a"}{"id":2,"result":"r","_from":4}{"id":3,"method":"c"})", sink);
    EXPECT_EQ(sink.order, (std::vector<std::string>{"request a", "reply 2", "request c"}));
    EXPECT_EQ(log.count("ERROR", "Exception: "), 1);
    ASSERT_EQ(sink.replies.size(), 1u);
    // A reply carries the text of its own piece, not the whole packet.
    EXPECT_EQ(sink.replies[0].second, R"({"id":2,"result":"r","_from":4})");
}

TEST(HandlePacket, UnusableTextIsLoggedAndDropped)
{
    struct Case {
        std::string packet;
        const char* logged;
    };
    // A reply needs a numeric id: "7" is refused here although a request may carry its id as text.
    // In the last row the brace in the string ends the walk early, so the well-formed request
    // behind it is lost too.
    const Case cases[] = {
        {R"(}{"id":1,"method":"a"})", "ERROR pemmis method_json_parse() Exception: "},
        {"this is no json", "ERROR pemmis method_json_parse() Exception: "},
        {"null", "ERROR pemmis method_json_parse() Json is NULL"},
        {R"({"result":"no id"})", "WARN  pemmis handle_ot_event() exception: "},
        {R"({"id":"7","result":1})", "type must be number, but is string"},
        {R"({"id":null})", "type must be number, but is null"},
        {R"({"a":"}"}{"id":1,"method":"b"})", "WARN  pemmis handle_ot_event() exception: "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Collect sink;
        feed(c.packet, sink);
        EXPECT_TRUE(sink.requests.empty()) << c.packet;
        EXPECT_TRUE(sink.replies.empty()) << c.packet;
        // At least one, because the whole-text attempt and a piece may both log.
        EXPECT_GE(log.count(c.logged), 1) << c.packet;
    }
}

TEST(HandlePacket, TextEndsAtAZeroByte)
{
    Collect sink;
    // Each object is 21 bytes, so 21 + 1 + 21 = 43. Without the explicit length the string would
    // already end at the zero byte here, and the test would not exercise handle_packet at all.
    feed(std::string("{\"id\":1,\"method\":\"a\"}\0{\"id\":2,\"method\":\"b\"}", 43), sink);
    EXPECT_EQ(sink.order, std::vector<std::string>{"request a"});
}

TEST(HandlePacket, RepliesGoToTheMatcherWithTheirNumericId)
{
    Collect sink;
    feed(R"({"id":3.7,"result":"ok"})", sink);
    feed(R"({"id":-4,"error":{"code":-1}})", sink);
    ASSERT_EQ(sink.replies.size(), 2u);
    // The id is cut toward zero, 3.7 to 3, while the text is handed on unchanged.
    EXPECT_EQ(sink.replies[0], std::make_pair(3, std::string(R"({"id":3.7,"result":"ok"})")));
    EXPECT_EQ(sink.replies[1].first, -4);
    feed(R"({"id":4,"result":{"pids":[1]},"_from":8})", sink);  // the HomeKit server's answer
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].method, "local.reg_pid");
    EXPECT_EQ(sink.requests[0].id, -1);
}

TEST(HandlePacket, OnlyTheFirst1499BytesCount)
{
    // Pads params to reach the wanted size. Head and tail take 31 + 2 bytes, so 1499 needs 1466
    // letters; a size below 33 would wrap the unsigned subtraction.
    auto request_of_size = [](size_t size) {
        std::string head = R"({"id":1,"method":"m","params":")";
        std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    Collect sink;
    feed(request_of_size(1499), sink);
    EXPECT_EQ(sink.requests.size(), 1u);
    LogCapture log;
    // The lost byte is the closing brace, so the whole text fails to parse and the walk finds no
    // closed piece: one exception line and no new request.
    feed(request_of_size(1500), sink);  // loses its last byte
    EXPECT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(log.count("Exception: "), 1);
}

TEST(HandlePacket, AThrowingSinkIsLoggedAndTheNextPacketStillHandled)
{
    struct Throwing : Collect {
        void on_request(HubMessage& m) override
        {
            // Recorded before the throw, so the count below includes requests whose handler
            // failed.
            Collect::on_request(m);
            throw std::runtime_error("handler failed");
        }
        void on_reply(int, const std::string&) override { throw std::runtime_error("callback failed"); }
    } sink;
    LogCapture log;
    feed(R"({"id":1,"method":"a"})", sink);
    feed(R"({"id":2,"result":0})", sink);
    feed(R"({"id":3,"method":"b"})", sink);
    EXPECT_EQ(sink.requests.size(), 2u);
    EXPECT_EQ(log.count("WARN  pemmis handle_ot_event() exception: handler failed"), 2);
    EXPECT_EQ(log.count("WARN  pemmis handle_ot_event() exception: callback failed"), 1);
}
