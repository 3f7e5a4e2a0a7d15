// Figures of the rule pool, each beside a baseline measured in the same run:
// - property reports per second through a device trigger, the rule's condition and a device call
//   whose port answers at once, beside the same reports through the property's signal to a no-op
//   slot;
// - constructing the pool (store walk, rule rebuild, activation) and the resident memory it adds,
//   with 1000 stored rules (--rules N) beside an empty store;
// - with --engine PATH: the whole program (nubra-automation) from its start to its hello on the
//   hub socket, and its resident memory then, over the same two stores. A stand-in hub listens on
//   the fixed socket path and the engine opens its LAN sockets, so run it in a namespace:
//     testing/nsrun build/bin/automation_pool_bench --engine build/bin/nubra-automation
// Run: build/bin/automation_pool_bench [--reports N] [--rules N] [--engine PATH]
#include <ev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "evaluator/device_key.h"
#include "evaluator/pool.h"
#include "kv_database.h"
#include "testing/support/temp_dir.h"
#include "../tests/test_parts.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long rss_kb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

// A port that answers every call at once.
struct AtOnce : device::Port {
    long calls = 0;
    bool send(const std::string &, const json &) override { return true; }
    std::shared_ptr<Promise<int>> call(const std::string &, const json &) override
    {
        ++calls;
        return Promise<int>::createAccept(0);
    }
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &, const json &) override { return nullptr; }
    std::shared_ptr<Promise<int>> call3(const std::string &m, const json &p, const std::string &) override
    {
        return call(m, p);
    }
    std::string name() override { return "AtOnce"; }
    int getState() override { return int(device::PortState::Available); }
};

json bench_rule(uint64_t id)
{
    return {{"us_id", id},
            {"timestamp", 1700000000},
            {"trigger", {{{"src", "device"}, {"did", "p1"}, {"key", "prop.vnd.plug.m2.2.1"}, {"value", 1}}}},
            {"action_list",
             {{{"id", 1}, {"type", 0}, {"payload", {{"did", "d1"}, {"command", "vnd.plug.m2.set_properties"}, {"value", {{"on", true}}}}}}}}};
}

void drain()
{
    for (int i = 0; i < 4; ++i) ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
}

const char HUB_SOCKET[] = "/tmp/hovo_agent.socket";

long rss_kb_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

// One start of the engine in `dir` against a stand-in hub: the time from fork to the first packet
// it sends on the hub socket (its bind hello), and its resident memory at that moment. False when
// the hello did not come within 20 s.
bool engine_hello(const std::string &engine, const std::string &dir, double &seconds, long &kb)
{
    int hub = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, HUB_SOCKET, sizeof addr.sun_path - 1);
    unlink(HUB_SOCKET);
    if (hub < 0 || bind(hub, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(hub, 4) != 0) {
        perror("stand-in hub");
        if (hub >= 0) close(hub);
        return false;
    }
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(engine.c_str(), engine.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    bool ok = false;
    struct pollfd p = {hub, POLLIN, 0};
    if (poll(&p, 1, 20000) == 1) {
        int conn = accept(hub, nullptr, nullptr);
        char packet[1024];
        struct pollfd q = {conn, POLLIN, 0};
        if (conn >= 0 && poll(&q, 1, 20000) == 1 && recv(conn, packet, sizeof packet, 0) > 0) {
            seconds = seconds_since(start);
            kb = rss_kb_of(child);
            ok = true;
        }
        if (conn >= 0) close(conn);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(hub);
    unlink(HUB_SOCKET);
    return ok;
}

// The median of five starts.
bool engine_startup(const std::string &engine, const std::string &dir, double &seconds, long &kb)
{
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        double t = 0;
        if (!engine_hello(engine, dir, t, kb)) return false;
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    seconds = times[times.size() / 2];
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long reports = 20000;
    long rules = 1000;  // filling the store takes about 20 s at 1000
    std::string engine;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--reports")) reports = atol(argv[i + 1]);
        if (!strcmp(argv[i], "--rules")) rules = atol(argv[i + 1]);
        if (!strcmp(argv[i], "--engine")) {
            // The engine starts in its store's folder: keep its path valid from there.
            char *full = realpath(argv[i + 1], nullptr);
            engine = full ? full : argv[i + 1];
            free(full);
        }
    }
    test_parts::record().offline_log_switch_ = 0;
    std::string dir = test_support::MakeTempDir("pool-bench");
    auto null_call = [](const char *, const json &) { return std::shared_ptr<hovo::RPCPromise>(); };
    auto null_send = [](const char *, const json &) { return true; };

    double through_rule = 0, through_signal = 0;
    long calls = 0;
    {
        KeyValueDatabase db(dir + "/run.db");
        auto target = test_parts::devices().create("d1");
        auto port = std::make_shared<AtOnce>();
        target->attachPort(port);
        std::cout.setstate(std::ios::failbit);  // every run logs its steps
        std::cerr.setstate(std::ios::failbit);
        evaluator::Pool pool(test_parts::env(), db, null_call, null_send);
        json rule = bench_rule(1);
        pool.inject(rule);
        auto property = test_parts::devices().find("p1")->createProperty(
            evaluator::device_key::translateProperty("prop.vnd.plug.m2.2.1"));
        // Alternating values: every second report enters the trigger's range and runs the rule.
        auto start = Clock::now();
        for (long i = 0; i < reports; ++i) {
            property->set_value(i % 2 ? "0" : "1");
            drain();
        }
        through_rule = seconds_since(start);
        calls = port->calls;

        device::Property plain(property->id);
        long seen = 0;
        plain.connect([&seen](const std::string &, const std::string &) { ++seen; });
        start = Clock::now();
        for (long i = 0; i < reports; ++i) {
            plain.set_value(i % 2 ? "0" : "1");
            drain();
        }
        through_signal = seconds_since(start);
        std::cout.clear();
        std::cerr.clear();
    }
    printf("property reports through trigger, condition and an at-once device call: %.0f per second (%ld reports, "
           "%ld runs) (baseline: %.0f per second through the property's signal to a no-op slot, ratio %.1f)\n",
           double(reports) / through_rule, reports, calls, double(reports) / through_signal, through_rule / through_signal);

    // Start-up of the pool over the stored rules beside an empty store.
    double empty_time = 0, full_time = 0;
    long empty_rss = 0, full_rss = 0;
    {
        // Each store is the db.unqlite of a folder the whole program can also start in.
        mkdir((dir + "/empty").c_str(), 0700);
        mkdir((dir + "/full").c_str(), 0700);
        KeyValueDatabase empty(dir + "/empty/db.unqlite");
        KeyValueDatabase full(dir + "/full/db.unqlite");
        std::cout.setstate(std::ios::failbit);
        std::cerr.setstate(std::ios::failbit);
        {
            evaluator::Pool filler(test_parts::env(), full, null_call, null_send);
            for (uint64_t id = 1; id <= uint64_t(rules); ++id) filler.inject(bench_rule(id + 100));
        }
        // Each start-up runs in a child process of its own, so memory freed by the filler is not
        // reused and the resident figure is what the pool adds.
        auto measure = [](KeyValueDatabase &db, double &seconds, long &kb) {
            int fds[2];
            if (pipe(fds) != 0) return;
            pid_t child = fork();
            if (child == 0) {
                long before = rss_kb();
                auto start = Clock::now();
                evaluator::Pool p(test_parts::env(), db, [](const char *, const json &) { return std::shared_ptr<hovo::RPCPromise>(); },
                                  [](const char *, const json &) { return true; });
                double figures[2] = {seconds_since(start), double(rss_kb() - before)};
                ssize_t n = write(fds[1], figures, sizeof figures);
                _exit(n == sizeof figures ? 0 : 1);
            }
            double figures[2] = {0, 0};
            if (read(fds[0], figures, sizeof figures) == sizeof figures) {
                seconds = figures[0];
                kb = long(figures[1]);
            }
            close(fds[0]);
            close(fds[1]);
            waitpid(child, nullptr, 0);
        };
        measure(empty, empty_time, empty_rss);
        measure(full, full_time, full_rss);
        std::cout.clear();
        std::cerr.clear();
    }
    printf("pool start-up with %ld stored rules: %.1f ms, +%ld kB resident (baseline: empty store %.2f ms, +%ld kB)\n",
           rules, full_time * 1e3, full_rss, empty_time * 1e3, empty_rss);

    if (!engine.empty()) {
        double empty_hello = 0, full_hello = 0;
        long empty_kb = 0, full_kb = 0;
        if (engine_startup(engine, dir + "/empty", empty_hello, empty_kb) &&
            engine_startup(engine, dir + "/full", full_hello, full_kb)) {
            printf("engine start to the hub hello with %ld stored rules: %.1f ms, %ld kB resident (baseline: empty "
                   "store %.1f ms, %ld kB; ratio %.1f)\n",
                   rules, full_hello * 1e3, full_kb, empty_hello * 1e3, empty_kb, full_hello / empty_hello);
        } else {
            fprintf(stderr, "engine start to the hub hello: no hello from %s\n", engine.c_str());
            test_support::RemoveTree(dir);
            return 1;
        }
    }
    test_support::RemoveTree(dir);
    return 0;
}
