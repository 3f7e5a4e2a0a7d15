/*
 * Keeps its block when data is consumed, so memory is reused; an append may move it and make
 * earlier data pointers invalid.
 */
#include "ev_buf.h"

#include <string.h>

void ev_buf::append(const void *data, size_t length)
{
    if (length == 0) return;
    size_t need = length_ + length;
    if (need > capacity_) {
        // Needing 300 bytes from empty goes 128, 256, 512.
        size_t cap = capacity_ ? capacity_ : 128;
        while (cap < need) cap *= 2;
        std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
        if (length_) memcpy(grown.get(), data_.get(), length_);
        data_ = std::move(grown);
        capacity_ = cap;
    }
    memcpy(data_.get() + length_, data, length);
    length_ = need;
}

void ev_buf::consume(size_t n)
{
    if (n >= length_) {
        length_ = 0;
        return;
    }
    // Source and destination can overlap, which memcpy doesn't allow.
    memmove(data_.get(), data_.get() + n, length_ - n);
    length_ -= n;
}
