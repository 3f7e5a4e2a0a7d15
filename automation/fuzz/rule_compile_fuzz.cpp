// A rule as the cloud describes it (JSON text) compiled, and a stored rule record (the store's
// bytes) rebuilt; whatever compiles or loads is activated, run once and destroyed. Refusals are
// exceptions; nothing else may happen.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "device/gateway_info.h"
#include "evaluator/rule.h"
#include "../tests/test_parts.h"

namespace {

struct Setup {
    Setup()
    {
        test_parts::record().offline_log_switch_ = 0;
        // Keep the run's log lines out of the fuzzer's output.
        if (!freopen("/dev/null", "w", stdout)) return;
    }
};

void exercise(evaluator::Rule &rule)
{
    try {
        rule.activate();
    } catch (const std::exception &) {
        return;
    }
    rule.trigger("fuzz", true);
    for (const auto &e : rule.events()) rule.trigger(e->get_did_key(), false);
    rule.serialize().SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    // Parsed as pushed and injected rules are, within the nesting limit.
    json object;
    try {
        object = parse_outside(bytes);
    } catch (const json::exception &) {
        object = json::value_t::discarded;
    }
    if (!object.is_discarded()) {
        try {
            auto rule = evaluator::Rule::compileJson(test_parts::env(), object);
            exercise(*rule);
        } catch (const std::exception &) {
        } catch (int) {
        }
    }
    evaluator::protobuf::Rule message;
    if (message.ParseFromString(bytes)) {
        try {
            evaluator::Rule rule(test_parts::env(), message);
            exercise(rule);
        } catch (const std::exception &) {
        }
    }
    return 0;
}
