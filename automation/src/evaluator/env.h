// The engine's parts the rule evaluator works with, made and wired once at start-up and handed
// to the pool, which hands them to every rule it compiles or loads; a rule's parts reach them
// through their rule.
#pragma once

namespace hovo {
class Agent;
}
namespace device {
class GatewayInfoChange;
class Manager;
class OfflineRunningLog;
}  // namespace device

namespace evaluator {

class LanServices;
class TimeChange;
class TimezoneChange;

struct Env {
    hovo::Agent *agent = nullptr;                 // the hub link: reports and calls to the cloud
    device::Manager *devices = nullptr;           // the devices triggers, conditions and actions use
    device::GatewayInfoChange *record = nullptr;  // the gateway record: did, switches, rule counts
    // The offline run log; without one, runs are not counted in it.
    device::OfflineRunningLog *offline_log = nullptr;
    LanServices *lan = nullptr;  // watched LAN items and device tokens
    TimeChange *time_change = nullptr;
    TimezoneChange *zone = nullptr;
};

}  // namespace evaluator
