// One SDK client per pipe connection: it parses each frame body into an envelope, hands it to the
// request processor of its message class, and numbers and queues every envelope sent back on the
// connection (callbacks and results alike) from its own counter, starting at 0.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rux_runtime_ipc.pb.h"

namespace rux {

class SDKClient;
class Transport;

class RUXMessageHandlerCallback {
 public:
  virtual bool CanHandle(const runtime::ipc::Message& msg) = 0;
  virtual void HandleMessage(const runtime::ipc::Message& msg) = 0;
  virtual ~RUXMessageHandlerCallback() = default;
};

// The base of every request processor: its message class and the SDK client it answers through.
class RUXMessageHandlerBase : public RUXMessageHandlerCallback {
 public:
  RUXMessageHandlerBase(SDKClient* client, int msgClass) : sdk_client_(client), msg_class_(msgClass) {}
  bool CanHandle(const runtime::ipc::Message& msg) override { return msg.msg_class() == msg_class_; }
  // Logs the message as one it does not know.
  void HandleMessage(const runtime::ipc::Message& msg) override;

  int SendMessage(runtime::ipc::Message& msg);
  void ReturnIntValue(const runtime::ipc::Message& request, int value);
  void ReturnStringValue(const runtime::ipc::Message& request, const std::string& value);

 protected:
  SDKClient* sdk_client_;
  const int msg_class_;
};

class SDKClient {
 public:
  SDKClient();
  virtual ~SDKClient();
  SDKClient(const SDKClient&) = delete;
  SDKClient& operator=(const SDKClient&) = delete;

  void Init(Transport* t);
  void DeInit();
  Transport* transport() const { return transport_.load(); }

  // Loop thread: one frame body of this connection.
  void OnTransMsgReceived(const std::string& body, Transport* t);
  // Any thread. 0 queued, -1 without transport or on a dirty one.
  int SendData(const std::string& bytes);
  // Any thread: sets msg_id from the counter, serializes and queues.
  int SendMessage(runtime::ipc::Message& msg);
  void ReturnIntValue(const runtime::ipc::Message& request, int value);
  void ReturnStringValue(const runtime::ipc::Message& request, const std::string& value);

 private:
  void OnInvokeFunc(const runtime::ipc::Message& msg);
  void Dispatch(const runtime::ipc::Message& msg);

  std::atomic<Transport*> transport_{nullptr};
  std::atomic<int32_t> msg_counter_{0};
  std::vector<std::unique_ptr<RUXMessageHandlerBase>> handlers_;
};

}  // namespace rux
