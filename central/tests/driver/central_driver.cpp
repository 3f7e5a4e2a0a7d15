// A program the black-box tests steer over stdin, one command a line: it creates the limited role
// through the C entry points, runs it on a thread of its own and prints every notification and
// result as one line on stdout.
//   central_driver DID UID HOMEID [fast]   ("fast" shortens the waits of registration and teardown)
// Commands: run, send TOPIC RET_TOPIC|- PAYLOAD|-, stop, version, destroy, quit.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "brivel/link_rux_client.h"
#include "central_client_api.h"

namespace {

std::mutex out_mutex;
void Out(const std::string &line)
{
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << std::endl;
}

void OnConnected(uint64_t did, void *) { Out("connected " + std::to_string(did)); }
void OnDisconnected(int code, void *) { Out("disconnected " + std::to_string(code)); }
void OnData(const char *topic, const central_mips_msg *m, void *)
{
    std::string payload(reinterpret_cast<const char *>(m->payload), static_cast<size_t>(m->payload_len));
    Out(std::string("data ") + topic + " " + std::to_string(m->id) + " " + (m->source ? m->source : "(null)") +
        " " + (m->ret_topic && *m->ret_topic ? m->ret_topic : "-") + " " + (payload.empty() ? "-" : payload));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: central_driver DID UID HOMEID [fast]\n");
        return 2;
    }
    if (argc > 4 && std::string(argv[4]) == "fast") {
        brivel::LinkRuxTimings &t = brivel::LinkRuxTimings::current();
        t.step_ms = 20;
        t.retry_pause_ms = 10;
        t.settle_ms = 0;
        t.destroy_pause_ms = 0;
    }
    central_ids ids {strtoull(argv[1], nullptr, 10), strtoull(argv[2], nullptr, 10), strtoull(argv[3], nullptr, 10)};
    central_client_ops ops {OnConnected, OnDisconnected, OnData};
    central_client *client = central_client_create(&ids, &ops, nullptr);
    std::thread runner;
    Out("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "run") {
            runner = std::thread([client] { Out("run " + std::to_string(central_client_run(client))); });
        } else if (cmd == "send") {
            std::string topic, ret, payload;
            in >> topic >> ret >> payload;
            if (payload == "-") payload.clear();
            central_mips_msg m {};
            m.id = 7;
            m.ret_topic = ret == "-" ? nullptr : ret.c_str();
            m.payload = reinterpret_cast<const uint8_t *>(payload.data());
            m.payload_len = static_cast<int>(payload.size());
            Out("send " + std::to_string(central_client_send(client, topic.c_str(), &m)));
        } else if (cmd == "stop") {
            central_client_stop(client);
            Out("stop done");
        } else if (cmd == "version") {
            Out(std::string("version ") + central_client_version(client));
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            Out("unknown " + cmd);
        }
    }
    if (runner.joinable()) {
        central_client_stop(client);
        runner.join();
    }
    central_client_destroy(client);
    Out("destroyed");
    return 0;
}
