// Loopback figures of the hub beside a baseline of the same road measured in the same run: a
// do-nothing relay process (unix sequenced-packet socket in, TCP to the cloud side, packets and
// bytes passed on as they come, no parsing) stands where the hub stands, so the ratio is the cost
// of what the hub does, not of the extra hop. One direct unix socket is printed for scale.
//  - round trip of a request from a local program through the hub to the cloud client and back;
//  - `_to` forwarding throughput from one program to another, with at most 64 messages in flight;
//  - the same as a burst without a window, with the messages lost on the way.
// Needs the hub's fixed socket path and cloud port: run it in its own namespace
// (scripts/bench_hub.sh). It starts the hub and the relay itself and plays the cloud client.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/src/client_out.h"

namespace {

const char HUB_SOCKET[] = "/tmp/hovo_agent.socket";
const int CLOUD_PORT = 54322;
const char RELAY_CLOUD_SOCKET[] = "/tmp/bench_relay_cloud.socket";
const char RELAY_PAIR_SOCKET[] = "/tmp/bench_relay_pair.socket";
const int RELAY_CLOUD_PORT = 54323;
// Hub and relay are measured in turns, slice by slice, so both see the same load of a shared machine.
const int SLICES = 10;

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

int unix_client(const char *path = HUB_SOCKET)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    for (int tries = 0; tries < 300; tries++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        usleep(10000);
    }
    die("connect to hub or relay");
}

int cloud_listener(int port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) die("bind cloud port");
    listen(listener, 1);
    return listener;
}

// The baseline: a relay process with the hub's road and none of its work. Mode "cloud": packets
// from the local program go to the cloud side over TCP, bytes from there go back as one packet
// (one request is in flight at a time). Mode "pair": packets from one of two programs go to the
// other. One thread, epoll, blocking sends (the receivers read all the time).
int relay_main(const std::string &mode, const char *path)
{
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    unlink(path);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(listener, 8) < 0)
        die("relay socket");
    int cloud = -1;
    if (mode == "cloud") {
        cloud = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_port = htons(RELAY_CLOUD_PORT);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(cloud, reinterpret_cast<sockaddr *>(&in), sizeof in) < 0) die("relay connect");
    }
    int ep = epoll_create1(0);
    auto watch = [&](int fd) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(listener);
    if (cloud >= 0) watch(cloud);
    std::vector<int> locals;
    static char buf[65536];
    for (;;) {
        struct epoll_event events[16];
        int n = epoll_wait(ep, events, 16, -1);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c >= 0) {
                    locals.push_back(c);
                    watch(c);
                }
                continue;
            }
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return 0;  // the bench is done with it
            int to = -1;
            if (fd == cloud) to = locals.empty() ? -1 : locals.back();
            else if (cloud >= 0) to = cloud;
            else if (locals.size() == 2) to = locals[0] == fd ? locals[1] : locals[0];
            if (to >= 0 && send(to, buf, static_cast<size_t>(got), MSG_NOSIGNAL) < 0) return 0;
        }
    }
}

// Starts this program again as a relay of the given mode at path.
pid_t start_relay(const char *mode, const char *path)
{
    unlink(path);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // the bench ends it, also when it gives up
        execl("/proc/self/exe", "hub_bench", "--relay", mode, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void stop_relay(pid_t pid, const char *path)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(path);
}

void send_text(int fd, const std::string &s)
{
    if (send(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) die("send");
}

struct Latency {
    double mean, p50, p99;
};

void round_trips(int fd, int count, std::vector<double> *samples)
{
    char buf[2048];
    for (int i = 0; i < count; i++) {
        std::string req = "{\"method\":\"bench.echo\",\"id\":" + std::to_string(i % 100000 + 1) + ",\"params\":{\"v\":" +
                          std::to_string(i) + "}}";
        double t0 = now_us();
        send_text(fd, req);
        if (recv(fd, buf, sizeof buf, 0) <= 0) die("recv answer");
        if (samples) samples->push_back(now_us() - t0);
    }
}

Latency summary(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    size_t n = samples.size();
    return {sum / n, samples[n / 2], samples[n * 99 / 100]};
}

// A wait for the next delivery longer than this is a stall, counted and reported; messages are lost
// only when nothing comes for longer than the hub itself holds messages for a reader that does
// not take them (CLIENT_STUCK_SECONDS, after which it drops that reader): up to then a slow or
// starved hub, or a starved reader of this program, may still deliver them all.
const double STALL_US = 2e6;
const double LOST_US = (CLIENT_STUCK_SECONDS + 2) * 1e6;

struct Stalls {
    int count = 0;
    double longest_us = 0;
} stalls;

// Where the messages of a stalled road wait: bytes the hub has not read from the sender's socket,
// and the bytes of the next packet waiting for this program's reader.
std::string road_state(int from, int to)
{
    int unread = 0, waiting = 0;
    ioctl(from, SIOCOUTQ, &unread);
    ioctl(to, SIOCINQ, &waiting);
    return std::to_string(unread) + " bytes not yet read by the hub or relay, a packet of " + std::to_string(waiting) +
           " bytes waiting for the reader";
}

// Sends count packets from `from` to `to` with at most `window` in flight; returns the seconds taken.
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
    bool stalled = false;
    // Waits for the next delivery once `sent` are out; false when they are lost.
    auto progress = [&](int sent) {
        int r = received.load();
        double now = now_us();
        if (r != seen) {
            if (stalled && now - last_progress > stalls.longest_us) stalls.longest_us = now - last_progress;
            seen = r;
            last_progress = now;
            stalled = false;
        } else if (!stalled && now - last_progress > STALL_US) {
            stalled = true;
            stalls.count++;
            fprintf(stderr, "hub_bench: nothing delivered for %.0f s (%d sent, %d received; %s), waiting up to %.0f s\n",
                    STALL_US / 1e6, sent, r, road_state(from, to).c_str(), LOST_US / 1e6);
        } else if (now - last_progress > LOST_US) {
            fprintf(stderr, "hub_bench: messages lost (%d sent, %d received): nothing delivered for %.0f s; %s\n", sent,
                    r, LOST_US / 1e6, road_state(from, to).c_str());
            exit(2);
        }
        sched_yield();
    };
    for (int sent = 0; sent < count;) {
        if (sent - received.load() < window) {
            send_text(from, msg);
            sent++;
            continue;
        }
        progress(sent);
    }
    while (received.load() < count) progress(count);
    double secs = (now_us() - t0) / 1e6;
    reader.join();
    return secs;
}

struct Burst {
    double secs;   // from the first send to the last receipt
    int received;
    int lost;      // sent but never received
};

// Sends count packets from `from` to `to` as fast as the sender's socket takes them (no window),
// while a reader takes them as fast as it can; counts what never arrives. The burst ends with a
// marker of its own, sent again every 100 ms until one arrives: the hub keeps each reader's
// messages in order, so whatever has not come before the marker was dropped, however long the
// road stalled on the way (up to LOST_US without the marker).
Burst burst(int from, int to, const std::string &msg, int count)
{
    static int bursts = 0;
    const std::string mark = "bench.end." + std::to_string(++bursts);
    const std::string end = "{\"method\":\"" + mark + "\",\"_to\":2}";
    std::atomic<int> received{0};
    std::atomic<bool> ended{false}, stop{false};
    std::atomic<double> last_receipt{0};
    std::thread reader([&] {
        char buf[2048];
        while (!stop.load()) {
            struct pollfd p = {to, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            ssize_t n = recv(to, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string got(buf, static_cast<size_t>(n));
            if (got.find("bench.end.") == std::string::npos) {
                received++;
                last_receipt = now_us();
            } else if (got.find("\"" + mark + "\"") != std::string::npos) ended = true;
        }
    });
    double t0 = now_us();
    for (int sent = 0; sent < count; sent++) send_text(from, msg);
    double sent_at = now_us(), last = sent_at;
    for (int seen = -1; !ended.load();) {
        if (received.load() != seen) {
            seen = received.load();
            last = now_us();
        } else if (now_us() - last > LOST_US) {
            break;
        }
        send_text(from, end);
        for (int i = 0; i < 100 && !ended.load(); i++) usleep(1000);
    }
    stop = true;
    reader.join();
    double secs = (std::max(last_receipt.load(), sent_at) - t0) / 1e6;
    if (!ended.load())
        fprintf(stderr, "hub_bench: the burst's end never came: nothing delivered for %.0f s; %s\n", LOST_US / 1e6,
                road_state(from, to).c_str());
    return {secs, received.load(), count - received.load()};
}

}  // namespace

int main(int argc, char **argv)
{
    std::string hub_path;
    int rounds = 20000, messages = 200000;
    if (argc == 4 && std::string(argv[1]) == "--relay") return relay_main(argv[2], argv[3]);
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
    // Fewer than 100 would leave turns of no round trips at all: raised, and said so.
    for (auto [value, name] : {std::pair<int *, const char *>{&rounds, "--rounds"}, {&messages, "--messages"}}) {
        if (*value < 100) {
            fprintf(stderr, "hub_bench: %s %d raised to 100, the fewest it measures\n", name, *value);
            *value = 100;
        }
    }

    // The cloud client.
    int listener = cloud_listener(CLOUD_PORT);
    int on = 1;

    pid_t hub = fork();
    if (hub == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // a bench that gives up (exit 2) leaves no hub behind
        execl(hub_path.c_str(), hub_path.c_str(), "-l", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    int cloud = accept(listener, nullptr, nullptr);
    if (cloud < 0) die("accept hub");
    setsockopt(cloud, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread cloud_thread(answer_stream, cloud);

    printf("hovo_agent %s, loopback, %d round trips, %d forwarded messages, hub and relay in %d turns\n",
           hub_path.c_str(), rounds, messages, SLICES);

    // The relays: the cloud side of the first is answered by the same code as the hub's.
    int relay_listener = cloud_listener(RELAY_CLOUD_PORT);
    pid_t relay_cloud = start_relay("cloud", RELAY_CLOUD_SOCKET);
    int relay_cloud_fd = accept(relay_listener, nullptr, nullptr);
    if (relay_cloud_fd < 0) die("accept relay");
    setsockopt(relay_cloud_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread relay_cloud_thread(answer_stream, relay_cloud_fd);
    pid_t relay_pair = start_relay("pair", RELAY_PAIR_SOCKET);

    // Round trip: program -> hub -> cloud client -> hub -> program, against the same road through
    // the relay.
    int asker = unix_client();
    send_text(asker, "{\"method\":\"bind\",\"address\":4}");  // as every program does first
    int relay_asker = unix_client(RELAY_CLOUD_SOCKET);
    round_trips(asker, rounds / 10, nullptr);  // warm up
    round_trips(relay_asker, rounds / 10, nullptr);
    std::vector<double> hub_samples, relay_samples, direct_samples;
    for (int k = 0; k < SLICES; k++) {
        round_trips(asker, rounds / SLICES, &hub_samples);
        round_trips(relay_asker, rounds / SLICES, &relay_samples);
    }
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
    std::thread echo(answer_stream, pair[1]);
    round_trips(pair[0], rounds / 10, nullptr);
    round_trips(pair[0], rounds, &direct_samples);
    Latency via_hub = summary(hub_samples), via_relay = summary(relay_samples), direct = summary(direct_samples);
    printf("round trip via hub and cloud link: mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", via_hub.mean,
           via_hub.p50, via_hub.p99);
    printf("round trip via do-nothing relay:   mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", via_relay.mean,
           via_relay.p50, via_relay.p99);
    printf("ratio hub/relay:                   mean %.2f  p50 %.2f\n", via_hub.mean / via_relay.mean,
           via_hub.p50 / via_relay.p50);
    printf("(one direct unix socket, for scale: mean %.1f us  p50 %.1f us)\n", direct.mean, direct.p50);

    // _to forwarding: A (address 1) -> hub -> B (address 2), against A -> relay -> B.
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
    int ra = unix_client(RELAY_PAIR_SOCKET), rb = unix_client(RELAY_PAIR_SOCKET);
    std::string fwd = "{\"method\":\"props\",\"_to\":2,\"params\":{\"did\":\"1234567\",\"siid\":2,\"piid\":1,\"value\":true}}";
    throughput(a, b, fwd, messages / 10, 64);
    throughput(ra, rb, fwd, messages / 10, 64);
    double hub_secs = 0, relay_secs = 0;
    int slice = messages / SLICES;
    for (int k = 0; k < SLICES; k++) {
        hub_secs += throughput(a, b, fwd, slice, 64);
        relay_secs += throughput(ra, rb, fwd, slice, 64);
    }
    int p2[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p2);
    double direct_secs = throughput(p2[0], p2[1], fwd, messages, 64);
    double hub_rate = slice * SLICES / hub_secs, relay_rate = slice * SLICES / relay_secs;
    printf("_to forwarding via hub:            %9.0f msg/s\n", hub_rate);
    printf("via do-nothing relay:              %9.0f msg/s\n", relay_rate);
    printf("ratio hub/relay:                   %.2f\n", hub_rate / relay_rate);
    printf("(one direct unix socket, for scale: %.0f msg/s)\n", messages / direct_secs);
    printf("stalls (nothing delivered for %.0f s, all delivered later): %d, longest %.1f s\n", STALL_US / 1e6,
           stalls.count, stalls.longest_us / 1e6);

    // The same without a window: the sender goes as fast as its socket allows and the receiver
    // reads as fast as it can. The hub queues what the receiver's socket cannot take yet; the
    // relay blocks instead, which holds the sender back.
    Burst hub_burst = {0, 0, 0}, relay_burst = {0, 0, 0};
    for (int k = 0; k < SLICES; k++) {
        Burst h = burst(a, b, fwd, slice), r = burst(ra, rb, fwd, slice);
        hub_burst = {hub_burst.secs + h.secs, hub_burst.received + h.received, hub_burst.lost + h.lost};
        relay_burst = {relay_burst.secs + r.secs, relay_burst.received + r.received, relay_burst.lost + r.lost};
    }
    double hub_burst_rate = hub_burst.received / hub_burst.secs, relay_burst_rate = relay_burst.received / relay_burst.secs;
    printf("_to burst via hub (no window):     %9.0f msg/s  lost %d of %d\n", hub_burst_rate, hub_burst.lost,
           slice * SLICES);
    printf("burst via do-nothing relay:        %9.0f msg/s  lost %d of %d\n", relay_burst_rate, relay_burst.lost,
           slice * SLICES);
    printf("ratio hub/relay:                   %.2f\n", hub_burst_rate / relay_burst_rate);

    close(ra);
    close(rb);
    close(relay_asker);
    stop_relay(relay_pair, RELAY_PAIR_SOCKET);
    stop_relay(relay_cloud, RELAY_CLOUD_SOCKET);
    shutdown(relay_cloud_fd, SHUT_RDWR);
    relay_cloud_thread.join();
    close(relay_cloud_fd);
    close(relay_listener);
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
