/*
 * Dials one server over a non-blocking socket as a small state machine on the event loop. start()
 * leads from ready to connecting, where a writable event tells that the attempt has ended. Success
 * hands a new TcpConnection to the callback and returns to ready; a retryable failure arms a timer
 * that dials again. The exit methods delete their events through the loop, because they also run
 * from inside those events' callbacks.
 */
#include "components/network/tcp_connector.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "components/network/deferred_delete.h"

namespace velk {
namespace network {

TcpConnector::TcpConnector(event_cpp::Loop* loop)
    : loop_(loop), delayPolicy_([](int) { return 1; }) {}

TcpConnector::~TcpConnector() {
  delete reconnectTimer_;
  reconnectTimer_ = nullptr;
  delete connectEvent_;
  connectEvent_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  newConnectionCb_ = nullptr;
}

void TcpConnector::setServerAddr(const SockAddr& addr) {
  serverAddr_ = addr;
  checkReady();
}

void TcpConnector::setNewConnectionCallback(NewConnectionCallback cb) {
  newConnectionCb_ = std::move(cb);
  checkReady();
}

void TcpConnector::checkReady() {
  // The address and the callback may be set in either order. Only kNotReady moves on, so setting
  // one again during an attempt or a delay leaves the state alone.
  if (state_ == kNotReady && serverAddr_.kind() != SockAddr::kNone && newConnectionCb_) state_ = kReady;
}

bool TcpConnector::start() {
  if (state_ != kReady) {
    VLOGW("not in ready state");
    return false;
  }
  failures_ = 0;
  // This may already fail before it returns, so true means that dialling began, not that a socket
  // is connecting.
  enterConnectingState();
  return true;
}

bool TcpConnector::stop() {
  if (state_ == kConnecting) {
    exitConnectingState();
  } else if (state_ == kReconnectDelay) {
    exitReconnectDelayState();
  } else {
    // A delivered connection has put the state back to kReady, so stop() returns false then and
    // does not touch it.
    return false;
  }
  state_ = kReady;
  return true;
}

int TcpConnector::createSocket() {
  int domain;
  switch (serverAddr_.kind()) {
    case SockAddr::kIpv4: domain = AF_INET; break;
    case SockAddr::kUnix: domain = AF_UNIX; break;
    default:
      VLOGE("not support");
      return -1;
  }
  return ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int TcpConnector::connectAddr(int fd) {
  switch (serverAddr_.kind()) {
    case SockAddr::kIpv4: {
      struct sockaddr_in in;
      const socklen_t len = serverAddr_.toIpv4(&in);
      return ::connect(fd, reinterpret_cast<const struct sockaddr*>(&in), len);
    }
    case SockAddr::kUnix: {
      struct sockaddr_un un;
      const socklen_t len = serverAddr_.toUnix(&un);
      return ::connect(fd, reinterpret_cast<const struct sockaddr*>(&un), len);
    }
    default:
      VLOGE("not support");
      return -1;
  }
}

void TcpConnector::enterConnectingState() {
  errno = 0;
  int fd = createSocket();
  if (fd < 0) {
    // Out of descriptors or the like: count it as a failed attempt and dial again later, so the
    // connector never sits in a state with nothing armed.
    const int err = errno;
    VLOGW("create socket fail, errno:%d, %s", err, strerror(err));
    onConnectFailed();
    return;
  }
  errno = 0;
  // An immediate success takes the same path as a pending one: both wait for the writable event,
  // so connections are delivered in one place.
  if (connectAddr(fd) != 0) {
    const int err = errno;
    switch (err) {
      case 0:
      case EINTR:
      case EINPROGRESS:
      case EISCONN:
        break;
      case ENOENT:
      case EAGAIN:
      case EADDRINUSE:
      case EADDRNOTAVAIL:
      case ENETUNREACH:
      case ECONNREFUSED:
        logConnectFailure(err);
        ::close(fd);
        onConnectFailed();
        return;
      // Any other error ends the dialling without a timer. start() is then refused until one of
      // the setters runs checkReady() again.
      default:
        VLOGE("conn_errno:%d, %s", err, strerror(err));
        ::close(fd);
        state_ = kNotReady;
        return;
    }
  }
  fd_ = fd;
  delete connectEvent_;
  connectEvent_ = loop_->newFdEvent();
  connectEvent_->initialize(fd_, event_cpp::FdEvent::kWritable, true);
  connectEvent_->setCallback([this](int) { onSocketWritable(); });
  connectEvent_->enable();
  state_ = kConnecting;
}

void TcpConnector::onSocketWritable() {
  int err = 0;
  socklen_t len = sizeof(err);
  // Writable only means that the attempt is over; SO_ERROR holds its result, 0 for connected.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    const int e = errno;
    VLOGE("getsockopt fail: errno = %d, %s", e, strerror(e));
    return;
  }
  if (err != 0) {
    logConnectFailure(err);
    exitConnectingState();
    onConnectFailed();
    return;
  }
  const int fd = fd_;
  // Give up the descriptor first, or exitConnectingState() would close the socket that has just
  // connected.
  fd_ = -1;
  if (connectFailures_.unwarned() > 0) {
    VLOGW("connected to %s after %llu more failures since the last warning", serverAddr_.ToString().c_str(),
          static_cast<unsigned long long>(connectFailures_.unwarned()));
  }
  connectFailures_.succeed();
  exitConnectingState();
  // Set before the callback runs, so that the callback may call start() again.
  state_ = kReady;
  if (newConnectionCb_) {
    TcpConnection* conn = new TcpConnection(loop_, fd, serverAddr_);
    conn->enable();
    newConnectionCb_(conn);
  } else {
    VLOGW("connected callback is not set");
    ::close(fd);
  }
}

void TcpConnector::exitConnectingState() {
  if (connectEvent_) {
    connectEvent_->disable();
    DeleteInLoop(loop_, connectEvent_);
    connectEvent_ = nullptr;
  }
  // Still set here after a failure or stop(), when the half-open socket has to go; after a success
  // it is -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  VLOGD("exit connecting state");
}

void TcpConnector::logConnectFailure(int err) {
  const std::string peer = serverAddr_.ToString();
  uint64_t count = 0;
  // fail() decides whether this failure is worth a warning and fills in the count the warning
  // shows.
  if (!connectFailures_.fail(Clock::get().monotonicMs(), &count)) {
    VLOGD("connect fail, errno:%d, %s: %s (%llu in a row)", err, strerror(err), peer.c_str(),
          static_cast<unsigned long long>(connectFailures_.failures()));
  } else if (count == 1) {
    VLOGW("connect fail, errno:%d, %s: %s; dialling again, repeats are logged at debug level", err, strerror(err),
          peer.c_str());
  } else {
    VLOGW("connect fail, errno:%d, %s: %s; %llu failures since the last warning", err, strerror(err), peer.c_str(),
          static_cast<unsigned long long>(count));
  }
}

void TcpConnector::onConnectFailed() {
  // Counted before the policy is asked, so the first failure after start() passes 1, the second 2.
  ++failures_;
  enterReconnectDelayState();
}

void TcpConnector::enterReconnectDelayState() {
  const int delay = delayPolicy_ ? delayPolicy_(failures_) : 1;
  delete reconnectTimer_;
  reconnectTimer_ = loop_->newTimerEvent();
  // The policy's result is whole seconds: the default 1 gives {1, 0}.
  struct timeval tv = {delay, 0};
  reconnectTimer_->initialize(tv, true);
  reconnectTimer_->setCallback([this]() { onReconnectTimer(); });
  reconnectTimer_->enable();
  state_ = kReconnectDelay;
  VLOGD("enter reconnect delay state, delay: %d", delay);
}

void TcpConnector::exitReconnectDelayState() {
  if (reconnectTimer_) {
    reconnectTimer_->disable();
    DeleteInLoop(loop_, reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  VLOGD("exit reconnect delay state");
}

void TcpConnector::onReconnectTimer() {
  // Must come first: it hands the firing timer to the loop and nulls the pointer. A dial that
  // fails at once arms a new timer, and its delete would otherwise destroy the one whose callback
  // is running.
  exitReconnectDelayState();
  enterConnectingState();
}

}  // namespace network
}  // namespace velk
