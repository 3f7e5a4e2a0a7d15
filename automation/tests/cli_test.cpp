// Command-line messages and the request handler: the wire examples, the rule requests with and
// without a pool, the device listing and hub-message injection.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "agent.h"
#include "cli.pb.h"
#include "cli/device_list.h"
#include "cli/request_handler.h"
#include "cli/rule_pool.h"
#include "test_parts.h"

namespace {

using namespace cli::protobuf;

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

TEST(CliMessages, WireExamples)
{
    CmdRequest r;
    r.mutable_rule_list();
    EXPECT_EQ(r.SerializeAsString(), bytes({0x0A, 0x00}));
    r.mutable_dev_list();  // setting a branch clears the one before
    EXPECT_EQ(r.request_case(), CmdRequest::kDevList);
    EXPECT_EQ(r.SerializeAsString(), bytes({0x1A, 0x00}));
    // The same message is switched once more, so these exact bytes also show that nothing of the
    // device-list branch is left behind.
    r.mutable_rule_remove()->set_id(5);
    EXPECT_EQ(r.SerializeAsString(), bytes({0x2A, 0x02, 0x08, 0x05}));

    RuleInjectReply inject;
    inject.set_display("OK");
    EXPECT_EQ(inject.SerializeAsString(), bytes({0x0A, 0x02, 0x4F, 0x4B}));

    RuleListReply list;
    auto *e = list.add_entries();
    e->set_id(1);
    e->set_status(1);
    EXPECT_EQ(list.SerializeAsString(), bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x01}));
    RuleEntry init;
    init.set_id(7);
    // The status was not set, so only the id is written, and the reader below gets 0 for it. A
    // status of 0 and a missing one therefore look the same on the wire.
    EXPECT_EQ(init.SerializeAsString(), bytes({0x08, 0x07}));
    RuleEntry back;
    ASSERT_TRUE(back.ParseFromString(init.SerializeAsString()));
    EXPECT_EQ(back.status(), 0u);

    // Not UTF-8: passes in a rule's bytes, fails in a hub message's string.
    std::string bad = "\xff\xfe";
    CmdRequest in;
    in.mutable_rule_inject()->set_data(bad);
    CmdRequest out;
    EXPECT_TRUE(out.ParseFromString(in.SerializeAsString()));
    EXPECT_EQ(out.rule_inject().data(), bad);
    // Built by hand: 0x22 is field 4 with wire type 2 and a four-byte body, in which 0x0A 0x02
    // announces a string of two bytes, the bad ones.
    std::string agent = bytes({0x22, 0x04, 0x0A, 0x02}) + bad;
    // With no buffer the stream only sets its error state and drops what is written. Putting the
    // old buffer back also clears that state, so later errors are printed again.
    std::streambuf *old = std::cerr.rdbuf(nullptr);  // the runtime logs the bad string
    EXPECT_FALSE(out.ParseFromString(agent));
    std::cerr.rdbuf(old);

    // Parsing clears the message first, so no branch from the earlier parses survives. Zero bytes
    // are a valid message with nothing set.
    EXPECT_TRUE(out.ParseFromString(""));
    EXPECT_EQ(out.request_case(), CmdRequest::REQUEST_NOT_SET);
}

// Stands in for the rule store. It lists whatever a test puts in held, records the calls that get
// through, and picks its failures from the input: a rule without an id throws, id 666 throws, and
// id 13 is refused with false.
class FakePool : public cli::RulePool {
public:
    std::vector<Entry> rules() const override { return held; }
    void inject(const json &rule) override
    {
        if (!rule.contains("id")) throw std::runtime_error("rule has no id");
        injected.push_back(rule);
    }
    bool remove(uint64_t id) override
    {
        // Throws before the id is recorded, so 666 does not show up in removed, while the refused
        // 13 does.
        if (id == 666) throw std::runtime_error("store failed");
        removed.push_back(id);
        return id != 13;
    }
    std::vector<Entry> held;
    std::vector<json> injected;
    std::vector<uint64_t> removed;
};

class HandlerTest : public ::testing::Test {
protected:
    cli::ServeResult serve(const std::string &request, std::string &reply)
    {
        return handler.serve(reinterpret_cast<const uint8_t *>(request.data()), request.size(), reply);
    }
    // Serves a request that must be answered and returns the text of the reply. The checks are
    // EXPECT because ASSERT returns without a value and cannot be used in a function that returns
    // a string.
    std::string display_of(const std::string &request)
    {
        std::string reply;
        EXPECT_EQ(serve(request, reply), cli::ServeResult::Answer);
        AgentInjectReply r;  // the three text replies share one layout
        EXPECT_TRUE(r.ParseFromString(reply));
        return r.display();
    }
    static std::string inject(const std::string &data)
    {
        CmdRequest r;
        r.mutable_rule_inject()->set_data(data);
        return r.SerializeAsString();
    }
    static std::string remove(int64_t id)
    {
        CmdRequest r;
        r.mutable_rule_remove()->set_id(id);
        return r.SerializeAsString();
    }

    // The order of these members matters: devices is built on manager and handler takes the
    // address of devices, so each must exist before the next and outlive it. A new fixture is made
    // for each test, so devices and pool records do not carry over.
    device::Manager manager{test_parts::agent(), test_parts::record()};
    cli::DeviceRegistry devices{manager};
    cli::RequestHandler handler{test_parts::agent(), &devices};
    FakePool pool;
};

TEST_F(HandlerTest, WithoutPoolRuleListIsOneZeroByteAndOtherRuleKindsGetNothing)
{
    std::string reply;
    EXPECT_EQ(serve(bytes({0x0A, 0x00}), reply), cli::ServeResult::Answer);
    // One zero byte, not an empty reply: with a pool attached, an empty list serializes to no
    // bytes at all, so a client can tell the two apart.
    EXPECT_EQ(reply, std::string(1, '\0'));
    EXPECT_EQ(serve(inject("{\"id\":1}"), reply), cli::ServeResult::NoAnswer);
    EXPECT_EQ(serve(remove(5), reply), cli::ServeResult::NoAnswer);
    // Parses as a request with no branch set, which leaves nothing to answer.
    EXPECT_EQ(serve("", reply), cli::ServeResult::NoAnswer);
    // Not a request at all, or one cut short before any branch.
    EXPECT_EQ(serve(bytes({0x08, 0x01}), reply), cli::ServeResult::NoAnswer);
    // The tag of field 5 without the length that must follow it, so parsing fails.
    EXPECT_EQ(serve(bytes({0x2A}), reply), cli::ServeResult::NoAnswer);
    EXPECT_EQ(serve(std::string(cli::RequestHandler::REQUEST_MAX + 1, '\x0A'), reply), cli::ServeResult::TooLong);
    // A request of exactly the limit is still served.
    CmdRequest at_limit;
    // A text as long as the whole limit overshoots it by the tags and lengths of the two nested
    // messages. The excess is measured and cut from the text; the ASSERT guards the case where a
    // shorter text also needs a shorter length field and the total misses the limit.
    std::string msg(cli::RequestHandler::REQUEST_MAX, ' ');
    at_limit.mutable_agent_inject()->set_msg(msg);
    msg.resize(msg.size() - (at_limit.ByteSizeLong() - cli::RequestHandler::REQUEST_MAX));
    at_limit.mutable_agent_inject()->set_msg(msg);
    ASSERT_EQ(at_limit.ByteSizeLong(), cli::RequestHandler::REQUEST_MAX);
    EXPECT_EQ(serve(at_limit.SerializeAsString(), reply), cli::ServeResult::Answer);
}

TEST_F(HandlerTest, RuleRequestsThroughThePool)
{
    handler.setPool(&pool);
    std::string reply;
    EXPECT_EQ(serve(bytes({0x0A, 0x00}), reply), cli::ServeResult::Answer);
    EXPECT_EQ(reply, "");  // an empty list

    pool.held = {{1, 0}, {2, 1}, {0xFFFFFFFFFFFFFFFFull, 3}};
    EXPECT_EQ(serve(bytes({0x0A, 0x00}), reply), cli::ServeResult::Answer);
    RuleListReply list;
    ASSERT_TRUE(list.ParseFromString(reply));
    ASSERT_EQ(list.entries_size(), 3);
    EXPECT_EQ(list.entries(0).id(), 1);
    EXPECT_EQ(list.entries(1).status(), 1u);
    // The pool's ids are unsigned and the reply's are signed, so the largest 64-bit value reads
    // back as -1.
    EXPECT_EQ(list.entries(2).id(), -1);  // its 64 bits unchanged
    EXPECT_EQ(list.entries(2).status(), 3u);

    struct Case {
        std::string request;
        std::string display;
    } cases[] = {
        {inject(R"({"id":9})"), "OK"},
        {inject(R"({"x":9})"), "rule has no id"},
        {inject("{bad"), "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
                         "parsing object key - invalid literal; last read: '{b'; expected string literal"},
        {remove(5), "Removed"},
        {remove(13), "Store write failed"},
        {remove(666), "store failed"},
    };
    // The cases share one pool and run in order, so the checks after the loop see the total: one
    // injected rule out of three tries, and two recorded removals out of three.
    for (const auto &c : cases) EXPECT_EQ(display_of(c.request), c.display);
    ASSERT_EQ(pool.injected.size(), 1u);
    EXPECT_EQ(pool.injected[0]["id"], 9);
    EXPECT_EQ(pool.removed, (std::vector<uint64_t>{5, 13}));
}

TEST_F(HandlerTest, AgentInjectAnswersOkOrTheParserText)
{
    auto agent = [](const std::string &msg) {
        CmdRequest r;
        r.mutable_agent_inject()->set_msg(msg);
        return r.SerializeAsString();
    };
    std::stringstream out;
    std::streambuf *old = std::cout.rdbuf(out.rdbuf());
    EXPECT_EQ(display_of(agent(R"({"id":5,"result":["ok"]})")), "OK");
    EXPECT_EQ(display_of(agent("not json")),
              "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
              "invalid literal; last read: 'no'");
    // The text is only spaces, which would otherwise be a parse error, so this answer shows that
    // the length is checked before parsing. RECV_MAX is 4096 here.
    EXPECT_EQ(display_of(agent(std::string(hovo::Agent::RECV_MAX + 1, ' '))), "message of 4097 bytes exceeds 4096");
    // Two quotes and 4094 letters make 4096 bytes of valid JSON.
    EXPECT_EQ(display_of(agent("\"" + std::string(hovo::Agent::RECV_MAX - 2, 'a') + "\"")), "OK");  // at the limit
    // A parse error quoting bytes that are not UTF-8 still answers readable text.
    std::string answer = display_of(agent("\xc3\x28\xff"));
    // 0xC3 opens a two-byte sequence but 0x28 cannot continue it. The reply field is a string that
    // must be UTF-8, so the raw byte would make display_of() fail to parse the reply; a question
    // mark takes its place.
    EXPECT_NE(answer.find("last read: '?'"), std::string::npos) << answer;
    EXPECT_EQ(display_of(agent("\"\xc3\xa9\"")), "OK");  // handed over; the hub link logs what it cannot route
    std::cout.rdbuf(old);
}

TEST_F(HandlerTest, DeviceListHoldsLiveDevicesWithPortsEventsAndProperties)
{
    std::string reply;
    EXPECT_EQ(serve(bytes({0x1A, 0x00}), reply), cli::ServeResult::Answer);
    EXPECT_EQ(reply, "");

    std::stringstream out;
    std::streambuf *old = std::cout.rdbuf(out.rdbuf());
    auto a = manager.create("100");
    auto b = manager.create("200");
    auto gone = manager.create("300");
    auto prop = a->createProperty(device::PropertyId::named("cli_test_power"));
    prop->set_value("on");
    auto ev = a->createEvent(device::EventId::spec(2, 1));
    // The manager does not keep the device alive: once this handle is gone, 300 must be missing
    // from the listing, while a and b stay because they are still held.
    gone.reset();

    EXPECT_EQ(serve(bytes({0x1A, 0x00}), reply), cli::ServeResult::Answer);
    // Restored before the ASSERTs, since a failing one returns at once and would leave std::cout
    // pointing at a local buffer that no longer exists.
    std::cout.rdbuf(old);
    DeviceListReply list;
    ASSERT_TRUE(list.ParseFromString(reply));
    ASSERT_EQ(list.device_size(), 2);
    EXPECT_EQ(list.device(0).did(), "100");
    ASSERT_EQ(list.device(0).property_size(), 1);
    EXPECT_EQ(list.device(0).property(0).name(), prop->id.str());
    EXPECT_EQ(list.device(0).property(0).value(), "on");
    ASSERT_EQ(list.device(0).event_size(), 1);
    // The shift binds tighter than the or, so this is 131072 + 1, the text "131073".
    EXPECT_EQ(list.device(0).event(0), std::to_string(2 << 16 | 1));
    EXPECT_EQ(list.device(1).did(), "200");
    EXPECT_EQ(list.device(1).property_size(), 0);
}

}  // namespace
