// Bounded reader over a byte span: every read checks the bytes left; a read past the end gives 0
// and sets the overflow flag, which stays set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t length) : data_(data), length_(data ? length : 0) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return length_ - pos_; }
  bool overflow() const { return overflow_; }

  uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
  uint16_t be16() { return static_cast<uint16_t>(be(2)); }
  uint32_t be32() { return static_cast<uint32_t>(be(4)); }
  uint32_t le32() {
    if (!take(4)) return 0;
    const uint8_t* p = data_ + pos_ - 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  // Copies n bytes to out; on overflow out is left untouched.
  bool bytes(uint8_t* out, size_t n) {
    if (!take(n)) return false;
    for (size_t i = 0; i < n; ++i) out[i] = data_[pos_ - n + i];
    return true;
  }
  bool skip(size_t n) { return take(n); }
  bool seek(size_t pos) {
    if (pos > length_) {
      overflow_ = true;
      return false;
    }
    pos_ = pos;
    return true;
  }

 private:
  bool take(size_t n) {
    if (overflow_ || n > length_ - pos_) {
      overflow_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }
  uint64_t be(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ - n + i];
    return v;
  }

  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace velk
