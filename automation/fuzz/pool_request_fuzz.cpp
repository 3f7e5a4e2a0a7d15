// The rule pool's hub requests from the cloud: the first byte picks the method, the rest is the
// request's params as JSON text. Pushed frames, list replies and local-result queries build up
// state across inputs, so a sequence of inputs exercises reassembly. Refusals are answers or
// exceptions the hub link catches; nothing else may happen.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "device/gateway_info.h"
#include "evaluator/pool.h"
#include "kv_database.h"
#include "../tests/test_parts.h"

namespace {

struct Setup {
    std::unique_ptr<KeyValueDatabase> db;
    std::unique_ptr<evaluator::Pool> pool;

    Setup()
    {
        test_parts::record().offline_log_switch_ = 0;
        if (!freopen("/dev/null", "w", stdout)) return;
        char dir[] = "/tmp/pool-fuzz-XXXXXX";
        if (!mkdtemp(dir)) abort();
        db = std::make_unique<KeyValueDatabase>(std::string(dir) + "/db.unqlite");
        pool = std::make_unique<evaluator::Pool>(
            test_parts::env(), *db, [](const char *, const json &) { return std::shared_ptr<hovo::RPCPromise>(); },
            [](const char *, const json &) { return true; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    if (size < 1) return 0;
    // Parsed as the hub link parses every packet, within the nesting limit.
    json params;
    try {
        params = parse_outside(reinterpret_cast<const char *>(data + 1), size - 1);
    } catch (const json::exception &) {
        return 0;
    }
    evaluator::Pool &pool = *setup.pool;
    try {
        switch (data[0] % 8) {
        case 0: pool.onRPCDataFrame(params); break;
        case 1: pool.onRPCXdel(params); break;
        case 2: pool.onRPCLocalSceneRun(params); break;
        case 3: pool.onRuleList(params); break;
        case 4: pool.onGetAllRules(params); break;
        case 5: pool.onSendSceneToLocal(params); break;
        case 6: pool.onLocalBind(params); break;
        default: pool.onGetAllLanDevices(params); break;
        }
    } catch (const std::exception &) {
    }
    return 0;
}
