/*
 * Turns datagram bytes into a Message and back, and reads and edits its options. Decode walks the
 * bytes once through ByteReader, whose overflow flag stays set, so one check can cover several
 * reads; Encode sorts the options before writing through ByteWriter, as the wire carries only the
 * differences between their numbers. AnswersBlock and LateBlockOption tell whether an answer
 * belongs to the block in flight.
 */
#include "transport/rpcipgovernor/coap_message.h"

#include <algorithm>

namespace rux {
namespace coap {
namespace {

// Checked reads over a span: a read past the end sets the overflow flag and yields zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  uint8_t u8() {
    if (pos_ >= length_) {
      overflow_ = true;
      return 0;
    }
    return data_[pos_++];
  }
  uint16_t u16() {
    // The high byte is read in its own statement, since C++ leaves open which side of | runs
    // first.
    uint16_t high = u8();
    return static_cast<uint16_t>((high << 8) | u8());
  }
  std::string bytes(size_t n) {
    // pos_ never passes length_, so this difference cannot wrap as pos_ + n could.
    if (n > length_ - pos_) {
      overflow_ = true;
      pos_ = length_;
      return std::string();
    }
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  size_t remaining() const { return length_ - pos_; }
  bool overflow() const { return overflow_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void bytes(const std::string& s) { out_ += s; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The extended form of an option delta or length nibble: 13 and 14 take one or two more bytes.
bool ReadExtended(ByteReader& in, uint32_t nibble, uint32_t* value) {
  if (nibble < 13) {
    *value = nibble;
  } else if (nibble == 13) {
    *value = in.u8() + 13u;
  } else if (nibble == 14) {
    *value = in.u16() + 269u;
  } else {
    // Fails without setting the overflow flag, which is how Decode tells a reserved nibble from a
    // truncated option.
    return false;
  }
  return !in.overflow();
}

// 12 is stored as it is; 268 gives nibble 13 and one byte 255; 269 gives nibble 14 and two zero
// bytes.
uint8_t Nibble(uint32_t value) { return value < 13 ? value : value < 269 ? 13 : 14; }

void WriteExtended(ByteWriter& out, uint32_t value) {
  if (value >= 269)
    out.u16(static_cast<uint16_t>(value - 269));
  else if (value >= 13)
    out.u8(static_cast<uint8_t>(value - 13));
}

}  // namespace

const char* DecodeErrorText(DecodeError error) {
  switch (error) {
    case DecodeError::kNone: return "none";
    case DecodeError::kTooShort: return "truncated";
    case DecodeError::kVersion: return "version not 1";
    case DecodeError::kTokenLength: return "token length above 8";
    case DecodeError::kOptionReserved: return "reserved option nibble";
    case DecodeError::kEmptyPayload: return "payload marker without payload";
    case DecodeError::kEmptyMessage: return "empty message with content";
    case DecodeError::kOptionNumber: return "option number above 65535";
  }
  return "unknown";
}

// Of repeated options the first in the list is returned.
const Option* Message::Find(uint16_t number) const {
  for (const auto& o : options)
    if (o.number == number) return &o;
  return nullptr;
}

bool Message::GetUint(uint16_t number, uint32_t* value) const {
  const Option* o = Find(number);
  if (!o || o->value.size() > 4) return false;
  uint32_t v = 0;
  // Taking each char as unsigned keeps a byte of 0x80 or more from being sign-extended over the
  // higher ones.
  for (unsigned char c : o->value) v = (v << 8) | c;
  *value = v;
  return true;
}

bool Message::GetBlock(uint16_t number, Block* block) const {
  const Option* o = Find(number);
  uint32_t v = 0;
  // Example: the value 0x1e is block 1, more set, size exponent 6 (1024 bytes).
  if (!o || o->value.size() > 3 || !GetUint(number, &v)) return false;
  if ((v & 7) == 7) return false;
  block->num = v >> 4;
  block->more = (v & 8) != 0;
  block->szx = static_cast<uint8_t>(v & 7);
  return true;
}

// Example: block 2 of 1024 bytes is in flight (2048 to 3071). An answer of block 5 at 512 bytes
// starts at 2560 and matches; block 3 at 512 bytes starts at 1536 and is late.
bool AnswersBlock(const Block& answer, const Block& in_flight) {
  if (answer.num == in_flight.num) return true;
  if (answer.szx >= in_flight.szx) return false;
  return answer.offset() >= in_flight.offset() && answer.offset() < in_flight.offset() + in_flight.size();
}

uint16_t LateBlockOption(const Message& in, const Block* upload, const Block& fetch, Block* named) {
  if (in.GetBlock(kBlock2, named)) return AnswersBlock(*named, fetch) ? 0 : kBlock2;
  if (upload && in.GetBlock(kBlock1, named)) return AnswersBlock(*named, *upload) ? 0 : kBlock1;
  return 0;
}

// Leading zero bytes are skipped, inner ones kept: 300 becomes 01 2c, 65536 becomes 01 00 00.
void Message::AddUint(uint16_t number, uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!bytes.empty() || (value >> shift) & 0xff) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  AddOption(number, bytes);
}

// Removes every option of this number, not just the one Find returns.
void Message::RemoveOption(uint16_t number) {
  options.erase(std::remove_if(options.begin(), options.end(),
                               [number](const Option& o) { return o.number == number; }),
                options.end());
}

DecodeError Decode(const uint8_t* data, size_t length, Message* out) {
  ByteReader in(data, length);
  if (length < 4) return DecodeError::kTooShort;
  uint8_t first = in.u8();
  if ((first >> 6) != 1) return DecodeError::kVersion;
  out->type = (first >> 4) & 3;
  size_t token_length = first & 0x0f;
  if (token_length > kMaxTokenLength) return DecodeError::kTokenLength;
  out->code = in.u8();
  out->id = in.u16();
  out->token = in.bytes(token_length);
  if (in.overflow()) return DecodeError::kTooShort;
  out->options.clear();
  out->payload.clear();
  uint32_t number = 0;
  while (in.remaining() > 0) {
    uint8_t head = in.u8();
    // The marker must be tested as a whole byte before the split, as both its nibbles are the
    // reserved 15.
    if (head == 0xff) {
      if (in.remaining() == 0) return DecodeError::kEmptyPayload;
      out->payload = in.bytes(in.remaining());
      break;
    }
    uint32_t delta = 0, size = 0;
    if (!ReadExtended(in, head >> 4, &delta) || !ReadExtended(in, head & 0x0f, &size))
      return in.overflow() ? DecodeError::kTooShort : DecodeError::kOptionReserved;
    // One delta is at most 65804 and number at most 65535 before it, so the sum cannot wrap and
    // the check below catches an excess before the cast to 16 bits.
    number += delta;
    if (number > 0xffff) return DecodeError::kOptionNumber;
    std::string value = in.bytes(size);
    if (in.overflow()) return DecodeError::kTooShort;
    out->options.push_back({static_cast<uint16_t>(number), std::move(value)});
  }
  if (out->code == kEmpty && (token_length || !out->options.empty() || !out->payload.empty()))
    return DecodeError::kEmptyMessage;
  return DecodeError::kNone;
}

std::string Encode(const Message& message) {
  ByteWriter out;
  size_t token_length = std::min(message.token.size(), kMaxTokenLength);
  out.u8(static_cast<uint8_t>(0x40 | (message.type & 3) << 4 | token_length));
  out.u8(message.code);
  out.u16(message.id);
  out.bytes(message.token.substr(0, token_length));
  std::vector<const Option*> sorted;
  for (const auto& o : message.options) sorted.push_back(&o);
  // Ascending order keeps the unsigned delta below from wrapping; a stable sort keeps repeated
  // options, such as path segments, in their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Option* a, const Option* b) { return a->number < b->number; });
  uint32_t last = 0;
  for (const Option* o : sorted) {
    uint32_t delta = o->number - last;
    // 65804 is the largest length the two-byte form can hold; a longer value is cut to it so that
    // the length and the bytes written agree.
    uint32_t size = static_cast<uint32_t>(std::min<size_t>(o->value.size(), 0xffff + 269));
    out.u8(static_cast<uint8_t>(Nibble(delta) << 4 | Nibble(size)));
    WriteExtended(out, delta);
    WriteExtended(out, size);
    out.bytes(o->value.substr(0, size));
    last = o->number;
  }
  // The marker is written only before a payload, as Decode refuses one with nothing after it.
  if (!message.payload.empty()) {
    out.u8(0xff);
    out.bytes(message.payload);
  }
  return out.take();
}

}  // namespace coap
}  // namespace rux
