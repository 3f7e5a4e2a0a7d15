// The gateway application's only link to the Zigbee controller: one MQTT client on the local
// broker that publishes commands on "zigbee/recv" and receives everything on "zigbee/send". Commands
// that wait for an answer are kept by id until their answer ("..._rsp" with the same id) arrives or
// their time-out passes on the one-second tick; every other message goes to the receive callback.
// An unexpected "read_rsp" carrying a Zigbee 1.2 firmware version ("8.0.2022") is turned into a
// report; other unexpected answers are dropped. Everything runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/json_text.h"
#include "components/event_cpp/loop.h"
#include "components/mqtt_cpp/mqtt_client.h"
#include "zigbee_msg/zb_msg_sender.h"

namespace velk {

class ZbPort final : public ZbMsgSender, public std::enable_shared_from_this<ZbPort> {
 public:
  static constexpr const char* kRecvTopic = "zigbee/recv";  // where commands go
  static constexpr const char* kSendTopic = "zigbee/send";  // where the controller publishes
  static constexpr const char* kBrokerHost = "localhost";
  static constexpr int kBrokerPort = 1883;
  static constexpr int kKeepAlive = 60;

  struct PendingRequest {
    ResponseCallback callback;
    uint16_t ticksLeft = 0;
  };

  ZbPort(std::shared_ptr<event_cpp::Loop> loop, const std::string& clientId);
  ~ZbPort();

  void initialize();
  bool start();
  void stop();
  void cleanup();

  void publish(const nlohmann::json& msg, ResponseCallback callback, uint16_t timeout) override;
  void publish(const nlohmann::json& msg) override;

  // Told of broker link changes; set before initialize.
  void setLinkObserver(std::shared_ptr<ZbLinkObserver> observer) { linkObserver_ = std::move(observer); }

  // One payload from "zigbee/send" (bytes, length; not terminated).
  void subscribed(const char* data, size_t length);
  // The tick: expires the commands whose time is up.
  void checkPendingTimeouts();

  size_t pendingCount() const { return pendingRequests_.size(); }

  // Every message that is not an answer to a waiting command.
  std::function<void(const nlohmann::json*)> recvCallback_;

 private:
  void handleZ12VersionReport(const nlohmann::json& msg);

  std::weak_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> timer_;  // armed only while an answer is awaited
  bool started_ = false;
  std::map<int, PendingRequest> pendingRequests_;
  std::string clientId_;
  std::shared_ptr<ZbLinkObserver> linkObserver_;
  std::unique_ptr<mqtt_cpp::MQTTClient> client_;
};

}  // namespace velk
