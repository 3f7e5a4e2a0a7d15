/*
 * Ties a connected descriptor to a BufferedFd, which takes the callbacks and the sends until the
 * connection ends. It ends through close() or through the buffered descriptor's close callback;
 * both null bufferedFd_, after which calls do nothing or return false. The descriptor is owned
 * here, and fd_ becomes -1 once it is closed.
 */
#include "components/network/tcp_connection.h"

#include <unistd.h>

#include "components/base/logger.h"
#include "components/network/deferred_delete.h"

namespace velk {
namespace network {

TcpConnection::TcpConnection(event_cpp::Loop* loop, int fd, const SockAddr& peer)
    : loop_(loop), fd_(fd), peer_(peer), bufferedFd_(new BufferedFd(loop)) {
  bufferedFd_->initialize(fd);
  bufferedFd_->setCloseCallback([this]() { onSocketClosed(); });
}

TcpConnection::~TcpConnection() {
  delete bufferedFd_;
  bufferedFd_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closeCb_ = nullptr;
}

void TcpConnection::setReceiveCallback(ReceiveCallback cb, uint32_t minReadable) {
  if (bufferedFd_) bufferedFd_->setReceiveCallback(std::move(cb), minReadable);
}

void TcpConnection::setSendCompleteCallback(std::function<void()> cb) {
  if (bufferedFd_) bufferedFd_->setSendCompleteCallback(std::move(cb));
}

bool TcpConnection::send(const void* data, uint32_t length) {
  if (!bufferedFd_) return false;
  return bufferedFd_->send(data, length);
}

void TcpConnection::enable() {
  if (bufferedFd_) bufferedFd_->enable();
}

bool TcpConnection::close() {
  if (!bufferedFd_) return false;
  if (bufferedFd_->state() == 2) bufferedFd_->disable();
  DeleteInLoop(loop_, bufferedFd_);
  bufferedFd_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return true;
}

void TcpConnection::onSocketClosed() {
  VLOGI("%s closed by peer", peer_.ToString().c_str());
  if (bufferedFd_ && bufferedFd_->state() == 2) bufferedFd_->disable();
  // This runs inside the buffered descriptor's own callback, so a direct delete would destroy an
  // object that is still executing.
  DeleteInLoop(loop_, bufferedFd_);
  bufferedFd_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Called last, so the owner already sees isClosed() true and fd() -1.
  if (closeCb_) closeCb_();
}

}  // namespace network
}  // namespace velk
