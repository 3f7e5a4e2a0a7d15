/*
 * Lays out and takes apart the packet bytes: a 32-byte header (magic, total length, did, time,
 * digest) with big-endian numbers, then a padded, enciphered payload. seal() builds a packet in
 * one call. Reading is split into check_frame(), checksum_matches(), decipher_payload() and
 * check_padding(), called in that order, since the later ones rely on a length that check_frame()
 * has compared with the datagram.
 */
#include "lan/packet.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <boost/format.hpp>

#include "lan/bytes.h"
#include "logger.h"

namespace lan {

// Fills header before judging magic and lengths, so its fields are usable with any result but
// Short.
Frame check_frame(const uint8_t *data, size_t size, Header &header)
{
    if (size < HEADER_SIZE) return Frame::Short;
    ByteReader r(data, size);
    uint8_t magic[2];
    r.bytes(magic, 2);
    header.msglen = r.be16();
    header.did = r.be64();
    header.ts = r.be32();
    r.bytes(header.md5, 16);
    if (magic[0] != MAGIC[0] || magic[1] != MAGIC[1]) return Frame::BadMagic;
    if (header.msglen < size) return Frame::LongerThanSays;
    if (header.msglen > size) return Frame::ShorterThanSays;
    if (header.msglen > HEADER_SIZE) return Frame::Sealed;
    // A header-only packet whose did is all ones is a probe; any other did marks an answer.
    for (size_t i = 4; i < 12; ++i)
        if (data[i] != 0xFF) return Frame::ProbeAck;
    return Frame::Probe;
}

void otu_probe(uint8_t out[HEADER_SIZE])
{
    ByteWriter w(out, HEADER_SIZE);
    w.bytes(MAGIC, 2);
    w.be16(HEADER_SIZE);
    w.be64(UINT64_MAX);
    w.be32(UINT32_MAX);
    const uint8_t zero[16] = {};
    w.bytes(zero, 16);
}

void mdid_probe(uint8_t out[HEADER_SIZE], uint64_t gateway_did)
{
    otu_probe(out);
    // Overwrites only the digest field: the mark at bytes 16 to 19, the did at 20 to 27, zeros at
    // 28 to 31.
    ByteWriter w(out + 16, 16);
    w.bytes("MDID", 4);
    w.be64(gateway_did);
    w.be32(0);
}

void pkcs7_padding(uint8_t *buffer, uint8_t pad)
{
    memset(buffer, pad, pad);
}

uint32_t pkcs7_padding_data_length(const uint8_t *data, uint32_t length, uint8_t block)
{
    if (block == 0 || length % block != 0 || length < block) return 0;
    uint8_t d = data[length - 1];
    // The last byte gives the pad count: for 32 bytes ending in 5, bytes 27 to 31 must all be 5
    // and the result is 27. Padding with no text before it gives 0, so 0 always means invalid.
    if (d == 0 || d > block || length < uint32_t(d) + 1) return 0;
    if (d == 1) return length - 1;
    for (uint32_t i = length - d; i < length; ++i)
        if (data[i] != d) return 0;
    return length - d;
}

size_t sealed_length(size_t text_length, size_t capacity)
{
    // There is always padding, 1 to 16 bytes: 20 bytes of text grow to 32, and so do 16, for a
    // packet of 64.
    size_t padded = text_length + (16 - text_length % 16);
    size_t total = HEADER_SIZE + padded;
    // msglen is 16 bits wide: never a packet whose length it cannot state.
    if (total > capacity || total > UINT16_MAX) return 0;
    return total;
}

size_t seal(CbcCipher &cipher, const Block &iv, const uint8_t token[16], uint64_t did, uint32_t ts,
            const void *text, size_t length, uint8_t *out, size_t capacity, int *cipher_error)
{
    size_t total = sealed_length(length, capacity);
    if (total == 0) return 0;
    size_t padded = total - HEADER_SIZE;
    memcpy(out + HEADER_SIZE, text, length);
    pkcs7_padding(out + HEADER_SIZE + length, uint8_t(padded - length));
    int rc = cipher.encrypt(iv, out + HEADER_SIZE, padded);
    if (rc != 0) {
        if (cipher_error) *cipher_error = rc;
        return 0;
    }
    ByteWriter w(out, HEADER_SIZE);
    w.bytes(MAGIC, 2);
    w.be16(uint16_t(total));
    w.be64(did);
    w.be32(ts);
    // The token stands in the digest field while MD5 runs over the whole packet, then the digest
    // overwrites it, so the token itself is not sent.
    w.bytes(token, 16);
    md5(out, total, out + 16);
    return total;
}

bool checksum_matches(uint8_t *packet, size_t msglen, const uint8_t token[16])
{
    uint8_t received[16];
    memcpy(received, packet + 16, 16);
    // Repeats the sender's calculation, with the token in place of the received digest.
    memcpy(packet + 16, token, 16);
    md5(packet, msglen, packet + 16);
    return memcmp(received, packet + 16, 16) == 0;
}

int decipher_payload(CbcCipher &cipher, const Block &iv, uint8_t *packet, size_t msglen)
{
    return cipher.decrypt(iv, packet + HEADER_SIZE, msglen - HEADER_SIZE);
}

Padding check_padding(const uint8_t *packet, size_t size, size_t &data_length)
{
    size_t payload = size - HEADER_SIZE;
    uint32_t n = pkcs7_padding_data_length(packet + HEADER_SIZE, uint32_t(payload), 16);
    if (n == 0) return Padding::Invalid;
    if (payload != n + packet[size - 1]) return Padding::Mismatch;
    data_length = n;
    return Padding::Ok;
}

void print_hex(const uint8_t *data, size_t length)
{
    std::string text;
    text.reserve(length * 5 + length / 16 + 1);
    char byte[8];
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && i % 16 == 0) text += '\n';
        snprintf(byte, sizeof byte, "0x%02X ", data[i]);
        text += byte;
    }
    Logger::plainLine(text);
}

void print_hex_otu_msg(Logger &logger, const uint8_t *packet, uint16_t length)
{
    logger.error(boost::format("header[%1%]") % HEADER_SIZE);
    print_hex(packet, HEADER_SIZE);
    size_t payload = length > HEADER_SIZE ? length - HEADER_SIZE : 0;
    logger.error(boost::format("payload[%1%]") % payload);
    print_hex(packet + HEADER_SIZE, payload);
}

// address is in network byte order, as in sockaddr_in; a host-order value needs htonl() first.
std::string dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace lan
