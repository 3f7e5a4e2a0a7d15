/*
 * Runs two non-blocking UDP sockets on the default libev loop and carries JSON calls, replies and
 * pushes between the agent and Wi-Fi devices. A call gets its id from the agent and is noted with
 * the device's did; the agent passes the message to the senders set in the constructor, which seal
 * and send it. A datagram on the WLAN socket can only answer a noted call, while one on the
 * publish/subscribe socket goes to the sinks from setPubSubSinks(). A socket counts as open while
 * its io watcher is active; after a failed set-up a timer repeats it.
 */
#include "lan/link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <boost/format.hpp>

#include "device/gateway_info.h"
#include "guard.h"
#include "kv_database.h"
#include "log_mask.h"

namespace lan {

namespace {
// Takes errno at the moment of the call, so it has to come before anything that may change errno,
// such as close().
std::system_error socket_error(const char *what)
{
    return std::system_error(errno, std::system_category(), what);
}
}  // namespace

Link::Link(KeyValueDatabase *store, hovo::Agent &agent, const device::GatewayInfoChange &record)
    : agent_(agent), record_(record), codec_(logger_, store)
{
    // The watchers are only prepared here, the io one without a descriptor; open() starts them.
    // Their data pointer leads the static callbacks back to the Socket.
    for (Socket *s : {&wlan_, &pubsub_}) {
        ev_io_init(&s->io, &Link::ioThunk, -1, EV_READ);
        s->io.data = s;
        ev_timer_init(&s->retry, &Link::retryThunk, RETRY_FIRST, RETRY_EVERY);
        s->retry.data = s;
    }
    agent_.setLanSenders(
        [this](const json &message, const std::string &text) { sendRawToWlan(message, text); },
        [this](const json &message, const std::string &text) { sendRawToWlanPubSub(message, text); });
}

Link::~Link()
{
    // The agent outlives this link and its senders capture this, so they are taken away first. The
    // watchers live inside this object and have to be stopped before its memory goes.
    agent_.setLanSenders(nullptr, nullptr);
    close(wlan_);
    close(pubsub_);
    ev_timer_stop(EV_DEFAULT_ &wlan_.retry);
    ev_timer_stop(EV_DEFAULT_ &pubsub_.retry);
}

int Link::initWlanConnect()
{
    return open(wlan_);
}

int Link::initPubSubConnect()
{
    return open(pubsub_);
}

// Returns 0 whatever happens. A failure shows in wlanOpen() or pubsubOpen() staying false, and the
// retry timer then keeps calling this until a set-up succeeds.
int Link::open(Socket &s)
{
    if (ev_is_active(&s.io)) {
        logger_.warn(std::string(s.name) + "() can only be called once");
        return 0;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setupFailed(s, socket_error("socket()").what());
    } else {
        int on = 1;
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(s.port);
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            setupFailed(s, socket_error("setsockopt() enable broadcast").what());
            ::close(fd);
        } else if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
            setupFailed(s, socket_error("bind()").what());
            ::close(fd);
        } else {
            s.fd = fd;
            ev_io_set(&s.io, fd, EV_READ);
            ev_io_start(EV_DEFAULT_ &s.io);
            // Needed when this try came from the retry timer, which would otherwise fire again
            // every 2 seconds and only earn the warning above.
            ev_timer_stop(EV_DEFAULT_ &s.retry);
            logger_.info(std::string("Established Agent::") + s.name + " server" +
                         (s.failures > 0 ? " after " + std::to_string(s.failures) + " failures" : ""));
            s.failures = 0;
            return 0;
        }
    }
    // A try made by the running retry timer leaves it running, so tries follow its 2-second
    // period; restarting it here would make every retry come 0.1 s after the last, ten a second.
    if (!ev_is_active(&s.retry)) {
        ev_timer_set(&s.retry, RETRY_FIRST, RETRY_EVERY);
        ev_timer_start(EV_DEFAULT_ &s.retry);
    }
    return 0;
}

void Link::setupFailed(Socket &s, const std::string &text)
{
    ++s.failures;
    std::string where = " (UDP port " + std::to_string(s.port) + ")";
    // Failures 1, 30, 60 and so on are logged; at one try every 2 seconds that is about a line a
    // minute.
    if (s.failures == 1)
        logger_.warn(text + where);
    else if (s.failures % FAILURES_LOGGED_EVERY == 0)
        logger_.warn(text + where + ", " + std::to_string(s.failures) + " failures in a row");
}

void Link::close(Socket &s)
{
    // libev wants a watcher stopped before its descriptor is closed. With fd at -1 a second call
    // does nothing, and a socket that never opened may be closed too.
    ev_io_stop(EV_DEFAULT_ &s.io);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

void Link::retryThunk(struct ev_loop *, ev_timer *w, int)
{
    Socket *s = static_cast<Socket *>(w->data);
    guarded(s->link->logger_, s->name, [s] { s->link->open(*s); });
}

void Link::ioThunk(struct ev_loop *, ev_io *w, int events)
{
    Socket *s = static_cast<Socket *>(w->data);
    Link *link = s->link;
    guarded(link->logger_, s == &link->wlan_ ? "io_wlan_cb()" : "io_pubsub_cb()", [s, link, events] {
        if (s == &link->wlan_)
            link->io_wlan_cb(events);
        else
            link->io_pubsub_cb(events);
    });
}

ssize_t Link::receive(Socket &s, uint8_t *buffer, sockaddr_in &from)
{
    socklen_t fromlen = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC makes recvfrom() return the datagram's full length even when it exceeds the
        // buffer, which is how the check against PACKET_MAX below notices a cut datagram.
        n = recvfrom(s.fd, buffer, PACKET_MAX, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&from),
                     &fromlen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A failed receive is logged and the socket kept: the next datagram may well be fine.
        if (errno != EAGAIN && errno != EWOULDBLOCK) logger_.warn(socket_error("receiving on UDP port"));
        return -1;
    }
    if (size_t(n) > PACKET_MAX) {
        logger_.error(boost::format("datagram of %1% bytes truncated, from[%2%:%3%]; dropped") % n %
                      dotted(from.sin_addr.s_addr) % ntohs(from.sin_port));
        return -1;
    }
    return n;
}

void Link::io_wlan_cb(int events)
{
    if (events & (EV_ERROR | EV_IDLE)) {
        logger_.error("io_wlan_cb() unregister EV_ERROR and EV_IDLE");
        return;
    }
    if (!(events & EV_READ)) {
        logger_.error(events & EV_WRITE ? "io_wlan_cb() unregister EV_WRITE" : "io_wlan_cb() unregister EV_X");
        return;
    }
    uint8_t buffer[PACKET_MAX];
    sockaddr_in from = {};
    ssize_t n = receive(wlan_, buffer, from);
    if (n < 0) return;
    const std::string addr = dotted(from.sin_addr.s_addr);
    logger_.debug(boost::format("io_wlan_cb() from[%1%:%2%] recv[%3%]") % addr % ntohs(from.sin_port) % n);
    // An empty datagram carries nothing; the socket stays as it is.
    if (n == 0) return;
    if (ntohs(from.sin_port) != DEVICE_PORT) {
        logger_.debug("io_wlan_cb() port can't recognized.");
        return;
    }
    json message;
    if (!codec_.read(buffer, unsigned(n), from, message)) {
        logger_.error("msg_md5_check_and_aes_dec failed");
        return;
    }
    if (message.is_null()) return;  // a probe or probe ack: nothing to route
    Header h;
    // read() has changed the digest field and payload in place but not the did, so the header can
    // be parsed again here. This is the did whose token matched the checksum.
    check_frame(buffer, size_t(n), h);
    takeReply(message, h.did);
}

// Only replies to this link's own calls are taken from the LAN, and only from the device the call
// went to: a LAN host can neither answer another device's call nor reach the engine's methods.
void Link::takeReply(const json &message, uint64_t did)
{
    // A "method" member would make it a request, and an id that is a string or negative cannot
    // belong to a call made here.
    if (!message.is_object() || message.contains("method") || !message.contains("id") ||
        !message["id"].is_number_unsigned()) {
        logger_.warn(boost::format("not a reply, from did[%1%]: %2%") % did % masked_text(message));
        return;
    }
    uint64_t id = message["id"].get<uint64_t>();
    auto it = calls_.find(uint32_t(id));
    // The lookup uses the low 32 bits, so an id of 4294967297 would find call 1; the range check
    // rejects it.
    if (id > UINT32_MAX || it == calls_.end()) {
        logger_.debug(boost::format("reply %1% from did[%2%] matches no LAN call") % id % did);
        return;
    }
    if (it->second.first != did) {
        logger_.warn(boost::format("reply %1% from did[%2%] to a call of did[%3%] dropped") % id % did %
                     it->second.first);
        return;
    }
    // Removed before routing, so a repeated reply matches nothing.
    calls_.erase(it);
    agent_.route_reply(message);
}

void Link::io_pubsub_cb(int)
{
    uint8_t buffer[PACKET_MAX];
    sockaddr_in from = {};
    ssize_t n = receive(pubsub_, buffer, from);
    if (n < 0) return;
    Header h;
    // Header-only packets do not pass through codec_ here, so length and magic are checked by
    // hand. The length test comes before any byte of the buffer is looked at; packets that fail
    // are dropped without a log line.
    if (ntohs(from.sin_port) != DEVICE_PORT || n < ssize_t(HEADER_SIZE) || buffer[0] != MAGIC[0] ||
        buffer[1] != MAGIC[1])
        return;
    check_frame(buffer, size_t(n), h);
    const std::string did = std::to_string(h.did);
    // The inverse of the time in PacketCodec::write(): local time 1000 and device time 100 give
    // 900, which turns 1000 back into 100 when sending.
    const int64_t ts_offset = local_seconds() - int64_t(h.ts);
    if (n == ssize_t(HEADER_SIZE)) {
        bool known = memcmp(buffer + 16, "MSUB", 4) == 0 || memcmp(buffer + 16, "MDID", 4) == 0;
        if (!known) {
            known = true;
            for (size_t i = 16; i < 32; ++i) known = known && buffer[i] == 0xFF;
        }
        if (!known) {
            logger_.warn(boost::format("unexpected packet from did[%1%]") % did);
            print_hex_otu_msg(logger_, buffer, HEADER_SIZE);
            return;
        }
        // The sink gets a pointer to this stack buffer, so it must copy whatever it keeps beyond
        // the call.
        if (probe_ack_)
            probe_ack_(buffer, from, did, ts_offset);
        else
            logger_.debug(boost::format("probe ack from did[%1%], no publish/subscribe broker") % did);
        return;
    }
    json message;
    if (!codec_.read(buffer, unsigned(n), from, message)) {
        logger_.error("msg_md5_check_and_aes_dec failed!");
        return;
    }
    // Header-only packets were handled above, so a null value here means the sealed text itself
    // was JSON null.
    if (message.is_null()) {
        logger_.warn(boost::format("json_msg is null, from did[%1%]!") % did);
        print_hex_otu_msg(logger_, buffer, uint16_t(n));
        return;
    }
    try {
        if (!push_ || !push_(message, did, from, ts_offset))
            logger_.warn(boost::format("json_msg unrecognized, from did[%1%] %2%") % did % masked_text(message));
    } catch (const std::exception &e) {
        logger_.warn(e.what());
    }
}

// Notes which did a call went to, for takeReply(). The table holds a weak pointer, so it does not
// itself keep a call alive.
std::shared_ptr<hovo::RPCPromise> Link::remember(uint32_t id, uint64_t did, std::shared_ptr<hovo::RPCPromise> call)
{
    // Calls that ended without a reply leave here as new ones come.
    for (auto it = calls_.begin(); it != calls_.end();)
        it = it->second.second.expired() ? calls_.erase(it) : std::next(it);
    calls_.emplace(id, std::make_pair(did, std::weak_ptr<hovo::RPCPromise>(call)));
    return call;
}

namespace {
// sendSealed() reads these four names back, so both places must change together.
json wlan_member(const wlan_device &d)
{
    return {{"did", d.did}, {"ip", d.ip}, {"port", d.port}, {"ts_offset", d.ts_offset}};
}
}  // namespace

std::shared_ptr<hovo::RPCPromise> Link::callWlan(const wlan_device &device, const char *method, const json &params)
{
    uint32_t id = agent_.nextMessageId();
    json message = {{"id", id}, {"method", method}, {"params", params}, {"wlan", wlan_member(device)}};
    return remember(id, device.did, agent_.makeCall(id, message));
}

std::shared_ptr<hovo::RPCPromise> Link::callWlan(const wlan_device &device, const std::string &sid,
                                                 const char *method, const json &params)
{
    uint32_t id = agent_.nextMessageId();
    json message = {{"id", id}, {"method", method}, {"params", params}, {"sid", sid}, {"wlan", wlan_member(device)}};
    return remember(id, device.did, agent_.makeCall(id, message));
}

// message is taken by value because sendSealed() removes a member from it; the caller's stays
// whole.
int Link::sendRawToWlan(json message, const std::string &text)
{
    return sendSealed(wlan_, message, text, false, "Agent::sendRawToWlan() sendto()");
}

int Link::sendRawToWlanPubSub(json message, const std::string &text)
{
    return sendSealed(pubsub_, message, text, true, "Agent::sendRawToWlanPubSub() sendto()");
}

// loud picks the log level for a packet that cannot be built: error for publish/subscribe, debug
// for WLAN calls. A missing or mistyped "wlan" member throws a JSON exception out of here.
int Link::sendSealed(Socket &s, json &message, const std::string &text, bool loud, const char *where)
{
    if (!ev_is_active(&s.io)) return -1;
    json wlan = message.at("wlan");
    wlan_device d;
    d.did = wlan.at("did").get<uint64_t>();
    d.ip = wlan.at("ip").get<uint32_t>();
    d.port = wlan.at("port").get<uint16_t>();
    d.ts_offset = wlan.at("ts_offset").get<int64_t>();
    message.erase("wlan");
    // What goes out is dumped from message after the address is removed; text serves only the log
    // line on failure.
    std::string body = message.dump();
    uint8_t packet[PACKET_MAX] = {};
    unsigned length = 0;
    const std::string addr = dotted(htonl(d.ip));
    if (!codec_.write(d, body.data(), unsigned(body.size()), packet, &length)) {
        auto line1 = boost::format("msgMD5CheckAesEncThenSend() failed, did:%1% [%2%:%3%]") % d.did % addr % DEVICE_PORT;
        std::string line2 = "msgMD5CheckAesEncThenSend() failed " + masked_text(text);
        if (loud) {
            logger_.error(line1);
            logger_.error(line2);
        } else {
            logger_.debug(line1);
            logger_.debug(line2);
        }
        return 0;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(d.ip);
    to.sin_port = htons(DEVICE_PORT);
    ssize_t sent = sendto(s.fd, packet, length, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (sent < 0) logger_.warn(socket_error(where));
    logger_.debug(boost::format("::sendto did: %1% [%2%:%3%], msglen[%4%] payloadlen[%5%]") % d.did % addr %
                  DEVICE_PORT % sent % (sent - ssize_t(HEADER_SIZE)));
    logger_.debug("send local rpc: " + masked_text(body));
    return int(sent);
}

bool Link::sendPubSubScan(struct in_addr address)
{
    logger_.debug("sendPubSubScan device discovery.");
    const std::string &gw = record_.did_;
    if (gw.empty()) {
        logger_.error("can't get gatewaydid from device.conf");
        return false;
    }
    uint64_t gw_did;
    try {
        size_t used = 0;
        gw_did = std::stoull(gw, &used, 10);
        // stoull() stops at the first non-digit, so 12ab gives 12 with used at 2 of 4 characters.
        // It also accepts a minus sign, turning -1 into 18446744073709551615. Both are refused.
        if (used != gw.size() || gw[0] == '-') throw std::invalid_argument("stoull");
    } catch (const std::exception &e) {
        logger_.error(e.what());
        return false;
    }
    uint8_t probe[HEADER_SIZE];
    mdid_probe(probe, gw_did);
    logger_.debug(boost::format("MDID send to: %1%") % dotted(address.s_addr));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(DEVICE_PORT);
    if (pubsub_.fd < 0 ||
        sendto(pubsub_.fd, probe, sizeof probe, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
        const std::string text = socket_error("send MDID").what();
        if (++scan_failures_ == 1) {
            logger_.error(text);
        } else if (scan_failures_ % FAILURES_LOGGED_EVERY == 0) {
            logger_.error(boost::format("%1% (%2% times in a row)") % text % scan_failures_);
        } else {
            logger_.debug(boost::format("%1% (%2% times in a row)") % text % scan_failures_);
        }
        return false;
    }
    // After 5 failures this reports the recovery with that count; a lone failure passes without
    // it.
    if (scan_failures_ > 1) logger_.info(boost::format("send MDID: sent again after %1% failures") % scan_failures_);
    scan_failures_ = 0;
    return true;
}

// Each call replaces both sinks. Either may be empty, as io_pubsub_cb() tests them before use.
void Link::setPubSubSinks(ProbeAckSink probe_ack, PushSink push)
{
    probe_ack_ = std::move(probe_ack);
    push_ = std::move(push);
}

}  // namespace lan
