// Opens a client connection without blocking the loop and keeps trying until it succeeds: a
// refused, unreachable or missing server is dialled again after the delay policy's pause (1 s).
// Each connected socket is delivered as a TcpConnection to the new-connection callback, which
// owns it. A derived connector may open another socket type in createSocket (the hub link opens a
// unix SOCK_SEQPACKET socket).
#pragma once

#include <functional>
#include <memory>

#include "components/base/noncopyable.h"
#include "components/base/repeated_failure.h"
#include "components/event_cpp/loop.h"
#include "components/network/sock_addr.h"
#include "components/network/tcp_connection.h"

namespace velk {
namespace network {

class TcpConnector : public noncopyable {
 public:
  enum State { kNotReady = 0, kReady = 1, kReconnectDelay = 2, kConnecting = 3 };
  using NewConnectionCallback = std::function<void(TcpConnection*)>;
  using DelayPolicy = std::function<int(int failures)>;

  explicit TcpConnector(event_cpp::Loop* loop);
  virtual ~TcpConnector();

  void setServerAddr(const SockAddr& addr);
  void setNewConnectionCallback(NewConnectionCallback cb);
  bool start();
  bool stop();

  uint32_t state() const { return state_; }
  int failureCount() const { return failures_; }

 protected:
  virtual int createSocket();
  virtual int connectAddr(int fd);

  event_cpp::Loop* loop_;
  SockAddr serverAddr_;
  DelayPolicy delayPolicy_;

 private:
  void checkReady();
  void enterConnectingState();
  void exitConnectingState();
  void onSocketWritable();
  void onConnectFailed();
  // One line per failed attempt naming the server: a warning for the first and then once a
  // minute with the count, debug lines in between.
  void logConnectFailure(int err);
  void enterReconnectDelayState();
  void exitReconnectDelayState();
  void onReconnectTimer();

  uint32_t state_ = kNotReady;
  NewConnectionCallback newConnectionCb_;
  int fd_ = -1;
  event_cpp::FdEvent* connectEvent_ = nullptr;
  event_cpp::TimerEvent* reconnectTimer_ = nullptr;
  int failures_ = 0;
  RepeatedFailure connectFailures_;
};

}  // namespace network
}  // namespace velk
