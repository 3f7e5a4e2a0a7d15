// What the black-box test drivers share: each reads one JSON command per line on standard input,
// hands it to its own command(), and prints what happens as "driver: ..." lines. End of input
// ends the run.
#pragma once

#include <ev.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "guard.h"
#include "json.h"

namespace driver_script {

inline void say(const std::string &text)
{
    std::cout << "driver: " << text << std::endl;
}

struct Reader {
    ev_io watcher;
    std::function<void(const json &)> command;
    Logger log{"driver"};
    std::string input;
};

inline void on_stdin(struct ev_loop *loop, ev_io *w, int)
{
    Reader *r = static_cast<Reader *>(w->data);
    guarded(r->log, "driver input", [loop, w, r] {
        char buf[4096];
        ssize_t n = read(w->fd, buf, sizeof buf);
        if (n <= 0) {
            ev_io_stop(loop, w);
            ev_break(loop, EVBREAK_ALL);
            return;
        }
        r->input.append(buf, size_t(n));
        size_t nl;
        while ((nl = r->input.find('\n')) != std::string::npos) {
            std::string line = r->input.substr(0, nl);
            r->input.erase(0, nl + 1);
            if (line.empty()) continue;
            try {
                r->command(json::parse(line));
            } catch (const std::exception &e) {
                say(std::string("error ") + e.what());
            }
        }
    });
}

// Starts reading standard input on loop; reader must outlive the loop's run.
inline void start(struct ev_loop *loop, Reader &reader, std::function<void(const json &)> command)
{
    reader.command = std::move(command);
    ev_io_init(&reader.watcher, on_stdin, 0, EV_READ);
    reader.watcher.data = &reader;
    ev_io_start(loop, &reader.watcher);
}

}  // namespace driver_script
