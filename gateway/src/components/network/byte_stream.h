// Abstract byte stream of the network layer: what a user of a connection needs to receive and send.
#pragma once

#include <cstdint>
#include <functional>

#include "components/network/buffer.h"

namespace velk {
namespace network {

class ByteStream {
 public:
  // Gets the input buffer; consumes what it used, the rest stays for the next call.
  using ReceiveCallback = std::function<void(Buffer&)>;

  // The callback runs only when at least `minReadable` bytes are readable.
  virtual void setReceiveCallback(ReceiveCallback cb, uint32_t minReadable) = 0;
  virtual void setSendCompleteCallback(std::function<void()> cb) = 0;
  virtual bool send(const void* data, uint32_t length) = 0;
  virtual ~ByteStream() = default;
};

}  // namespace network
}  // namespace velk
