/*
 * Keeps a table of the devices heard on the LAN and ties each record to the device's port. Probes
 * go out by timer; what comes back passes through onIOCb() to onDatagram(), which creates or
 * refreshes the record and hands the packet to the port. A record that stays silent ages, is
 * probed directly and is then asked about at the cloud, whose answer may move its address. New
 * tokens wait in pending_tokens_ until the store takes them. The timers and the socket watcher run
 * on the default libev loop, and the tables carry no lock.
 */
#include "device/legacy/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "device/device.h"
#include "device/gateway_info.h"
#include "device/legacy/port.h"
#include "guard.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "lan/device_token.h"
#include "lan/packet.h"

namespace device {
namespace legacy {

// strtoll gives 0 for text without digits and the largest value on overflow, so both results are
// refused, as is trailing text. "123" gives the key form of 123; "", "0" and "12x" give false and
// leave did untouched.
bool parseDeviceId(uint64_t &did, const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (v == 0 || v == 0x7FFFFFFFFFFFFFFFLL || *end != '\0') return false;
    did = did_key(uint64_t(v));
    return true;
}

// MSG_DONTWAIT turns a full send buffer into an error instead of a stalled event loop. ip is
// already in network order, so only the port number is converted.
int RemoteHovoAddress::sendto(const void *data, unsigned length)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(lan::DEVICE_PORT);
    return int(::sendto(sock, data, length, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), sizeof to));
}

// With no live port nothing can check the packet, so it counts as alive and refreshes last_seen;
// otherwise the port's verdict decides.
bool RemoteHovoAddress::feed(uint8_t *packet, unsigned size, const sockaddr_in &from)
{
    bool alive = true;
    if (auto port = legacy_port.lock()) alive = port->feed(packet, size, from, ts_offset);
    if (alive) last_seen = int32_t(ev_now(EV_DEFAULT));
    return alive;
}

namespace {
// Reads errno, so build the error before close() or another call that may change it.
std::system_error sys_error(const char *what)
{
    return std::system_error(errno, std::system_category(), what);
}
}  // namespace

// Throws when the socket cannot be set up. Each later failure closes the socket first, because the
// destructor does not run for an object whose constructor threw. The watchers start last, once
// nothing more here can fail.
Discovery::Discovery(KeyValueDatabase *store, hovo::Agent &agent, const GatewayInfoChange &record, lan::Link &link,
                     hovo::PubSubBroker &broker)
    : store_(store), agent_(agent), record_(record), link_(link), broker_(broker)
{
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) throw sys_error("create UDP socket");
    int on = 1;
    if (setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        auto e = sys_error("enable broadcast");
        ::close(sock_);
        throw e;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(sock_, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        auto e = sys_error("bind UDP port");
        ::close(sock_);
        throw e;
    }
    ev_io_init(&io_, &Discovery::ioThunk, sock_, EV_READ);
    io_.data = this;
    ev_timer_init(&maintain_, &Discovery::maintainThunk, maintain_first, maintain_period);
    maintain_.data = this;
    ev_timer_init(&neighbor_timer_, &Discovery::neighborThunk, neighbor_first, neighbor_period);
    neighbor_timer_.data = this;
    // Only prepared here: storeTokens() sets the delay and starts it when the store refuses a
    // token.
    ev_timer_init(&token_retry_, &Discovery::tokenRetryThunk, 0., 0.);
    token_retry_.data = this;
    ev_io_start(EV_DEFAULT_ &io_);
    ev_timer_start(EV_DEFAULT_ &maintain_);
    ev_timer_start(EV_DEFAULT_ &neighbor_timer_);
}

// The watchers stop first: they hold plain pointers to this object and one of them polls the
// socket that is closed next.
Discovery::~Discovery()
{
    ev_io_stop(EV_DEFAULT_ &io_);
    ev_timer_stop(EV_DEFAULT_ &maintain_);
    ev_timer_stop(EV_DEFAULT_ &neighbor_timer_);
    ev_timer_stop(EV_DEFAULT_ &token_retry_);
    ::close(sock_);
    // Ports still alive keep no pointer into the records that go now.
    for (auto &entry : ports_)
        if (auto port = entry.second.lock()) port->setAddress(nullptr);
    addresses_.clear();
    ports_.clear();
    neighbors_.clear();
    neighbor_query_.reset();
}

// The table owns the record, so the pointer is good only while the record stays in it; null means
// the device has not been heard.
RemoteHovoAddress *Discovery::address(uint64_t did)
{
    auto it = addresses_.find(did);
    return it == addresses_.end() ? nullptr : it->second.get();
}

// Failures 1, 30, 60 and so on in a row are logged as errors, the others at debug level. One
// success resets the count, so the next outage is reported at its first failure again.
bool Discovery::sendProbe(struct in_addr address)
{
    uint8_t probe[lan::HEADER_SIZE];
    lan::otu_probe(probe);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(lan::DEVICE_PORT);
    if (::sendto(sock_, probe, sizeof probe, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
        const std::string text = sys_error("send query").what();
        if (++probe_failures_ == 1) {
            logger_.error(text);
        } else if (probe_failures_ % PROBE_FAILURES_LOGGED_EVERY == 0) {
            logger_.error(boost::format("%1% (%2% times in a row)") % text % probe_failures_);
        } else {
            logger_.debug(boost::format("%1% (%2% times in a row)") % text % probe_failures_);
        }
        return false;
    }
    if (probe_failures_ > 1) logger_.info(boost::format("send query: sent again after %1% failures") % probe_failures_);
    probe_failures_ = 0;
    return true;
}

// Sending to this address works only because the constructor set SO_BROADCAST.
bool Discovery::sendBroadcastScanCb()
{
    logger_.debug("Boradcast device discovery.");
    struct in_addr all;
    all.s_addr = htonl(INADDR_BROADCAST);
    return sendProbe(all);
}

bool Discovery::sendUnicastScan(struct in_addr address)
{
    logger_.debug("unicast device discovery");
    logger_.debug(lan::dotted(address.s_addr));
    return sendProbe(address);
}

// libev takes a plain function, so the object comes back through w->data, which the constructor
// filled; the timer thunks work the same way.
void Discovery::ioThunk(struct ev_loop *, ev_io *w, int)
{
    Discovery *self = static_cast<Discovery *>(w->data);
    guarded(self->logger_, "LegacyDiscovery::onIOCb", [self] { self->onIOCb(); });
}

void Discovery::maintainThunk(struct ev_loop *, ev_timer *w, int)
{
    Discovery *self = static_cast<Discovery *>(w->data);
    guarded(self->logger_, "LegacyDiscovery::onDeviceMaintainCb", [self] { self->onDeviceMaintain(); });
}

void Discovery::neighborThunk(struct ev_loop *, ev_timer *w, int)
{
    Discovery *self = static_cast<Discovery *>(w->data);
    guarded(self->logger_, "LegacyDiscovery::onNeighborDevInfoCb", [self] { self->onNeighborDevInfo(); });
}

void Discovery::tokenRetryThunk(struct ev_loop *, ev_timer *w, int)
{
    Discovery *self = static_cast<Discovery *>(w->data);
    guarded(self->logger_, "LegacyDiscovery::storeTokens", [self] { self->storeTokens(); });
}

void Discovery::storeTokens()
{
    // ev_timer_set() below must not touch an active timer, and setToken() can lead here while a
    // retry is still waiting.
    ev_timer_stop(EV_DEFAULT_ &token_retry_);
    for (auto it = pending_tokens_.begin(); it != pending_tokens_.end();) {
        if (!store_->update(it->first, it->second)) break;  // the store logs the failure once
        it = pending_tokens_.erase(it);
    }
    if (pending_tokens_.empty()) {
        if (token_failures_ != 0)
            logger_.warn(boost::format("device tokens stored after %1% failed attempts") % token_failures_);
        token_failures_ = 0;
        token_retry_delay_ = 0;
        return;
    }
    // The count goes up on every failed pass, but only the first of a row is logged here.
    if (token_failures_++ == 0)
        logger_.error(boost::format("%1% device token(s) not stored (%2%), trying again") % pending_tokens_.size() %
                      KeyValueDatabase::reason(store_->lastErrno()));
    // With the default settings the delay goes 0, 1, 2, 4, 4. A setToken() call in between tries
    // at once and, if the store refuses again, lengthens the delay too.
    token_retry_delay_ = token_retry_delay_ == 0 ? token_retry_first : std::min(token_retry_delay_ * 2, token_retry_max);
    ev_timer_set(&token_retry_, token_retry_delay_, 0.);
    ev_timer_start(EV_DEFAULT_ &token_retry_);
}

// Makes a single pass and starts no timer, as no loop is left to fire it. What the store refuses
// stays pending, so the caller can try again and set last on the final try.
bool Discovery::storeTokensAtStop(bool last)
{
    if (pending_tokens_.empty()) return true;
    ev_timer_stop(EV_DEFAULT_ &token_retry_);
    for (auto it = pending_tokens_.begin(); it != pending_tokens_.end();) {
        if (!store_->update(it->first, it->second)) break;
        it = pending_tokens_.erase(it);
    }
    if (pending_tokens_.empty()) {
        logger_.warn(boost::format("device tokens stored after %1% failed attempts") % (token_failures_ + 1));
        token_failures_ = 0;
        return true;
    }
    ++token_failures_;
    if (last)
        logger_.error(boost::format("%1% device token(s) not stored at the stop (%2%)") % pending_tokens_.size() %
                      KeyValueDatabase::reason(store_->lastErrno()));
    return false;
}

void Discovery::onIOCb()
{
    uint8_t buffer[lan::PACKET_MAX];
    struct sockaddr_in from = {};
    socklen_t fromlen = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC makes recvfrom return the full length of a datagram even when the buffer holds
        // only part of it; the size check below relies on that. One datagram is read per call:
        // libev reports readiness again while more are waiting.
        n = recvfrom(sock_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&from),
                     &fromlen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Logged and the socket kept: the next datagram may well be fine.
        if (errno != EAGAIN && errno != EWOULDBLOCK) logger_.warn(sys_error("receiving on UDP port"));
        return;
    }
    if (size_t(n) > sizeof buffer) {
        logger_.error(boost::format("datagram of %1% bytes truncated, from[%2%]; dropped") % n %
                      lan::dotted(from.sin_addr.s_addr));
        return;
    }
    onDatagram(buffer, size_t(n), from);
}

// The record that goes to make room: the oldest one without a port (a spoofed did never keeps a
// real device out for good).
bool Discovery::makeRoom(uint64_t did)
{
    auto victim = addresses_.end();
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
        // A port keeps a plain pointer to its record, so a record with a live port must not be
        // erased. An entry in ports_ protects the record as well.
        if (!it->second->legacy_port.expired() || ports_.count(it->first)) continue;
        // The comparison is strict: among records of equal age the first in key order goes.
        if (victim == addresses_.end() || it->second->age > victim->second->age) victim = it;
    }
    if (victim == addresses_.end()) {
        logger_.warn(boost::format("Maximum number of devices exceeded. Device (did=%1%) lost.") % did_number(did));
        return false;
    }
    logger_.info(boost::format("Device (did: %1%) forgotten to make room.") % did_number(victim->first));
    addresses_.erase(victim);
    return true;
}

// Joins both directions: the record holds the port weakly, the port gets a plain pointer to the
// record. An expired entry is dropped, since assign() makes no port while the did is still in
// ports_.
void Discovery::link(RemoteHovoAddress &record, uint64_t did)
{
    auto it = ports_.find(did);
    if (it == ports_.end()) return;
    if (auto port = it->second.lock()) {
        record.legacy_port = port;
        port->setAddress(&record);
    } else {
        ports_.erase(it);
    }
}

void Discovery::onDatagram(uint8_t *packet, size_t size, const sockaddr_in &from)
{
    // Only datagrams sent from the device port with the right magic go on, so others never create
    // a record. The size test comes before the reads of the packet's first bytes.
    if (ntohs(from.sin_port) != lan::DEVICE_PORT || size < lan::HEADER_SIZE || packet[0] != lan::MAGIC[0] ||
        packet[1] != lan::MAGIC[1])
        return;
    lan::Header h;
    lan::Frame frame = lan::check_frame(packet, size, h);
    if (frame == lan::Frame::LongerThanSays || frame == lan::Frame::ShorterThanSays) {
        logger_.warn(boost::format("datagram of %1% bytes says msglen %2%, from[%3%]; dropped") % size % h.msglen %
                     lan::dotted(from.sin_addr.s_addr));
        return;
    }
    const uint64_t did = did_key(h.did);
    // The offset is our clock minus the device's: local 1000 and stamp 400 give 600, which
    // LegacyPort::sendRaw() subtracts again to stamp its packets in device time.
    const int64_t ts_offset = lan::local_seconds() - int64_t(h.ts);
    const bool probe = frame == lan::Frame::Probe || frame == lan::Frame::ProbeAck;
    auto it = addresses_.find(did);
    RemoteHovoAddress *record;
    if (it == addresses_.end()) {
        // With a full table either an old record goes or this datagram is dropped.
        if (addresses_.size() >= MAX_RECORDS && !makeRoom(did)) return;
        auto r = std::make_shared<RemoteHovoAddress>();
        r->sock = sock_;
        r->ip = from.sin_addr.s_addr;
        r->ts_offset = ts_offset;
        record = r.get();
        addresses_[did] = r;
        // Linked before feed() below, so that even a device's first datagram reaches a port that
        // was assigned earlier.
        link(*record, did);
        logger_.info(boost::format("New device (did: %1%) detected.") % h.did);
    } else {
        record = it->second.get();
        record->age = 0;
    }
    logger_.debug(boost::format("device: %1%  ts: %2% ts offset: %3%") % h.did % h.ts % ts_offset);
    // The port checks a sealed datagram against the clock offset held before it; address and
    // offset move only for a probe ack or a datagram the port accepted.
    bool alive = record->feed(packet, unsigned(size), from);
    if (probe || (alive && !record->legacy_port.expired())) {
        record->ts_offset = ts_offset;
        // Only probes move the address here: for a sealed datagram LegacyPort::feed() has already
        // done it once the checksum matched.
        if (probe) record->ip = from.sin_addr.s_addr;
    }
}

// age counts the maintenance rounds since the device was last heard. Ages 0 and 1 only wait, age 2
// sends a direct probe, and ages 3, 6, 9 and so on put the did on the list for the cloud query.
void Discovery::onDeviceMaintain()
{
    for (auto &entry : addresses_) {
        RemoteHovoAddress &r = *entry.second;
        const uint64_t number = did_number(entry.first);
        logger_.debug(boost::format("device  : %1% , age : %2% ") % number % r.age);
        if (r.age < 3) {
            if (r.age == 2) {
                struct in_addr a;
                a.s_addr = r.ip;
                sendUnicastScan(a);
            }
        } else {
            logger_.warn(boost::format("warnning: device  : %1%  is too old.") % number);
            if (r.age % 3 == 0) {
                const std::string text = std::to_string(number);
                // Removing first keeps each did on the list once and moves it to the back.
                neighbors_.remove(text);
                neighbors_.push_back(text);
            }
        }
        // The age stops growing at MAX_AGE. Silence alone does not erase a record; makeRoom() does
        // when the table is full.
        if (r.age < MAX_AGE) ++r.age;
    }
    sendBroadcastScanCb();
}

// Sends at most nine dids per run, so 20 waiting dids take three runs: 9, 9 and 2. While the cloud
// is offline or cnt_rule_ is 0 the list is kept for later.
void Discovery::onNeighborDevInfo()
{
    const auto &record = record_;
    if (record.cloud_offline_ != 0 || neighbors_.empty() || record.cnt_rule_ == 0) return;
    json dids = json::array();
    while (!neighbors_.empty() && dids.size() < 9) {
        // A copy, because remove() compares against it while erasing the very element it came
        // from.
        std::string first = neighbors_.front();
        neighbors_.remove(first);
        dids.push_back(first);
    }
    // The new query takes the place of the previous one. A did that gets no answer comes back
    // through onDeviceMaintain() while its device stays silent.
    neighbor_query_ = agent_.callOT("_sync.neighborDevInfo", {{"did", dids}});
    neighbor_query_->addAcceptCb([this](const json &reply) {
        if (!reply.is_object() || !reply.contains("result")) return;
        const json &result = reply["result"];
        // Iterating a JSON object visits its values, so an object of entries is handled like an
        // array. updateAddrToken() refuses what is not an object, and the stored tokens are not
        // touched from here.
        if (result.is_array() || result.is_object())
            for (const auto &e : result) updateAddrToken(e, true, false);
        else
            updateAddrToken(result, true, false);
    });
}

// False means that a field is missing or empty; all three are needed even when only the address is
// updated. A bad address or a token that cannot be decrypted is logged and still gives true.
bool Discovery::updateAddrToken(const json &info, bool update_addr, bool update_token)
{
    if (!info.is_object() || !info.contains("did") || !info.contains("ip") || !info.contains("token")) return false;
    const std::string did = info["did"].get<std::string>();
    const std::string ip = info["ip"].get<std::string>();
    const std::string token = info["token"].get<std::string>();
    if (did.empty() || ip.empty() || token.empty()) return false;
    if (update_addr) {
        struct in_addr a;
        // A text that is no address moves nothing (it must never become the broadcast address).
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
            logger_.warn(boost::format("%1% address is not an address: %2%") % did % ip);
        } else {
            uint64_t key;
            if (parseDeviceId(key, did))
                if (RemoteHovoAddress *r = address(key)) r->ip = a.s_addr;
            // Sent even when the did has no record yet: the device's ack then creates one in
            // onDatagram().
            sendUnicastScan(a);
            // A device the broker watches learns of its new address too.
            hovo::PubSubBroker &broker = broker_;
            if (auto channel = broker.get_channel(did)) {
                // The channel takes the address in host order, while the records keep network
                // order.
                channel->ip = ntohl(a.s_addr);
                broker.sendUnicastPubSubScan(a);
            }
        }
    }
    if (update_token) {
        const std::string &gw = record_.gatewaytoken_;
        // The gateway token serves as a raw 16-byte key for decrypting the device token, so no
        // other length will do.
        if (gw.size() != 16) {
            logger_.error(boost::format("%1% update token failed, gw_token is invalid.") % did);
            return true;
        }
        std::array<uint8_t, 16> plain;
        if (!lan::decrypt_device_token(reinterpret_cast<const uint8_t *>(gw.data()), token, plain.data(), logger_)) {
            logger_.error(boost::format("%1% update token failed.") % did);
            return true;
        }
        uint64_t key;
        if (parseDeviceId(key, did)) setToken(key, plain);
    }
    return true;
}

// The token comes here as plain hex, 32 characters for 16 bytes, not encrypted as in
// updateAddrToken().
bool Discovery::updateToken(const json &info, std::string did)
{
    if (!info.is_object() || !info.contains("token")) return false;
    uint64_t key;
    if (!parseDeviceId(key, did)) return false;
    const std::string token = info["token"].get<std::string>();
    if (token.size() != 32) return false;
    std::array<uint8_t, 16> bytes;
    util::util_hex_decode(token.data(), 32, bytes.data());
    setToken(key, bytes);
    return true;
}

// The token becomes pending before the store is tried, so a refusal loses nothing: a live port
// gets it below, and assign() looks among the pending tokens first.
void Discovery::setToken(uint64_t did, std::array<uint8_t, 16> token)
{
    if (store_) {
        pending_tokens_["token-" + std::to_string(did_number(did))] = std::string(token.begin(), token.end());
        storeTokens();
    }
    auto it = ports_.find(did);
    if (it == ports_.end()) return;
    if (auto port = it->second.lock())
        port->setToken(token.data());
    else
        ports_.erase(it);
}

// Does nothing for a did that is no number or already has an entry in ports_. That entry is weak
// and does not keep the port alive.
void Discovery::assign(Device &device)
{
    uint64_t did;
    if (!parseDeviceId(did, device.did())) return;
    if (ports_.count(did)) return;
    auto port = std::make_shared<LegacyPort>(device, *this, did);
    device.attachPort(port);
    // link() finds the port through ports_, so the entry must exist first. The address is linked
    // before the token is set, because LegacyPort::setToken() sends a message at once and that
    // needs both.
    ports_[did] = port;
    if (RemoteHovoAddress *r = address(did)) {
        logger_.debug("Have find addr");
        link(*r, did);
    }
    logger_.debug("token query:" + device.did());
    std::string value;
    auto pending = pending_tokens_.find("token-" + device.did());
    if (pending != pending_tokens_.end()) value = pending->second;  // newer than the store's
    // setToken() reads exactly 16 bytes, so a stored value of another length is ignored.
    if (store_ && (!value.empty() || store_->query("token-" + device.did(), value)) && value.size() == 16) {
        logger_.debug("find device token");
        port->setToken(reinterpret_cast<const uint8_t *>(value.data()));
    }
    logger_.info("Assign new device: " + device.did());
}

}  // namespace legacy
}  // namespace device
