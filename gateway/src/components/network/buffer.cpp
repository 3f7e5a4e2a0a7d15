/*
 * Keeps bytes in one heap block and prefers sliding unread data to the front over allocating.
 * append() shows the order a direct writer needs too: make room, copy, then advance the write
 * position.
 */
#include "components/network/buffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace velk {
namespace network {

Buffer::Buffer(uint32_t capacity) {
  if (capacity > 0) {
    storage_ = new char[capacity];
    capacity_ = capacity;
  }
}

Buffer::~Buffer() { delete[] storage_; }

bool Buffer::ensureWritable(uint32_t n) {
  const uint32_t freeTail = capacity_ - writePos_;
  if (n == 0 || freeTail >= n) return true;
  // The tail plus the consumed front is enough. With capacity 256, readPos 100 and writePos 200,
  // 100 more bytes exceed the tail of 56 but fit once the front is reclaimed.
  if (static_cast<uint64_t>(freeTail) + readPos_ >= n) {
    const uint32_t readable = writePos_ - readPos_;
    if (readable > 0) std::memmove(storage_, storage_ + readPos_, readable);
    writePos_ = readable;
    readPos_ = 0;
    return true;
  }
  // Grow to 1.5 times what is needed; computed in 64 bits so a huge request cannot wrap.
  const uint64_t wanted = (static_cast<uint64_t>(writePos_) + n) * 3 / 2;
  if (wanted > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  const uint32_t newCapacity = static_cast<uint32_t>(wanted);
  // Allocated before the old block is freed, so a throwing new leaves the buffer intact. Data
  // keeps its offsets, so both positions stay valid.
  char* fresh = new char[newCapacity];
  if (writePos_ > readPos_) std::memcpy(fresh + readPos_, storage_ + readPos_, writePos_ - readPos_);
  delete[] storage_;
  storage_ = fresh;
  capacity_ = newCapacity;
  return true;
}

void Buffer::hasWritten(uint32_t n) {
  if (n > capacity_ - writePos_) {
    writePos_ = capacity_;
    throw std::range_error("write too much");
  }
  writePos_ += n;
}

uint32_t Buffer::append(const void* data, uint32_t n) {
  ensureWritable(n);
  if (n > 0) std::memcpy(storage_ + writePos_, data, n);
  hasWritten(n);
  return n;
}

void Buffer::consume(uint32_t n) {
  if (n >= writePos_ - readPos_) {
    readPos_ = writePos_ = 0;
  } else {
    readPos_ += n;
  }
}

}  // namespace network
}  // namespace velk
