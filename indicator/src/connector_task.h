// A socket task that dials its peer and keeps dialling: a connect that is still in progress has
// 3000 ms (the task's own ticker, limit 1); a failure, a time-out or a lost link dials again at
// once when the reconnect flag is set, so a peer that is missing is tried every 3000 ms. The first
// failure is logged with the peer and the reason, then one line per CONNECT_FAILURES_PER_LINE
// failures with their count, and the link coming up after failures says how many there were.
#pragma once

#include "ev_task.h"
#include "ticker.h"

struct event;

class connector_task : public ev_task, public ev_ticker {
public:
    connector_task(ev_port &port, bool reconnect);
    ~connector_task() override;

    // 1 when connected or connecting afterwards, 0 when it gave up.
    int connect();
    // Teardown: ends a pending connect or the link without dialling again. (The destructor only
    // releases the socket: a subclass that wants the teardown's log lines and hooks cancels first.)
    void cancel();

    bool connected() const { return connected_; }
    bool connecting() const { return connecting_; }
    int socket_descriptor() const override { return fd_; }

    void on_write() override;
    void on_event(short what) override;
    void on_clock() override { connect_timeout(); }

    void connect_timeout();
    // Creates the socket in descriptor and connects it: 0 when connected, -1 otherwise with errno
    // set (EINPROGRESS: the connect goes on, descriptor kept).
    virtual int open_socket(int &descriptor) = 0;
    virtual void on_connecting(bool flag) {}
    virtual void on_link_state(bool up) {}
    virtual const char *name() const = 0;

protected:
    void on_detached() override { fd_ = -1; }

private:
    static void completed_cb(int fd, short what, void *arg);
    void link_up();
    void drop_pending();
    void note_failure(int err);

    bool reconnect_;
    bool connecting_ = false;
    bool connected_ = false;
    int fd_ = -1;
    event *pending_ = nullptr;  // write readiness of a connect in progress
    unsigned failures_ = 0;     // failed dials since the link was last up
};

// At one dial per 3 s: a line every 5 minutes while the peer stays away.
constexpr unsigned CONNECT_FAILURES_PER_LINE = 100;
