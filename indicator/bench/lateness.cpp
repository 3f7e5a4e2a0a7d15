// Edge lateness of the controller's timed patterns on the real event loop: how late each LED
// blink edge and each buzzer edge of a pattern comes after the moment it is due, beside a bare
// libevent one-shot timer re-armed the same way, in the same run. The board device is a no-op
// stand-in (only the timing is measured). Prints p50 and p99 in microseconds.
// Arguments: [--rounds N] (5).
#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "beeper.h"
#include "board_device.h"
#include "ev_port.h"
#include "indicator.h"

namespace {

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Answers every request at once and notes when each one came.
struct timing_device : board_device {
    int open(const char *, int) override { return 9; }
    int ioctl(int, unsigned long, void *) override
    {
        stamps.push_back(now_us());
        return 0;
    }
    ssize_t read(int, void *, size_t) override { return 0; }
    int close(int) override { return 0; }
    std::vector<int64_t> stamps;
};

struct summary {
    double p50, p99;
};

summary percentiles(std::vector<int64_t> late)
{
    std::sort(late.begin(), late.end());
    if (late.empty()) return {0, 0};
    return {static_cast<double>(late[late.size() / 2]), static_cast<double>(late[late.size() * 99 / 100])};
}

// Lateness of each edge against the nominal schedule (offsets in ms from the first edge).
std::vector<int64_t> lateness(const std::vector<int64_t> &stamps, const std::vector<int64_t> &nominal_ms)
{
    std::vector<int64_t> late;
    for (size_t i = 1; i < stamps.size() && i < nominal_ms.size(); i++)
        late.push_back(stamps[i] - stamps[0] - nominal_ms[i] * 1000);
    return late;
}

std::vector<int64_t> bare_timer(event_base *base, std::vector<int32_t> gaps)
{
    struct state {
        event *ev;
        std::vector<int32_t> gaps;
        size_t next = 0;
        std::vector<int64_t> stamps;
    } s;
    s.gaps = std::move(gaps);
    auto fire = [](evutil_socket_t, short, void *arg) {
        auto *st = static_cast<state *>(arg);
        st->stamps.push_back(now_us());
        if (st->next >= st->gaps.size()) return;
        int32_t ms = st->gaps[st->next++];
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        evtimer_add(st->ev, &tv);
    };
    s.ev = evtimer_new(base, fire, &s);
    s.stamps.push_back(now_us());
    int32_t ms = s.gaps[s.next++];
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    evtimer_add(s.ev, &tv);
    while (s.stamps.size() <= s.gaps.size()) event_base_loop(base, EVLOOP_ONCE);
    event_free(s.ev);
    return s.stamps;
}

void report(const char *name, const std::vector<int64_t> &late)
{
    summary s = percentiles(late);
    printf("%-34s edges %4zu   p50 %7.0f us   p99 %7.0f us\n", name, late.size(), s.p50, s.p99);
}

struct quiet : led_event {
    void on_blink_over() override { over = true; }
    bool over = false;
};

}  // namespace

int main(int argc, char **argv)
{
    // Each round takes about 7 s: the patterns run at their real speed.
    int rounds = 5;
    if (argc == 3 && !strcmp(argv[1], "--rounds") && atoi(argv[2]) > 0) {
        rounds = atoi(argv[2]);
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
        return 2;
    }
    timing_device dev;
    use_board_device(&dev);
    ev_port port;

    // Fast blink, 10 flashes per round: edges every 200 ms then 100 ms.
    std::vector<int64_t> blink_late, beep_late, bare_blink_late, bare_beep_late;
    for (int r = 0; r < rounds; r++) {
        quiet q;
        rgb light(port.tickers(), &q);
        dev.stamps.clear();
        light.flash({1, 1, 0}, 10);
        while (!q.over) event_base_loop(port.base(), EVLOOP_ONCE);
        // the edges: the switch requests after the 3 channel writes and the first switch
        std::vector<int64_t> edges(dev.stamps.begin() + 5, dev.stamps.end());
        // the first dark phase lasts the on time, then on 200 ms, off 100 ms
        std::vector<int32_t> gaps = {200};
        for (int i = 1; i < 20; i++) gaps.push_back(i % 2 ? 200 : 100);
        std::vector<int64_t> nominal = {0};
        for (int32_t g : gaps) nominal.push_back(nominal.back() + g);
        auto l = lateness(edges, nominal);
        blink_late.insert(blink_late.end(), l.begin(), l.end());

        auto bare = bare_timer(port.base(), gaps);
        l = lateness(bare, nominal);
        bare_blink_late.insert(bare_blink_late.end(), l.begin(), l.end());
    }
    for (int r = 0; r < rounds; r++) {
        beeper bz(port.tickers());
        bz.open();
        dev.stamps.clear();
        bz.beep(8);  // 16 edges: on 300 ms, off 200 ms
        while (port.tickers().running(bz)) event_base_loop(port.base(), EVLOOP_ONCE);
        std::vector<int64_t> nominal = {0};
        for (int i = 1; i < 16; i++) nominal.push_back(nominal.back() + (i % 2 ? 300 : 200));
        auto l = lateness(dev.stamps, nominal);
        beep_late.insert(beep_late.end(), l.begin(), l.end());

        std::vector<int32_t> gaps;
        for (int i = 1; i < 16; i++) gaps.push_back(i % 2 ? 300 : 200);
        auto bare = bare_timer(port.base(), gaps);
        l = lateness(bare, nominal);
        bare_beep_late.insert(bare_beep_late.end(), l.begin(), l.end());
    }
    printf("edge lateness, %d rounds each (cumulative from the pattern's first edge)\n", rounds);
    report("fast flash x10 (ticker)", blink_late);
    report("fast flash x10 (bare libevent)", bare_blink_late);
    report("beep x8 (ticker)", beep_late);
    report("beep x8 (bare libevent)", bare_beep_late);
    use_board_device(nullptr);
    return 0;
}
