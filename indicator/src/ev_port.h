// The event port: owns the libevent loop, the three stop signals, the one-second tick, the
// ticker service and the list of attached socket tasks. Other threads reach the loop only
// through post(), which feeds one wake-up descriptor (an eventfd) that the loop watches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "containers.h"
#include "ticker.h"

struct event_base;
struct event;
struct bufferevent;
class ev_task;

class ev_port {
public:
    // Without a timer backend the port uses libevent one-shot timers of its own base.
    explicit ev_port(std::unique_ptr<timer_backend> timers = nullptr);
    virtual ~ev_port();
    ev_port(const ev_port &) = delete;
    ev_port &operator=(const ev_port &) = delete;

    event_base *base() const { return base_; }
    ticker_service &tickers() { return *tickers_; }

    // Runs the loop until a stop signal; returns 0.
    int run();
    // Makes the loop end after the current pass.
    void stop();

    // Hands work to the loop thread; safe from any thread. Work runs in the order it was posted.
    void post(std::function<void()> work);

    // Adds the task and gives it a buffered connection over its socket (which the connection then
    // owns); detach frees the connection, closing the socket.
    void attach(ev_task &task);
    void detach(ev_task &task);

    virtual void on_signal(int signal) {}

private:
    static void signal_cb(int fd, short what, void *arg);
    static void wake_cb(int fd, short what, void *arg);
    static void read_cb(bufferevent *bev, void *arg);
    static void write_cb(bufferevent *bev, void *arg);
    static void event_cb(bufferevent *bev, short what, void *arg);

    event_base *base_;
    std::unique_ptr<timer_backend> timers_;
    std::unique_ptr<ticker_service> tickers_;
    std::vector<event *> signals_;
    event *wake_ev_ = nullptr;
    int wake_fd_ = -1;
    std::mutex post_lock_;
    std::vector<std::function<void()>> posted_;
    list tasks_{false};
};
