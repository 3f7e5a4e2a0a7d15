// Test driver of the hub link: the engine's library scripted from a black-box test. It reads one
// JSON command per line on standard input and prints what happens as "driver: ..." lines beside
// the engine's own log lines. End of input ends the run.
//
//   {"op":"method","name":N,"result":R,"throw":false}  serve N; the handler returns R (or throws)
//   {"op":"drop_method","name":N}                       withdraw N
//   {"op":"call","tag":T,"method":M,"params":P[,"to":mask][,"sid":S][,"timeout":s]}
//   {"op":"notify","method":M,"params":P[,"to":mask]}
//   {"op":"stop","tag":T} / {"op":"release","tag":T}    stopPromise / let the call go
//   {"op":"next_id","value":N}                          set the message-id counter
//   {"op":"connect"}                                    call connect again
//   {"op":"raw","text":X}                               sendRaw
//   {"op":"device","did":D} / {"op":"release_device","did":D}   hold / let go a device
//   {"op":"port_name","did":D}                          print the ports' names and states
//   {"op":"device_call","tag":T,"did":D,"method":M,"params":P}  print the call's result code
//   {"op":"property","did":D,("name":N | "siid":S,"piid":P | "ble":X)}  hold and watch a property
//   {"op":"event","did":D,("name":N | "siid":S,"eiid":E | "ble":X)}     hold and watch an event
//   {"op":"channel_call","tag":T,"did":D,"to":A,"method":M,"params":P}  call through the owner A's
//                                                       channel of the site-local port directly
//   {"op":"clock","ahead":S}                            wall clock S seconds ahead (0: the system's)
//   {"op":"cloud","offline":N[,"rules":R]}               set the gateway record's cloud_offline_ (and cnt_rule_)
//   {"op":"pubsub_scan","address":A}                    one publish/subscribe probe to A
//   {"op":"watch","did":D,"method":M[,"parent":P][,"model":X][,"rule":R]}  register a watched item
//   {"op":"unwatch","did":D,"method":M[,"parent":P]}    withdraw one registration
//   {"op":"item","did":D,"key":K}                       print the item's state, count and activity
//   {"op":"neighbor","info":I}                          the legacy discovery takes a cloud address
//   {"op":"maintain","rounds":N}                        N maintenance rounds of the legacy discovery now
// Options: -m NAME serves NAME (result {"ok":NAME}) before the first connection; -s starts the
// site-local discovery (sub-device messages then go to it); -l opens the LAN sockets and starts
// the legacy discovery over db.unqlite of the working directory; -p SECONDS sets its
// maintenance period, -n SECONDS the first of its neighbour queries; -b SECONDS makes the publish/subscribe broker with both of its passes
// that often, attached to the LAN sockets, and installs the engine's LAN services.
#include <ev.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "agent.h"
#include "broker/engine_link.h"
#include "clock.h"
#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "device/legacy/discovery.h"
#include "device/sitelocal/discovery.h"
#include "lan/link.h"
#include "guard.h"
#include "kv_database.h"
#include "driver_script.h"
#include "test_parts.h"

namespace {

// These containers keep alive what the commands create, since command returns long before replies
// and reports arrive. Erasing a method's entry is what withdraws it. main empties them once the
// loop has ended, so the objects are not left to static destruction.
std::map<std::string, std::unique_ptr<hovo::MethodRef>> methods;
// Calls by tag. Reusing a tag drops the driver's hold on the earlier call.
std::map<std::string, std::shared_ptr<hovo::RPCPromise>> calls;
std::map<std::string, std::shared_ptr<device::Device>> devices;
// Properties and events have no release command: once watched, they are held until the end of the
// run.
std::vector<std::shared_ptr<device::Property>> properties;
std::vector<std::shared_ptr<device::Event>> events;
// Apart from calls above because the promise type differs; the release command does not look here,
// and an entry goes only when its tag is reused or the run ends.
std::map<std::string, std::shared_ptr<Promise<int>>> device_calls;
driver_script::Reader script;

using driver_script::say;

// Registers a handler that gives a canned answer. Name, result and fail are captured by value
// because the handler runs long after the command line that made it is gone. Serving a name again
// replaces its entry.
void serve(const std::string &name, json result, bool fail)
{
    methods[name] = std::make_unique<hovo::MethodRef>(test_parts::agent(), name, [name, result, fail](int from, const json &params) {
        // Printed before the throw, so a test sees that the request arrived even when the handler
        // is set to fail.
        say("handler " + name + " from=" + std::to_string(from) + " params=" + params.dump());
        if (fail) throw std::runtime_error("handler " + name + " failed");
        return result;
    });
}

// Carries out one command. A missing field or an unknown tag or did makes at() throw; the reader
// then prints an "error" line and goes on with the next input line. A command that gets through
// ends with "done" and its op, so a test can wait for either. "done" means only that the command
// was carried out: answers to calls come later, from the loop.
void command(const json &c)
{
    std::string op = c.at("op").get<std::string>();
    hovo::Agent &agent = test_parts::agent();
    if (op == "method") {
        serve(c.at("name").get<std::string>(), c.value("result", json()), c.value("throw", false));
    } else if (op == "drop_method") {
        methods.erase(c.at("name").get<std::string>());
    } else if (op == "call") {
        std::string tag = c.at("tag").get<std::string>();
        std::string method = c.at("method").get<std::string>();
        json params = c.value("params", json::object());
        std::shared_ptr<hovo::RPCPromise> p;
        // The presence of "to" decides between the cloud side and a local peer, and "sid" only
        // matters together with "to". A command with "sid" alone is sent through callOT and the
        // sid is not looked at.
        if (!c.contains("to"))
            p = agent.callOT(method.c_str(), params);
        else if (c.contains("sid"))
            p = agent.callLocal(c.at("to").get<unsigned>(), c.at("sid").get<std::string>(), method.c_str(), params);
        else
            p = agent.callLocal(c.at("to").get<unsigned>(), method.c_str(), params);
        // The callbacks take the tag by copy, as they run after this function has returned. The
        // tag is also what lets a test match an answer to its call when several are open.
        p->addAcceptCb([tag](const json &reply) { say("accept " + tag + " " + reply.dump()); });
        p->addRejectCb([tag](const std::exception &e) { say("reject " + tag + " " + e.what()); });
        // Without "timeout" the promise keeps the limit it was created with.
        if (c.contains("timeout")) p->setTimeout(c.at("timeout").get<double>());
        // The message id is printed so that the test, playing the other end of the link, can
        // address its reply to this call.
        say("called " + tag + " id=" + std::to_string(p->getMsgId()));
        calls[tag] = p;
    } else if (op == "notify") {
        std::string method = c.at("method").get<std::string>();
        json params = c.value("params", json::object());
        // Here nothing is awaited: the printed boolean is the immediate result of sending, not a
        // sign that the peer handled it.
        bool sent = c.contains("to") ? agent.sendtoLocal(c.at("to").get<unsigned>(), method.c_str(), params)
                                     : agent.sendtoOT(method.c_str(), params);
        say(std::string("notified ") + (sent ? "true" : "false"));
    } else if (op == "stop") {
        // Stopping leaves the entry in the map, so the tag can still be released afterwards. An
        // unknown tag is an error here, whereas releasing an unknown tag quietly does nothing.
        calls.at(c.at("tag").get<std::string>())->stopPromise();
    } else if (op == "release") {
        calls.erase(c.at("tag").get<std::string>());
    } else if (op == "next_id") {
        agent.seedMessageId(c.at("value").get<uint32_t>());
    } else if (op == "connect") {
        // A refused connect is an expected outcome that tests look for, so it gets its own line
        // and the command still ends with "done". Exceptions of other kinds pass on to the reader.
        try {
            agent.connect();
        } catch (const std::logic_error &e) {
            say(std::string("connect refused: ") + e.what());
        }
    } else if (op == "device") {
        std::string did = c.at("did").get<std::string>();
        // Holding the returned pointer is the point of the command: later commands find the device
        // in this map by its did.
        devices[did] = test_parts::devices().create(did);
    } else if (op == "release_device") {
        // Gives up only this map's share of the device.
        devices.erase(c.at("did").get<std::string>());
    } else if (op == "port_name") {
        auto &d = devices.at(c.at("did").get<std::string>());
        for (auto &port : d->ports()) say("port " + d->did() + " " + port->name() + " state=" + std::to_string(port->getState()));
    } else if (op == "device_call") {
        std::string tag = c.at("tag").get<std::string>();
        auto p = devices.at(c.at("did").get<std::string>())->call(c.at("method").get<std::string>(),
                                                                   c.value("params", json::array()));
        // The callback is stored inside the promise, so capturing the shared pointer there would
        // make the promise own itself and never be freed. The raw pointer is enough, as the
        // promise exists while it runs its callbacks. It is needed to read time_cost when the
        // result comes, not now.
        Promise<int> *raw = p.get();
        p->addAcceptCb([tag, raw](const int &code) {
            say("result " + tag + " " + std::to_string(code) + " cost=" + std::to_string(raw->time_cost));
        });
        device_calls[tag] = p;
    } else if (op == "channel_call") {
        std::string tag = c.at("tag").get<std::string>();
        // This goes past the choice of route that Device::call makes and addresses one channel
        // itself, so a test can exercise each owner separately.
        auto port = test_parts::devices().siteLocal()->port(c.at("did").get<std::string>());
        int to = c.at("to").get<int>();
        // Address 32 selects the bridge channel and 2 the bt channel; every other number, valid or
        // not, ends up at the zigbee channel. The pointer refers to a member of port, so port has
        // to stay in scope for the call.
        device::sitelocal::Channel *channel = to == 32 ? &port->bridge_channel_
                                            : to == 2  ? &port->bt_channel_
                                                       : &port->zigbee_channel_;
        auto p = channel->call(c.at("method").get<std::string>(), c.value("params", json::array()));
        p->addAcceptCb([tag](const int &code) { say("result " + tag + " " + std::to_string(code)); });
        device_calls[tag] = p;
    } else if (op == "clock") {
        // The offset is added to the system time on every reading, so the clock keeps running:
        // with 3600 it is one hour ahead now and still one hour ahead a minute later. A negative
        // value sets it back.
        long ahead = c.at("ahead").get<long>();
        if (ahead == 0)
            engine_clock::set_source(nullptr);
        else
            engine_clock::set_source([ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead); });
    } else if (op == "cloud") {
        test_parts::record().cloud_offline_ = c.at("offline").get<int>();
        // Left out, "rules" keeps the count from an earlier command instead of resetting it.
        if (c.contains("rules")) test_parts::record().cnt_rule_ = c.at("rules").get<uint32_t>();
    } else if (op == "pubsub_scan") {
        struct in_addr a;
        inet_pton(AF_INET, c.at("address").get<std::string>().c_str(), &a);
        say(std::string("pubsub_scan ") + (test_parts::link().sendPubSubScan(a) ? "true" : "false"));
    } else if (op == "watch") {
        // Takes whatever LAN services the environment holds at the moment. With -b these are the
        // engine's own, which main installs before the loop starts, so the command goes the same
        // way as a trigger's registration.
        evaluator::LanServices &lan = *test_parts::env().lan;
        std::string did = c.at("did").get<std::string>(), method = c.at("method").get<std::string>();
        // The default is typed as uint64_t so that value() returns the full width of a rule id.
        uint64_t rule = c.value("rule", uint64_t(1));
        bool ok;
        if (c.contains("parent")) {
            std::string parent = c.at("parent").get<std::string>();
            // Device first, then rule, the order in which triggers register. The && stops after a
            // refused device, so no rule is attached to something that is not watched, and the
            // printed result is true only if both were taken.
            ok = lan.register_did_method_by_parent(did, method, parent) &&
                 lan.register_did_method_rule_by_parent(did, method, rule, parent);
        } else {
            ok = lan.register_did_method_model(did, method, c.value("model", std::string())) &&
                 lan.register_did_method_rule(did, method, rule);
        }
        say(std::string("watch ") + (ok ? "true" : "false"));
    } else if (op == "unwatch") {
        evaluator::LanServices &lan = *test_parts::env().lan;
        std::string did = c.at("did").get<std::string>(), method = c.at("method").get<std::string>();
        bool ok = c.contains("parent") ? lan.unregister_did_method_by_parent(did, method, c.at("parent").get<std::string>())
                                       : lan.unregister_did_method(did, method);
        say(std::string("unwatch ") + (ok ? "true" : "false"));
    } else if (op == "neighbor") {
        // Uses the legacy discovery, which main starts only with -l, as does the maintain command.
        bool ok = test_parts::devices().legacy()->updateAddrToken(c.at("info"), true, false);
        say(std::string("neighbor ") + (ok ? "true" : "false"));
    } else if (op == "maintain") {
        // The rounds run back to back inside this command, without returning to the loop, so no
        // socket or timer is served between them. Zero or less runs none.
        for (int i = c.at("rounds").get<int>(); i > 0; --i) test_parts::devices().legacy()->onDeviceMaintain();
    } else if (op == "item") {
        std::string did = c.at("did").get<std::string>(), key = c.at("key").get<std::string>();
        auto channel = test_parts::broker().get_channel(did);
        // A did without a channel and a key missing from its list both print "none", so a test can
        // ask about an item before it exists or after it is gone without getting an error.
        if (!channel || !channel->method_list.count(key)) {
            say("item " + did + " " + key + " none");
        } else {
            auto &item = channel->method_list.at(key);
            say("item " + did + " " + key + " state=" + std::to_string(item->state) + " count=" +
                std::to_string(item->count) + " active=" + std::to_string(item->active));
        }
    } else if (op == "property" || op == "event") {
        // The device must have been created by the device command first; otherwise at() throws and
        // nothing is watched.
        auto &d = devices.at(c.at("did").get<std::string>());
        std::string did = d->did();
        if (op == "property") {
            // The first form present wins: a name, then a ble number, then the siid and piid pair,
            // which is required when the others are absent. Events below choose in the same way,
            // with eiid in place of piid.
            device::PropertyId id = c.contains("name") ? device::PropertyId::named(c["name"].get<std::string>())
                                  : c.contains("ble")  ? device::PropertyId::ble(c["ble"].get<uint16_t>())
                                                       : device::PropertyId::spec(c.at("siid").get<uint16_t>(),
                                                                                  c.at("piid").get<uint16_t>());
            auto p = d->createProperty(id);
            // Prints the first of the two strings it is given and passes over the second. did and
            // id are copied because the connection outlives this command.
            p->connect([did, id](const std::string &n, const std::string &) {
                say("property " + did + " " + id.str() + " = " + n);
            });
            properties.push_back(p);
        } else {
            device::EventId id = c.contains("name") ? device::EventId::named(c["name"].get<std::string>())
                               : c.contains("ble")  ? device::EventId::ble(c["ble"].get<uint16_t>())
                                                    : device::EventId::spec(c.at("siid").get<uint16_t>(),
                                                                            c.at("eiid").get<uint16_t>());
            auto e = d->createEvent(id);
            e->connect([did, id](std::map<uint16_t, std::string> &args) {
                json a = json::object();
                // JSON object keys are strings, so the numeric argument ids are converted: an
                // argument 1 holding "a" prints as {"1":"a"}.
                for (auto &entry : args) a[std::to_string(entry.first)] = entry.second;
                say("event " + did + " " + id.str() + " args=" + a.dump());
            });
            events.push_back(e);
        }
    } else if (op == "raw") {
        say("raw " + std::to_string(agent.sendRaw(c.at("text").get<std::string>())));
    } else {
        say("unknown op " + op);
        // Leaves before the "done" line, so an unknown op is answered by one line only.
        return;
    }
    say("done " + op);
}

}  // namespace

// Sets up the parts that the options ask for, runs the loop until standard input ends, then takes
// everything down in order. All options are read before any part is started, because the periods
// they set are static members that should have their values by then.
int main(int argc, char **argv)
{
    // The driver runs on libev's default loop, and the commands are read on the same loop, so they
    // are carried out between the engine's own callbacks and need no locking.
    struct ev_loop *loop = ev_default_loop(0);
    int opt;
    bool sitelocal = false, lan_side = false, broker = false;
    while ((opt = getopt(argc, argv, "m:slp:n:b:")) != -1) {
        if (opt == 'b') {
            broker = true;
            // One number serves as both the first delay and the period of the two passes: -b 0.5
            // makes all four values half a second, so tests need not wait for the usual pace.
            hovo::PubSubBroker::method_state_first = hovo::PubSubBroker::method_state_period = atof(optarg);
            hovo::PubSubBroker::device_maintain_first = hovo::PubSubBroker::device_maintain_period = atof(optarg);
        }
        // Served while the options are still being read, hence before agent.connect() below, so
        // the first connection already finds the method. The option may be repeated with different
        // names.
        if (opt == 'm') serve(optarg, {{"ok", optarg}}, false);
        if (opt == 's') sitelocal = true;
        if (opt == 'l') lan_side = true;
        if (opt == 'p') device::legacy::Discovery::maintain_period = atof(optarg);
        if (opt == 'n') device::legacy::Discovery::neighbor_first = atof(optarg);
    }
    hovo::Agent &agent = test_parts::agent();
    // Set before the site-local discovery starts, since with -s sub-device messages are meant for
    // the discovery. Without it they are printed, so a test can see what would be passed on.
    agent.setSubdevSink([](int from, const std::string &sid, const std::string &method, const json &params,
                           const std::string &model) {
        say("subdev from=" + std::to_string(from) + " sid=" + sid + " method=" + method + " params=" + params.dump() +
            " model=" + model);
    });
    if (sitelocal) test_parts::devices().startSiteLocal();
    if (lan_side) {
        // The legacy discovery is started before the two sockets are opened, so it is in place
        // when the first packets can arrive.
        test_parts::devices().startLegacy(test_parts::store(), test_parts::link(), test_parts::broker());
        test_parts::link().initWlanConnect();
        test_parts::link().initPubSubConnect();
    }
    agent.connect();
    // Declared outside the if because the environment stores only a plain pointer to it: the
    // object has to last through ev_run and until that pointer is put back.
    std::unique_ptr<hovo::EngineLanServices> lan_services;
    if (broker) {
        hovo::PubSubBroker &pubsub = test_parts::broker();
        lan_services = std::make_unique<hovo::EngineLanServices>(pubsub, test_parts::devices());
        test_parts::env().lan = lan_services.get();
        pubsub.attachLink(test_parts::link());
    }
    // Reading starts only after everything else is set up, so no command can run against a
    // half-built driver. Input that arrived earlier waits in the pipe.
    driver_script::start(loop, script, command);
    // Tells the test that setup is over. It does not mean that the link is connected, only that
    // connect has been called.
    say("ready");
    // Returns when the reader meets end of input, which breaks out of the loop.
    ev_run(loop, 0);
    // Comes before the return that destroys lan_services, so the environment does not keep a
    // pointer to it, and before the containers are emptied, so nothing released below reaches the
    // broker through the environment.
    test_parts::env().lan = &test_parts::noLan();
    // Calls, properties and events go before the devices they were obtained from, and the served
    // methods go last.
    device_calls.clear();
    properties.clear();
    events.clear();
    devices.clear();
    calls.clear();
    methods.clear();
    return 0;
}
