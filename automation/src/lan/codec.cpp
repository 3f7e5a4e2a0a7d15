/*
 * Turns a JSON text into one sealed UDP packet for a device, and a received datagram back into a
 * JSON value. Both directions look up the device's 16-byte token by its did, derive the cipher key
 * and vector from it and leave the byte layout to the packet functions. Reading goes through fixed
 * stages: frame check, token, checksum, decipher, padding, parse. Each stage relies on what the
 * one before has established, and a failure is logged and ends the read.
 */
#include "lan/codec.h"

#include <arpa/inet.h>

#include <chrono>

#include <boost/format.hpp>

#include "clock.h"
#include "kv_database.h"
#include "log_mask.h"

namespace lan {

bool stored_token(KeyValueDatabase &store, uint64_t did, uint8_t token[16])
{
    std::string value;
    // The value is raw bytes, not hexadecimal text. It must be exactly 16 long because that many
    // are copied out; token stays unwritten on failure.
    if (!store.query("token-" + std::to_string(did), value) || value.size() != 16) return false;
    memcpy(token, value.data(), 16);
    return true;
}

int64_t local_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(engine_clock::now().time_since_epoch()).count();
}

bool PacketCodec::write(const wlan_device &device, const void *data, unsigned length, uint8_t *out,
                        unsigned *out_length, size_t capacity)
{
    uint8_t token[16];
    if (!store_ || !stored_token(*store_, device.did, token)) {
        logger_.error(boost::format("find device token failed, did[%1%]") % device.did);
        return false;
    }
    // Checked ahead of seal(), which also returns 0 for a text that does not fit, so a 0 from
    // seal() below can only mean a cipher error.
    if (sealed_length(length, capacity) == 0) {
        logger_.error(boost::format("text of %1% bytes does not fit one packet, did[%2%]") % length % device.did);
        return false;
    }
    TokenKeys keys = derive_keys(token);
    CbcCipher cipher;
    cipher.setKey(keys.key);
    int err = 0;
    // The header carries the device's own time: at local time 1000 with ts_offset 900 the packet
    // says 100.
    uint32_t ts = uint32_t(local_seconds() - device.ts_offset);
    size_t n = seal(cipher, keys.iv, token, device.did, ts, data, length, out, capacity, &err);
    if (n == 0) {
        logger_.error(boost::format("aes_enc failed[%1%]") % err);
        return false;
    }
    *out_length = unsigned(n);
    return true;
}

bool PacketCodec::read(uint8_t *packet, unsigned size, const sockaddr_in &from, json &message)
{
    Header h;
    const std::string addr = dotted(from.sin_addr.s_addr);
    const unsigned port = ntohs(from.sin_port);
    switch (check_frame(packet, size, h)) {
    case Frame::Short:
        logger_.error("(size_t) size < sizeof(struct ot_pkt_header)");
        return false;
    case Frame::BadMagic:
        logger_.error("*(uint16_t *) msg != device::legacy::OT_MAGIC_HEADER");
        return false;
    case Frame::LongerThanSays:
        logger_.error("msglen < size");
        return false;
    case Frame::ShorterThanSays:
        logger_.error(boost::format("msglen > size, from[%1%:%2%]") % addr % port);
        return false;
    case Frame::Probe:
        logger_.debug(boost::format("recv OTU Probe. from [%1%:%2%]") % addr % port);
        return true;
    case Frame::ProbeAck:
        logger_.debug(boost::format("recv OTU Probe ack. from did:%1% [%2%:%3%]") % h.did % addr % port);
        return true;
    case Frame::Sealed:
        break;
    }
    uint8_t token[16];
    if (!store_ || !stored_token(*store_, h.did, token)) {
        logger_.error(boost::format("find device token failed, did[%1%]") % h.did);
        return false;
    }
    TokenKeys keys = derive_keys(token);
    CbcCipher cipher;
    cipher.setKey(keys.key);
    // The digest covers the enciphered payload, so this has to run before deciphering changes
    // those bytes. It also replaces the digest field in packet, so the dump on failure shows the
    // computed digest, not the received one.
    if (!checksum_matches(packet, h.msglen, token)) {
        logger_.error(boost::format("md5 check failed. from[%1%:%2%]") % addr % port);
        print_hex_otu_msg(logger_, packet, h.msglen);
        return false;
    }
    // A payload that is not a multiple of 16 bytes ends here with the library's error code, as
    // check_frame() does not test for that.
    int rc = decipher_payload(cipher, keys.iv, packet, h.msglen);
    if (rc != 0) {
        logger_.error(boost::format("aes_dec failed[%1%]") % rc);
        return false;
    }
    size_t data_length = 0;
    switch (check_padding(packet, size, data_length)) {
    case Padding::Invalid:
        logger_.error("pkcs7_padding_data_length: return 0, means invalid");
        print_hex_otu_msg(logger_, packet, h.msglen);
        return false;
    case Padding::Mismatch:
        logger_.error("pkcs7_padding_data_length: payloadlen != datalen + padding_value");
        print_hex_otu_msg(logger_, packet, h.msglen);
        return false;
    case Padding::Ok:
        break;
    }
    const char *text = reinterpret_cast<const char *>(packet + HEADER_SIZE);
    try {
        json value = parse_outside(text, data_length);
        logger_.debug("recv local rpc: " + masked_text(value));
        // Assigned only after parsing has succeeded, so a failed parse leaves the caller's value
        // as it was.
        message = std::move(value);
        return true;
    } catch (const json::parse_error &) {
        logger_.warn("Invalid json received, parse_error: " + std::string(text, h.msglen - HEADER_SIZE));
        print_hex_otu_msg(logger_, packet, h.msglen);
    } catch (const json::type_error &) {
        logger_.warn("Invalid json received, type_error: " + std::string(text, h.msglen - HEADER_SIZE));
        print_hex_otu_msg(logger_, packet, h.msglen);
    } catch (const std::exception &e) {
        logger_.warn(std::string("Invalid json received, exception: ") + e.what());
    }
    return false;
}

}  // namespace lan
