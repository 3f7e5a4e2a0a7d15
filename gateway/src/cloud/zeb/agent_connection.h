// The gateway application's link to the local message hub: one unix sequenced-packet connection
// to the hub socket, dialled again every second while it is started, cutting what arrives into
// whole JSON objects for its owner and writing outgoing message texts.
//
// The hub sends one object per packet, and the buffered connection reads every packet whole (a
// packet too long for it is dropped there with a log line) and hands it over alone. An object
// left incomplete at the end of a packet can never be completed by a later packet, so it is logged
// and dropped, and the framing starts clean with the next packet.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/noncopyable.h"
#include "components/event_cpp/loop.h"

namespace velk {

class AgentConnection : public noncopyable {
 public:
  enum State { kIdle = 0, kConnected = 1, kDisconnected = 2, kStopped = 3 };
  // Gets each whole JSON object (not terminated); the result is not used.
  using MessageCallback = std::function<bool(const char* data, size_t length)>;
  using ConnectedCallback = std::function<void()>;

  explicit AgentConnection(event_cpp::Loop* loop);
  ~AgentConnection();

  bool initialize(const std::string& path);
  void setConnectedCallback(ConnectedCallback cb);
  void setMessageCallback(MessageCallback cb);
  bool start();
  bool stop();
  bool cleanup();

  // False without effect unless connected.
  bool send(const void* data, size_t length);
  bool send(const std::string& text);
  bool send(const nlohmann::json& msg);

  int state() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk
