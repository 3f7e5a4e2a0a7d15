/*
 * Exchanges messages with one device over the sealed LAN protocol. The port needs a token from
 * setToken() and an address record linked by discovery; ready() checks both and asks the cloud
 * when only the address is missing. One-way messages are sealed here and leave through the
 * record's socket, while calls that want a result go through the LAN link and come back as a
 * LegacyCall. feed() checks and decrypts incoming datagrams in place, and its answer decides
 * whether discovery takes over a sealed packet's clock offset.
 */
#include "device/legacy/port.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <boost/format.hpp>

#include "device/legacy/call.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "lan/link.h"
#include "lan/packet.h"
#include "log_mask.h"

namespace device {
namespace legacy {

LegacyPort::LegacyPort(Device &, PortOwner &owner, uint64_t did)
    : logger_((boost::format("Legacy-%1%") % did_number(did)).str()),
      owner_(owner),
      did_(did)
{
}

LegacyPort::~LegacyPort()
{
    close();
    neighbor_query_.reset();
}

// Clearing the top bit keeps the id from being negative: 0xFFFFFFFF becomes 0x7FFFFFFF.
int LegacyPort::randomMessageId()
{
    uint32_t word = 0;
    util::getrandom(&word, sizeof word, 0);
    return int(word & 0x7FFFFFFF);
}

// The key, the iv and has_token_ must all be set before tryGetInfo(), since sendRaw() refuses to
// send without the flag and seals with the other two.
void LegacyPort::setToken(const uint8_t token[16])
{
    memcpy(token_, token, 16);
    lan::TokenKeys keys = lan::derive_keys(token_);
    cipher_.setKey(keys.key);
    iv_ = keys.iv;
    has_token_ = true;
    tryGetInfo();
}

bool LegacyPort::tryGetInfo()
{
    // The longest text is 27 characters, 10 digits and a brace, 38 in all, so it fits with its
    // terminator and n is its true length.
    char text[42];
    int n = snprintf(text, sizeof text, "{\"method\":\"hoVO.info\",\"id\":%d}", randomMessageId());
    return sendRaw(text, size_t(n));
}

bool LegacyPort::sendRaw(const char *text, size_t length)
{
    if (!address_ || !has_token_) return false;
    struct in_addr a;
    a.s_addr = address_->ip;
    // The ack to this probe refreshes address and clock offset for later messages; the packet
    // below still uses the values held now.
    owner_.sendUnicastScan(a);
    uint8_t packet[lan::PACKET_MAX];
    // The stamp is in the device's time: local 1000 with offset 600 gives 400.
    uint32_t ts = uint32_t(lan::local_seconds() - address_->ts_offset);
    int err = 0;
    size_t n = lan::seal(cipher_, iv_, token_, did_number(did_), ts, text, length, packet, sizeof packet, &err);
    if (n == 0) {
        // A text that does not fit one packet is refused whole, never cut.
        if (err != 0)
            logger_.error(boost::format("aes_enc failed[%1%]") % err);
        else
            logger_.error(boost::format("text of %1% bytes does not fit one packet") % length);
        return false;
    }
    return address_->sendto(packet, unsigned(n)) > 0;
}

// The token is checked first, so a port without one sends no cloud query. With a token but no
// address each call starts a new query.
bool LegacyPort::ready()
{
    if (!has_token_) {
        logger_.debug("no token");
        return false;
    }
    if (!address_) {
        logger_.debug("no addr");
        queryNeighbor();
        return false;
    }
    return true;
}

// The reply sets no address itself. It only leads to a probe, and the device's ack then brings the
// record through Discovery::onDatagram().
void LegacyPort::queryNeighbor()
{
    json params = {{"did", json::array({std::to_string(did_number(did_))})}};
    neighbor_query_ = owner_.hub().callOT("_sync.neighborDevInfo", params);
    LegacyPort *self = this;  // the query lives in this port's neighbor_query_
    neighbor_query_->addAcceptCb([self](const json &reply) {
        if (!reply.is_object() || !reply.contains("result")) return;
        const json &result = reply["result"];
        auto probe = [self](const json &e) {
            if (!e.is_object() || !e.contains("ip")) return;
            const std::string ip = e["ip"].get<std::string>();
            struct in_addr a;
            if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
                self->logger_.warn("neighbour address is not an address: " + ip);
                return;
            }
            self->owner_.sendUnicastScan(a);
        };
        if (result.is_array() || result.is_object())
            for (const auto &e : result) probe(e);
        else
            probe(result);
    });
}

// True means that the datagram was handed to the socket, not that the device received it.
bool LegacyPort::send(const std::string &method, const json &params)
{
    if (!ready()) return false;
    json message = {{"id", randomMessageId()}, {"method", method}, {"params", params}};
    std::string text = message.dump();
    logger_.debug("Sending " + masked_text(message));
    return sendRaw(text.data(), text.size());
}

// Failures come as a promise already accepted with NO_TOKEN or NO_ADDRESS, so callers handle them
// like any other result code. Without a token ready() is called just for its log line.
std::shared_ptr<Promise<int>> LegacyPort::xcall(const std::string &method, const json &params)
{
    if (!has_token_) {
        ready();
        return Promise<int>::createAccept(NO_TOKEN);
    }
    if (!ready()) return Promise<int>::createAccept(NO_ADDRESS);
    struct in_addr a;
    a.s_addr = address_->ip;
    owner_.sendUnicastScan(a);
    lan::wlan_device d;
    d.did = did_number(did_);
    d.ts_offset = address_->ts_offset;
    // The link takes the address in host order and the did as a plain number; the port holds both
    // in network byte order.
    d.ip = ntohl(address_->ip);
    return std::make_shared<LegacyCall>(owner_.link().callWlan(d, method.c_str(), params), d.did, owner_);
}

// Works as xcall() does and also passes sid on to the link.
std::shared_ptr<Promise<int>> LegacyPort::xcall3(const std::string &method, const json &params, const std::string &sid)
{
    if (!has_token_) {
        ready();
        return Promise<int>::createAccept(NO_TOKEN);
    }
    if (!ready()) return Promise<int>::createAccept(NO_ADDRESS);
    struct in_addr a;
    a.s_addr = address_->ip;
    owner_.sendUnicastScan(a);
    lan::wlan_device d;
    d.did = did_number(did_);
    d.ts_offset = address_->ts_offset;
    d.ip = ntohl(address_->ip);
    return std::make_shared<LegacyCall>(owner_.link().callWlan(d, sid, method.c_str(), params), d.did, owner_);
}

std::shared_ptr<Promise<int>> LegacyPort::call(const std::string &method, const json &params)
{
    return xcall(method, params);
}

std::shared_ptr<Promise<int>> LegacyPort::call3(const std::string &method, const json &params, const std::string &sid)
{
    return xcall3(method, params, sid);
}

// One-way: a message that cannot be sent throws, and success returns null because there is no
// reply to wait for. The result must not be dereferenced.
std::shared_ptr<hovo::RPCPromise> LegacyPort::call2(const std::string &method, const json &params)
{
    if (!send(method, params)) throw std::runtime_error("Unable to send message");
    return nullptr;
}

// Taking the did out of the owner's table lets Discovery::assign() make a new port for it. Without
// token and address later sends are refused.
void LegacyPort::close()
{
    has_token_ = false;
    address_ = nullptr;
    owner_.removePort(did_);
}

// A missing token outranks a missing address: Lost means that only the address is lacking.
int LegacyPort::getState()
{
    if (!has_token_) return int(PortState::Closed);
    return address_ ? int(PortState::Available) : int(PortState::Lost);
}

std::string LegacyPort::name()
{
    switch (getState()) {
    case 0: return "Legacy(Unauth)";
    case 1: return "Legacy(Available)";
    case 2: return "Legacy(Lost)";
    case 3: return "Legacy(Closed)";
    default: return "Legacy(BUG)";
    }
}

// True for probes, acks and sealed packets whose time, checksum and padding pass, even when their
// text is not valid JSON. held_offset is the clock offset from before this packet.
bool LegacyPort::feed(uint8_t *packet, unsigned size, const sockaddr_in &from, int64_t held_offset)
{
    if (!has_token_) {
        logger_.error("has_token_ failed");
        return false;
    }
    lan::Header h;
    const std::string addr = lan::dotted(from.sin_addr.s_addr);
    switch (lan::check_frame(packet, size, h)) {
    case lan::Frame::Short:
        logger_.error("size < sizeof(ot_pkt_header)");
        return false;
    case lan::Frame::BadMagic:
        logger_.error("hdr->version != OT_PACKET_VERSION");
        return false;
    case lan::Frame::LongerThanSays:
        logger_.error("len < size");
        return false;
    case lan::Frame::ShorterThanSays:
        logger_.error("len > size");
        return false;
    case lan::Frame::Probe:
    case lan::Frame::ProbeAck:
        // A bare header with bytes 4 to 11 all 0xFF is logged as a probe, the rest as acks;
        // nothing else depends on the difference.
        if (h.msglen == lan::HEADER_SIZE && std::all_of(packet + 4, packet + 12, [](uint8_t b) { return b == 0xFF; }))
            logger_.debug(boost::format("recv OTU Probe. from [%1%:%2%]") % addr % ntohs(from.sin_port));
        else
            logger_.debug(boost::format("recv OTU Probe ack. from did:%1% [%2%:%3%]") % h.did % addr % ntohs(from.sin_port));
        if (address_) {
            uint32_t before = address_->ip;
            address_->ip = from.sin_addr.s_addr;
            logger_.debug(boost::format("did:%1% , update ip [%2% --> %3%]") % h.did % lan::dotted(before) % addr);
        }
        return true;
    case lan::Frame::Sealed:
        break;
    }
    const int64_t now = lan::local_seconds();
    // Stamp 400 with a held offset of 600 gives 1000, to be compared with our clock. Without an
    // address record the raw stamp is compared.
    const int64_t device_time = int64_t(h.ts) + (address_ ? held_offset : 0);
    // In 64 bits: a device's time stamp and offset are its own, and their difference to ours may not fit 32.
    const int64_t diff = device_time > now ? device_time - now : now - device_time;
    if (diff > MAX_ALLOWED_TIME_DIFF) {
        logger_.debug(boost::format("device_ts[%1%] local_now[%2%]") % device_time % now);
        logger_.error(boost::format("diff > MAX_ALLOWED_TIME_DIFF, %1% > %2% ") % diff % MAX_ALLOWED_TIME_DIFF);
        return false;
    }
    // Must come before decipher_payload(), which overwrites the sealed bytes that the checksum
    // covers.
    if (!lan::checksum_matches(packet, h.msglen, token_)) {
        logger_.error("md5 check failed.");
        return false;
    }
    // The address moves only now that the checksum, made with the device's token, has matched.
    if (address_) address_->ip = from.sin_addr.s_addr;
    if (lan::decipher_payload(cipher_, iv_, packet, h.msglen) != 0)
        logger_.error("feed() mbedtls_aes_crypt_cbc dec failed");
    size_t data_length = 0;
    switch (lan::check_padding(packet, size, data_length)) {
    case lan::Padding::Invalid:
        logger_.error("pkcs7_padding_data_length: return 0, means invalid");
        lan::print_hex_otu_msg(logger_, packet, h.msglen);
        return false;
    case lan::Padding::Mismatch:
        logger_.error("pkcs7_padding_data_length: payloadlen != datalen + padding_value.");
        lan::print_hex_otu_msg(logger_, packet, h.msglen);
        return false;
    case lan::Padding::Ok:
        break;
    }
    const char *text = reinterpret_cast<const char *>(packet + lan::HEADER_SIZE);
    try {
        // The text has no terminator, so the length without padding bounds the parse.
        json parsed = parse_outside(text, data_length);
        (void)parsed;  // replies to one-way messages are checked, never used
    } catch (const json::parse_error &) {
        logger_.warn("Invalid json received parse_error: " + std::string(text, h.msglen - lan::HEADER_SIZE));
        lan::print_hex_otu_msg(logger_, packet, h.msglen);
    } catch (const json::type_error &) {
        logger_.warn("Invalid json received type_error: " + std::string(text, h.msglen - lan::HEADER_SIZE));
        lan::print_hex_otu_msg(logger_, packet, h.msglen);
    }
    return true;
}

}  // namespace legacy
}  // namespace device
