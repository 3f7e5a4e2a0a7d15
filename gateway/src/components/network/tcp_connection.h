// One connected socket whose bytes move through a buffered descriptor. Closing by the peer is
// reported through the close callback; the owner deletes the connection, through the loop when
// it does so from inside one of the connection's callbacks.
#pragma once

#include <functional>

#include "components/base/noncopyable.h"
#include "components/event_cpp/loop.h"
#include "components/network/buffered_fd.h"
#include "components/network/byte_stream.h"
#include "components/network/sock_addr.h"

namespace velk {
namespace network {

class TcpConnection : public noncopyable, public ByteStream {
 public:
  TcpConnection(event_cpp::Loop* loop, int fd, const SockAddr& peer);
  ~TcpConnection() override;

  void setReceiveCallback(ReceiveCallback cb, uint32_t minReadable) override;
  void setSendCompleteCallback(std::function<void()> cb) override;
  bool send(const void* data, uint32_t length) override;

  void enable();
  void setCloseCallback(std::function<void()> cb) { closeCb_ = std::move(cb); }
  // Stops reading and writing and closes the socket, without calling the close callback.
  // False when already closed.
  bool close();

  bool isClosed() const { return bufferedFd_ == nullptr; }
  int fd() const { return fd_; }
  const SockAddr& peerAddr() const { return peer_; }

 private:
  void onSocketClosed();

  event_cpp::Loop* loop_;
  int fd_;
  SockAddr peer_;
  BufferedFd* bufferedFd_;
  std::function<void()> closeCb_;
};

}  // namespace network
}  // namespace velk
