/*
 * Turns a rule's actions into Action objects, either from the cloud's JSON or from the stored
 * message, using one table of kinds for both. Compiling finds a row by the cloud's type code and
 * may then wrap the result in a delay; loading finds it by the member set in the stored message.
 * The table and the delay wrapper can be changed at run time, so a kind has to be registered
 * before the first rule that uses it is compiled or loaded.
 */
#include <vector>

#include "evaluator/actions.h"
#include "evaluator/delay.h"
#include "evaluator/device_rpc.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "json_numbers.h"

namespace evaluator {
namespace action {

namespace {

constexpr int UNIT_TEST_SIGNAL_TYPE = 65535;
constexpr int DEVICE_RPC_TYPE = 0;
// No cloud "type" compiles to a delay: a positive "delay_time" wraps the action instead.
constexpr int NO_CLOUD_TYPE = -1;

std::unique_ptr<Action> compile_signal(Rule &rule, int32_t id, const json &payload)
{
    if (!payload.is_object()) (void)payload.at("value");  // the JSON library's type error
    return std::make_unique<UnitTestSignal>(rule, id, required_member(payload, "value").get<int32_t>());
}

std::unique_ptr<Action> load_signal(Rule &rule, const protobuf::Action &m)
{
    return std::make_unique<UnitTestSignal>(rule, m.id(), m.unit_test_signal().value());
}

std::unique_ptr<Action> compile_device_rpc(Rule &rule, int32_t id, const json &payload)
{
    return std::make_unique<DeviceRpc>(rule, id, payload);
}

std::unique_ptr<Action> load_device_rpc(Rule &rule, const protobuf::Action &m)
{
    return std::make_unique<DeviceRpc>(rule, m.id(), m.device_rpc());
}

std::unique_ptr<Action> load_delay(Rule &rule, const protobuf::Action &m)
{
    // The delayed action is stored inside the delay message, so loading goes back through the
    // table for it and delays can nest.
    std::unique_ptr<Action> next = Action::deserialize(rule, m.delay().then());
    return std::make_unique<Delay>(rule, int32_t(m.delay().seconds()), std::move(next));
}

std::unique_ptr<Action> wrap_in_delay(Rule &rule, int32_t seconds, std::unique_ptr<Action> action)
{
    return std::make_unique<Delay>(rule, seconds, std::move(action));
}

std::vector<Kind> &kinds()
{
    // Built on first use, so a kind registered during another file's static initialisation still
    // finds the table ready.
    static std::vector<Kind> table = {
        {DEVICE_RPC_TYPE, protobuf::Action::kDeviceRpc, compile_device_rpc, load_device_rpc},
        {NO_CLOUD_TYPE, protobuf::Action::kDelay, nullptr, load_delay},
        {UNIT_TEST_SIGNAL_TYPE, protobuf::Action::kUnitTestSignal, compile_signal, load_signal},
    };
    return table;
}

DelayWrapper &delay_wrapper()
{
    static DelayWrapper wrapper = wrap_in_delay;
    return wrapper;
}

}  // namespace

void registerKind(Kind kind)
{
    // Growing the vector can move its rows, and compileJson holds a pointer to one while it
    // compiles, so a kind's compile function must not register kinds.
    kinds().push_back(std::move(kind));
}

void setDelayWrapper(DelayWrapper wrapper)
{
    delay_wrapper() = std::move(wrapper);
}

protobuf::Action UnitTestSignal::serialize() const
{
    protobuf::Action a;
    a.set_id(id);
    a.mutable_unit_test_signal()->set_value(value);
    return a;
}

std::shared_ptr<Promise<int>> UnitTestSignal::execute()
{
    return Promise<int>::createAccept(value);
}

std::unique_ptr<Action> Action::compileJson(Rule &rule, json &element)
{
    int32_t id = element["id"].get<int32_t>();
    int type = json_int(element["type"]);
    json payload = element["payload"];
    const Kind *kind = nullptr;
    // The loop runs to the end, so the last matching row wins and a later registration overrides a
    // built-in type; deserialize takes the first match instead.
    for (const auto &k : kinds())
        if (k.type == type && k.compile) kind = &k;
    if (!kind) throw invalid_json(element, "Unsupported action");
    std::unique_ptr<Action> action = kind->compile(rule, id, payload);
    if (payload.is_object() && payload.contains("delay_time")) {
        float delay = payload["delay_time"].get<float>();
        // Zero or a negative delay leaves the action bare. 2.9 waits 2 seconds, and 0.5 passes
        // this test but is cut to a wrapper of 0 seconds.
        if (delay > 0) {
            if (!delay_wrapper()) throw invalid_json(element, "Unsupported action");
            // Cut toward zero; a value past the 32-bit range waits the longest it can.
            double whole = payload["delay_time"].get<double>();
            int32_t seconds = whole >= 2147483647.0 ? INT32_MAX : int32_t(whole);
            return delay_wrapper()(rule, seconds, std::move(action));
        }
    }
    return action;
}

std::unique_ptr<Action> Action::deserialize(Rule &rule, const protobuf::Action &message)
{
    // A message with no member set has case 0, which is no field number, so it matches no built-in
    // row and ends in the throw.
    int stored = int(message.a_case());
    for (const auto &k : kinds())
        if (k.stored == stored && k.load) return k.load(rule, message);
    throw invalid_serialize("Unsupported action");
}

}  // namespace action
}  // namespace evaluator
