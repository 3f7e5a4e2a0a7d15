// A small view of one CoAP message (RFC 7252) with the block options of RFC 7959: type, code,
// message id, token, options and payload, decoded from and encoded to datagram bytes through one
// bounded reader and writer. The CoAP servers of the runtime frame their datagrams with it, so
// every length read from the wire is checked against the bytes received before it is used.
// libcoap cannot take its place on the plain port: deployed clients send a zero-length Uri-Host,
// and libcoap 4.3.1 (Debian 12) answers such a request with a reset before any handler runs
// (coap-server-openssl: a confirmable GET of /time is answered 2.05 without the option, RST with
// it); libcoap keeps the DTLS port, whose clients leave the option out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace rux {
namespace coap {

enum Type : uint8_t { kCon = 0, kNon = 1, kAck = 2, kRst = 3 };

// Code bytes: class × 32 + detail.
constexpr uint8_t kEmpty = 0;
constexpr uint8_t kGet = 1;
constexpr uint8_t kPost = 2;
constexpr uint8_t kPut = 3;
constexpr uint8_t kDelete = 4;

enum OptionNumber : uint16_t {
  kUriHost = 3,
  kUriPort = 7,
  kUriPath = 11,
  kContentFormat = 12,
  kUriQuery = 15,
  kBlock2 = 23,
  kBlock1 = 27,
  kSize2 = 28,
  kSize1 = 60,
};

constexpr size_t kMaxTokenLength = 8;
// Block size exponent of 1024-byte blocks: size = 2^(szx + 4).
constexpr uint8_t kSzx1024 = 6;
constexpr size_t kBlockSize = 1024;

// Status numbers name codes as class × 100 + detail (204 is 2.04).
constexpr uint8_t StatusToCode(int status) {
  return static_cast<uint8_t>((status / 100) * 32 + status % 100);
}
constexpr int CodeToStatus(uint8_t code) { return (code >> 5) * 100 + (code & 0x1f); }

struct Block {
  uint32_t num = 0;
  bool more = false;
  uint8_t szx = 0;
  size_t size() const { return size_t{1} << (szx + 4); }
  size_t offset() const { return static_cast<size_t>(num) * size(); }
  uint32_t value() const { return (num << 4) | (more ? 8u : 0u) | szx; }
};

// Whether an answer's Block1 (the block it acknowledges) or Block2 (the block it carries) is the
// block in flight. Datagram links deliver answers late, repeated and out of order: an answer to
// an earlier block is no answer to this one. An answer in a smaller size than asked names a block
// within the one in flight, by its own numbering or by the in-flight block's number; one in a
// larger size matches only by that number.
bool AnswersBlock(const Block& answer, const Block& in_flight);

struct Option {
  uint16_t number = 0;
  std::string value;
};

enum class DecodeError {
  kNone,
  kTooShort,        // fewer than the 4 header bytes, or a token, option or length past the end
  kVersion,         // version other than 1
  kTokenLength,     // token length field 9 to 15
  kOptionReserved,  // option delta or length nibble 15 outside the payload marker
  kEmptyPayload,    // payload marker followed by nothing
  kEmptyMessage,    // code 0.00 with a token, options or payload
  kOptionNumber,    // option number above 65535
};
const char* DecodeErrorText(DecodeError error);

struct Message {
  uint8_t type = kCon;
  uint8_t code = kEmpty;
  uint16_t id = 0;
  std::string token;
  std::vector<Option> options;  // in wire order; Encode sorts by number, keeping equal ones in order
  std::string payload;

  const Option* Find(uint16_t number) const;
  bool Has(uint16_t number) const { return Find(number) != nullptr; }
  // An unsigned option (at most 4 bytes, big-endian, an empty value is 0); false when absent or
  // longer than 4 bytes.
  bool GetUint(uint16_t number, uint32_t* value) const;
  // Block1 or Block2; an empty value reads as block 0, more clear, size exponent 0. False when
  // absent, longer than 3 bytes or with the reserved size exponent 7.
  bool GetBlock(uint16_t number, Block* block) const;

  void AddOption(uint16_t number, const std::string& value) { options.push_back({number, value}); }
  // The shortest big-endian form (0 is the empty value).
  void AddUint(uint16_t number, uint32_t value);
  void AddBlock(uint16_t number, const Block& block) { AddUint(number, block.value()); }
  void RemoveOption(uint16_t number);
  int status() const { return CodeToStatus(code); }
};

// For an answer on an exchange that fetches the Block2 block fetch, and uploads the Block1 block
// upload (null when no upload runs): the option by which it names another block than the one in
// flight (kBlock2 first, as an answer carrying the answer's blocks ends an upload), 0 when it is
// the answer in flight; *named: the block it names.
uint16_t LateBlockOption(const Message& in, const Block* upload, const Block& fetch, Block* named);

// Decodes one datagram. On failure *out is left partly filled and must not be used.
DecodeError Decode(const uint8_t* data, size_t length, Message* out);
// The datagram bytes; a token longer than 8 bytes is cut to 8.
std::string Encode(const Message& message);

}  // namespace coap
}  // namespace rux
