/*
 * Carries a socket through dialling, connected and lost states on the event loop. A dial either
 * connects at once, waits for write readiness, or fails; the last two leave the ticker running,
 * unless a failed dial may not be repeated. Success attaches the socket to the port, which then
 * owns and closes it; until then the descriptor is closed here. The connecting and connected flags
 * decide what a callback means, so they are changed before a new dial starts.
 */
#include "connector_task.h"

#include <errno.h>
#include <string.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ev_port.h"
#include "logger.h"

connector_task::connector_task(ev_port &port, bool reconnect)
    : ev_task(port), ev_ticker(3000, 1), reconnect_(reconnect)
{
}

connector_task::~connector_task()
{
    // The subclass is gone already: release quietly, without its hooks or name.
    port().tickers().stop_ticker(*this);
    drop_pending();
    if (attached()) port().detach(*this);
    if (fd_ >= 0) close(fd_);
}

int connector_task::connect()
{
    if (connecting_ || connected_) return 0;
    log(LOG_DEBUG, "connecting to %s", name());
    drop_pending();
    // A dial that failed or timed out leaves its descriptor behind; it is closed here before the
    // next one replaces it.
    if (fd_ >= 0 && !attached()) {
        close(fd_);
        fd_ = -1;
    }
    int fd = -1;
    int r = open_socket(fd);
    // Saved at once, since the logging and close calls below may overwrite errno.
    int err = errno;
    if (r == 0) {
        fd_ = fd;
        log(LOG_DEBUG, "connected with %s", name());
        link_up();
        return 1;
    }
    if (err == EINPROGRESS && fd >= 0) {
        fd_ = fd;
        // A socket whose connect is in progress turns writable when the attempt ends, whether it
        // succeeded or failed.
        pending_ = event_new(port().base(), fd_, EV_WRITE, completed_cb, this);
        event_add(pending_, nullptr);
    } else if (fd >= 0) {
        close(fd);
    }
    if (err != EINPROGRESS) note_failure(err);
    if (err != EINPROGRESS && !reconnect_) return 0;
    // Also set after an immediate failure with reconnect on: no connect is pending then, and the
    // ticker only spaces out the next dial.
    connecting_ = true;
    on_connecting(true);
    port().tickers().start_ticker(*this);
    return 1;
}

void connector_task::note_failure(int err)
{
    ++failures_;
    if (failures_ == 1) {
        log(LOG_ERROR, "can't connect to %s: %s", name(), strerror(err));
    } else if (failures_ % CONNECT_FAILURES_PER_LINE == 0) {
        log(LOG_ERROR, "still can't connect to %s: %s (%u failed attempts)", name(), strerror(err), failures_);
    }
}

void connector_task::link_up()
{
    if (failures_ > 0) log(LOG_WARNING, "connected with %s after %u failed attempts", name(), failures_);
    failures_ = 0;
    port().tickers().stop_ticker(*this);
    // Needs the descriptor already stored, because the port builds the buffered connection over
    // it.
    port().attach(*this);
    connected_ = true;
    on_link_state(true);
}

void connector_task::drop_pending()
{
    if (!pending_) return;
    event_free(pending_);
    pending_ = nullptr;
}

void connector_task::completed_cb(int fd, short, void *arg)
{
    auto *task = static_cast<connector_task *>(arg);
    task->drop_pending();
    int err = 0;
    socklen_t len = sizeof err;
    // Write readiness doesn't tell the outcome; the socket's pending error does, with 0 meaning
    // connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0 && task->connecting_) {
        task->on_write();
    } else {
        if (task->connecting_) task->note_failure(err);
        task->on_event(0);
    }
}

void connector_task::on_write()
{
    // While dialling, this call means the connect completed; afterwards it means the output can
    // take more data.
    if (connecting_) {
        connecting_ = false;
        on_connecting(false);
        link_up();
        log(LOG_DEBUG, "connected with %s", name());
        return;
    }
    if (connected_) flush();
}

void connector_task::on_event(short)
{
    if (connected_) {
        log(LOG_ERROR, "disconnected with %s", name());
        connected_ = false;
        on_link_state(false);
        // Detaching closes the socket and resets the descriptor through the detach hook, so a
        // redial starts without one.
        port().detach(*this);
    } else if (connecting_) {
        log(LOG_DEBUG, "connection error at %s", name());
        connecting_ = false;
        on_connecting(false);
        port().tickers().stop_ticker(*this);
        drop_pending();
    }
    // Half a received frame or unsent bytes of the old link must not run into the next one.
    rx_.clear();
    tx_.clear();
    if (reconnect_) connect();
}

void connector_task::connect_timeout()
{
    if (!connecting_) return;
    log(LOG_DEBUG, "connection timeout at %s", name());
    if (pending_) note_failure(ETIMEDOUT);  // a dial that failed at once was counted then
    // Cleared before redialling, because a dial returns early while this flag is set.
    connecting_ = false;
    on_connecting(false);
    drop_pending();
    if (reconnect_) connect();
}

void connector_task::cancel()
{
    if (connecting_) {
        log(LOG_DEBUG, "connection cancelled at %s", name());
        port().tickers().stop_ticker(*this);
        drop_pending();
        connecting_ = false;
        on_connecting(false);
    } else if (connected_) {
        log(LOG_DEBUG, "disconnected with %s", name());
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        connected_ = false;
        port().detach(*this);
        on_link_state(false);
    }
    // Closes only a socket the port never took; detaching has already closed an attached one and
    // set the descriptor to -1.
    if (fd_ >= 0 && !attached()) close(fd_);
    fd_ = -1;
}
