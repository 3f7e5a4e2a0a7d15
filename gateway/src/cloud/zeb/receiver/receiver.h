// The intake of everything that arrives from the local message hub. A message that repeats the
// previous message's sender and id is dropped (the cloud client retries); a reply goes to the
// callback that waits for its id; a request goes through the method table to the handler of its
// method. Replies leave through the sender. Runs on the loop thread only.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "cloud/zeb/receiver/ireceiver.h"
#include "cloud/zeb/receiver/method_table.h"
#include "components/event_cpp/loop.h"

namespace velk {

class BrekTask;
class ISender;
class iConfigRead;

class Receiver : public IReceiver, public std::enable_shared_from_this<Receiver> {
 public:
  using ResponseCallback = std::function<void(int, const nlohmann::json&)>;
  static constexpr size_t kMaxPendingReplies = 1000;
  static constexpr int kQuerySeconds = 30;

  Receiver(std::weak_ptr<BrekTask> task, std::weak_ptr<iConfigRead> config);
  ~Receiver() override;

  // Takes the loop and the sender from the cloud task and makes the timers; nothing without it.
  void initialize() override;
  void stop() override;
  void start() override;
  void handleMessage(const nlohmann::json& msg) override;
  void addResponseCallback(int id, ResponseCallback callback, int ttl) override;
  void getMethodNames(std::vector<std::string>& names) override;
  void onAgentConnected() override;

  // One second of the pending-reply table: entries at 0 time out (called in id order after the
  // walk), the others lose a second.
  void tick();
  void sendQueryStatus();

  // The integer "id" (or "_from") of an object, else -1.
  static int getMsgId(const nlohmann::json& msg);
  static int getLocalAddress(const nlohmann::json& msg);

  MethodTable& methods() { return methods_; }
  size_t pendingReplies() const { return pendingReplies_.size(); }
  std::shared_ptr<ISender> sender() const;

 private:
  struct PendingReply {
    ResponseCallback callback;
    int ttl;
  };

  void handleMethod(const nlohmann::json& msg, int from, int id);

  std::weak_ptr<BrekTask> task_;
  std::weak_ptr<iConfigRead> config_;
  std::weak_ptr<ISender> sender_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> tickTimer_;
  std::unique_ptr<event_cpp::TimerEvent> queryTimer_;
  std::map<int, PendingReply> pendingReplies_;
  MethodTable methods_;
  // (sender's bind address or -1 for the cloud, id) of the previous message with an id.
  std::pair<int, int> lastSeen_{-1, -1};
};

}  // namespace velk
