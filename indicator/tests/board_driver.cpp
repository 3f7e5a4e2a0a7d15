// Board driver for black-box tests: the scene machine over the real event port and the libc
// device interface, fed one line at a time on standard input.
//   a line of status words (separated by blanks): applies each as a hub status would;
//   "restart": tears the scene machine down and builds it afresh as at program start (start-up
//   scene included, alarm flags clear).
// Before acting on a line it prints "mark <monotonic ns>", so a test can cut the recorded
// device requests into the parts each line caused. End of input ends the driver.
#include <event2/event.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "ev_port.h"
#include "logger.h"
#include "scene.h"
#include "status.h"

namespace {

struct driver {
    ev_port port;
    std::unique_ptr<sm> machine;
    std::string pending;

    void start()
    {
        machine.reset(new sm(port.tickers()));
        // As at program start: no alarm, no counted ticker just run out.
        port.tickers().is_alarm = false;
        port.tickers().time_is_over = false;
        machine->switch_scene(STATE_NETWORK, 0);
    }

    static void mark()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        printf("mark %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        fflush(stdout);
    }

    void line(const std::string &text)
    {
        mark();
        if (text == "restart") {
            machine.reset();
            start();
            return;
        }
        std::istringstream words(text);
        std::string w;
        while (words >> w) apply_status_word(*machine, parse_status_params(w.data(), w.size()));
    }

    static void readable(evutil_socket_t fd, short, void *arg)
    {
        auto *d = static_cast<driver *>(arg);
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            d->port.stop();
            return;
        }
        d->pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = d->pending.find('\n')) != std::string::npos) {
            std::string text = d->pending.substr(0, nl);
            d->pending.erase(0, nl + 1);
            d->line(text);
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    logger::instance().set_level(argc > 1 && strcmp(argv[1], "-d") == 0 ? LOG_DEBUG : LOG_ERROR);
    logger::instance().set_name("board_driver");
    driver d;
    d.start();
    event *in = event_new(d.port.base(), 0, EV_READ | EV_PERSIST, driver::readable, &d);
    event_add(in, nullptr);
    printf("ready\n");
    fflush(stdout);
    d.port.run();
    event_free(in);
    d.machine.reset();
    return 0;
}
