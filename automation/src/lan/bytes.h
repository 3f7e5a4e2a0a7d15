// The engine's bounded byte reader and writer for LAN packets: a span and its length, every read
// and write checked; a read or write beyond the span sets the overflow flag and yields zeros
// (writes nothing), so a decoder checks the flag once at the end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace lan {

class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t length) : data_(data), length_(length) {}

    uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
    uint16_t be16() { return uint16_t(be(2)); }
    uint32_t be32() { return uint32_t(be(4)); }
    uint64_t be64() { return be(8); }
    // Copies n bytes into out (zeros on overflow).
    void bytes(void *out, size_t n)
    {
        if (take(n))
            memcpy(out, data_ + pos_ - n, n);
        else
            memset(out, 0, n);
    }
    bool overflow() const { return overflow_; }
    size_t remaining() const { return length_ - pos_; }

private:
    bool take(size_t n)
    {
        if (overflow_ || n > length_ - pos_) {
            overflow_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    uint64_t be(size_t n)
    {
        if (!take(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ - n + i];
        return v;
    }

    const uint8_t *data_;
    size_t length_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

class ByteWriter {
public:
    ByteWriter(uint8_t *data, size_t length) : data_(data), length_(length) {}

    void u8(uint8_t v) { be(v, 1); }
    void be16(uint16_t v) { be(v, 2); }
    void be32(uint32_t v) { be(v, 4); }
    void be64(uint64_t v) { be(v, 8); }
    void bytes(const void *in, size_t n)
    {
        if (take(n)) memcpy(data_ + pos_ - n, in, n);
    }
    bool overflow() const { return overflow_; }
    size_t written() const { return pos_; }

private:
    bool take(size_t n)
    {
        if (overflow_ || n > length_ - pos_) {
            overflow_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    void be(uint64_t v, size_t n)
    {
        if (!take(n)) return;
        for (size_t i = 0; i < n; ++i) data_[pos_ - 1 - i] = uint8_t(v >> (8 * i));
    }

    uint8_t *data_;
    size_t length_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

}  // namespace lan
