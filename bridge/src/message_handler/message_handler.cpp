/*
 * Shares one hub socket between a handler thread and senders on any thread. The handler loop
 * connects whenever no socket is open, waits in epoll and passes what it reads to the peer, whose
 * answers can come back in through message_send. A mutex covers the descriptor together with a
 * connection counter, and either side may close the socket after a failure, which makes the loop
 * connect again. message_handler_start has to run first; until then message_send returns -1.
 */
#include "message_handler/message_handler.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "utility/log.h"
#include "utility/timer.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "message_handler"

namespace velk {
namespace {

const char* const keys_hovo[] = {"get_properties", "set_properties", "actions"};
// Also the reconnect pace: with no socket in the epoll set the wait runs its full 2 s, so tries
// are about 2 s apart.
const int kEpollWaitMs = 2000;
const unsigned kFailurePauseMs = 1000;

std::atomic<HubLink*> process_link{nullptr};  // set once, before the handler thread starts

void add_epoll_event(int epfd, int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) VLOG(VLOG_ERROR, "epoll_ctl EPOLL_CTL_ADD failed!!");
}

void delete_epoll_event(int epfd, int fd, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &ev) < 0) VLOG(VLOG_ERROR, "epoll_ctl EPOLL_CTL_DEL failed!!");
}

}  // namespace

const char kHubSocketPath[] = "/tmp/hovo_agent.socket";

HubLink::HubLink(HubPeer& peer, std::string socket_path) : peer_(peer), path_(std::move(socket_path)) {}

int HubLink::connect_agent()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // Saved at once, because close and the calls after it may overwrite errno.
        const int err = errno;
        close(fd);
        // The first few failures in a row each get a line, then one a minute with the count.
        ++connect_failures_;
        const time_t now = time(nullptr);
        if (connect_failures_ <= kConnectFailuresLogged) {
            VLOG_FN("create_udp_connect_with_agent", VLOG_WARN, "Connect to server error: %s: %s", path_.c_str(),
                    strerror(err));
            connect_logged_at_ = now;
            connect_unlogged_ = 0;
        } else if (now - connect_logged_at_ >= kConnectFailureLogPeriod) {
            VLOG_FN("create_udp_connect_with_agent", VLOG_WARN,
                    "Connect to server error: %s: %s (%u failures since the last line, %u in a row)", path_.c_str(),
                    strerror(err), connect_unlogged_ + 1, connect_failures_);
            connect_logged_at_ = now;
            connect_unlogged_ = 0;
        } else {
            ++connect_unlogged_;
        }
        return -1;
    }
    if (connect_failures_ > kConnectFailuresLogged)
        VLOG_FN("create_udp_connect_with_agent", VLOG_INFO, "connected to %s after %u failed tries", path_.c_str(),
                connect_failures_);
    connect_failures_ = 0;
    return fd;
}

// Publishes the socket before calling the peer, so the peer can already send from its callbacks.
// The lock is released first, since send takes the same non-recursive mutex.
void HubLink::on_connected(int fd)
{
    {
        std::lock_guard<std::mutex> lock(fd_mutex_);
        ot_fd_ = fd;
        ++generation_;
        add_epoll_event(ep_fd_, fd, EPOLLIN);
    }
    try {
        peer_.onAgentServerConnected();
    } catch (const std::exception& e) {
        VLOG_FN("message_handler_start", VLOG_WARN, "exception: %s", e.what());
    }
    VLOG_FN("message_handler_start", VLOG_DEBUG, "register methods ...");
    for (const char* key : keys_hovo) {
        char text[256];
        int n = snprintf(text, sizeof text, "{\"method\":\"register\",\"key\":\"%s\"}", key);
        // Locked and checked anew for each key, because a sender on another thread may drop the
        // socket between two registrations.
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (ot_fd_ >= 0) (void)::send(ot_fd_, text, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    try {
        peer_.on_registered();
    } catch (const std::exception& e) {
        VLOG_FN("message_handler_start", VLOG_WARN, "exception: %s", e.what());
    }
}

void HubLink::run()
{
    ep_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event events[100];
    for (;;) {
        bool disconnected;
        {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            disconnected = ot_fd_ < 0;
        }
        if (disconnected) {
            int fd = connect_agent();
            if (fd >= 0) on_connected(fd);
        }
        // An error such as an interrupted wait gives -1, which skips the event loop and starts
        // another round.
        int n = epoll_wait(ep_fd_, events, 100, kEpollWaitMs);
        for (int i = 0; i < n; ++i) {
            bool current;
            {
                std::lock_guard<std::mutex> lock(fd_mutex_);
                // An event can be stale: a sender may have closed the socket after epoll_wait
                // returned it.
                current = events[i].data.fd == ot_fd_ && ot_fd_ >= 0;
            }
            if (current) handle_ot_event();
        }
    }
}

void HubLink::handle_ot_event()
{
    char buffer[kPacketTextMax + 1];
    memset(buffer, 0, sizeof buffer);
    ssize_t got;
    int err = 0;
    uint64_t generation;
    {
        // Read under the lock: a sender on another thread may close the socket at any time, and
        // its number must not be read after it was closed (and perhaps reused).
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (ot_fd_ < 0) return;
        generation = generation_;
        // The socket itself is blocking; without MSG_DONTWAIT an empty queue would hold the mutex
        // here and stall every sender.
        got = recv(ot_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        err = errno;
    }
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
    if (got <= 0) {
        VLOG_FN("handle_ot_event", VLOG_ERROR, "recv() ret:%d, %s", got < 0 ? err : 0, got < 0 ? strerror(err) : "closed");
        // Sleeps without the lock, and before the drop, so a hub that keeps failing is not retried
        // in a tight loop.
        velk_sleep(kFailurePauseMs);
        drop(generation);
        return;
    }
    size_t length = static_cast<size_t>(got);
    // A 2000-byte packet fills all 1500 bytes of the buffer and is cut to 1499, which leaves
    // buffer[1499] for the terminator.
    if (length > kPacketTextMax) length = kPacketTextMax;
    buffer[length] = '\0';
    handle_packet(buffer, length, peer_);
}

// If a reader and a sender both fail on connection 5, the first call closes it. Should connection
// 6 be up before the second call, that call still carries 5 and returns, even if the new socket
// got the same descriptor number.
void HubLink::drop(uint64_t generation)
{
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (ot_fd_ < 0 || generation != generation_) return;
    delete_epoll_event(ep_fd_, ot_fd_, EPOLLIN);
    close(ot_fd_);
    ot_fd_ = -1;
}

int HubLink::send(const char* text, int length)
{
    try {
        uint64_t generation;
        ssize_t sent;
        int err;
        {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            if (ot_fd_ < 0) {
                VLOG_FN("message_send", VLOG_WARN, "send msg failed: socket error!");
                return -1;
            }
            VLOG_FN("message_send", VLOG_INFO, "send message to cloud: %.*s", length, text);
            generation = generation_;
            // MSG_NOSIGNAL: a hub that went away must not end the process with SIGPIPE.
            sent = ::send(ot_fd_, text, static_cast<size_t>(length), MSG_NOSIGNAL);
            err = errno;
        }
        // A sequenced-packet send goes out whole or fails, so no partial count needs handling.
        if (sent < 0) {
            VLOG_FN("message_send", VLOG_ERROR, "fail to send message to ot: %d: %s", err, strerror(err));
            velk_sleep(kFailurePauseMs);
            drop(generation);
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        VLOG_FN("message_send", VLOG_WARN, "Exception: %s", e.what());
        return 0;
    }
}

void message_handler_start(HubPeer& peer)
{
    // The static initialiser runs once even with concurrent callers; a later call with another
    // peer changes nothing. The peer must outlive the detached thread, which keeps a reference to
    // it.
    static HubLink* link = [&peer] {
        auto* l = new HubLink(peer, kHubSocketPath);  // lives as long as its detached thread
        process_link = l;
        std::thread([l] { l->run(); }).detach();
        return l;
    }();
    (void)link;
}

int message_send(const char* text, int length)
{
    HubLink* link = process_link.load();
    if (link == nullptr) {
        VLOG(VLOG_WARN, "send msg failed: socket error!");
        return -1;
    }
    return link->send(text, length);
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
