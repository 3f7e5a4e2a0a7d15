// MQTT client on libmosquitto, driven by the application's event loop instead of libmosquitto's own
// thread: a short-lived thread per connect attempt (a TCP connect may block), descriptor events on
// the socket, a one-second tick for keepalive and for reconnecting after the broker went away.
// Every operation and callback runs on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "components/event_cpp/loop.h"

namespace velk {
namespace mqtt_cpp {

class MQTTClientImp;

class MQTTClient {
 public:
  // Results of the client's own; other non-zero results are libmosquitto's error numbers.
  static constexpr int kNotConnected = 102;
  static constexpr int kInvalidArgument = 103;

  enum State { kNotInitialized = 0, kStopped = 1, kConnecting = 2, kSocketConnected = 3 };

  using ConnectCallback = std::function<void()>;
  using DisconnectCallback = std::function<void()>;
  // (message id, topic, payload, payload length, qos, retain); the payload is valid during the call.
  using MessageCallback =
      std::function<void(int mid, const std::string& topic, const void* payload, int len, int qos, bool retain)>;

  explicit MQTTClient(event_cpp::Loop* loop);
  virtual ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  int initialize(const std::string& host, int port, int keepalive);
  void setClientId(const std::string& id);
  void setConnectCallback(ConnectCallback cb);
  void setDisconnectCallback(DisconnectCallback cb);
  void setMessageCallback(MessageCallback cb);

  bool start();
  bool stop();

  int subscribe(const std::string& topic, int* mid = nullptr, int qos = 0);
  int unsubscribe(const std::string& topic, int* mid = nullptr);
  int publish(const std::string& topic, const void* payload, int len, int qos = 0, bool retain = false,
              int* mid = nullptr);

  int state() const;
  bool isConnected() const;

 private:
  std::unique_ptr<MQTTClientImp> imp_;
};

}  // namespace mqtt_cpp
}  // namespace velk
