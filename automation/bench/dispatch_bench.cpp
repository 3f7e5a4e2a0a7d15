// Requests answered by the engine's method dispatch through the real hub, beside a bare echo
// client of the hub measured in the same run.
//
// The benchmark starts hovo_agent (offline), the engine's hub link in a child process serving
// "bench.echo", and a bare echo client at bind address 32. A client at address 1 sends marked
// requests with "_to" to each of them and times the answers: one at a time (latency) and with a
// window of requests in flight (requests per second).
//
// The hub's socket path is fixed: run it in a namespace of its own, for example
//   testing/nsrun build/bin/automation_dispatch_bench --hub build/bin/hovo_agent [--requests N]
#include <ev.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "agent.h"
#include "../tests/test_parts.h"

namespace {

const char HUB_SOCKET[] = "/tmp/hovo_agent.socket";

std::string dirname_of(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "automation_dispatch_bench: %s: %s\n", what, strerror(errno));
    exit(2);
}

void quiet()
{
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

int hub_client(unsigned address)
{
    for (int tries = 0; tries < 300; tries++) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, HUB_SOCKET, sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            std::string bind = "{\"method\":\"bind\",\"address\":" + std::to_string(address) + "}";
            if (send(fd, bind.data(), bind.size(), 0) < 0) die("bind");
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    die("connect to the hub");
}

pid_t spawn(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

// The engine side: its hub link serving bench.echo with the request's parameters.
void run_engine()
{
    quiet();
    struct ev_loop *loop = ev_default_loop(0);
    hovo::MethodRef echo(test_parts::agent(), "bench.echo", [](int, const json &params) { return params; });
    test_parts::agent().connect();
    ev_run(loop, 0);
}

// The baseline: a hub client that answers by cutting the text, no JSON library, no dispatch.
void run_echo()
{
    int fd = hub_client(32);
    char buf[2048];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) return;
        buf[n] = 0;
        const char *id = strstr(buf, "\"id\":");
        const char *params = strstr(buf, "\"params\":");
        const char *end = strstr(buf, ",\"_from\"");
        if (!id || !params || !end) continue;
        std::string reply = "{\"_to\":1,\"id\":" + std::to_string(atol(id + 5)) + ",\"result\":" +
                            std::string(params + 9, size_t(end - params - 9)) + "}";
        send(fd, reply.data(), reply.size(), 0);
    }
}

std::string request(unsigned to, long id)
{
    return "{\"_to\":" + std::to_string(to) + ",\"from\":\"bench\",\"id\":" + std::to_string(id) +
           ",\"method\":\"bench.echo\",\"params\":{\"v\":" + std::to_string(id) + "}}";
}

bool answer(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[2048];
    return recv(fd, buf, sizeof buf, 0) > 0;
}

void wait_ready(int fd, unsigned to)
{
    for (int tries = 0; tries < 100; tries++) {
        std::string req = request(to, 1);
        send(fd, req.data(), req.size(), 0);
        if (answer(fd, 100)) {
            while (answer(fd, 50)) {
            }
            return;
        }
    }
    fprintf(stderr, "automation_dispatch_bench: no answer from address %u\n", to);
    exit(2);
}

struct Figures {
    double mean, p50, p99, per_second;
};

Figures measure(int fd, unsigned to, int count, int window)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
        std::string req = request(to, 2 + i % 1000000);
        double t0 = now_us();
        if (send(fd, req.data(), req.size(), 0) < 0) die("send");
        if (!answer(fd, 3000)) die("answer");
        samples.push_back(now_us() - t0);
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;

    double t0 = now_us();
    int sent = 0, got = 0;
    while (got < count) {
        while (sent < count && sent - got < window) {
            std::string req = request(to, 2 + sent % 1000000);
            if (send(fd, req.data(), req.size(), 0) < 0) die("send");
            sent++;
        }
        if (!answer(fd, 3000)) die("windowed answer");
        got++;
    }
    double seconds = (now_us() - t0) / 1e6;
    return {sum / count, samples[size_t(count) / 2], samples[size_t(count) * 99 / 100], count / seconds};
}

void print(const char *name, const Figures &f)
{
    printf("%-34s %10.0f req/s   latency mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", name, f.per_second, f.mean,
           f.p50, f.p99);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string hub_path = dirname_of(argv[0]) + "/hovo_agent";
    int count = 20000, window = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--hub")) hub_path = argv[i + 1];
        else if (!strcmp(argv[i], "--requests")) count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--window")) window = atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    unlink(HUB_SOCKET);
    pid_t hub = spawn([&] {
        quiet();
        execl(hub_path.c_str(), hub_path.c_str(), "-O", static_cast<char *>(nullptr));
        _exit(127);
    });
    int client = hub_client(1);
    pid_t echo = spawn(run_echo);
    pid_t engine = spawn(run_engine);
    wait_ready(client, 32);
    wait_ready(client, 16);

    printf("%d requests each, one at a time for latency, %d in flight for the rate\n", count, window);
    Figures bare = measure(client, 32, count, window);
    Figures eng = measure(client, 16, count, window);
    print("bare echo client of the hub", bare);
    print("engine method dispatch", eng);
    printf("engine / bare: rate %.2f, mean latency %.2f\n", eng.per_second / bare.per_second, eng.mean / bare.mean);

    for (pid_t pid : {engine, echo, hub}) kill(pid, SIGTERM);
    for (pid_t pid : {engine, echo, hub}) waitpid(pid, nullptr, 0);
    return 0;
}
