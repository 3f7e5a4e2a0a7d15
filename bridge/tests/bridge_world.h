// Test helper: a dispatcher with its real registries and a gateway device whose run-data file
// lives in a temporary folder, on a timer manager the test drives. Every packet sent to the hub
// is kept, parsed, in order.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "device_gateway/device_gateway.h"
#include "utility/timer.h"

struct BridgeWorld {
    std::vector<nlohmann::json> sent;
    velk::TimerMgr timers;
    velk::SessionList sessions;
    std::string dir;
    std::unique_ptr<velk::Device_Gateway> gateway;
    std::unique_ptr<KorvexBridge> bridge;

    explicit BridgeWorld(const std::string& did = "123456", bool make_dir = true)
    {
        char tmpl[] = "/tmp/pemmis-test-XXXXXX";
        dir = std::string(mkdtemp(tmpl)) + "/pemmis/";
        if (!make_dir) dir = dir.substr(0, dir.size() - 1) + "-missing/";
        start(did);
    }
    ~BridgeWorld() { cleanup(); }

    // A fresh gateway and dispatcher over the same folder, as after a restart.
    void start(const std::string& did)
    {
        velk::DeviceEnv env;
        env.upload = [this](const nlohmann::json& report, int mask) { bridge->upload(report, mask); };
        env.send = [this](const std::string& text) { return record(text); };
        env.timers = &timers;
        env.data_dir = dir;
        gateway = std::make_unique<velk::Device_Gateway>(env);
        gateway->initialize(did, "", "", false);
        KorvexBridge::Parts parts;
        parts.send = [this](const std::string& text) { return record(text); };
        parts.sessions = &sessions;
        parts.gateway = [this] { return gateway.get(); };
        bridge = std::make_unique<KorvexBridge>(parts);
        sent.clear();
    }

    int record(const std::string& text)
    {
        sent.push_back(nlohmann::json::parse(text));
        return 0;
    }

    // The words of the "local.status" messages sent, in order.
    std::vector<std::string> status_words() const
    {
        std::vector<std::string> words;
        for (const auto& m : sent)
            if (m.value("method", "") == "local.status") words.push_back(m.value("params", std::string()));
        return words;
    }
    // "siid.piid=value@to" for every property report sent (to: the _to, or 0 for the cloud side).
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        for (const auto& m : sent) {
            if (m.value("method", "") != "properties_changed") continue;
            // The first entry, from a copy: a report without one gives -1s ([] on a constant value
            // that lacks the member or the entry is undefined).
            nlohmann::json p = m.value("params", nlohmann::json::array());
            p = p.empty() ? nlohmann::json::object() : p[0];
            out.push_back(std::to_string(p.value("siid", -1)) + "." + std::to_string(p.value("piid", -1)) + "=" +
                          std::to_string(p.value("value", -1)) + "@" + std::to_string(m.value("_to", 0)));
        }
        return out;
    }

    void request(const std::string& method, int id, const nlohmann::json& params, int from = -1)
    {
        velk::HubMessage m;
        m.id = id;
        m.method = method;
        m.sid = "0";
        m.params = params.dump();
        m._from = from;
        if (method == "local.get_dev_list") m.from = std::to_string(from > 0 ? from : 0);
        bridge->on_request(m);
    }

    void run_seconds(int seconds)
    {
        for (int s = 0; s < seconds; ++s) {
            for (int i = 0; i < 10; ++i) timers.clock_step();
            timers.heartbeat();
        }
    }

    std::string file() const { return dir + "gw_devices.data"; }

    void cleanup()
    {
        std::string root = dir.substr(0, dir.rfind("/pemmis"));
        unlink((dir + "gw_devices.data").c_str());
        rmdir(dir.c_str());
        rmdir(root.c_str());
    }
};
