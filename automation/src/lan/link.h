// lan::Link: the hub link's two UDP sockets toward Wi-Fi devices. The WLAN socket (port 54325)
// carries the legacy ports' calls and their replies; the publish/subscribe socket (54326) carries
// the publish/subscribe probes, requests, the devices' pushes and probe acks. Both speak the
// sealed packet format to port 54321 of the devices. Calls are RPCPromises of the hub link: the
// link routes a message with a "wlan" member (or a "hoVO.sub"/"hoVO.unsub" call) here.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent.h"
#include "json.h"
#include "lan/codec.h"
#include "logger.h"

class KeyValueDatabase;

namespace device {
class GatewayInfoChange;
}

namespace lan {

class Link {
public:
    // What the publish/subscribe side takes: a probe ack (the 32 bytes, sender, decimal did, clock
    // offset) and a deciphered message (message, decimal did, sender, clock offset; false when
    // it was not recognised).
    using ProbeAckSink = std::function<void(const uint8_t *, const sockaddr_in &, const std::string &, int64_t)>;
    using PushSink = std::function<bool(json &, const std::string &, const sockaddr_in &, int64_t)>;

    static constexpr double RETRY_FIRST = 0.1;
    static constexpr double RETRY_EVERY = 2.0;

    // A link over the engine's store (device tokens), its hub link (message ids, replies, and
    // the calls whose message names a LAN route) and the gateway record (the gateway's did); all
    // three outlive it.
    Link(KeyValueDatabase *store, hovo::Agent &agent, const device::GatewayInfoChange &record);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    int initWlanConnect();
    int initPubSubConnect();
    bool wlanOpen() const { return ev_is_active(&wlan_.io); }
    bool pubsubOpen() const { return ev_is_active(&pubsub_.io); }

    std::shared_ptr<hovo::RPCPromise> callWlan(const wlan_device &device, const char *method, const json &params);
    std::shared_ptr<hovo::RPCPromise> callWlan(const wlan_device &device, const std::string &sid, const char *method,
                                               const json &params);
    // Seal and send one message that carries a "wlan" member; the send result, 0 when the packet
    // could not be built, -1 when the socket is not open.
    int sendRawToWlan(json message, const std::string &text);
    int sendRawToWlanPubSub(json message, const std::string &text);
    // One publish/subscribe probe carrying the gateway's did to address, port 54321.
    bool sendPubSubScan(struct in_addr address);

    void setPubSubSinks(ProbeAckSink probe_ack, PushSink push);
    PacketCodec &codec() { return codec_; }
    // LAN calls still waiting for their reply (bounded by the calls' own lives).
    size_t outstanding() const { return calls_.size(); }

private:
    struct Socket {
        Link *link;
        const char *name;  // "initWlanConnect" / "initPubSubConnect"
        uint16_t port;
        int fd = -1;
        ev_io io;
        ev_timer retry;
        unsigned failures = 0;  // set-up failures in a row
    };
    // A failed set-up is retried every RETRY_EVERY seconds: the first failure is logged, then one
    // line per FAILURES_LOGGED_EVERY with the count, so a port held by another program does not
    // fill the log.
    static constexpr unsigned FAILURES_LOGGED_EVERY = 30;
    void setupFailed(Socket &s, const std::string &text);
    // Scan probes that could not be sent in a row (a gateway without its network): the first is
    // logged, then one line per FAILURES_LOGGED_EVERY with the count, and the first that goes out.
    unsigned scan_failures_ = 0;

    int open(Socket &s);
    void close(Socket &s);
    static void ioThunk(struct ev_loop *, ev_io *w, int events);
    static void retryThunk(struct ev_loop *, ev_timer *w, int);
    // One datagram of s into buffer: its size, or -1 when nothing usable arrived.
    ssize_t receive(Socket &s, uint8_t *buffer, sockaddr_in &from);
    void io_wlan_cb(int events);
    void io_pubsub_cb(int events);
    void takeReply(const json &message, uint64_t did);
    int sendSealed(Socket &s, json &message, const std::string &text, bool loud, const char *where);
    std::shared_ptr<hovo::RPCPromise> remember(uint32_t id, uint64_t did, std::shared_ptr<hovo::RPCPromise> call);

    Logger logger_{"hovo::Agent"};
    hovo::Agent &agent_;
    const device::GatewayInfoChange &record_;
    PacketCodec codec_;
    Socket wlan_{this, "initWlanConnect", WLAN_PORT};
    Socket pubsub_{this, "initPubSubConnect", PUBSUB_PORT};
    // LAN calls by message id with the did they went to: a reply is taken only from that did.
    std::map<uint32_t, std::pair<uint64_t, std::weak_ptr<hovo::RPCPromise>>> calls_;
    ProbeAckSink probe_ack_;
    PushSink push_;
};

}  // namespace lan
