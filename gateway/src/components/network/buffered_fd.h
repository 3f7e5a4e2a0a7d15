// A non-blocking descriptor as a byte stream on the event loop: reads everything the descriptor
// offers into an input buffer for the receive callback, queues what cannot be written at once and
// writes it when the descriptor becomes writable, and reports the end of the stream. The owner
// opens and closes the descriptor.
//
// On a packet socket (SOCK_SEQPACKET or SOCK_DGRAM) every send() stays one packet: queued messages
// leave one per write, never merged, and reads take one whole packet each; a packet longer than
// kMaxPacketSize is dropped with a log line. The receive callback then runs once per packet with
// exactly that packet in the buffer (a packet shorter than minReadable is dropped), and what it
// leaves unconsumed is discarded, so a broken packet can never swallow the packets after it. The
// callback may close, disable or delete this object; reading stops there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "components/base/noncopyable.h"
#include "components/event_cpp/loop.h"
#include "components/network/buffer.h"
#include "components/network/byte_stream.h"

namespace velk {
namespace network {

class BufferedFd : public ByteStream, public noncopyable {
 public:
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;
  static constexpr uint32_t kMaxPacketSize = 64 * 1024;

  explicit BufferedFd(event_cpp::Loop* loop);
  ~BufferedFd() override;

  bool initialize(int fd, int events);
  bool initialize(int fd) { return initialize(fd, kRead | kWrite); }
  bool enable();
  bool disable();

  void setReceiveCallback(ReceiveCallback cb, uint32_t minReadable) override;
  void setSendCompleteCallback(std::function<void()> cb) override;
  void setCloseCallback(std::function<void()> cb);
  bool send(const void* data, uint32_t length) override;

  bool isPacketMode() const { return packetMode_; }
  uint32_t state() const { return state_; }

 private:
  enum { kCreated = 0, kInitialized = 1, kRunning = 2 };

  void onReadCallback();
  void onWriteCallback();
  // Read until the descriptor is empty; give the first read's result (0 end of stream, <0 error
  // with errno kept).
  ssize_t readStream();
  // Reads and delivers packets one at a time until the descriptor is empty.
  void readPackets();
  void writeStream();
  void writePackets();
  ssize_t writeOnce(const void* data, size_t length);
  void queue(const void* data, uint32_t length);

  event_cpp::Loop* loop_;
  uint32_t state_ = kCreated;
  int fd_ = -1;
  std::unique_ptr<event_cpp::FdEvent> readEvent_;
  std::unique_ptr<event_cpp::FdEvent> writeEvent_;
  Buffer output_{256};
  Buffer input_{256};
  ReceiveCallback receiveCb_;
  uint32_t minReadable_ = 0;
  std::function<void()> sendCompleteCb_;
  std::function<void()> closeCb_;

  bool isSocket_ = false;    // writes use send(MSG_NOSIGNAL): a vanished peer must not raise SIGPIPE
  bool packetMode_ = false;  // one message per packet, see the file comment
  std::deque<uint32_t> packetLengths_;  // lengths of the packets queued in output_, in order
  bool* destroyedFlag_ = nullptr;       // set by the destructor while packets are being delivered
};

}  // namespace network
}  // namespace velk
