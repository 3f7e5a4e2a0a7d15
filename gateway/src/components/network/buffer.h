// Growable byte buffer with separate read and write positions, used for the input and output of
// every buffered descriptor. Readable bytes lie in [readPos, writePos); the free tail is
// capacity - writePos. When everything is consumed both positions return to 0.
#pragma once

#include <cstdint>

namespace velk {
namespace network {

class Buffer {
 public:
  explicit Buffer(uint32_t capacity = 256);
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const char* peek() const { return storage_ + readPos_; }
  uint32_t readableBytes() const { return writePos_ - readPos_; }

  // Start of the free tail and its size; valid until the next ensureWritable().
  char* beginWrite() { return storage_ + writePos_; }
  uint32_t writableBytes() const { return capacity_ - writePos_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t readPos() const { return readPos_; }
  uint32_t writePos() const { return writePos_; }

  // Makes room for n more bytes at the write position: compacts when that is enough, else grows
  // to one and a half times the size needed. Always true.
  bool ensureWritable(uint32_t n);
  // Advances the write position by n; passing the capacity clamps it there and throws
  // std::range_error("write too much").
  void hasWritten(uint32_t n);
  uint32_t append(const void* data, uint32_t n);
  // Advances the read position by n; reaching or passing the write position empties the buffer.
  void consume(uint32_t n);
  void clear() { readPos_ = writePos_ = 0; }

 private:
  char* storage_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
};

}  // namespace network
}  // namespace velk
