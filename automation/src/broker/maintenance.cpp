// Device maintenance: the 45-second pass that ages every channel, probes a device by unicast once
// it has been silent for two passes and the whole LAN by broadcast; what a probe ack records on a
// channel; and the deciphering of device tokens sent under the gateway's own token.
#include <arpa/inet.h>
#include <string.h>

#include <boost/format.hpp>

#include "broker/pubsub_broker.h"
#include "lan/device_token.h"
#include "lan/packet.h"

namespace hovo {

// A channel's age counts the passes since its device was last heard, and a packet sets it back to
// 0. After a packet, two passes raise it to 2, the third sends the unicast probe and raises it to
// 3, and later ones just warn. A new channel starts at 3, so until its device is heard it is
// reached by the broadcast alone.
void PubSubBroker::onDeviceMaintainCb()
{
    for (auto &entry : sublist) {
        PubSubChannel &channel = *entry.second;
        logger_.debug(boost::format("device  : %1% , age : %2% ") % channel.did % channel.age);
        if (channel.age > 2) {
            // Tested for equality and before the increment, so one spell of silence costs one
            // unicast probe rather than one per pass.
            logger_.warn(boost::format("warnning: device  : %1%  is too old.") % channel.did);
        } else if (channel.age == 2) {
            // The channel keeps its address in host order, while the transport takes network
            // order.
            struct in_addr a;
            a.s_addr = htonl(channel.ip);
            logger_.debug(boost::format("sendUnicastPubSubScan device discovery. %1%") % lan::dotted(a.s_addr));
            transport_->sendPubSubScan(a);
        }
        // The cap keeps the counter of a device that never returns from growing without end: 57600
        // passes of 45 seconds are 30 days.
        if (channel.age < PubSubChannel::AGE_LIMIT) ++channel.age;
    }
    // Sent on every pass, even with no channels at all, because the acks to it are how devices
    // without a channel are found.
    sendBroadcastPubSubScan();
}

bool PubSubBroker::sendBroadcastPubSubScan()
{
    logger_.debug("sendBroadcastPubSubScan device discovery.");
    struct in_addr all;
    all.s_addr = htonl(INADDR_BROADCAST);
    return transport_->sendPubSubScan(all);
}

bool PubSubBroker::sendUnicastPubSubScan(struct in_addr address)
{
    logger_.debug(boost::format("sendUnicastPubSubScan device discovery. %1%") % lan::dotted(address.s_addr));
    return transport_->sendPubSubScan(address);
}

bool PubSubBroker::getDecryptDeviceToken(const uint8_t gateway_token[16], const std::string &text, uint8_t out[16])
{
    return lan::decrypt_device_token(gateway_token, text, out, logger_);
}

// The packet must hold at least 32 bytes, as bytes 16 to 31 are read without a length check.
// Presence and address are recorded first, whatever the tag says; the tag then decides about
// pubsub support and resubscribing.
void PubSubBroker::update_device_info(const uint8_t *packet, const sockaddr_in &from, const std::string &did,
                                      int64_t ts_offset)
{
    std::shared_ptr<PubSubChannel> channel = get_channel(did);
    if (!channel) {
        // Probe acks are not authenticated: only a device the engine can talk to (its token is
        // stored) gets a channel from one, so a LAN host cannot fill the table with made-up dids.
        uint64_t number = 0;
        // std::stoull throws on text that does not start with a number and on one too large for 64
        // bits; such an ack is ignored instead of letting the exception reach the link.
        try {
            number = std::stoull(did, nullptr, 10);
        } catch (const std::exception &) {
            return;
        }
        if (!transport_->hasToken(number)) {
            logger_.debug(boost::format("probe ack from did[%1%] without a token or registration; ignored") % did);
            return;
        }
        // Registration can be refused, so the channel is fetched again and checked before use.
        if (!register_did(did)) return;
        channel = get_channel(did);
        if (!channel) return;
    }
    channel->online = true;
    channel->ip = ntohl(from.sin_addr.s_addr);
    channel->port = ntohs(from.sin_port);
    channel->ts_offset = ts_offset;
    channel->age = 0;

    const uint8_t *tag = packet + 16;
    bool all_ff = true;
    for (int i = 0; i < 16; ++i) all_ff = all_ff && tag[i] == 0xFF;
    // The device stays online with a fresh address, but with pubsub_supported off
    // continuallySubscribable() is false, so the pool sees NotContinual.
    if (all_ff) {
        logger_.debug(boost::format("OTU Probe ack from device [%1%], which don't support pubsub") % did);
        channel->pubsub_supported = false;
        return;
    }
    // Tag layout: "MSUB", a four-byte big-endian stamp, "PUB", then the sub type as a raw byte,
    // not a digit character. Stamp bytes 00 00 01 02 give 258.
    if (memcmp(tag, "MSUB", 4) == 0 && memcmp(tag + 8, "PUB", 3) == 0) {
        const unsigned sub_type = tag[11];
        const uint32_t stamp = (uint32_t(tag[4]) << 24) | (uint32_t(tag[5]) << 16) | (uint32_t(tag[6]) << 8) | tag[7];
        logger_.debug(boost::format("did: %1%, sub_type: PUB%2%") % did % sub_type);
        // Any difference counts, a lower stamp as well as a higher one. update_ts is compared here
        // but not changed.
        const bool stale = channel->update_ts != int64_t(stamp);
        // Types 0 and 1 turn support on, 4 and 5 turn it off. Type 1 asks for a resubscription
        // regardless of the stamp, 0 and 4 when the stamp differs, 5 not at all. resub_all is
        // never cleared here, so a request still waiting survives a later ack.
        switch (sub_type) {
        case 1:
            channel->pubsub_supported = true;
            channel->resub_all = true;
            break;
        case 0:
            channel->pubsub_supported = true;
            if (stale) channel->resub_all = true;
            break;
        case 4:
            channel->pubsub_supported = false;
            if (stale) channel->resub_all = true;
            break;
        case 5:
            channel->pubsub_supported = false;
            break;
        default:
            logger_.warn(boost::format("did: %1%, unknown sub_type: PUB%2%") % did % sub_type);
        }
        return;
    }
    if (memcmp(tag, "MDID", 4) == 0) {
        uint64_t named = 0;
        // The did follows the tag as eight big-endian bytes: 00 00 00 00 00 00 01 00 becomes 256
        // and is compared as the text "256", so a did written with leading zeros would not match.
        for (int i = 0; i < 8; ++i) named = (named << 8) | tag[4 + i];
        const std::string named_text = std::to_string(named);
        // Naming either the device itself or the gateway leads to a resubscription;
        // pubsub_supported keeps its earlier value in both cases.
        if (named_text == did) {
            logger_.debug(boost::format("OTU Probe(MDID) from device, did[%1%]") % did);
            channel->resub_all = true;
        } else if (named_text == gatewayDid()) {
            logger_.debug(boost::format("OTU Probe ack from unsubscribe device, did[%1%]") % did);
            channel->resub_all = true;
        } else {
            logger_.warn(boost::format("unexpected packet from did[%1%]") % did);
        }
        return;
    }
    logger_.warn(boost::format("unexpected packet from did[%1%]") % did);
}

}  // namespace hovo
