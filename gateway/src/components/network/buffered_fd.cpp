/*
 * Connects loop events to two buffers. Incoming data goes from the read event through readStream()
 * or readPackets() into input_ and on to the receive callback. send() writes directly where it
 * can, and what has to wait sits in output_ until the write event drains it. The socket type found
 * in initialize() picks the stream or packet path for both directions. initialize() must succeed
 * once before enable(); after that, disable() and enable() may alternate, and queued output
 * survives the pause.
 */
#include "components/network/buffered_fd.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "components/base/logger.h"
#include "components/base/sys_util.h"

namespace velk {
namespace network {

namespace {
constexpr uint32_t kSpillSize = 1024;
}

BufferedFd::BufferedFd(event_cpp::Loop* loop) : loop_(loop) {}

BufferedFd::~BufferedFd() {
  // Tells a readPackets() loop further up the stack that the members are gone, so it returns
  // without touching them.
  if (destroyedFlag_ != nullptr) *destroyedFlag_ = true;
  if (state_ == kRunning) disable();
  readEvent_.reset();
  writeEvent_.reset();
}

bool BufferedFd::initialize(int fd, int events) {
  if (state_ != kCreated) {
    VLOGW("can't reinitialize");
    return false;
  }
  if (fd < 0) {
    VLOGW("fd < 0, fd = %d", fd);
    return false;
  }
  if (events == 0) {
    VLOGW("events == 0");
    return false;
  }
  net::SetFdNonBlock(fd);
  readEvent_.reset();
  writeEvent_.reset();

  int type = 0;
  socklen_t len = sizeof(type);
  // Only a socket has SO_TYPE. On a pipe or another descriptor the call fails, both flags stay
  // false and plain write() is used.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
    isSocket_ = true;
    packetMode_ = (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
  }

  if (events & kRead) {
    readEvent_.reset(loop_->newFdEvent());
    readEvent_->initialize(fd, event_cpp::FdEvent::kReadable, false);
    readEvent_->setCallback([this](int) { onReadCallback(); });
  }
  if (events & kWrite) {
    writeEvent_.reset(loop_->newFdEvent());
    writeEvent_->initialize(fd, event_cpp::FdEvent::kWritable, false);
    writeEvent_->setCallback([this](int) { onWriteCallback(); });
  }
  fd_ = fd;
  state_ = kInitialized;
  return true;
}

bool BufferedFd::enable() {
  if (state_ != kInitialized) {
    VLOGW("you need invoke initialize() before enable()");
    return false;
  }
  if (readEvent_) readEvent_->enable();
  // Enabled even when nothing is queued: data that send() accepted while not running leaves this
  // way, and with an empty output_ the first callback switches the event off again.
  if (writeEvent_) writeEvent_->enable();
  state_ = kRunning;
  return true;
}

bool BufferedFd::disable() {
  if (state_ != kRunning) {
    VLOGW("not in running state");
    return false;
  }
  if (readEvent_) readEvent_->disable();
  if (writeEvent_) writeEvent_->disable();
  state_ = kInitialized;
  return true;
}

void BufferedFd::setReceiveCallback(ReceiveCallback cb, uint32_t minReadable) {
  receiveCb_ = std::move(cb);
  minReadable_ = minReadable;
}

void BufferedFd::setSendCompleteCallback(std::function<void()> cb) { sendCompleteCb_ = std::move(cb); }

void BufferedFd::setCloseCallback(std::function<void()> cb) { closeCb_ = std::move(cb); }

ssize_t BufferedFd::writeOnce(const void* data, size_t length) {
  if (isSocket_) return ::send(fd_, data, length, MSG_NOSIGNAL);
  return ::write(fd_, data, length);
}

void BufferedFd::queue(const void* data, uint32_t length) {
  output_.append(data, length);
  // output_ holds no packet boundaries, so each length is kept beside it; writePackets() removes
  // bytes and length together.
  if (packetMode_) packetLengths_.push_back(length);
}

bool BufferedFd::send(const void* data, uint32_t length) {
  if (!writeEvent_) {
    VLOGW("send is disabled");
    return false;
  }
  // Bytes already waiting must leave first, so new data goes behind them. While not running
  // nothing is written, only queued.
  if (state_ != kRunning || output_.readableBytes() > 0) {
    queue(data, length);
    return true;
  }
  const ssize_t n = writeOnce(data, length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      queue(data, length);
      writeEvent_->enable();
    } else {
      VLOGW("send fail, some data drop");
    }
  } else if (static_cast<uint32_t>(n) < length && !packetMode_) {
    // After a partial write only the rest is queued: if 600 of 1000 bytes were taken, the last 400
    // wait for the write event.
    queue(static_cast<const char*>(data) + n, length - static_cast<uint32_t>(n));
    writeEvent_->enable();
  }
  return true;
}

void BufferedFd::onWriteCallback() {
  // Reached after enable() with no output; the event goes off without reporting a completed send.
  if (output_.readableBytes() == 0) {
    writeEvent_->disable();
    return;
  }
  if (packetMode_) {
    writePackets();
  } else {
    writeStream();
  }
  if (output_.readableBytes() == 0) {
    writeEvent_->disable();
    if (sendCompleteCb_) sendCompleteCb_();
  }
}

void BufferedFd::writeStream() {
  const ssize_t n = writeOnce(output_.peek(), output_.readableBytes());
  // On an error nothing is consumed, so the same bytes are tried again at the next write event.
  if (n > 0) output_.consume(static_cast<uint32_t>(n));
}

void BufferedFd::writePackets() {
  while (!packetLengths_.empty()) {
    const uint32_t len = packetLengths_.front();
    const ssize_t n = writeOnce(output_.peek(), len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // wait for writability
      // The kernel will not take this packet (too large, peer gone): drop it, or every later
      // packet would wait behind it forever.
      VLOGW("send fail, some data drop");
    }
    output_.consume(len);
    packetLengths_.pop_front();
  }
}

void BufferedFd::onReadCallback() {
  if (packetMode_) {
    readPackets();
    return;
  }
  const ssize_t first = readStream();
  // An end of stream met after some data leaves first positive, so that data is handled now and
  // the close callback waits for an event whose first read returns 0.
  if (first == 0) {
    readEvent_->disable();
    if (closeCb_) closeCb_();
    return;
  }
  if (first < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    VLOGW("read error, rsize:%d, errno:%d, %s", static_cast<int>(first), err, strerror(err));
    return;
  }
  const uint32_t readable = input_.readableBytes();
  // Too few bytes stay in input_ and count towards the minimum at the next read.
  if (readable == 0 || readable < minReadable_) return;
  if (receiveCb_) {
    receiveCb_(input_);
  } else {
    VLOGW("received data, but receive_cb_ is not set!");
    input_.clear();
  }
}

// Each readv() fills the free tail first and the stack block after it, so a small buffer still
// takes a large read. With a tail of 56, a read of 300 puts 56 bytes in input_ and 244 in spill;
// the tail must be counted as written before append() adds those behind it.
ssize_t BufferedFd::readStream() {
  char spill[kSpillSize];
  ssize_t first = 0;
  for (bool isFirst = true;; isFirst = false) {
    struct iovec iov[2];
    const uint32_t tail = input_.writableBytes();
    iov[0].iov_base = input_.beginWrite();
    iov[0].iov_len = tail;
    iov[1].iov_base = spill;
    iov[1].iov_len = sizeof(spill);
    const ssize_t n = ::readv(fd_, iov, 2);
    if (isFirst) first = n;
    if (n <= 0) return first;
    const uint32_t got = static_cast<uint32_t>(n);
    if (got > tail) {
      input_.hasWritten(tail);
      input_.append(spill, got - tail);
    } else {
      input_.hasWritten(got);
    }
  }
}

void BufferedFd::readPackets() {
  bool destroyed = false;
  // The flag lives on this stack frame, so it can still be read after the callback has deleted the
  // object.
  destroyedFlag_ = &destroyed;
  for (;;) {
    // A packet never continues in the next one: each starts in an empty buffer, and what the
    // callback left of the previous packet is gone.
    input_.clear();
    // Room for the largest packet, so a packet is never cut by the size of our buffer.
    input_.ensureWritable(kMaxPacketSize + 1);
    struct iovec iov;
    iov.iov_base = input_.beginWrite();
    // The extra byte exposes a packet of 65537 bytes through n alone; a longer one is cut by the
    // kernel and marked MSG_TRUNC.
    iov.iov_len = kMaxPacketSize + 1;
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n == 0) {
      readEvent_->disable();
      // Cleared before the close callback, because no member is touched after it.
      destroyedFlag_ = nullptr;
      if (closeCb_) closeCb_();
      return;
    }
    if (n < 0) {
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        VLOGW("read error, rsize:%d, errno:%d, %s", static_cast<int>(n), err, strerror(err));
      }
      break;
    }
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<uint32_t>(n) > kMaxPacketSize) {
      VLOGW("packet longer than %u bytes dropped", kMaxPacketSize);
      continue;
    }
    input_.hasWritten(static_cast<uint32_t>(n));
    if (static_cast<uint32_t>(n) < minReadable_) {
      VLOGW("packet of %u bytes too short, dropped", static_cast<uint32_t>(n));
      continue;
    }
    if (!receiveCb_) {
      VLOGW("received data, but receive_cb_ is not set!");
      continue;
    }
    receiveCb_(input_);
    // The callback may have deleted, closed or disabled us: read no further then.
    if (destroyed) return;
    if (state_ != kRunning) break;
  }
  input_.clear();
  destroyedFlag_ = nullptr;
}

}  // namespace network
}  // namespace velk
