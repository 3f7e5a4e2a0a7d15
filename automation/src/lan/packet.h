// The LAN device packet: a 32-byte header (magic 0x21 0x31, msglen, did, device clock, and a
// 16-byte field holding the MD5 checksum of a sealed packet or the tag of a probe), then for a
// sealed packet the AES-128-CBC ciphertext of a PKCS#7-padded JSON text. All numbers big-endian.
// These are the steps over (bytes, length) that the sockets, the discovery and the legacy port
// share; each caller writes its own log lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "lan/crypto.h"

class Logger;

namespace lan {

constexpr size_t HEADER_SIZE = 32;
// Send and receive buffers of every LAN socket.
constexpr size_t PACKET_MAX = 4096;
constexpr uint16_t DEVICE_PORT = 54321;
constexpr uint16_t WLAN_PORT = 54325;
constexpr uint16_t PUBSUB_PORT = 54326;
constexpr uint8_t MAGIC[2] = {0x21, 0x31};

struct Header {
    uint16_t msglen = 0;
    uint64_t did = 0;  // host number (the decimal did)
    uint32_t ts = 0;
    uint8_t md5[16] = {};
};

// What the frame checks make of a received datagram.
enum class Frame {
    Sealed,       // msglen above 32: checksum and payload follow
    Probe,        // 32 bytes, did all 0xFF: another sender's probe
    ProbeAck,     // 32 bytes otherwise: a device's answer to a probe
    Short,        // fewer than 32 bytes
    BadMagic,     // does not start with 0x21 0x31
    LongerThanSays,   // the datagram holds more bytes than msglen
    ShorterThanSays,  // msglen promises bytes the datagram does not hold
};

// Reads the header and checks the frame; the header is filled whenever the size allows.
Frame check_frame(const uint8_t *data, size_t size, Header &header);

// A probe: 0x21 0x31, msglen 32, did and clock all 0xFF, the tag field zero.
void otu_probe(uint8_t out[HEADER_SIZE]);
// The publish/subscribe probe: the tag field holds "MDID", the gateway's did and four zeros.
void mdid_probe(uint8_t out[HEADER_SIZE], uint64_t gateway_did);

void pkcs7_padding(uint8_t *buffer, uint8_t pad);
// The length of the data before its padding, 0 when the padding is not valid.
uint32_t pkcs7_padding_data_length(const uint8_t *data, uint32_t length, uint8_t block);

// The length of the sealed packet of a text, 0 when it would not fit in capacity bytes.
size_t sealed_length(size_t text_length, size_t capacity);
// Seals a text into out: padded text enciphered, header with the token in the checksum field,
// then the MD5 of the whole packet in its place. Returns the packet length; 0 when it does not
// fit capacity (nothing written) or when the cipher failed (its code in *cipher_error).
size_t seal(CbcCipher &cipher, const Block &iv, const uint8_t token[16], uint64_t did, uint32_t ts,
            const void *text, size_t length, uint8_t *out, size_t capacity, int *cipher_error);

// Puts the token into the checksum field, computes the MD5 of the packet's msglen bytes there and
// compares it with the received value. The field keeps the computed value.
bool checksum_matches(uint8_t *packet, size_t msglen, const uint8_t token[16]);
// Deciphers the payload in place; 0 or the cipher's code.
int decipher_payload(CbcCipher &cipher, const Block &iv, uint8_t *packet, size_t msglen);

enum class Padding { Ok, Invalid, Mismatch };
// Checks the padding of a deciphered packet of size bytes; the data length on Ok.
Padding check_padding(const uint8_t *packet, size_t size, size_t &data_length);

// Dumps bytes as "0xHH " with a new line before every sixteenth byte after the first.
void print_hex(const uint8_t *data, size_t length);
// The header and payload dump of a packet of length bytes, with the two log lines.
void print_hex_otu_msg(Logger &logger, const uint8_t *packet, uint16_t length);

// Dotted text of an IPv4 address held in network order.
std::string dotted(uint32_t address);

}  // namespace lan
