// The intake of everything that arrives from the local message hub. A message that repeats the
// previous message's sender and id is dropped (the cloud client retries); a reply goes to the
// callback that waits for its id; a request goes through the method table to the handler of its
// method. It keeps the cloud property requests in flight and routes the devices' answers to
// them, owns the firmware-update components and the state of the status, frame and debug-bridge
// handlers. Replies leave through the sender. Runs on the loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cloud/zeb/receiver/cloud_z12_request.h"
#include "cloud/zeb/receiver/cloud_z30_request.h"
#include "cloud/zeb/receiver/ireceiver.h"
#include "cloud/zeb/receiver/method_table.h"
#include "cloud/zeb/receiver/request_host.h"
#include "components/event_cpp/loop.h"
#include "contracts/firmware_update.h"
#include "contracts/join_commands.h"

namespace velk {

class iCloudTask;
class DeviceManager;
class ISender;
class iConfigRead;
class iLocalMsg;
namespace mqtt_cpp {
class MQTTClient;
}

class Receiver : public IReceiver, public iRequestHost, public std::enable_shared_from_this<Receiver> {
 public:
  using ResponseCallback = std::function<void(int, const nlohmann::json&)>;
  static constexpr size_t kMaxPendingReplies = 1000;
  static constexpr int kQuerySeconds = 30;

  Receiver(std::weak_ptr<iCloudTask> task, std::weak_ptr<iConfigRead> config);
  ~Receiver() override;

  // Takes the loop, the sender and the local modules from the cloud task, makes the timers and
  // the firmware-update components; nothing without the task.
  void initialize() override;
  void stop() override;
  void start() override;
  void handleMessage(const nlohmann::json& msg) override;
  void addResponseCallback(int id, ResponseCallback callback, int ttl) override;
  void expectReplyFrom(int id, int peer) override;
  void getMethodNames(std::vector<std::string>& names) override;
  void onAgentConnected() override;
  void respGetProperties(int reqId, const std::string& did, int siid, int piid, int code,
                         const nlohmann::json& value) override;
  void respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) override;
  void respDoAction(int reqId, const std::string& did, int siid, int aiid, int code,
                    const nlohmann::json& out) override;
  void respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) override;

  // One second of the pending-reply table: entries at 0 time out (called in id order after the
  // walk), the others lose a second.
  void tick();
  void sendQueryStatus();

  // The request tables: a second request with the same id replaces the first.
  void addZ30Request(int id, std::shared_ptr<CloudZ30Request> request);
  void addZ12SetPropRequest(int id, std::shared_ptr<CloudZ12SetPropsRequest> request);
  void deleteZ30Request(int id) override;
  void deleteZ12SetPropRequest(int id) override;
  size_t z30Requests() const { return z30Requests_.size(); }
  size_t z12SetPropRequests() const { return z12SetPropRequests_.size(); }

  // The integer "id" (or "_from") of an object, else -1.
  static int getMsgId(const nlohmann::json& msg);
  static int getLocalAddress(const nlohmann::json& msg);

  // Runs `fn` once on the loop after whole seconds.
  void runAfter(int seconds, std::function<void()> fn);

  MethodTable& methods() { return methods_; }
  size_t pendingReplies() const { return pendingReplies_.size(); }
  std::shared_ptr<ISender> sender() const override;
  std::shared_ptr<event_cpp::Loop> loop() const override { return loop_; }
  std::shared_ptr<iConfigRead> config() const;
  // The device model the handlers act on; set when the application is wired, null before.
  std::shared_ptr<DeviceManager> deviceManager() const { return deviceManager_.lock(); }
  void setDeviceManager(std::weak_ptr<DeviceManager> manager) { deviceManager_ = std::move(manager); }
  std::shared_ptr<iJoinCommands> joinCommands() const { return joinCommands_.lock(); }
  void setJoinCommands(std::weak_ptr<iJoinCommands> commands) { joinCommands_ = std::move(commands); }
  std::shared_ptr<iLocalMsg> localMsg() const { return localMsg_.lock(); }
  std::shared_ptr<ISystemDfu> systemDfu() const { return systemDfu_; }
  std::shared_ptr<ISubdevDfu> subdevDfu() const { return subdevDfu_; }

  // Where the system commands keep their files: fixed on the device; a fuzz run, which has no
  // namespace of its own, points them into a scratch folder.
  struct SystemFiles {
    std::string softToken = "/data/hovo/hap_bak.conf";  // the software token, rewritten only if present
    std::string zoneDir = "/data/zoneinfo";              // holds the time-zone link
    std::string zoneLink() const { return zoneDir + "/localtime"; }
  };
  const SystemFiles& systemFiles() const { return systemFiles_; }
  void setSystemFiles(SystemFiles files) { systemFiles_ = std::move(files); }

  // What a completed data-frame payload of one type does (the payload parsed, the request id).
  using FrameAction = std::function<void(const nlohmann::json& payload, int id)>;
  // Sets the action of a frame type, replacing an earlier one; a type without one is ignored.
  void setFrameAction(const std::string& type, FrameAction action) { frameActions_[type] = std::move(action); }
  FrameAction frameAction(const std::string& type) const {
    auto it = frameActions_.find(type);
    return it == frameActions_.end() ? FrameAction() : it->second;
  }

  // State of the handlers, kept here as the receiver lives as long as the hub link.
  int deviceListCursor = 0;
  bool cloudConnected = false;
  int64_t lastCloudLossTime = 0;
  // Data frames being gathered, by token: the text so far and when (monotonic ms) it began.
  struct FrameText {
    std::string text;
    int64_t startedMs;
  };
  std::map<int64_t, FrameText> frames;
  std::shared_ptr<mqtt_cpp::MQTTClient> debugMqtt;
  std::string lastLocalStatus;

 private:
  struct PendingReply {
    ResponseCallback callback;
    int ttl;
    int peer;  // the local program asked, -1 for the cloud side
  };

  void handleMethod(const nlohmann::json& msg, int from, int id);

  std::weak_ptr<iCloudTask> task_;
  std::weak_ptr<iConfigRead> config_;
  std::weak_ptr<ISender> sender_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> tickTimer_;
  bool started_ = false;  // the tick runs only while started and a reply is awaited
  std::unique_ptr<event_cpp::TimerEvent> queryTimer_;
  std::map<int, PendingReply> pendingReplies_;
  std::map<int, std::shared_ptr<CloudZ12SetPropsRequest>> z12SetPropRequests_;
  std::map<int, std::shared_ptr<CloudZ30Request>> z30Requests_;
  std::shared_ptr<ISystemDfu> systemDfu_;
  std::shared_ptr<ISubdevDfu> subdevDfu_;
  std::weak_ptr<DeviceManager> deviceManager_;
  std::weak_ptr<iJoinCommands> joinCommands_;
  std::weak_ptr<iLocalMsg> localMsg_;
  std::map<uint64_t, std::unique_ptr<event_cpp::TimerEvent>> afterTimers_;
  std::map<std::string, FrameAction> frameActions_;
  SystemFiles systemFiles_;
  uint64_t nextAfterTimer_ = 0;
  MethodTable methods_;
  // (sender's bind address or -1 for the cloud, id) of the previous message with an id.
  std::pair<int, int> lastSeen_{-1, -1};
};

}  // namespace velk
