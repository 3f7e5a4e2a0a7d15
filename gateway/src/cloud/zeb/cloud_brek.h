// The cloud task: the gateway application's end of the local message hub. It owns the hub link and
// the receiver, announces the program on every connect (bind address 4, then one registration per
// served method), hands every object that arrives to the receiver, owns the sender through which
// every outgoing message is built, and writes outgoing messages to the link: local ones at once,
// the others through a send queue of at most 3000 that lets no more than 5 leave in any 100 ms.
// A queued message leaves as soon as that rate allows; a timer runs only while the rate holds one
// back, and a message the link refuses (down) stays first in the queue until the link is back.
// Everything runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/zeb/agent_connection.h"
#include "cloud/zeb/icloud_task.h"
#include "cloud/zeb/local/local_modules.h"
#include "cloud/zeb/log_upload_table.h"
#include "cloud/zeb/receiver/ireceiver.h"
#include "cloud/zeb/sender/sender.h"
#include "components/event_cpp/loop.h"
#include "contracts/config_read.h"
#include "contracts/firmware_update.h"
#include "contracts/hub_ids.h"

namespace velk {

class BrekTask : public iCloudTask, public std::enable_shared_from_this<BrekTask> {
 public:
  static constexpr const char* kAgentSocket = "/tmp/hovo_agent.socket";
  static constexpr int kBindAddress = 4;
  static constexpr size_t kQueueCap = 3000;
  // At most kPerWindow queued messages leave in any kWindowMs.
  static constexpr size_t kPerWindow = 5;
  static constexpr int64_t kWindowMs = 100;

  using ReceiverFactory =
      std::function<std::shared_ptr<IReceiver>(std::weak_ptr<BrekTask>, std::weak_ptr<iConfigRead>)>;

  BrekTask();
  ~BrekTask();

  // Needs a shared owner of the task (else std::bad_weak_ptr) and a live loop and configuration.
  bool initialize(std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<iConfigRead> config);
  void cleanup();

  // local: written to the hub link at once; otherwise queued (dropped when the queue is full) and
  // sent at once when the rate allows.
  void send(const std::string& text, bool local) override;
  // Drains the send queue in order while the rate allows and the link takes the messages; arms
  // the timer for the next free moment when the rate holds one back.
  void send_cloud();
  // One whole object from the hub link.
  bool on_message(const char* data, size_t length);

  // Where the hub link dials (tests use a socket of their own); set before initialize.
  void setAgentPath(const std::string& path) { agentPath_ = path; }
  // Makes the receiver; by default the application's Receiver. Set before initialize.
  void setReceiverFactory(ReceiverFactory factory) { receiverFactory_ = std::move(factory); }
  // Makes the receiver's firmware updates when it initialises; without one it has none. Set
  // before initialize.
  void setFirmwareUpdaterFactory(FirmwareUpdaterFactory factory) { firmwareUpdaters_ = std::move(factory); }
  const FirmwareUpdaterFactory& firmwareUpdaterFactory() const override { return firmwareUpdaters_; }

  size_t queueLength() const { return sendQueue_.size(); }
  // Whether the send timer is armed (only while the rate holds a message back).
  bool sendTimerArmed() const;
  std::shared_ptr<IReceiver> receiver() const override { return receiver_; }
  std::shared_ptr<ISender> hubSender() const override { return sender_; }
  std::shared_ptr<iLocalModules> localPeers() const override { return localModules_; }
  std::shared_ptr<Sender> sender() const { return sender_; }
  std::shared_ptr<LocalModules> localModules() const { return localModules_; }
  std::shared_ptr<korvex::LogUploadTable> logUploadTable() const { return logUploadTable_; }
  // 0 without the local modules, else whether the peer of that kind (8, 16, 32, 128) wants the device.
  int isLocalRegistered(const std::string& did, const std::string& model, int kind) const;
  std::weak_ptr<event_cpp::Loop> loop() const override { return loop_; }
  AgentConnection* agentConnection() { return agentConnection_.get(); }

 private:
  void onAgentConnected();
  // The parsed object, or JSON null with *ok false when it does not parse (logged).
  nlohmann::json recvFromCloud(const char* data, size_t length, bool* ok);

  std::string agentPath_ = kAgentSocket;
  ReceiverFactory receiverFactory_;
  FirmwareUpdaterFactory firmwareUpdaters_;
  std::unique_ptr<AgentConnection> agentConnection_;
  std::weak_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<IReceiver> receiver_;
  std::shared_ptr<LocalModules> localModules_;
  std::shared_ptr<korvex::LogUploadTable> logUploadTable_ = std::make_shared<korvex::LogUploadTable>();
  std::unique_ptr<event_cpp::TimerEvent> sendTimer_;
  std::deque<std::string> sendQueue_;
  // Monotonic times of the last kPerWindow queued messages the link took, oldest at sentNext_.
  int64_t sentAt_[kPerWindow];
  size_t sentNext_ = 0;
};

}  // namespace velk
