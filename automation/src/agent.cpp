// Hub side of hovo::Agent: connecting, the hello, reading packets and dispatching messages.
#include "agent.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "guard.h"
#include "json_numbers.h"
#include "log_mask.h"

namespace hovo {

namespace {

// Builds the usual "what: reason" text by making a std::system_error that is never thrown. The
// caller passes errno itself, so it has to be read before another system call can change it.
std::string system_error_text(int err, const char *what)
{
    return std::system_error(err, std::system_category(), what).what();
}

}  // namespace

Agent::Agent() : Agent(HUB_SOCKET, CLIENT_ADDRESS) {}

Agent::Agent(std::string hubSocket, std::string clientName)
    : hub_socket_(std::move(hubSocket)), client_name_(std::move(clientName))
{
    // Both watchers are only prepared here: -1 stands in for the socket until connect() sets the
    // real one, and neither runs before connect() or retryLater() starts it.
    ev_io_init(&io_, &Agent::ioThunk, -1, EV_READ);
    io_.data = this;
    ev_timer_init(&reconn_timer_, &Agent::reconnThunk, RECONNECT_DELAY, 0.);
    reconn_timer_.data = this;
}

Agent::~Agent()
{
    // Closing the socket first makes connected() false, so nothing below can still send to the
    // hub.
    reset();
    // Methods that outlive the link must send nothing when they are destroyed.
    for (auto &entry : methods_) {
        // MethodRef::reset() returns at once on an empty name, so a MethodRef destroyed after this
        // link does not reach back into it.
        entry.second->name_.clear();
        entry.second->handler_ = nullptr;
    }
    methods_.clear();
    ev_io_stop(EV_DEFAULT_ &io_);
    ev_timer_stop(EV_DEFAULT_ &reconn_timer_);
}

void Agent::setLanSenders(LanSender toDevice, LanSender toPubSub)
{
    lan_device_ = std::move(toDevice);
    lan_pubsub_ = std::move(toPubSub);
}

// Makes one attempt: it ends either with the read watcher running or with the retry timer running,
// and a second call in either state throws. lostConnection() and the timer callback may call it
// again because by then neither watcher is active.
void Agent::connect()
{
    if (ev_is_active(&io_) || ev_is_active(&reconn_timer_))
        throw std::logic_error("Agent::connect can only be called once");

    // SOCK_SEQPACKET keeps message boundaries, so one recv() yields one whole JSON message and no
    // framing is needed.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        connectFailed(system_error_text(errno, "socket()"));
        retryLater();
        return;
    }

    struct sockaddr_un self = {};
    self.sun_family = AF_UNIX;
    // An abstract address starts with a NUL byte, which the zeroed sun_path already holds, so the
    // name is copied from index 1. The length passed to bind() must count just that NUL and the
    // name, 3 bytes for "na", because trailing zeros would become part of the name.
    size_t name_length = std::min(client_name_.size(), sizeof self.sun_path - 1);
    memcpy(self.sun_path + 1, client_name_.data(), name_length);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&self), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_length)) < 0) {
        // The text is built before close(), which could overwrite errno.
        connectFailed(system_error_text(errno, "bind()"));
        ::close(fd);
        retryLater();
        return;
    }

    struct sockaddr_un hub = {};
    hub.sun_family = AF_UNIX;
    strncpy(hub.sun_path, hub_socket_.c_str(), sizeof hub.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&hub), socklen_t(offsetof(sockaddr_un, sun_path) + strlen(hub.sun_path))) < 0) {
        connectFailed(system_error_text(errno, "connect()") + " (" + hub_socket_ + ")");
        ::close(fd);
        retryLater();
        return;
    }

    fd_ = fd;
    // The watcher must be running before the hello, since sendRaw() refuses to send while it is
    // inactive. The signal follows the hello, so its listeners run after the registrations were
    // attempted.
    ev_io_set(&io_, fd_, EV_READ);
    ev_io_start(EV_DEFAULT_ &io_);
    say_hello();
    connected_signal_();
    logger_.info(std::string("Established connection with hovo_agent") +
                 (connect_failures_ > 0 ? " after " + std::to_string(connect_failures_) + " failures" : ""));
    // Cleared only after the log line above has used the count.
    connect_failures_ = 0;
}

// Tries 1, 30, 60 and so on are warnings and those between are debug lines; with a retry every 2
// seconds that is roughly one warning a minute.
void Agent::connectFailed(const std::string &text)
{
    ++connect_failures_;
    if (connect_failures_ == 1)
        logger_.warn(text);
    else if (connect_failures_ % FAILURES_LOGGED_EVERY == 0)
        logger_.warn(text + ", " + std::to_string(connect_failures_) + " failures in a row");
    else
        logger_.debug("hub not reached, try " + std::to_string(connect_failures_));
}

// Sends the address binding first, then one registration for each entry of the method table, and
// stops at the first send that fails. It runs on each new connection, so methods added while the
// link was down are registered here.
bool Agent::say_hello()
{
    if (sendRaw("{\"method\":\"bind\",\"address\":" + std::to_string(BIND_ADDRESS) + "}") < 0) {
        logger_.warn(system_error_text(errno, "Agent: Error while bind address"));
        return false;
    }
    for (auto &entry : methods_) {
        if (sendRaw("{\"method\":\"register\",\"key\":\"" + entry.first + "\"}") < 0) {
            logger_.warn(system_error_text(errno, ("Error while register rpc method \"" + entry.first + "\"").c_str()));
            return false;
        }
    }
    return true;
}

// Returns the bytes sent, or -1 when the link is down, the text is too long or send() fails.
// Nothing is queued: a caller that needs delivery must send again, as RPCPromise does. A text of
// 1024 bytes still goes out, one of 1025 does not.
int Agent::sendRaw(const std::string &text)
{
    if (!ev_is_active(&io_)) return -1;
    if (text.size() > HUB_PACKET_MAX) {
        // The hub would drop it unread; the sender learns of it instead.
        logger_.error(boost::format("message of %1% bytes is longer than the hub takes (%2%), not sent: %3%") %
                      text.size() % HUB_PACKET_MAX % masked_text(text).substr(0, 200));
        return -1;
    }
    logger_.debug("Sending " + masked_text(text));
    // MSG_NOSIGNAL turns a hub that has gone away into an error return instead of a SIGPIPE that
    // would end the process.
    return int(::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

void Agent::ioThunk(struct ev_loop *, ev_io *w, int)
{
    Agent *self = static_cast<Agent *>(w->data);
    guarded(self->logger_, "hub read", [self] { self->io_cb(); });
}

void Agent::reconnThunk(struct ev_loop *, ev_timer *w, int)
{
    Agent *self = static_cast<Agent *>(w->data);
    guarded(self->logger_, "hub reconnect", [self] { self->reconn_timer_cb(); });
}

void Agent::retryLater()
{
    // A stopped libev timer keeps what was left of its interval: set it afresh each time.
    ev_timer_set(&reconn_timer_, RECONNECT_DELAY, 0.);
    ev_timer_start(EV_DEFAULT_ &reconn_timer_);
}

double Agent::retryDue() const
{
    if (!ev_is_active(&reconn_timer_)) return -1;
    return ev_timer_remaining(EV_DEFAULT_ const_cast<ev_timer *>(&reconn_timer_));
}

void Agent::reconn_timer_cb()
{
    // The timer has no repeat, so libev has already made it inactive when this runs and the check
    // in connect() passes.
    connect();
}

// Loops only to repeat a recv() broken by a signal. A packet left in the socket raises the next
// read event; a result of 0 or an unexpected error counts as a lost link.
void Agent::io_cb()
{
    char buf[RECV_MAX];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            onPacket(buf, size_t(n));
            // Leaves without touching fd_ again, because a handler run by the packet may have
            // closed or reset the link.
            return;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        logger_.warn(system_error_text(errno, "recv()"));
        break;
    }
    lostConnection();
}

void Agent::onPacket(const char *data, size_t length)
{
    json message;
    try {
        message = parse_outside(data, length);
    } catch (const std::exception &e) {
        // A packet that does not parse is dropped, and the connection stays up.
        logger_.warn(e.what());
        return;
    }
    feed(message);
}

void Agent::closeSocket()
{
    // The watcher is stopped before the descriptor is closed, so libev never polls a number the
    // system may hand out again. Setting fd_ to -1 makes a second call harmless.
    ev_io_stop(EV_DEFAULT_ &io_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Agent::lostConnection()
{
    logger_.info("Lost connection with hovo_agent");
    // Has to come before connect(), which throws while the read watcher is active. The first new
    // try is immediate, and only a failure waits for the timer. Pending calls stay in the table,
    // so their retransmissions resume over the new link.
    closeSocket();
    connect();
}

// Tries the sub-device path first, then the reply path, then the method path. A message with both
// a method and a result is offered to the pending calls, and if none has its id it goes on to the
// method table.
void Agent::feed(const json &message)
{
    try {
        logger_.debug("Received " + masked_text(message));
        if (message.is_object() && message.contains("sid")) {
            route_subdev(message);
            return;
        }
        // A request (a method without a result or an error) is never a reply, even when its id is
        // one of our pending calls: the cloud's ids and ours come from different counters.
        bool request = message.is_object() && message.contains("method") && !message.contains("result") &&
                       !message.contains("error");
        if (message.is_object() && message.contains("id")) {
            // A message id is a number: every program numbers its calls, and the hub numbers what
            // it forwards to the cloud and drops a request for the cloud with any other id. A
            // message whose id is no number is dropped here too, a request as well, rather than
            // served and answered under an id that no caller's counter gave.
            json_message_id(message.at("id"));
            if (!request && route_reply(message)) return;
        }
        if (message.is_object() && message.contains("method")) {
            route_method_call(message);
            return;
        }
        logger_.warn("Neither 'sid', 'id' or 'method' exist in message:" + masked_text(message));
    } catch (const std::exception &e) {
        // Exceptions from handlers end here too, before route_method_call() has sent its reply, so
        // such a request gets no answer.
        Logger::plainLine(Logger::join("Agent::feed() exception: ", e.what()));
    }
}

// Fields are read with at(), so a message lacking one throws before the sink is called and is not
// acknowledged either.
void Agent::route_subdev(const json &message)
{
    std::string sid = message.at("sid").get<std::string>();
    int from = message.contains("_from") ? json_address(message.at("_from")) : 0;
    std::string method = message.at("method").get<std::string>();
    const json &params = message.at("params");
    std::string model = message.at("model").get<std::string>();
    if (subdev_sink_) subdev_sink_(from, sid, method, params, model);
    if (message.contains("id")) {
        // The "OK" confirms receipt, whether or not a sink is set. With a sender of 5 and id 9 the
        // reply carries "_to" 5 and id 9; without a sender "_to" is left out.
        json reply = {{"id", message.at("id")}, {"result", json::array({"OK"})}};
        if (from > 0) reply["_to"] = from;
        sendRaw(reply.dump());
    }
}

void Agent::reset()
{
    closeSocket();
    ev_timer_stop(EV_DEFAULT_ &reconn_timer_);
    // The table holds weak references, so clearing it destroys no call: their timers run on, but
    // replies no longer find them. Methods and sinks are kept, and the next id is 2.
    pending_.clear();
    next_id_ = 1;
    logger_.warn("reset");
}

}  // namespace hovo
