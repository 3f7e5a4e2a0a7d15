// Loopback figures of the hub beside a direct unix-socket baseline measured in the same run:
//  - round trip of a request from a local program through the hub to the cloud client and back;
//  - `_to` forwarding throughput from one program to another, with at most 64 messages in flight;
//  - the same as a burst without a window, with the messages lost on the way.
// Needs the hub's fixed socket path and cloud port: run it in its own namespace
// (scripts/bench_hub.sh). It starts the hub itself and plays the cloud client.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const char HUB_SOCKET[] = "/tmp/hovo_agent.socket";
const int CLOUD_PORT = 54322;

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "hub_bench: %s: %s\n", what, strerror(errno));
    exit(2);
}

// Answers each object that ends in an integer "id" with {"id":N,"result":"ok"}, as a cloud
// client would. Objects are cut out of the stream by brace depth outside strings.
void answer_stream(int fd)
{
    std::string buf;
    char chunk[65536];
    int depth = 0;
    bool in_string = false, escape = false;
    size_t scan = 0;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (; scan < buf.size(); scan++) {
            char c = buf[scan];
            if (in_string) {
                if (escape) escape = false;
                else if (c == '\\') escape = true;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{') {
                depth++;
            } else if (c == '}' && --depth == 0) {
                std::string obj = buf.substr(start, scan + 1 - start);
                start = scan + 1;
                size_t at = obj.rfind("\"id\":");
                if (at == std::string::npos) continue;
                std::string reply = "{\"id\":" + std::to_string(atol(obj.c_str() + at + 5)) + ",\"result\":\"ok\"}";
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            }
        }
        buf.erase(0, start);
        scan -= start;
    }
}

int unix_client()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, HUB_SOCKET, sizeof addr.sun_path - 1);
    for (int tries = 0; tries < 300; tries++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        usleep(10000);
    }
    die("connect to hub");
}

void send_text(int fd, const std::string &s)
{
    if (send(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) die("send");
}

struct Latency {
    double mean, p50, p99;
};

Latency round_trips(int fd, int count)
{
    std::vector<double> samples;
    samples.reserve(count);
    char buf[2048];
    for (int i = 0; i < count; i++) {
        std::string req = "{\"method\":\"bench.echo\",\"id\":" + std::to_string(i % 100000 + 1) + ",\"params\":{\"v\":" +
                          std::to_string(i) + "}}";
        double t0 = now_us();
        send_text(fd, req);
        if (recv(fd, buf, sizeof buf, 0) <= 0) die("recv answer");
        samples.push_back(now_us() - t0);
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    return {sum / count, samples[count / 2], samples[count * 99 / 100]};
}

// Sends count packets from `from` to `to` with at most `window` in flight; returns messages/s.
double throughput(int from, int to, const std::string &msg, int count, int window)
{
    std::atomic<int> received{0};
    std::thread reader([&] {
        char buf[2048];
        while (received.load() < count) {
            if (recv(to, buf, sizeof buf, 0) <= 0) return;
            received++;
        }
    });
    double t0 = now_us();
    double last_progress = t0;
    int seen = 0;
    for (int sent = 0; sent < count;) {
        int r = received.load();
        if (sent - r < window) {
            send_text(from, msg);
            sent++;
            continue;
        }
        if (r != seen) {
            seen = r;
            last_progress = now_us();
        } else if (now_us() - last_progress > 2e6) {
            fprintf(stderr, "hub_bench: messages lost (%d sent, %d received)\n", sent, r);
            exit(2);
        }
        sched_yield();
    }
    while (received.load() < count) {
        if (now_us() - t0 > 60e6) die("throughput: stalled");
        sched_yield();
    }
    double secs = (now_us() - t0) / 1e6;
    reader.join();
    return count / secs;
}

struct Burst {
    double rate;  // messages/s received
    int lost;     // sent but never received
};

// Sends count packets from `from` to `to` as fast as the sender's socket takes them (no window),
// while a reader takes them as fast as it can; counts what never arrives.
Burst burst(int from, int to, const std::string &msg, int count)
{
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[2048];
        while (received.load() < count) {
            struct pollfd p = {to, POLLIN, 0};
            // Once the sender is done, a quiet second means the rest is not coming.
            if (poll(&p, 1, done.load() ? 1000 : 100) != 1) {
                if (done.load()) return;
                continue;
            }
            if (recv(to, buf, sizeof buf, 0) <= 0) return;
            received++;
        }
    });
    double t0 = now_us();
    for (int sent = 0; sent < count; sent++) send_text(from, msg);
    done = true;
    reader.join();
    double secs = (now_us() - t0) / 1e6;
    return {received.load() / secs, count - received.load()};
}

}  // namespace

int main(int argc, char **argv)
{
    std::string hub_path;
    int rounds = 20000, messages = 200000;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--hub" && i + 1 < argc) hub_path = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (a == "--messages" && i + 1 < argc) messages = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--hub PATH] [--rounds N] [--messages N]\n", argv[0]);
            return 2;
        }
    }
    if (hub_path.empty()) {
        std::string self = argv[0];
        size_t slash = self.rfind('/');
        hub_path = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/hovo_agent";
    }
    rounds = std::max(rounds, 100);
    messages = std::max(messages, 100);

    // The cloud client.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(CLOUD_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) die("bind cloud port");
    listen(listener, 1);

    pid_t hub = fork();
    if (hub == 0) {
        execl(hub_path.c_str(), hub_path.c_str(), "-l", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    int cloud = accept(listener, nullptr, nullptr);
    if (cloud < 0) die("accept hub");
    setsockopt(cloud, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread cloud_thread(answer_stream, cloud);

    printf("hovo_agent %s, loopback, %d round trips, %d forwarded messages\n", hub_path.c_str(), rounds, messages);

    // Round trip: program -> hub -> cloud client -> hub -> program, against program <-> peer
    // on one unix socket answered by the same code.
    int asker = unix_client();
    round_trips(asker, rounds / 10);  // warm up
    Latency via_hub = round_trips(asker, rounds);
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
    std::thread echo(answer_stream, pair[1]);
    round_trips(pair[0], rounds / 10);
    Latency direct = round_trips(pair[0], rounds);
    printf("round trip via hub and cloud link: mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", via_hub.mean,
           via_hub.p50, via_hub.p99);
    printf("round trip direct unix socket:     mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", direct.mean, direct.p50,
           direct.p99);
    printf("ratio hub/direct (mean):           %.2f\n", via_hub.mean / direct.mean);

    // _to forwarding: A (address 1) -> hub -> B (address 2), against A -> B on one socket pair.
    int a = unix_client(), b = unix_client();
    send_text(a, "{\"method\":\"bind\",\"address\":1}");
    send_text(b, "{\"method\":\"bind\",\"address\":2}");
    // Once A has this, both binds were taken. They travel on two sockets, so ask until it comes.
    for (int tries = 0;; tries++) {
        send_text(b, "{\"_to\":1,\"ready\":1}");
        struct pollfd ready = {a, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) break;
        if (tries == 50) die("bind handshake");
    }
    char buf[256];
    if (recv(a, buf, sizeof buf, 0) <= 0) die("bind handshake");
    std::string fwd = "{\"method\":\"props\",\"_to\":2,\"params\":{\"did\":\"1234567\",\"siid\":2,\"piid\":1,\"value\":true}}";
    throughput(a, b, fwd, messages / 10, 64);
    double hub_rate = throughput(a, b, fwd, messages, 64);
    int p2[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p2);
    throughput(p2[0], p2[1], fwd, messages / 10, 64);
    double direct_rate = throughput(p2[0], p2[1], fwd, messages, 64);
    printf("_to forwarding via hub:            %9.0f msg/s\n", hub_rate);
    printf("direct unix socket:                %9.0f msg/s\n", direct_rate);
    printf("ratio hub/direct:                  %.2f\n", hub_rate / direct_rate);

    // The same without a window: the sender goes as fast as its socket allows and the receiver
    // reads as fast as it can. The hub queues what the receiver's socket cannot take yet.
    Burst hub_burst = burst(a, b, fwd, messages);
    Burst direct_burst = burst(p2[0], p2[1], fwd, messages);
    printf("_to burst via hub (no window):     %9.0f msg/s  lost %d of %d\n", hub_burst.rate, hub_burst.lost,
           messages);
    printf("burst direct unix socket:          %9.0f msg/s  lost %d of %d\n", direct_burst.rate, direct_burst.lost,
           messages);
    printf("ratio hub/direct:                  %.2f\n", hub_burst.rate / direct_burst.rate);

    close(pair[0]);
    close(p2[0]);
    close(p2[1]);
    echo.join();
    kill(hub, SIGTERM);
    int status = 0;
    waitpid(hub, &status, 0);
    shutdown(cloud, SHUT_RDWR);
    cloud_thread.join();
    close(cloud);
    close(listener);
    close(asker);
    close(a);
    close(b);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
