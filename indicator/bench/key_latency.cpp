// Key-release-to-report latency: a release record written into the key FIFO until the click
// report reaches a hub client bound at 32, through the real hovo_agent and plovix; beside the
// hub's own client-to-client forwarding of the same report (a client at 2 sending with _to 32),
// measured in the same run. Run it through indicator/bench/run_benchmarks.sh: it needs a
// namespace of its own with the board stand-in (the key FIFO) and the hub's fixed socket path.
// Arguments: --hub PATH --plovix PATH [--samples N]. Prints p50 and p99 in microseconds.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char HUB_SOCKET[] = "/tmp/hovo_agent.socket";
const char KEY_FIFO[] = "/dev/input/event0";

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "key_latency: %s: %s\n", what, strerror(errno));
    exit(2);
}

pid_t spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int hub_client(int address)
{
    for (int tries = 0; tries < 300; tries++) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", HUB_SOCKET);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            char bind[64];
            int n = snprintf(bind, sizeof bind, "{\"method\":\"bind\",\"address\":%d}", address);
            if (send(fd, bind, static_cast<size_t>(n), 0) != n) die("bind");
            return fd;
        }
        close(fd);
        sleep_ms(10);
    }
    die("no hub socket");
}

// Waits for a packet holding needle; true when one came within ms.
bool wait_for(int fd, const char *needle, int ms)
{
    double end = now_us() + ms * 1000.0;
    char buf[2048];
    for (;;) {
        int left = static_cast<int>((end - now_us()) / 1000);
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) return false;
        buf[n] = '\0';
        if (strstr(buf, needle)) return true;
    }
}

void key(int fifo, int value)
{
    struct input_event ev = {};
    gettimeofday(&ev.time, nullptr);
    ev.type = EV_KEY;
    ev.code = BTN_0;
    ev.value = value;
    if (write(fifo, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) die("key write");
}

void report(const char *name, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        printf("%-40s no samples\n", name);
        return;
    }
    printf("%-40s samples %4zu   p50 %8.0f us   p99 %8.0f us\n", name, v.size(), v[v.size() / 2], v[v.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string hub, plovix;
    int samples = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--hub")) hub = argv[i + 1];
        if (!strcmp(argv[i], "--plovix")) plovix = argv[i + 1];
        if (!strcmp(argv[i], "--samples")) samples = atoi(argv[i + 1]);
    }
    struct stat st;
    if (hub.empty() || plovix.empty() || stat(KEY_FIFO, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "usage: key_latency --hub PATH --plovix PATH [--samples N]\n"
                        "(in a namespace with the board stand-in: run_benchmarks.sh)\n");
        return 2;
    }
    unlink(HUB_SOCKET);
    pid_t hub_pid = spawn({hub, "-O"});
    int bridge = hub_client(32);
    int other = hub_client(2);
    pid_t plovix_pid = spawn({plovix});
    int fifo = open(KEY_FIFO, O_WRONLY);
    if (fifo < 0) die("key fifo");

    // Warm up: the first click report shows plovix is linked and bound.
    bool linked = false;
    for (int i = 0; i < 20 && !linked; i++) {
        key(fifo, 0);
        sleep_ms(50);
        key(fifo, 1);
        linked = wait_for(bridge, "\"click\"", 500);
        sleep_ms(700);
    }
    if (!linked) {
        fprintf(stderr, "key_latency: no click report arrived\n");
        kill(plovix_pid, SIGTERM);
        kill(hub_pid, SIGTERM);
        return 1;
    }

    std::vector<double> key_us, hub_us;
    for (int i = 0; i < samples; i++) {
        key(fifo, 0);
        sleep_ms(50);  // a click: pressed 50 ms
        double t0 = now_us();
        key(fifo, 1);
        if (wait_for(bridge, "\"click\"", 2000)) key_us.push_back(now_us() - t0);
        sleep_ms(700);  // past the series gap, so the next press is a new first click
    }
    const char msg[] = "{\"_to\":32,\"id\":1,\"method\":\"local.report\",\"params\":{\"button\":\"click\"}}";
    for (int i = 0; i < samples * 10; i++) {
        double t0 = now_us();
        if (send(other, msg, sizeof msg - 1, 0) < 0) die("send");
        if (wait_for(bridge, "\"click\"", 2000)) hub_us.push_back(now_us() - t0);
    }
    printf("key release to click report at 32, beside the hub's own forwarding (same run)\n");
    report("key release -> report (plovix + hub)", key_us);
    report("client 2 -> client 32 (hub forwarding)", hub_us);

    close(fifo);
    kill(plovix_pid, SIGTERM);
    kill(hub_pid, SIGTERM);
    waitpid(plovix_pid, nullptr, 0);
    waitpid(hub_pid, nullptr, 0);
    return 0;
}
