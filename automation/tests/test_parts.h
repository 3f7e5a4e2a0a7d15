// The engine's parts for unit tests, benchmarks and fuzz targets: each made on first use over the
// parts it is handed, as start-up makes them, and shared by the whole test program; env() is the
// rule evaluator's view of them. Tests swap env().lan and env().zone for their own.
#pragma once

#include "agent.h"
#include "broker/engine_link.h"
#include "broker/pubsub_broker.h"
#include "device/gateway_info.h"
#include "device/manager.h"
#include "device/offline_log.h"
#include "evaluator/env.h"
#include "evaluator/lan_services.h"
#include "evaluator/time_watchers.h"
#include "kv_database.h"
#include "lan/link.h"

namespace test_parts {

inline KeyValueDatabase &store()
{
    return KeyValueDatabase::getInstance("db.unqlite");
}

inline device::GatewayInfoChange &record()
{
    static device::GatewayInfoChange record;
    return record;
}

inline hovo::Agent &agent()
{
    static hovo::Agent agent;
    return agent;
}

inline device::Manager &devices()
{
    agent();  // made first, so it outlives the manager
    static device::Manager devices(agent(), record());
    return devices;
}

inline lan::Link &link()
{
    static lan::Link link(&store(), agent(), record());
    return link;
}

inline hovo::PubSubBroker &broker()
{
    static hovo::EngineTransport transport(link(), devices(), store());
    static hovo::PubSubBroker broker(&transport, agent(), record());
    return broker;
}

inline evaluator::TimeChange &timeChange()
{
    static evaluator::TimeChange watcher;
    return watcher;
}

inline evaluator::TimezoneChange &zone()
{
    static evaluator::TimezoneChange watcher;
    return watcher;
}

inline device::OfflineRunningLog &offlineLog()
{
    static device::OfflineRunningLog log(
        record(), device::OfflineRunningLog::LOG_FILE,
        [](const char *method, const json &params) { return agent().sendtoOT(method, params); },
        [] { return zone().zone(); });
    return log;
}

// A LAN link, broker transport and broker over a store of the test's own (the shared ones keep
// their tokens in "db.unqlite" in the current folder).
struct LanOver {
    explicit LanOver(KeyValueDatabase &store)
        : link(&store, agent(), record()), transport(link, devices(), store), broker(&transport, agent(), record())
    {
    }
    lan::Link link;
    hovo::EngineTransport transport;
    hovo::PubSubBroker broker;
};

// The LAN services rules see until a test hands its own: nothing subscribed, no token kept.
inline evaluator::LanServices &noLan()
{
    static evaluator::LanServices none;
    return none;
}

// Rules count no runs in the offline log: it is a fixed file under /tmp.
inline evaluator::Env &env()
{
    static evaluator::Env env{&agent(), &devices(), &record(), nullptr, &noLan(), &timeChange(), &zone()};
    return env;
}

}  // namespace test_parts
