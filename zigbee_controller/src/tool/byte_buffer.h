// The controller's one bounded byte reader and writer for wire data. Both work over a span and its
// length; every get and put is checked, and a read or write that would pass the end sets the
// overflow flag instead of touching memory beyond the span (a failed read yields 0 and leaves the
// destination zero-filled). Multi-byte values come in both orders: the NXP serial messages carry
// most significant byte first, ZCL payload fields least significant byte first.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct ZBUF_tsReader {
    const uint8_t *pu8Data;
    size_t len;
    size_t pos = 0;
    bool bOverflow = false;

    ZBUF_tsReader(const uint8_t *p, size_t n) : pu8Data(p), len(p ? n : 0) {}

    size_t remaining() const { return len - pos; }
    bool ok() const { return !bOverflow; }
    // True when n more bytes can be read; otherwise marks the overflow.
    bool need(size_t n)
    {
        if (bOverflow || n > len - pos) {
            bOverflow = true;
            return false;
        }
        return true;
    }
    const uint8_t *here() const { return pu8Data + pos; }
    void skip(size_t n)
    {
        if (need(n)) {
            pos += n;
        }
    }
    // Moves to an absolute offset (a layout that names fields by offset).
    void seek(size_t off)
    {
        if (off > len) {
            bOverflow = true;
            return;
        }
        pos = off;
    }
    uint8_t u8()
    {
        if (!need(1)) {
            return 0;
        }
        return pu8Data[pos++];
    }
    uint16_t be16()
    {
        if (!need(2)) {
            return 0;
        }
        uint16_t v = (uint16_t)(pu8Data[pos] << 8 | pu8Data[pos + 1]);
        pos += 2;
        return v;
    }
    uint32_t be32()
    {
        if (!need(4)) {
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            v = v << 8 | pu8Data[pos++];
        }
        return v;
    }
    uint64_t be64()
    {
        if (!need(8)) {
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | pu8Data[pos++];
        }
        return v;
    }
    uint16_t le16()
    {
        if (!need(2)) {
            return 0;
        }
        uint16_t v = (uint16_t)(pu8Data[pos] | pu8Data[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t le32()
    {
        uint32_t lo = le16();
        uint32_t hi = le16();
        return bOverflow ? 0 : lo | hi << 16;
    }
    uint64_t le64()
    {
        uint64_t lo = le32();
        uint64_t hi = le32();
        return bOverflow ? 0 : lo | hi << 32;
    }
    // n (at most 8) bytes, most significant first.
    uint64_t beN(size_t n)
    {
        if (n > 8 || !need(n)) {
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) {
            v = v << 8 | pu8Data[pos + i];
        }
        pos += n;
        return v;
    }
    // Copies n bytes into a destination of dstSize bytes; both bounds are checked.
    bool bytes(uint8_t *pu8Dst, size_t dstSize, size_t n)
    {
        if (n > dstSize || !need(n)) {
            bOverflow = true;
            if (pu8Dst && dstSize) {
                memset(pu8Dst, 0, dstSize);
            }
            return false;
        }
        if (n) {
            memcpy(pu8Dst, pu8Data + pos, n);
        }
        pos += n;
        return true;
    }
};

// Fixed-width values from bytes whose length the caller has already checked.
inline uint16_t ZBUF_u16Le(const uint8_t *p)
{
    return ZBUF_tsReader(p, 2).le16();
}
inline uint32_t ZBUF_u32Le(const uint8_t *p)
{
    return ZBUF_tsReader(p, 4).le32();
}
inline uint64_t ZBUF_u64Le(const uint8_t *p)
{
    return ZBUF_tsReader(p, 8).le64();
}
inline uint16_t ZBUF_u16Be(const uint8_t *p)
{
    return ZBUF_tsReader(p, 2).be16();
}
inline uint32_t ZBUF_u32Be(const uint8_t *p)
{
    return ZBUF_tsReader(p, 4).be32();
}
inline uint64_t ZBUF_u64Be(const uint8_t *p, size_t n = 8)
{
    return ZBUF_tsReader(p, n).beN(n);
}

struct ZBUF_tsWriter {
    uint8_t *pu8Data;
    size_t cap;
    size_t len = 0;
    bool bOverflow = false;

    ZBUF_tsWriter(uint8_t *p, size_t n) : pu8Data(p), cap(p ? n : 0) {}

    bool ok() const { return !bOverflow; }
    bool room(size_t n)
    {
        if (bOverflow || n > cap - len) {
            bOverflow = true;
            return false;
        }
        return true;
    }
    void u8(uint8_t v)
    {
        if (room(1)) {
            pu8Data[len++] = v;
        }
    }
    void be16(uint16_t v)
    {
        if (room(2)) {
            pu8Data[len++] = (uint8_t)(v >> 8);
            pu8Data[len++] = (uint8_t)v;
        }
    }
    void be32(uint32_t v)
    {
        if (room(4)) {
            for (int s = 24; s >= 0; s -= 8) {
                pu8Data[len++] = (uint8_t)(v >> s);
            }
        }
    }
    void be64(uint64_t v)
    {
        if (room(8)) {
            for (int s = 56; s >= 0; s -= 8) {
                pu8Data[len++] = (uint8_t)(v >> s);
            }
        }
    }
    void le16(uint16_t v)
    {
        if (room(2)) {
            pu8Data[len++] = (uint8_t)v;
            pu8Data[len++] = (uint8_t)(v >> 8);
        }
    }
    void bytes(const uint8_t *p, size_t n)
    {
        if (n && !p) {
            bOverflow = true;
            return;
        }
        if (room(n) && n) {
            memcpy(pu8Data + len, p, n);
            len += n;
        }
    }
    // The bytes of p in reverse order (a little-endian host value put most significant byte first).
    void reversed(const uint8_t *p, size_t n)
    {
        if (n && !p) {
            bOverflow = true;
            return;
        }
        if (room(n)) {
            for (size_t i = n; i > 0; i--) {
                pu8Data[len++] = p[i - 1];
            }
        }
    }
};

// A writer that owns a buffer of N bytes, wiped when it goes (payloads may carry key material).
template <size_t N>
struct ZBUF_tsOwnedWriter : ZBUF_tsWriter {
    uint8_t au8Buf[N];
    ZBUF_tsOwnedWriter() : ZBUF_tsWriter(au8Buf, N) {}
    ZBUF_tsOwnedWriter(const ZBUF_tsOwnedWriter &) = delete;
    ZBUF_tsOwnedWriter &operator=(const ZBUF_tsOwnedWriter &) = delete;
    ~ZBUF_tsOwnedWriter()
    {
        volatile uint8_t *p = au8Buf;
        for (size_t i = 0; i < N; i++) {
            p[i] = 0;
        }
    }
};
