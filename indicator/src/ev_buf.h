// Growable byte buffer: the capacity starts at 128 bytes and doubles until appended data fits;
// consuming n bytes moves the rest to the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ev_buf {
public:
    ev_buf() = default;
    ev_buf(const ev_buf &) = delete;
    ev_buf &operator=(const ev_buf &) = delete;

    void append(const void *data, size_t length);
    void consume(size_t n);
    void clear() { length_ = 0; }

    const uint8_t *data() const { return data_.get(); }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t length_ = 0;
};
