// How the Zigbee message layer hands commands to the port.
#pragma once

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

namespace velk {

// Codes a waiting command's callback receives.
enum ZbResponseCode : int {
  kZbAnswered = 0,  // with the parsed answer
  kZbTimedOut = 1,  // with a JSON null
};

class ZbMsgSender {
 public:
  // (code, answer); an empty callable is allowed and is then not called.
  using ResponseCallback = std::function<void(int code, const nlohmann::json* msg)>;

  // A command that waits `timeout` whole seconds for the answer with its "id".
  virtual void publish(const nlohmann::json& msg, ResponseCallback callback, uint16_t timeout) = 0;
  // A command without an answer.
  virtual void publish(const nlohmann::json& msg) = 0;

 protected:
  ~ZbMsgSender() = default;
};

// Told when the broker link comes up or goes down (the device manager).
class ZbLinkObserver {
 public:
  virtual void onSdkConnected() = 0;
  virtual void onSdkDisconnected() = 0;

 protected:
  ~ZbLinkObserver() = default;
};

}  // namespace velk
