// hovo::Agent: the engine's one link to the local message hub ("/tmp/hovo_agent.socket", bind
// address 16). It connects and re-connects, binds and registers the engine's methods (the hello),
// reads one packet per read event and dispatches each message to the sub-device path, the reply
// path (pending calls by message id) or the method path. Calls to the cloud client and to other
// local programs are RPCPromises, re-sent every 3 seconds until answered, timed out or stopped.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/signals2/signal.hpp>

#include "json.h"
#include "logger.h"
#include "promise.h"

namespace hovo {

class Agent;

// The error a call is rejected with when its time runs out.
class TimeoutException : public std::runtime_error {
public:
    TimeoutException() : std::runtime_error("Timeout") {}
};

// One method the engine serves, registered with the hub link from construction until reset() or
// destruction. Owned by the component that serves it; neither copied nor moved; the link
// outlives it.
class MethodRef {
public:
    using Handler = std::function<json(int, const json &)>;

    // Throws std::runtime_error "<name> method bind conflict" when the name is taken.
    MethodRef(Agent &agent, std::string name, Handler handler);
    ~MethodRef();
    MethodRef(const MethodRef &) = delete;
    MethodRef &operator=(const MethodRef &) = delete;

    bool sendRegister();
    bool sendUnregister();
    void reset();

    const std::string &name() const { return name_; }

private:
    friend class Agent;
    Agent &agent_;
    std::string name_;
    Handler handler_;
};

// One outgoing call until its reply, its time-out, stopPromise() or its destruction.
class RPCPromise : public Promise<json> {
public:
    static std::shared_ptr<RPCPromise> create(Agent &agent, unsigned id, std::string text);
    ~RPCPromise() override;

    // (Re)arms the time-out once; without it the call never times out.
    void setTimeout(double seconds);
    void send();
    void feed(const json &reply);

    int getMsgId() override { return int(id_); }
    void stopPromise() override;

    bool sent() const { return sent_; }
    const struct timeval &firstSendTime() const { return first_send_; }
    struct timeval reply_time = {0, 0};

private:
    RPCPromise(Agent &agent, unsigned id, std::string text);
    static void onRetransmitTimer(struct ev_loop *, ev_timer *w, int);
    static void onTimeoutTimer(struct ev_loop *, ev_timer *w, int);
    void timeout();

    Agent &agent_;
    unsigned id_;
    std::string text_;
    ev_timer retransmit_;
    ev_timer timeout_;
    bool sent_ = false;
    struct timeval first_send_ = {0, 0};
};

class Agent {
public:
    // The engine's fixed abstract client address: a NUL byte and these two characters. Binding
    // it makes a second engine on the same system fail to connect.
    static constexpr char CLIENT_ADDRESS[] = "na";
    static constexpr char HUB_SOCKET[] = "/tmp/hovo_agent.socket";
    static constexpr unsigned BIND_ADDRESS = 16;
    static constexpr size_t RECV_MAX = 4096;
    // The hub reads at most this much of one packet and drops a longer one.
    static constexpr size_t HUB_PACKET_MAX = 1024;
    static constexpr double RECONNECT_DELAY = 2.0;
    // A hub that stays away is named at the first failed try, then once per this many tries with
    // the count, not every 2 s.
    static constexpr unsigned FAILURES_LOGGED_EVERY = 30;
    static constexpr uint32_t MESSAGE_ID_LIMIT = 0x7FFFFFFF;

    // What the sub-device path hands on: (sender, sid, method, params, model).
    using SubdevSink = std::function<void(int, const std::string &, const std::string &, const json &, const std::string &)>;
    // Where a call whose message names a LAN route ("wlan", "hoVO.sub", "hoVO.unsub") goes.
    using LanSender = std::function<void(const json &, const std::string &)>;

    Agent();
    // A link to another hub socket under another abstract name, which a unit test gives so that it
    // reaches nothing of the machine's; the engine uses the fixed ones above.
    Agent(std::string hubSocket, std::string clientName);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // -- connection (hub side) --
    void connect();
    bool say_hello();
    int sendRaw(const std::string &text);
    void feed(const json &message);
    // Decodes one received packet (bytes, length) and dispatches it.
    void onPacket(const char *data, size_t length);
    void route_subdev(const json &message);
    void reset();
    bool connected() const { return ev_is_active(&io_); }
    // Seconds by the loop's clock until the next try of a link that waits for one; negative when
    // none waits.
    double retryDue() const;
    // Failed tries since the link was last up.
    unsigned connectFailures() const { return connect_failures_; }

    boost::signals2::signal<void()> connected_signal_;

    void setSubdevSink(SubdevSink sink) { subdev_sink_ = std::move(sink); }
    void setLanSenders(LanSender toDevice, LanSender toPubSub);

    // -- methods and calls (request side) --
    void route_method_call(const json &message);
    bool route_reply(const json &message);
    std::shared_ptr<RPCPromise> callOT(const char *method, const json &params);
    bool sendtoOT(const char *method, const json &params);
    std::shared_ptr<RPCPromise> callLocal(unsigned to, const char *method, const json &params);
    std::shared_ptr<RPCPromise> callLocal(unsigned to, const std::string &sid, const char *method, const json &params);
    bool sendtoLocal(unsigned to, const char *method, const json &params);

    // The next message id: 2, 3, ..., 2147483647, then 2 again.
    uint32_t nextMessageId();
    // Sets the counter (the test driver uses it to reach the wrap).
    void seedMessageId(uint32_t value) { next_id_ = value; }
    // Removes a call from the pending table (callers that cancel a call).
    void forgetPending(uint32_t id) { pending_.erase(id); }
    bool isPending(uint32_t id) const { return pending_.count(id) != 0; }
    // A call of an already numbered message, entered in the pending table (the LAN link's calls).
    std::shared_ptr<RPCPromise> makeCall(uint32_t id, const json &message);

private:
    friend class MethodRef;
    friend class RPCPromise;

    static void ioThunk(struct ev_loop *, ev_io *w, int);
    static void reconnThunk(struct ev_loop *, ev_timer *w, int);
    void io_cb();
    void reconn_timer_cb();
    void lostConnection();
    void retryLater();
    void connectFailed(const std::string &text);
    void closeSocket();
    void routeCall(const json &message, const std::string &text);
    void addMethod(MethodRef *ref);
    void removeMethod(const std::string &name);

    Logger logger_{"hovo::Agent"};
    std::string hub_socket_;
    std::string client_name_;
    uint32_t next_id_ = 1;
    std::map<uint32_t, std::weak_ptr<RPCPromise>> pending_;
    std::map<std::string, MethodRef *> methods_;
    ev_io io_;
    ev_timer reconn_timer_;
    int fd_ = -1;
    unsigned connect_failures_ = 0;  // failed tries in a row
    SubdevSink subdev_sink_;
    LanSender lan_device_;
    LanSender lan_pubsub_;
};

}  // namespace hovo
