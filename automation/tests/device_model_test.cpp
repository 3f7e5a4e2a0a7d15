// The device model: interning, ids and their text, the manager's weak table, calls over the
// ports in order, properties and events with their signals, and the first read of a spec
// property through a port.
#include <ev.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device.h"
#include "device/manager.h"
#include "testing/support/last_of.h"
#include "test_parts.h"

namespace {

// Makes one pass over the default loop without waiting for new events. Tests call it where the
// device hands over a result from the loop and not inside the call itself.
void run_device_loop()
{
    ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
}

// A port scripted by the test; it records what the device asked of it.
class ScriptedPort : public device::Port {
public:
    // Answer returns a pending promise that the test can settle later, Throw raises an error, and
    // Empty returns a null pointer.
    enum class Mode { Answer, Throw, Empty };
    explicit ScriptedPort(Mode m) : mode(m) {}

    bool send(const std::string &, const json &) override { return true; }
    std::shared_ptr<Promise<int>> call(const std::string &method, const json &) override
    {
        // Recorded before the mode is looked at, so that attempts which throw or give nothing are
        // counted too.
        calls.push_back(method);
        if (mode == Mode::Throw) throw std::runtime_error("cannot send");
        if (mode == Mode::Empty) return nullptr;
        auto p = std::make_shared<Promise<int>>();
        last = p;
        return p;
    }
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params) override
    {
        calls.push_back(method);
        call2_params.push_back(params);
        if (mode == Mode::Throw) throw std::runtime_error("cannot send");
        if (mode != Mode::Answer) return nullptr;
        // The promise is kept as well as returned, so the test can feed or reject it as if a reply
        // had come in. The id 77 is the one the test's replies carry.
        auto p = hovo::RPCPromise::create(test_parts::agent(), 77, "{}");
        last_rpc = p;
        return p;
    }
    std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params, const std::string &) override
    {
        // Goes through call(), so one call3() adds one entry to calls and sets last. The third
        // argument is not recorded.
        return call(method, params);
    }
    std::string name() override { return "Scripted"; }
    int getState() override { return int(device::PortState::Available); }

    Mode mode;
    std::vector<std::string> calls;
    std::vector<json> call2_params;
    std::shared_ptr<Promise<int>> last;
    std::shared_ptr<hovo::RPCPromise> last_rpc;
};

TEST(Ids, InterningGivesNumbersInOrderOfFirstUse)
{
    // The BLE tables are built at program start: their first lock event is the first name.
    EXPECT_EQ(StringIntern("unlock").id, 1u);
    EXPECT_EQ(StringIntern("lock").id, 2u);
    // Compared relative to one another, because the count of names interned earlier depends on
    // what ran before. The step of exactly one needs both names to be new here.
    uint32_t a = StringIntern("fresh-a").id;
    EXPECT_EQ(StringIntern("fresh-b").id, a + 1);
    EXPECT_EQ(StringIntern("fresh-a").id, a);
    EXPECT_EQ(device::PropertyId::named("temperature"), device::PropertyId::named("temperature"));
    EXPECT_FALSE(device::PropertyId::named("temperature") == device::PropertyId::named("humidity"));
    // The text of a named id is its number, not the name it was made from.
    EXPECT_EQ(device::EventId::named("fresh-b").str(), std::to_string(a + 1));
}

TEST(Ids, ValuesAndTexts)
{
    struct Case {
        uint32_t value;
        std::string text;
    } cases[] = {
        {device::PropertyId::spec(2, 1).value(), "131073"},
        {device::PropertyId::ble(0x1004).value(), "2231963652"},
        {device::EventId::spec(3, 1).value(), "196609"},
        {device::EventId::ble(0x0005).value(), "2231959557"},
    };
    // A spec id holds the first number in the upper 16 bits: 2 * 65536 + 1 = 131073 and 3 * 65536
    // + 1 = 196609. The two BLE ids share one upper half, 2231959552, with 0x1004 = 4100 or 5
    // added.
    for (auto &c : cases) EXPECT_EQ(std::to_string(c.value), c.text);
    EXPECT_EQ(device::PropertyId::spec(2, 1).str(), "131073");
    // Ordered and compared by value alone: a named and a spec id of one value are one key.
    device::PropertyId named{1, 2, device::PropertyId::Named};
    EXPECT_TRUE(named == device::PropertyId::spec(2, 1));
}

TEST(Manager, OneDevicePerDidWhileHeldAndPortsFromEachDiscoveryInOrder)
{
    auto &manager = test_parts::devices();
    std::vector<std::string> order;
    // Assigners run when a device is first created, in the order they were added. The second
    // create() returns the device that is still held, so neither runs again and one port is
    // attached.
    manager.addAssigner([&](device::Device &d) {
        order.push_back("first " + d.did());
        d.attachPort(std::make_shared<ScriptedPort>(ScriptedPort::Mode::Answer));
    });
    manager.addAssigner([&](device::Device &d) { order.push_back("second " + d.did()); });

    testing::internal::CaptureStdout();
    auto a = manager.create("1001");
    auto b = manager.create("1001");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a, b);
    EXPECT_EQ(order, (std::vector<std::string>{"first 1001", "second 1001"}));
    EXPECT_EQ(a->ports().size(), 1u);
    EXPECT_NE(log.find("info device::Manager: New device (did: 1001) bind.\n"), std::string::npos);
    // Searches on from just after the first "bind." to show that there is no second one.
    EXPECT_EQ(log.find("bind.", log.find("bind.") + 1), std::string::npos);  // once

    testing::internal::CaptureStdout();
    // The manager's table does not keep a device alive. With b still held the device is found;
    // releasing b destroys it, which writes the removal line and makes find() return null.
    a.reset();
    EXPECT_EQ(manager.find("1001"), b);
    b.reset();
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("info device::Manager: device (did: 1001) removed.\n"), std::string::npos);
    EXPECT_EQ(manager.find("1001"), nullptr);
    testing::internal::CaptureStdout();
    auto c = manager.create("1001");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(order.size(), 4u);  // a new device, given its ports again
}

TEST(Device, CallWithoutPortAnswersNoPortOnTheNextPass)
{
    device::Device d("55");
    testing::internal::CaptureStdout();
    // With no port, call() still returns a promise, settled with NO_PORT from the loop, so the
    // caller has time to attach its callback. call2() returns null instead, which its callers have
    // to check for.
    auto p = d.call("set_properties", json::array());
    auto r = d.call2("get_properties", json::array());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("warn Device-55: No port is available.\n"), std::string::npos);
    EXPECT_EQ(r, nullptr);
    int got = 0;
    p->addAcceptCb([&](const int &v) { got = v; });
    EXPECT_EQ(got, 0);
    run_device_loop();
    EXPECT_EQ(got, device::NO_PORT);
}

TEST(Device, CallSkipsPortsThatThrowOrGiveNothing)
{
    device::Device d("56");
    auto throwing = std::make_shared<ScriptedPort>(ScriptedPort::Mode::Throw);
    auto empty = std::make_shared<ScriptedPort>(ScriptedPort::Mode::Empty);
    auto answering = std::make_shared<ScriptedPort>(ScriptedPort::Mode::Answer);
    d.attachPort(throwing);
    d.attachPort(empty);
    d.attachPort(answering);
    // Each way of calling goes on past a port that throws or gives nothing.
    EXPECT_EQ(d.call("action", json::object()), answering->last);
    EXPECT_EQ(d.call3("action", json::object(), "sub"), answering->last);
    EXPECT_EQ(d.call2("get_properties", json::array()), answering->last_rpc);
    // Rules out the case where the comparison above held because both sides were null.
    EXPECT_NE(answering->last_rpc, nullptr);
    EXPECT_EQ(throwing->calls.size(), 3u);
    EXPECT_EQ(empty->calls.size(), 3u);
}

TEST(Device, PropertiesAndEventsNotifyAndLeaveTheirTablesWhenReleased)
{
    device::Device d("57");
    auto port = std::make_shared<ScriptedPort>(ScriptedPort::Mode::Answer);
    d.attachPort(port);
    auto temp = d.createProperty(device::PropertyId::named("temperature"));
    EXPECT_TRUE(port->calls.empty());  // a named property reads nothing
    EXPECT_EQ(d.createProperty(device::PropertyId::named("temperature")), temp);

    std::vector<std::pair<std::string, std::string>> seen;
    temp->connect([&](const std::string &n, const std::string &o) { seen.emplace_back(n, o); });
    temp->set_value("21");
    // Setting the same value again still notifies, with 21 as both new and old value; listeners
    // that care about changes must compare the two.
    temp->set_value("21");
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"21", ""}, {"21", "21"}}));

    auto key = d.createEvent(device::EventId::named("key"));
    std::map<uint16_t, std::string> got;
    key->connect([&](std::map<uint16_t, std::string> &args) { got = args; });
    run_device_loop();
    (*key)({{1, "0102"}});
    EXPECT_EQ(got, (std::map<uint16_t, std::string>{{1, "0102"}}));
    EXPECT_EQ(key->arguments, got);
    // An exact comparison works because ev_now() is the loop's cached time, and no pass runs
    // between firing the event and this line.
    EXPECT_EQ(key->last_time, ev_now(EV_DEFAULT));

    EXPECT_EQ(d.propertyIds().size(), 1u);
    // The device's tables do not own their entries. Dropping the last pointer removes the property
    // or event, so lookups return null and the id lists are empty.
    temp.reset();
    key.reset();
    EXPECT_EQ(d.getProperty(device::PropertyId::named("temperature")), nullptr);
    EXPECT_EQ(d.getEvent(device::EventId::named("key")), nullptr);
    EXPECT_TRUE(d.propertyIds().empty());
    EXPECT_TRUE(d.eventIds().empty());
}

TEST(Device, SpecPropertyReadsItsFirstValueAndAnUnansweredReadEndsQuietly)
{
    device::Device d("58");
    auto port = std::make_shared<ScriptedPort>(ScriptedPort::Mode::Answer);
    d.attachPort(port);
    struct Case {
        json value;
        std::string text;
    } cases[] = {
        {42, "42"}, {"on", "on"}, {22.9, "22.900000"}, {true, ""}, {json::array(), ""},
    };
    for (auto &c : cases) {
        // The property of the round before was released at the end of the loop body, so this
        // builds a new one and sends a new read.
        auto p = d.createProperty(device::PropertyId::spec(2, 1));
        ASSERT_EQ(test::LastOf(port->call2_params), (json{{"did", "58"}, {"piid", 1}, {"siid", 2}}));
        // The reply puts another property, piid 9, first, so the value must be picked by siid and
        // piid and not by position. Numbers become text, 22.9 with six decimals, while a boolean
        // or an array leaves the value empty.
        port->last_rpc->feed({{"id", 77},
                              {"result", {{{"siid", 2}, {"piid", 9}, {"value", "other"}},
                                          {{"siid", 2}, {"piid", 1}, {"value", c.value}}}}});
        run_device_loop();
        EXPECT_EQ(p->value, c.text) << c.value;
    }

    auto gone = d.createProperty(device::PropertyId::spec(3, 1));
    auto read = port->last_rpc;
    gone.reset();  // the answer finds no property and touches nothing
    read->feed({{"result", {{{"siid", 3}, {"piid", 1}, {"value", 1}}}}});
    run_device_loop();

    auto silent = d.createProperty(device::PropertyId::spec(4, 1));
    // A timeout must be absorbed by the device's own handling: nothing is thrown to whoever
    // rejects the promise, and the property keeps its empty starting value.
    EXPECT_NO_THROW(port->last_rpc->reject(hovo::TimeoutException()));
    EXPECT_EQ(silent->value, "");
}

}  // namespace
