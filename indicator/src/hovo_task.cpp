/*
 * Ties the hub socket to the message logic. open_socket connects, on_attached puts a read event on
 * the descriptor, and on_link_state starts the conversation once the link is up. Each packet read
 * is framed and its objects go through deliver to msg_, whose messages come back through send.
 * send writes at once while it can; a full socket moves messages to queue_, which write_ev_ drains
 * in order.
 */
#include "hovo_task.h"

#include <errno.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "ev_port.h"
#include "framing.h"
#include "key_device.h"
#include "logger.h"

hovo_task::hovo_task(ev_port &port, command_runner &runner, msg_settings settings, std::string socket_path)
    : connector_task(port, true), path_(std::move(socket_path))
{
    msg_.reset(new hovo_msg(port.tickers(), *this, runner, std::move(settings)));
}

hovo_task::~hovo_task()
{
    // msg_ must still exist while the link is cancelled, since the link callbacks use it.
    cancel();
    msg_.reset();
}

void hovo_task::start_button()
{
    auto *key = new button(port(), msg_.get());
    msg_->attach_button(std::unique_ptr<keyer>(key));
    key->start_reader();
}

int hovo_task::open_socket(int &descriptor)
{
    descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The terminating NUL has to fit too; a longer path fails like a system call, with errno set.
    if (path_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    return ::connect(descriptor, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int hovo_task::frame_length(const uint8_t *data, size_t length)
{
    return ::frame_length(data, length);
}

void hovo_task::deliver(const uint8_t *data, size_t length)
{
    msg_->handle(reinterpret_cast<const char *>(data), length);
}

void hovo_task::on_link_state(bool up)
{
    if (!up) return;
    set_write_mode(false);
    msg_->on_link_up();
}

void hovo_task::on_attached()
{
    // Packets are read and written here, one at a time, so the buffered connection (which would
    // merge them into a stream) only owns the socket.
    int fd = socket_descriptor();
    read_ev_ = event_new(port().base(), fd, EV_READ | EV_PERSIST, readable, this);
    // Not added yet: it is one-shot, and send or flush_queue adds it when the socket is full.
    write_ev_ = event_new(port().base(), fd, EV_WRITE, writable, this);
    event_add(read_ev_, nullptr);
}

void hovo_task::on_detached()
{
    if (read_ev_) event_free(read_ev_);
    if (write_ev_) event_free(write_ev_);
    read_ev_ = write_ev_ = nullptr;
    // Messages waiting for the old connection are not carried over to the next one.
    queue_.clear();
    connector_task::on_detached();
}

void hovo_task::readable(int, short, void *arg)
{
    static_cast<hovo_task *>(arg)->read_packets();
}

void hovo_task::read_packets()
{
    std::vector<uint8_t> packet(MAX_PACKET);
    // At most 64 packets per wakeup leave the loop time for other events; the persistent read
    // event fires again for the rest. attached is asked each round, as handling a packet may drop
    // the link.
    for (int i = 0; i < 64 && attached(); i++) {
        // MSG_TRUNC returns the real packet length even when the buffer cut it, so a packet of
        // 70000 bytes is dropped below and not framed as 65536.
        ssize_t n = recv(socket_descriptor(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            on_event(BEV_EVENT_ERROR);
            return;
        }
        if (n == 0) {
            on_event(BEV_EVENT_EOF);
            return;
        }
        if (static_cast<size_t>(n) > packet.size()) {
            log(LOG_WARNING, "dropping a packet of %zd bytes (more than %zu)", n, packet.size());
            continue;
        }
        size_t left = frame_packet(packet.data(), static_cast<size_t>(n),
                                   [this](const uint8_t *d, size_t l) { deliver(d, l); });
        if (left) log(LOG_WARNING, "dropping %zu bytes of a packet that are no complete object", left);
    }
}

void hovo_task::send(const std::string &text)
{
    if (!attached()) return;
    // Sending directly now would overtake the queued messages; write_ev_ is already pending for
    // them.
    if (!queue_.empty()) {
        queue_.push_back(text);
        return;
    }
    ssize_t n = ::send(socket_descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        queue_.push_back(text);
        event_add(write_ev_, nullptr);
        return;
    }
    log(LOG_WARNING, "send to the hub failed: %s", strerror(errno));
}

void hovo_task::writable(int, short, void *arg)
{
    static_cast<hovo_task *>(arg)->flush_queue();
}

void hovo_task::flush_queue()
{
    while (!queue_.empty() && attached()) {
        const std::string &text = queue_.front();
        ssize_t n = ::send(socket_descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The refused message stays at the front and goes first at the next writable event.
            event_add(write_ev_, nullptr);
            return;
        }
        queue_.pop_front();
    }
}
