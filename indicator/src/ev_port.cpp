/*
 * Runs the libevent loop and routes its callbacks to tasks, posted work and the stop signals.
 * Construction builds the base, then the timers and tickers on top of it, then the signal and
 * wake-up events. Attaching a task wraps its socket in a bufferevent whose callbacks get the task
 * as their argument; detaching undoes this. Work from other threads passes through a locked queue
 * and is run by the loop thread.
 */
#include "ev_port.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "event_timers.h"
#include "ev_task.h"
#include "logger.h"

ev_port::ev_port(std::unique_ptr<timer_backend> timers) : base_(event_base_new())
{
    // Without this, writing to a socket whose peer has closed could end the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the program
    timers_ = timers ? std::move(timers) : std::unique_ptr<timer_backend>(new event_timers(base_));
    tickers_.reset(new ticker_service(*timers_));
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        event *ev = evsignal_new(base_, sig, signal_cb, this);
        event_add(ev, nullptr);
        signals_.push_back(ev);
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ >= 0) {
        wake_ev_ = event_new(base_, wake_fd_, EV_READ | EV_PERSIST, wake_cb, this);
        event_add(wake_ev_, nullptr);
    } else {
        log(LOG_ERROR, "eventfd failed: loop wake-up unavailable");
    }
    tickers_->start_tick();
}

// Teardown runs against the order of construction: attached tasks, which must still be alive, are
// detached first, tickers go before the timers they refer to, and the base is freed after the
// events made on it.
ev_port::~ev_port()
{
    while (tasks_.count()) detach(*static_cast<ev_task *>(tasks_.at(0)));
    tickers_.reset();
    timers_.reset();
    for (event *ev : signals_) event_free(ev);
    if (wake_ev_) event_free(wake_ev_);
    if (wake_fd_ >= 0) close(wake_fd_);
    event_base_free(base_);
}

int ev_port::run()
{
    event_base_dispatch(base_);
    return 0;
}

void ev_port::stop()
{
    event_base_loopexit(base_, nullptr);
}

void ev_port::signal_cb(int fd, short, void *arg)
{
    auto *port = static_cast<ev_port *>(arg);
    // For a signal event, libevent passes the signal number where a descriptor would be; the hook
    // runs before the loop is told to end.
    port->on_signal(fd);
    port->stop();
}

void ev_port::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> hold(post_lock_);
        posted_.push_back(std::move(work));
    }
    // Written after the work is queued, so a woken loop finds it there.
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // the counter is saturated only if the loop is long gone; the work stays queued
    }
}

void ev_port::wake_cb(int fd, short, void *arg)
{
    auto *port = static_cast<ev_port *>(arg);
    uint64_t n;
    if (read(fd, &n, sizeof n) < 0) {
        // nothing to take: another pass took it
    }
    // Taking the whole queue lets the work run without the lock, so it may itself post; such
    // additions wait for another wake-up.
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> hold(port->post_lock_);
        work.swap(port->posted_);
    }
    for (auto &w : work) w();
}

void ev_port::attach(ev_task &task)
{
    if (task.bev_) return;
    tasks_.add(&task);
    // From here the bufferevent owns the socket, and freeing it closes the descriptor.
    task.bev_ = bufferevent_socket_new(base_, task.socket_descriptor(), BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(task.bev_, read_cb, write_cb, event_cb, &task);
    bufferevent_enable(task.bev_, EV_READ | EV_WRITE);
    task.on_attached();
}

void ev_port::detach(ev_task &task)
{
    tasks_.remove(&task);
    if (!task.bev_) return;
    bufferevent_disable(task.bev_, EV_READ | EV_WRITE);
    bufferevent_free(task.bev_);
    // Cleared before the hook, so the task already counts as detached when it runs.
    task.bev_ = nullptr;
    task.on_detached();
}

void ev_port::read_cb(bufferevent *, void *arg)
{
    static_cast<ev_task *>(arg)->on_read();
}

void ev_port::write_cb(bufferevent *, void *arg)
{
    static_cast<ev_task *>(arg)->on_write();
}

void ev_port::event_cb(bufferevent *, short what, void *arg)
{
    static_cast<ev_task *>(arg)->on_event(what);
}
