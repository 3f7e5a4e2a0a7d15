// The cloud task: the gateway application's end of the local message hub. It owns the hub link and
// the receiver, announces the program on every connect (bind address 4, then one registration per
// served method), hands every object that arrives to the receiver, owns the sender through which
// every outgoing message is built, and writes outgoing messages to
// the link, at once or through a send queue that leaves at 5 messages per 100 ms and holds at most
// 3000. Everything runs on the loop thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/zeb/agent_connection.h"
#include "cloud/zeb/local/local_modules.h"
#include "cloud/zeb/log_upload_table.h"
#include "cloud/zeb/receiver/ireceiver.h"
#include "cloud/zeb/sender/sender.h"
#include "components/event_cpp/loop.h"
#include "main/config_read.h"

namespace velk {

class BrekTask : public std::enable_shared_from_this<BrekTask> {
 public:
  static constexpr const char* kAgentSocket = "/tmp/hovo_agent.socket";
  static constexpr int kBindAddress = 4;
  static constexpr size_t kQueueCap = 3000;
  static constexpr size_t kPerTick = 5;
  static constexpr int kTickMicros = 100000;

  using ReceiverFactory =
      std::function<std::shared_ptr<IReceiver>(std::weak_ptr<BrekTask>, std::weak_ptr<iConfigRead>)>;

  BrekTask();
  ~BrekTask();

  // Needs a shared owner of the task (else std::bad_weak_ptr) and a live loop and configuration.
  bool initialize(std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<iConfigRead> config);
  void cleanup();

  // local: written to the hub link at once; otherwise queued (dropped when the queue is full).
  void send(const std::string& text, bool local);
  // The drain timer's work: up to kPerTick queued messages leave, whether or not the link takes them.
  void send_cloud();
  // One whole object from the hub link.
  bool on_message(const char* data, size_t length);

  // Where the hub link dials (tests use a socket of their own); set before initialize.
  void setAgentPath(const std::string& path) { agentPath_ = path; }
  // Makes the receiver; by default the application's Receiver. Set before initialize.
  void setReceiverFactory(ReceiverFactory factory) { receiverFactory_ = std::move(factory); }

  size_t queueLength() const { return sendQueue_.size(); }
  std::shared_ptr<IReceiver> receiver() const { return receiver_; }
  std::shared_ptr<Sender> sender() const { return sender_; }
  std::shared_ptr<LocalModules> localModules() const { return localModules_; }
  std::shared_ptr<korvex::LogUploadTable> logUploadTable() const { return logUploadTable_; }
  // 0 without the local modules, else whether the peer of that kind (8, 16, 32, 128) wants the device.
  int isLocalRegistered(const std::string& did, const std::string& model, int kind) const;
  std::weak_ptr<event_cpp::Loop> loop() const { return loop_; }
  AgentConnection* agentConnection() { return agentConnection_.get(); }

 private:
  void onAgentConnected();
  // The parsed object, or JSON null with *ok false when it does not parse (logged).
  nlohmann::json recvFromCloud(const char* data, size_t length, bool* ok);

  std::string agentPath_ = kAgentSocket;
  ReceiverFactory receiverFactory_;
  std::unique_ptr<AgentConnection> agentConnection_;
  std::weak_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<IReceiver> receiver_;
  std::shared_ptr<LocalModules> localModules_;
  std::shared_ptr<korvex::LogUploadTable> logUploadTable_ = std::make_shared<korvex::LogUploadTable>();
  std::unique_ptr<event_cpp::TimerEvent> sendTimer_;
  std::deque<std::string> sendQueue_;
};

// 1 for a Zigbee 1.2 sub-device id ("velk." and hex digits), 2 for a numeric cloud id, else 0.
int GetDidType(const std::string& did);
// True for the bind addresses of the local peer programs (1, 8, 16, 32, 128); false for our own 4.
bool IsLocalAddress(int address);

}  // namespace velk
