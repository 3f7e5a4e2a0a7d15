// The publish/subscribe broker over a recording transport: registration counts and by-parent
// keys, the subscription state machine with the acknowledgement rules, probe-ack sub-types,
// device maintenance, token deciphering, pushed reports, and bounded memory for silent and
// hostile devices. Passes are driven directly; acknowledgements go through feed() as they would
// from the socket.
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/pubsub_broker.h"
#include "clock.h"
#include "device/gateway_info.h"
#include "testing/support/last_of.h"
#include "test_parts.h"

namespace {

using hovo::PubSubBroker;

const std::string GW = "700000001";
const std::string DEV = "123456789";
const std::string OTHER = "987654321";

// One request the broker asked the transport to make. The promise is held weakly so that this
// record does not keep it alive, which lets a test count the requests that something else still
// owns.
struct Call {
    std::string method;
    json params;
    uint32_t ip;
    std::weak_ptr<hovo::RPCPromise> promise;
};

// Keeps each outgoing request, message and report in a list instead of sending it, so tests can
// compare what the broker did and in what order.
class BrokerRecorder : public hovo::PubSubTransport {
public:
    bool sendPubSubScan(struct in_addr address) override
    {
        scans.push_back(lan::dotted(address.s_addr));
        return true;
    }
    std::shared_ptr<hovo::RPCPromise> callWlan(const lan::wlan_device &device, const char *method,
                                               const json &params) override
    {
        // Ids rise by one per call starting at 100, so next_id - 1 is the id of the latest
        // request. The acknowledgement helper relies on this.
        uint32_t id = next_id++;
        auto p = hovo::RPCPromise::create(test_parts::agent(), id, "{}");
        p->stopPromise();  // nothing leaves a unit test
        calls.push_back({method, params, device.ip, p});
        return p;
    }
    int sendRawToWlanPubSub(const json &message, const std::string &) override
    {
        raw.push_back(message);
        return 100;
    }
    void feedReport(const json &message) override { dispatched.push_back(message); }
    // Receives the reports named props and event.something, while properties_changed and
    // event_occured arrive through feedReport.
    json feedOlderReport(const std::string &did, const std::string &method, const json &params,
                         const std::string &model) override
    {
        older.push_back({{"did", did}, {"method", method}, {"params", params}, {"model", model}});
        return json::array({"OK"});
    }
    // Only DEV and OTHER have a token. A probe ack from a did that has neither a token nor a
    // registration must not create a channel.
    bool hasToken(uint64_t did) override { return did == 123456789 || did == 987654321; }

    uint32_t next_id = 100;
    std::vector<std::string> scans;
    std::vector<Call> calls;
    std::vector<json> raw, dispatched, older;
};

sockaddr_in address(const char *ip, uint16_t port = 54321)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// An acknowledgement reaches its item through an accepted promise, and acceptance is delivered
// from the loop, so item states change only after such a pass.
void run_broker_loop()
{
    ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
}

class Broker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The record is shared between tests and one of them changes this did, so it is set again
        // for each test.
        test_parts::record().did_ = GW;
        // The clock reads the member below at each call, so a test moves time by changing now.
        engine_clock::set_source([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
    }
    // The source captured this fixture, so it has to be dropped before the fixture is destroyed.
    void TearDown() override { engine_clock::set_source(nullptr); }

    // A probe ack of did with the given 16-byte tag from ip.
    void probe_ack(const std::string &did, const uint8_t tag[16], const char *ip = "10.0.0.7")
    {
        // Bytes 2 and 3 hold the packet length, 32, high byte first. The tag that tells what kind
        // of ack this is fills the last 16 bytes.
        uint8_t packet[32] = {0x21, 0x31, 0, 32};
        memcpy(packet + 16, tag, 16);
        broker.update_device_info(packet, address(ip), did, 0);
    }
    // The all-0xFF tag belongs to a device that does not push. It still marks the device as
    // reached and gives the broker its address, which has to happen before anything is asked of
    // it.
    void heard(const std::string &did = DEV)
    {
        uint8_t tag[16];
        memset(tag, 0xFF, 16);
        probe_ack(did, tag);
    }
    // The acknowledgement of the last request, delivered as the socket would.
    bool acknowledge(const json &body, const std::string &from = DEV)
    {
        json reply = body;
        // This answers the latest request only. If registering made several calls, the earlier
        // ones stay unanswered.
        reply["id"] = rec.next_id - 1;
        bool taken = broker.feed(reply, from, address("10.0.0.7"), 0);
        // Without this pass the promise would be accepted but the item's state would not have
        // changed yet.
        run_broker_loop();
        return taken;
    }
    // Gives null both when the device has no channel and when the channel lacks the key. It looks
    // up without inserting, so a check cannot create an item.
    std::shared_ptr<hovo::MethodInfo> item(const std::string &key, const std::string &did = DEV)
    {
        auto channel = broker.get_channel(did);
        return channel && channel->method_list.count(key) ? channel->method_list.at(key) : nullptr;
    }

    long now = 1700000000;
    BrokerRecorder rec;
    // Declared after the recorder, so it is built once the recorder exists and is destroyed before
    // it. The broker holds a plain pointer to the recorder, so this order matters.
    PubSubBroker broker{&rec, test_parts::agent(), test_parts::record()};
};

TEST_F(Broker, RegistrationCountsKeysAndRuleIds)
{
    EXPECT_TRUE(broker.register_did_method_model(DEV, "prop.2.1", "maker.plug.v1"));
    // Time moves so that a changed timestamp would show. Registering an existing key only raises
    // its count, while the new key further down sets update_ts to 1700000050 and replaces the
    // model, even with an empty one.
    now += 50;
    EXPECT_TRUE(broker.register_did_method_model(DEV, "prop.2.1", "maker.plug.v1"));
    auto channel = broker.get_channel(DEV);
    ASSERT_TRUE(channel);
    EXPECT_EQ(item("prop.2.1")->count, 2);
    EXPECT_EQ(channel->update_ts, 1700000000);  // an existing entry leaves it as it was
    EXPECT_EQ(channel->model, "maker.plug.v1");
    EXPECT_TRUE(broker.register_did_method_model(DEV, "event.3.1", ""));
    EXPECT_EQ(channel->update_ts, 1700000050);
    EXPECT_EQ(channel->model, "");

    // A sub-device's item lives in its parent's channel under "sub-did.method", apart from the
    // parent's own item of the same name.
    EXPECT_TRUE(broker.register_did_method_by_parent("velk.158d0001", "prop.2.1", DEV));
    EXPECT_TRUE(broker.register_did_method_by_parent("velk.158d0002", "prop.2.1", OTHER));
    EXPECT_TRUE(broker.find_method(DEV, "velk.158d0001.prop.2.1"));
    EXPECT_EQ(item("velk.158d0001.prop.2.1")->parent_did, DEV);
    EXPECT_EQ(item("velk.158d0001.prop.2.1")->did, "velk.158d0001");
    // This channel was first made by a sub-device's registration, so its log tag carries the
    // sub-device's did although the channel itself belongs to the parent.
    EXPECT_EQ(broker.get_channel(OTHER)->logger_.tag(), "PubSubChannel-velk.158d0002: ");
    EXPECT_EQ(broker.get_channel(OTHER)->did, OTHER);

    // The text must start with a digit and its leading number must fit 64 unsigned bits. Trailing
    // letters are accepted, a leading space or sign is not, and 18446744073709551615 is the
    // largest value that passes.
    struct Case {
        const char *did;
        bool wifi;
    } cases[] = {{"123", true}, {"123abc", true}, {"velk.1", false}, {"", false}, {" 12", false},
                 {"-5", false}, {"18446744073709551615", true}, {"18446744073709551616", false}};
    for (const auto &c : cases) EXPECT_EQ(PubSubBroker::is_wifi_dev(c.did), c.wifi) << c.did;
    // A did that is not a wifi device is refused both as the device itself and as a parent, and
    // the refusal leaves no channel behind.
    EXPECT_FALSE(broker.register_did_method("velk.1", "prop.1.1"));
    EXPECT_FALSE(broker.register_did_method_by_parent(DEV, "prop.1.1", "velk.1"));
    EXPECT_FALSE(broker.find_did("velk.1"));

    // A rule id needs an existing channel but not a registered item: "x" below was never
    // registered. The ids form a set, so adding 7 twice keeps one.
    EXPECT_FALSE(broker.register_did_method_rule("555", "prop.2.1", 7));
    EXPECT_TRUE(broker.register_did_method_rule(DEV, "prop.2.1", 7));
    EXPECT_TRUE(broker.register_did_method_rule(DEV, "prop.2.1", 7));
    EXPECT_TRUE(broker.register_did_method_rule_by_parent("velk.158d0001", "x", 9, DEV));
    EXPECT_EQ(channel->rule_ids, (std::set<uint64_t>{7, 9}));

    EXPECT_TRUE(broker.register_did("555"));
    auto fresh = broker.get_channel("555");
    // Registering a bare did sets no timestamp. It stays 0 until a first item is added.
    EXPECT_EQ(fresh->update_ts, 0);
    EXPECT_EQ(fresh->age, 3);
    EXPECT_TRUE(fresh->method_list.empty());
    EXPECT_FALSE(fresh->continuallySubscribable());

    // Withdrawing something that was never registered counts as success. Only a did that is not a
    // wifi device gives false.
    EXPECT_TRUE(broker.unregister_did_method("444", "prop.2.1"));  // never registered
    EXPECT_TRUE(broker.unregister_did_method(DEV, "prop.9.9"));
    EXPECT_FALSE(broker.unregister_did_method("velk.1", "prop.2.1"));
    EXPECT_TRUE(broker.unregister_did_method(DEV, "prop.2.1"));
    // Two registrations minus one withdrawal leave one user, so the item stays active and no
    // cancellation is due.
    EXPECT_EQ(item("prop.2.1")->count, 1);
    EXPECT_TRUE(item("prop.2.1")->active);
    EXPECT_TRUE(rec.calls.empty());  // the device was never heard
}

TEST_F(Broker, ContinuallySubscribableNeedsBothIndicatorsAndARecentPacket)
{
    broker.register_did(DEV);
    auto channel = broker.get_channel(DEV);
    // Both markers are present, and the timestamp in bytes 4 to 7 is 0, equal to that of a channel
    // with no items.
    uint8_t msub[16] = {'M', 'S', 'U', 'B', 0, 0, 0, 0, 'P', 'U', 'B', 0};
    probe_ack(DEV, msub);
    EXPECT_TRUE(channel->continuallySubscribable());
    for (int i = 0; i < 4; ++i) broker.onDeviceMaintainCb();
    EXPECT_TRUE(channel->continuallySubscribable());  // age 4
    // The probe ack set the age to 0 and each maintenance pass adds one, so this fifth pass takes
    // it to 5, beyond the last age that still counts as recent.
    broker.onDeviceMaintainCb();
    EXPECT_FALSE(channel->continuallySubscribable());
    // The ack makes the age 0 again, so the false result comes from the lost push support and not
    // from age.
    heard();  // an ack of a device that does not push
    EXPECT_FALSE(channel->continuallySubscribable());
}

TEST_F(Broker, ItemIsAskedOnlyOnceTheDeviceIsHeard)
{
    broker.register_did_method(DEV, "prop.2.1");
    // The item exists, but no packet has given the device's address yet, so the pass leaves it in
    // INIT.
    broker.onMethodStateMaintainCb();
    EXPECT_EQ(item("prop.2.1")->state, hovo::INIT);
    EXPECT_TRUE(rec.calls.empty());

    heard();
    broker.onMethodStateMaintainCb();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].method, "hoVO.sub");
    // The did sent is the gateway's, as the subscriber. The device is addressed by its ip, and
    // update_ts is the channel's own.
    EXPECT_EQ(rec.calls[0].params, (json{{"did", GW}, {"sub_method", "prop.2.1"}, {"update_ts", 1700000000},
                                         {"version", "2.0"}}));
    char ip[16];
    // The recorded address is in host byte order, while inet_ntop expects network order.
    uint32_t n = htonl(rec.calls[0].ip);
    inet_ntop(AF_INET, &n, ip, sizeof ip);
    EXPECT_STREQ(ip, "10.0.0.7");
    EXPECT_EQ(item("prop.2.1")->state, hovo::PENDING);

    // A sub-device's request goes to the parent and names the sub-device.
    broker.register_did_method_by_parent("velk.1", "event.4.1", DEV);
    // (The channel's update asks again for the item still pending, beside the sub-device's.)
    ASSERT_EQ(rec.calls.size(), 3u);
    // Keyed by method because the order of the two requests is not part of the expectation. The
    // size check then proves that they were for different items.
    std::map<std::string, json> asked;
    for (size_t i = 1; i < rec.calls.size(); ++i) asked[rec.calls[i].params.value("sub_method", "")] = rec.calls[i].params;
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked["event.4.1"].value("sub_dev_did", ""), "velk.1");
    EXPECT_EQ(asked["prop.2.1"].count("sub_dev_did"), 0u);
}

TEST_F(Broker, AcknowledgementRules)
{
    // Only an integer code of 0 inside a result confirms. The float 0.0, the string "0" and a code
    // inside an error do not. One confirming element is enough, and the result may be a single
    // object instead of an array.
    struct Case {
        const char *reply;
        int state;
    } cases[] = {
        {R"({"result":[{"code":0}]})", hovo::SUBSCRIBED},
        {R"({"result":[{"siid":2,"code":0}, {"code":-1}]})", hovo::SUBSCRIBED},  // a failure changes nothing
        {R"({"result":[{"code":-1}]})", hovo::PENDING},
        {R"({"result":[{"code":0.0}]})", hovo::PENDING},
        {R"({"result":[{"code":"0"}]})", hovo::PENDING},
        {R"({"result":{"code":0}})", hovo::SUBSCRIBED},
        {R"({"result":["ok"]})", hovo::PENDING},
        {R"({"result":"ok"})", hovo::PENDING},
        {R"({"error":{"code":0,"message":"x"}})", hovo::PENDING},
        {R"({"error":{"code":-5001}})", hovo::PENDING},
    };
    heard();
    for (const auto &c : cases) {
        broker.register_did_method(DEV, "prop.2.1");
        ASSERT_TRUE(item("prop.2.1"));
        ASSERT_EQ(item("prop.2.1")->state, hovo::PENDING) << c.reply;
        // The return value says that the message matched a request, not that the device agreed, so
        // refusals give true as well.
        EXPECT_TRUE(acknowledge(json::parse(c.reply))) << c.reply;
        EXPECT_EQ(item("prop.2.1")->state, c.state) << c.reply;
        // Back to a fresh pending item for the next case.
        broker.get_channel(DEV)->method_list.clear();
    }
    // Answered requests leave the table whatever the answer was, so none of the cases may leave an
    // entry.
    EXPECT_EQ(broker.pendingRequests(), 0u);
}

TEST_F(Broker, RefusedIsAskedAgainAndWithdrawnIsCancelledThenRemoved)
{
    heard();
    broker.register_did_method(DEV, "prop.2.1");
    acknowledge({{"result", {{{"code", -1}}}}});
    // A refusal leaves the item PENDING, and that is what makes the maintenance pass ask again.
    // Once it is SUBSCRIBED, a pass has nothing to send.
    broker.onMethodStateMaintainCb();
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].method, "hoVO.sub");
    acknowledge({{"result", {{{"code", 0}}}}});
    EXPECT_EQ(item("prop.2.1")->state, hovo::SUBSCRIBED);
    broker.onMethodStateMaintainCb();
    EXPECT_EQ(rec.calls.size(), 2u);  // nothing to ask

    broker.unregister_did_method(DEV, "prop.2.1");
    ASSERT_EQ(rec.calls.size(), 3u);  // at once
    EXPECT_EQ(rec.calls[2].method, "hoVO.unsub");
    acknowledge({{"result", {{{"code", 0}}}}});
    EXPECT_EQ(item("prop.2.1")->state, hovo::UNSUBSCRIBED);
    // Removal takes two passes: this one marks the cancelled item and the next one erases it. The
    // channel stays even when its last item is gone.
    broker.onMethodStateMaintainCb();
    EXPECT_TRUE(item("prop.2.1")->to_delete);
    broker.onMethodStateMaintainCb();
    EXPECT_FALSE(item("prop.2.1"));
    EXPECT_TRUE(broker.find_did(DEV));
    EXPECT_EQ(rec.calls.size(), 3u);

    // Registered again while cancelled but not yet removed: kept and asked again.
    broker.register_did_method(DEV, "event.3.1");
    acknowledge({{"result", {{{"code", 0}}}}});
    broker.unregister_did_method(DEV, "event.3.1");
    acknowledge({{"result", {{{"code", 0}}}}});
    // No maintenance pass has run since the cancellation, so the old item is still in the list. It
    // is taken up again with a count of 1 and its request goes out at once.
    broker.register_did_method(DEV, "event.3.1");
    EXPECT_EQ(rec.calls.back().method, "hoVO.sub");
    EXPECT_EQ(item("event.3.1")->count, 1);

    // One withdrawal too many is treated as reaching 0.
    broker.unregister_did_method(DEV, "event.3.1");
    item("event.3.1")->count = 0;
    // Taken after the first withdrawal has sent its request, so the difference counts only what
    // the extra withdrawal sends.
    size_t before = rec.calls.size();
    broker.unregister_did_method(DEV, "event.3.1");
    EXPECT_EQ(rec.calls.size(), before + 1);
}

TEST_F(Broker, ItemsOfTheGatewayOrWithoutGatewayDidAreNeverAsked)
{
    heard();
    broker.register_did_method_by_parent("velk.1", "prop.2.1", DEV);
    // The device now has the gateway's own did, so an item registered for it is not asked.
    test_parts::record().did_ = DEV;
    broker.register_did_method(DEV, "prop.3.1");
    // With no gateway did there is nobody to subscribe as. The sub-device's item is still pending
    // and would otherwise be asked again by the pass below.
    test_parts::record().did_ = "";
    broker.onMethodStateMaintainCb();
    EXPECT_EQ(rec.calls.size(), 1u);  // only the first, made while the gateway did was known
    EXPECT_TRUE(broker.unsubscribe_rpc_gen_for_unsubdevice(DEV, "prop.2.1").is_null());
}

TEST_F(Broker, ProbeAckSubTypes)
{
    struct Case {
        const char *name;
        // Bytes 0 to 3 are the marker. For MSUB, bytes 4 to 7 hold a timestamp, high byte first
        // (0x03E8 is 1000), then come PUB and a sub-type. For MDID, bytes 8 to 11 hold a did:
        // 0x075BCD15 is 123456789 (the device) and 0x29B92701 is 700000001 (the gateway).
        uint8_t tag[16];
        int64_t update_ts;
        // Expected flags after the ack. Sub-types 0 and 4 ask for a full resubscription only when
        // the timestamp differs from the channel's, sub-type 1 asks even when it is equal, and 4
        // and 5 also end push support.
        bool pubsub, resub;
    } cases[] = {
        {"otu", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
         false, false},
        {"PUB1", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 1}, 1000, true, true},
        {"PUB0 same", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 0}, 1000, true, false},
        {"PUB0 stale", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 0}, 999, true, true},
        {"PUB4 same", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 4}, 1000, false, false},
        {"PUB4 stale", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 4}, 1, false, true},
        {"PUB5", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 5}, 1, false, false},
        {"PUB9", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'P', 'U', 'B', 9}, 1, true, false},
        {"MSUB no PUB", {'M', 'S', 'U', 'B', 0, 0, 3, 0xE8, 'X', 'U', 'B', 1}, 1, true, false},
        {"MDID self", {'M', 'D', 'I', 'D', 0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15}, 1, true, true},
        {"MDID gateway", {'M', 'D', 'I', 'D', 0, 0, 0, 0, 0x29, 0xB9, 0x27, 0x01}, 1, true, true},
        {"MDID other", {'M', 'D', 'I', 'D', 0, 0, 0, 0, 0, 0, 0, 1}, 1, true, false},
    };
    broker.register_did(DEV);
    auto channel = broker.get_channel(DEV);
    for (const auto &c : cases) {
        channel->pubsub_supported = true;  // so that "left alone" shows
        channel->resub_all = false;
        channel->update_ts = c.update_ts;
        // Preset to values the ack must overwrite: whatever its tag, it marks the device online,
        // resets the age and takes over the sender's address.
        channel->online = false;
        channel->age = 9;
        probe_ack(DEV, c.tag, "10.0.0.9");
        EXPECT_EQ(channel->pubsub_supported, c.pubsub) << c.name;
        EXPECT_EQ(channel->resub_all, c.resub) << c.name;
        EXPECT_TRUE(channel->online) << c.name;
        EXPECT_EQ(channel->age, 0) << c.name;
        EXPECT_EQ(channel->ip, 0x0A000009u) << c.name;
    }
}

TEST_F(Broker, ResubscribeAllAsksSubscribedAndCancelsUnwanted)
{
    heard();
    broker.register_did_method(DEV, "prop.2.1");
    acknowledge({{"result", {{{"code", 0}}}}});
    broker.register_did_method(DEV, "prop.2.2");
    acknowledge({{"result", {{{"code", 0}}}}});
    // Set by hand, because withdrawing the item normally would send the cancellation at once and
    // leave nothing for the pass to do.
    item("prop.2.2")->active = false;  // unwanted, cancellation not yet asked
    size_t before = rec.calls.size();
    // An ack naming the device's own did sets resub_all, so the next pass asks again even for
    // items already SUBSCRIBED.
    uint8_t mdid[16] = {'M', 'D', 'I', 'D', 0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15};
    probe_ack(DEV, mdid);
    broker.onMethodStateMaintainCb();
    ASSERT_EQ(rec.calls.size(), before + 2);
    EXPECT_EQ(rec.calls[before].method, "hoVO.sub");
    EXPECT_EQ(rec.calls[before + 1].method, "hoVO.unsub");
}

TEST_F(Broker, ProbeAckMakesAChannelOnlyForAKnownDeviceAndTheTableIsCapped)
{
    uint8_t otu[16];
    memset(otu, 0xFF, 16);
    probe_ack("5550001", otu);  // no token stored, no registration
    EXPECT_FALSE(broker.find_did("5550001"));
    probe_ack(OTHER, otu);
    EXPECT_TRUE(broker.find_did(OTHER));

    // Starts from the channels already present, so the table ends exactly full. The made-up dids
    // start at 1000000 and do not clash with the others used here.
    for (size_t i = broker.channels(); i < PubSubBroker::MAX_CHANNELS; ++i)
        ASSERT_TRUE(broker.register_did(std::to_string(1000000 + i)));
    EXPECT_FALSE(broker.register_did_method("42", "prop.2.1"));
    EXPECT_FALSE(broker.register_did("43"));
    // This device has a stored token, so only the full table can keep its ack from making a
    // channel.
    probe_ack(DEV, otu);
    EXPECT_EQ(broker.channels(), PubSubBroker::MAX_CHANNELS);
    EXPECT_TRUE(broker.register_did_method(OTHER, "prop.2.1"));  // existing channels still serve
}

TEST_F(Broker, DeviceMaintenanceAgesProbesAndBroadcasts)
{
    broker.onDeviceMaintainCb();
    EXPECT_EQ(rec.scans, (std::vector<std::string>{"255.255.255.255"}));

    broker.register_did_method(OTHER, "prop.2.1");  // never heard: too old from the start
    heard();
    auto channel = broker.get_channel(DEV);
    rec.scans.clear();
    // The device's age was 0. Two passes take it to 2 and send only broadcasts. The third takes it
    // to 3 and also probes its address directly, just before the broadcast.
    broker.onDeviceMaintainCb();
    broker.onDeviceMaintainCb();
    EXPECT_EQ(channel->age, 2);
    broker.onDeviceMaintainCb();
    EXPECT_EQ(rec.scans, (std::vector<std::string>{"255.255.255.255", "255.255.255.255", "10.0.0.7",
                                                   "255.255.255.255"}));
    EXPECT_EQ(channel->age, 3);
    // One pass reaches the limit and the second must not go beyond it, so the age of a silent
    // device stops growing.
    channel->age = hovo::PubSubChannel::AGE_LIMIT - 1;
    broker.onDeviceMaintainCb();
    broker.onDeviceMaintainCb();
    EXPECT_EQ(channel->age, hovo::PubSubChannel::AGE_LIMIT);
}

TEST_F(Broker, DeviceTokenDecipheredUnderTheGatewayToken)
{
    // Made with the device emulator's cipher: device token a0..af under gateway token 00..0f.
    uint8_t gw[16], out[16], expect[16];
    for (int i = 0; i < 16; ++i) {
        gw[i] = uint8_t(i);
        expect[i] = uint8_t(0xA0 + i);
    }
    ASSERT_TRUE(broker.getDecryptDeviceToken(gw, "5db78713f5c2129b81fab8543682b621", out));
    EXPECT_EQ(memcmp(out, expect, 16), 0);
    // A fill pattern unlike either token shows that a refused text leaves the output untouched.
    // The key must be exactly 32 hex digits, and the first two bad ones have 31 and 33.
    memset(out, 0x55, 16);
    for (const char *bad : {"5db78713f5c2129b81fab8543682b62", "5db78713f5c2129b81fab8543682b6210", ""}) {
        EXPECT_FALSE(broker.getDecryptDeviceToken(gw, bad, out)) << bad;
        for (uint8_t b : out) ASSERT_EQ(b, 0x55);
    }
}

// Starts from a device that is heard and has four items of its own and one of its sub-device
// velk.7, so a report can be watched, unwatched or mixed.
class Reports : public Broker {
protected:
    void SetUp() override
    {
        Broker::SetUp();
        heard();
        broker.register_did_method(DEV, "prop.2.1");
        broker.register_did_method(DEV, "event.5.1");
        broker.register_did_method(DEV, "prop.onoff");
        broker.register_did_method(DEV, "event.motion");
        broker.register_did_method_by_parent("velk.7", "prop.3.1", DEV);
        // The registrations above already sent subscribe requests, which are not what these tests
        // look at.
        rec.calls.clear();
    }
    bool push(const char *text, const std::string &from = DEV)
    {
        return broker.feed(json::parse(text), from, address("10.0.0.7"), 0);
    }
    // The unsubscribes sent as (sub_dev_did or "", sub_method).
    std::vector<std::string> unsubscribed()
    {
        // Read from the raw messages, not from the calls: cancelling an unwatched report goes out
        // as a plain message, with no item and no promise behind it.
        std::vector<std::string> out;
        for (const auto &m : rec.raw)
            if (m.value("method", "") == "hoVO.unsub")
                out.push_back(m["params"].value("sub_dev_did", "") + "|" + m["params"]["sub_method"].get<std::string>());
        return out;
    }
    size_t acks()
    {
        size_t n = 0;
        // A report's acknowledgement is recognised by its result, ["OK"]. Each comparison adds 0
        // or 1.
        for (const auto &m : rec.raw) n += m.contains("result") && m["result"] == json::array({"OK"});
        return n;
    }
};

TEST_F(Reports, PropertiesChangedHandsOnOnlyWatchedElements)
{
    // Elements 1 and 3 match registered keys. The second is not registered, the fourth names a did
    // that is not registered under this sender, and the last has no did at all.
    EXPECT_TRUE(push(R"({"id":"a7","method":"properties_changed","params":[
        {"did":"123456789","siid":2,"piid":1,"value":true},
        {"did":"123456789","siid":2,"piid":2,"value":5},
        {"did":"velk.7","siid":3,"piid":1,"value":1},
        {"did":"987654321","siid":2,"piid":1,"value":false},
        {"siid":1}]})"));
    ASSERT_EQ(rec.dispatched.size(), 1u);
    const json &handed = rec.dispatched[0]["params"];
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0]["piid"], 1);
    EXPECT_EQ(handed[1]["did"], "velk.7");
    EXPECT_EQ(acks(), 1u);
    EXPECT_EQ(test::LastOf(rec.raw)["id"], "a7");  // the report's id, whatever its type
    EXPECT_EQ(test::LastOf(rec.raw)["wlan"]["ip"], 0x0A000007u);
    // The unwatched elements cause no cancellation as long as something in the same report is
    // watched.
    EXPECT_TRUE(unsubscribed().empty());
}

TEST_F(Reports, UnwatchedReportsAreUnsubscribedAndNotAcknowledged)
{
    // A did other than the sender's is named as a sub-device. A string siid keeps its quotes in
    // the key, giving prop."3".1. An event is cancelled together with the property of each
    // argument, here 5.9, and props only by its first key in sorted order, a. A sender without a
    // channel has everything cancelled through the prefixes prop. and event.
    struct Case {
        const char *from, *report;
        std::vector<std::string> unsubscribed;
    } cases[] = {
        {DEV.c_str(), R"({"id":1,"method":"properties_changed","params":[
            {"did":"123456789","siid":2,"piid":2},{"did":"velk.9","siid":"3","piid":1}]})",
         {"|prop.2.2", "velk.9|prop.\"3\".1"}},
        {DEV.c_str(), R"({"id":1,"method":"properties_changed","params":[
            {"did":"987654321","siid":2,"piid":1}]})",
         {"987654321|prop.2.1"}},
        {DEV.c_str(), R"({"id":1,"method":"event_occured","params":{"did":"123456789","siid":5,"eiid":2,
            "arguments":[{"piid":9,"value":1}]}})",
         {"|event.5.2", "|prop.5.9"}},
        {DEV.c_str(), R"({"id":1,"method":"props","params":{"b":1,"a":2}})", {"|prop.a"}},
        {DEV.c_str(), R"({"id":1,"method":"event.door","params":[]})", {"|event.door"}},
        {OTHER.c_str(), R"({"id":1,"method":"props","params":{"onoff":1}})", {"|prop.", "|event."}},
        {DEV.c_str(), R"({"id":1,"method":"properties_changed","params":{"did":"123456789"}})", {}},
        {DEV.c_str(), R"({"id":1,"method":"properties_changed","params":[]})", {}},
        {DEV.c_str(), R"({"id":1,"method":"props","params":{}})", {}},
    };
    for (const auto &c : cases) {
        rec.raw.clear();
        // An unwatched or empty report is still consumed, hence true, even though it is not
        // acknowledged.
        EXPECT_TRUE(push(c.report, c.from)) << c.report;
        EXPECT_EQ(unsubscribed(), c.unsubscribed) << c.report;
        EXPECT_EQ(acks(), 0u) << c.report;
        for (const auto &m : rec.raw) {
            // A cancellation's id must stay within a non-negative 32-bit signed integer, whose
            // largest value is 2147483647.
            EXPECT_GE(m["id"].get<int64_t>(), 0);
            EXPECT_LE(m["id"].get<int64_t>(), 2147483647);
        }
    }
    EXPECT_TRUE(rec.dispatched.empty());
    EXPECT_TRUE(rec.older.empty());
}

TEST_F(Reports, WatchedReportsOfEveryKindAreHandedOnAndAcknowledged)
{
    EXPECT_TRUE(push(R"({"id":2,"method":"event_occured","params":{"did":"123456789","siid":5,"eiid":1,
        "arguments":[]}})"));  // the event is watched
    EXPECT_TRUE(push(R"({"id":3,"method":"event_occured","params":{"did":"123456789","siid":2,"eiid":9,
        "arguments":[{"piid":1,"value":3}]}})"));  // the event is not, its argument's property 2.1 is
    // One watched key is enough: onoff is registered, and zz beside it neither blocks the report
    // nor gets cancelled.
    EXPECT_TRUE(push(R"({"id":4,"method":"props","params":{"onoff":"on","zz":1}})"));
    EXPECT_TRUE(push(R"({"id":5,"method":"event.motion","params":null})"));
    EXPECT_EQ(rec.dispatched.size(), 2u);
    ASSERT_EQ(rec.older.size(), 2u);
    EXPECT_EQ(rec.older[0]["method"], "props");
    EXPECT_EQ(rec.older[1]["method"], "event.motion");
    EXPECT_EQ(acks(), 4u);
    EXPECT_TRUE(unsubscribed().empty());
}

TEST_F(Reports, MessagesThatAreNeitherReportsNorAcknowledgements)
{
    // False leaves the message untaken. In turn there is no id, no params, a method that only
    // resembles event., a message that is not an object, and an id below the 100 at which the
    // recorder starts.
    EXPECT_FALSE(push(R"({"method":"properties_changed","params":[{"did":"123456789","siid":2,"piid":1}]})"));
    EXPECT_FALSE(push(R"({"id":1,"method":"properties_changed"})"));
    EXPECT_FALSE(push(R"({"id":1,"method":"events","params":1})"));
    EXPECT_FALSE(push(R"([1,2])"));
    EXPECT_FALSE(push(R"({"id":77,"result":["ok"]})"));  // no such request
    EXPECT_TRUE(rec.dispatched.empty());
}

TEST_F(Broker, AcknowledgementTwiceLateOrFromAnotherDevice)
{
    heard();
    heard(OTHER);
    broker.register_did_method(DEV, "prop.2.1");
    json ok = {{"result", {{{"code", 0}}}}};
    // The refused answer must not use up the request either, since the right device's answer just
    // below still has to find it.
    EXPECT_FALSE(acknowledge(ok, OTHER));  // only the asked device may answer
    EXPECT_EQ(item("prop.2.1")->state, hovo::PENDING);
    EXPECT_TRUE(acknowledge(ok));
    EXPECT_FALSE(acknowledge(ok));  // twice: no entry left
    EXPECT_EQ(item("prop.2.1")->state, hovo::SUBSCRIBED);

    // A request that timed out leaves the table; its late acknowledgement finds nothing.
    broker.unregister_did_method(DEV, "prop.2.1");
    // Rejection runs its callbacks at once, so the entry is gone without a loop pass. The item
    // stays PENDING, and the late answer cannot change that.
    item("prop.2.1")->promise->reject(hovo::TimeoutException());
    EXPECT_EQ(broker.pendingRequests(), 0u);
    json late = ok;
    late["id"] = rec.next_id - 1;
    EXPECT_FALSE(broker.feed(late, DEV, address("10.0.0.7"), 0));
    EXPECT_EQ(item("prop.2.1")->state, hovo::PENDING);
}

TEST_F(Broker, SilentDeviceCostsNoGrowingMemory)
{
    heard();
    for (int i = 0; i < 20; ++i) broker.register_did_method(DEV, "prop.2." + std::to_string(i));
    for (int round = 0; round < 500; ++round) {
        broker.onMethodStateMaintainCb();
        // Every request times out unanswered.
        for (auto &entry : broker.get_channel(DEV)->method_list)
            if (entry.second->promise && entry.second->promise->state() == PromiseState::Pending)
                entry.second->promise->reject(hovo::TimeoutException());
        broker.onDeviceMaintainCb();
        ASSERT_EQ(broker.pendingRequests(), 0u);
    }
    size_t alive = 0;
    for (const auto &call : rec.calls) alive += !call.promise.expired();
    // The calls hold weak pointers only, so a promise still alive is owned by its item. Replacing
    // an item's request on each pass frees the one before it.
    EXPECT_EQ(alive, 20u);  // one latest request per item, nothing more
    EXPECT_EQ(broker.channels(), 1u);

    // Entries of requests that ended some other way (let go unanswered) leave as new requests
    // are filed.
    broker.onMethodStateMaintainCb();
    ASSERT_EQ(broker.pendingRequests(), 20u);
    // Dropping the items' promises settles nothing, so no callback removes the entries. The next
    // pass files 20 new requests, and the count would reach 40 if the dead entries stayed.
    for (auto &entry : broker.get_channel(DEV)->method_list) entry.second->promise.reset();
    broker.onMethodStateMaintainCb();
    EXPECT_EQ(broker.pendingRequests(), 20u);
}

}  // namespace
