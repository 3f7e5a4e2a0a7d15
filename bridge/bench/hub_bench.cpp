// Get and set answer latency and rate of pemmis through the real hub, beside the hub's own round
// trip to an echo client measured in the same run. A client bound at 16 asks; pemmis answers with
// _to 16; the baseline echo client at 2 answers the same way, so both paths cross the hub twice.
// Needs the hub's fixed socket path: run it in a namespace of its own, e.g.
//   testing/nsrun build/bin/pemmis_hub_bench
// It starts hovo_agent (offline) and pemmis from its own folder.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kHubSocket[] = "/tmp/hovo_agent.socket";
const char kDid[] = "123456";

double now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "pemmis_hub_bench: %s: %s\n", what, strerror(errno));
    exit(2);
}

std::string own_dir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("readlink");
    path[n] = '\0';
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

pid_t spawn(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int hub_connect()
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kHubSocket);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    die("connect to the hub");
}

void send_text(int fd, const std::string& text)
{
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) die("send");
}

int bound_client(int address)
{
    int fd = hub_connect();
    timeval limit{3, 0};  // a lost answer ends the run instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_text(fd, "{\"method\":\"bind\",\"address\":" + std::to_string(address) + "}");
    return fd;
}

// The id of an answer packet ("result" and an "id"), or -1 for anything else.
long answer_id(const char* text)
{
    if (!strstr(text, "\"result\"")) return -1;
    const char* at = strstr(text, "\"id\":");
    return at ? atol(at + 5) : -1;
}

// Waits for the answer with the given id; other packets (reports) are skipped.
bool wait_answer(int fd, long id, double timeout_us)
{
    char buf[4096];
    double deadline = now_us() + timeout_us;
    for (;;) {
        double left = deadline - now_us();
        if (left <= 0) return false;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{static_cast<time_t>(left / 1e6), static_cast<suseconds_t>(static_cast<long>(left) % 1000000)};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) return false;
        buf[n] = '\0';
        if (answer_id(buf) == id) return true;
    }
}

using Request = std::string (*)(long id, int to);

std::string get_request(long id, int to)
{
    return "{\"_to\":" + std::to_string(to) + ",\"id\":" + std::to_string(id) +
           ",\"method\":\"get_properties\",\"params\":[{\"did\":\"" + kDid + "\",\"siid\":3,\"piid\":1}]}";
}

std::string set_request(long id, int to)
{
    // Alternating values, so each write is a change that is stored, reported and saved.
    return "{\"_to\":" + std::to_string(to) + ",\"id\":" + std::to_string(id) +
           ",\"method\":\"set_properties\",\"params\":[{\"did\":\"" + kDid + "\",\"siid\":3,\"piid\":9,\"value\":" +
           std::to_string(id % 2) + "}]}";
}

struct Figures {
    double median_us;
    double p99_us;
    double per_second;
};

Figures measure(int client, int to, Request request, long& next_id, int rounds)
{
    std::vector<double> rtt;
    for (int i = 0; i < rounds; ++i) {
        long id = next_id++;
        double t0 = now_us();
        send_text(client, request(id, to));
        if (!wait_answer(client, id, 3e6)) die("no answer in 3 s");
        rtt.push_back(now_us() - t0);
    }
    std::sort(rtt.begin(), rtt.end());
    // Rate: a window of 16 requests in flight.
    const int total = rounds * 2;
    const int window = 16;
    long first = next_id;
    int sent = 0, answered = 0;
    double t0 = now_us();
    char buf[4096];
    while (answered < total) {
        while (sent < total && sent - answered < window) send_text(client, request(next_id++, to)), ++sent;
        ssize_t n = recv(client, buf, sizeof buf - 1, 0);
        if (n <= 0) die("recv (an answer lost or late by 3 s)");
        buf[n] = '\0';
        long id = answer_id(buf);
        if (id >= first && id < next_id) ++answered;
    }
    double elapsed = now_us() - t0;
    return {rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100], total / (elapsed / 1e6)};
}

void echo_loop(int fd, std::atomic<bool>* stop)
{
    char buf[4096];
    while (!*stop) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return;
        buf[n] = '\0';
        const char* at = strstr(buf, "\"id\":");
        if (!at) continue;
        std::string reply = "{\"_to\":16,\"id\":" + std::to_string(atol(at + 5)) + ",\"result\":[]}";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = own_dir();
    unlink(kHubSocket);
    pid_t hub = spawn({dir + "/hovo_agent", "-O", "-l", "0"});
    int probe = hub_connect();
    close(probe);
    pid_t bridge = spawn({dir + "/pemmis", kDid});

    int client = bound_client(16);
    int echo = bound_client(2);
    std::atomic<bool> stop{false};
    std::thread echo_thread(echo_loop, echo, &stop);
    long next_id = 1;
    // pemmis is ready once it answers.
    for (int i = 0; i < 100; ++i) {
        long id = next_id++;
        send_text(client, get_request(id, 32));
        if (wait_answer(client, id, 100000)) break;
        if (i == 99) die("pemmis does not answer");
    }

    Figures baseline = measure(client, 2, get_request, next_id, rounds);
    Figures get = measure(client, 32, get_request, next_id, rounds);
    Figures set = measure(client, 32, set_request, next_id, rounds);
    printf("pemmis through the hub, %d round trips each (and %d with 16 in flight for the rate)\n", rounds, rounds * 2);
    printf("%-34s %10s %10s %12s\n", "path", "median us", "p99 us", "answers/s");
    printf("%-34s %10.1f %10.1f %12.0f\n", "baseline: echo client at 2", baseline.median_us, baseline.p99_us,
           baseline.per_second);
    printf("%-34s %10.1f %10.1f %12.0f\n", "pemmis get_properties (3.1)", get.median_us, get.p99_us, get.per_second);
    printf("%-34s %10.1f %10.1f %12.0f\n", "pemmis set_properties (3.9)", set.median_us, set.p99_us, set.per_second);
    printf("ratio get/baseline %.2f, set/baseline %.2f (median)\n", get.median_us / baseline.median_us,
           set.median_us / baseline.median_us);

    stop = true;
    shutdown(echo, SHUT_RDWR);
    echo_thread.join();
    kill(bridge, SIGKILL);
    kill(hub, SIGTERM);
    waitpid(bridge, nullptr, 0);
    waitpid(hub, nullptr, 0);
    return 0;
}
