/*
 * Sorts what arrives from the hub: handleMessage drops an immediate repeat, hands a reply to the
 * callback waiting under its id, and passes the rest to handleMethod, which dispatches by method
 * name. Device answers take the other way in, through the resp functions, which look up the
 * pending cloud request by id and let it respond. The loop's timers drive the timeouts, the
 * regular status query and delayed work. The object must be held by a shared_ptr before initialize
 * runs, because its callbacks hold it weakly through shared_from_this. initialize must also
 * precede runAfter, which does nothing without a loop.
 */
#include "cloud/zeb/receiver/receiver.h"

#include <exception>
#include <vector>

#include "cloud/zeb/icloud_task.h"
#include "cloud/zeb/receiver/handlers.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "components/mqtt_cpp/mqtt_client.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"

namespace velk {

using json = nlohmann::json;

Receiver::Receiver(std::weak_ptr<iCloudTask> task, std::weak_ptr<iConfigRead> config)
    : task_(std::move(task)), config_(std::move(config)) {
  // Handlers get a reference to an object still under construction, and shared_from_this does not
  // work yet. Whatever needs it, such as the timers, therefore waits for initialize.
  RegisterReceiverHandlers(*this);
}

Receiver::~Receiver() {
  if (debugMqtt) debugMqtt->stop();
  debugMqtt.reset();
  z30Requests_.clear();
  z12SetPropRequests_.clear();
  afterTimers_.clear();
  tickTimer_.reset();
  queryTimer_.reset();
}

void Receiver::initialize() {
  std::shared_ptr<iCloudTask> task = task_.lock();
  if (!task) return;
  sender_ = task->hubSender();
  localMsg_ = task->localPeers();
  loop_ = task->loop().lock();
  if (!loop_) return;
  // The timers belong to this object, so a shared pointer in their callbacks would form a cycle
  // and keep it alive for good.
  std::weak_ptr<Receiver> weak = shared_from_this();
  tickTimer_.reset(loop_->newTimerEvent());
  tickTimer_->initialize({1, 0}, false);
  tickTimer_->setCallback([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  // The tick stays off here. start or addResponseCallback turns it on once the receiver is started
  // and a reply is awaited.
  tickTimer_->disable();
  queryTimer_.reset(loop_->newTimerEvent());
  queryTimer_->initialize({kQuerySeconds, 0}, false);
  queryTimer_->setCallback([weak] {
    if (auto self = weak.lock()) self->sendQueryStatus();
  });
  queryTimer_->enable();
  if (const FirmwareUpdaterFactory& factory = task->firmwareUpdaterFactory()) {
    FirmwareUpdaters updaters = factory(sender_, loop_);
    subdevDfu_ = updaters.subdev;
    systemDfu_ = updaters.system;
  }
}

void Receiver::start() {
  started_ = true;
  // Replies may have been registered before the start, when addResponseCallback left the tick off,
  // so their countdown begins here.
  if (tickTimer_ && !pendingReplies_.empty()) tickTimer_->enable();
}

void Receiver::stop() {
  // The awaited replies stay in the table with their remaining seconds, and a later start resumes
  // the count.
  started_ = false;
  if (tickTimer_) tickTimer_->disable();
  if (systemDfu_) {
    systemDfu_->stop();
    systemDfu_->cleanup();
  }
  if (subdevDfu_) {
    subdevDfu_->stop();
    subdevDfu_->cleanup();
  }
}

std::shared_ptr<ISender> Receiver::sender() const { return sender_.lock(); }

std::shared_ptr<iConfigRead> Receiver::config() const { return config_.lock(); }

void Receiver::runAfter(int seconds, std::function<void()> fn) {
  if (!loop_) return;
  // The key comes from a counter and not from the timer's address, which a later timer could
  // reuse, so the delayed erase below removes just this timer.
  const uint64_t key = nextAfterTimer_++;
  event_cpp::TimerEvent* timer = loop_->newTimerEvent();
  afterTimers_[key].reset(timer);
  timer->initialize({seconds, 0}, true);
  std::weak_ptr<Receiver> weak = shared_from_this();
  timer->setCallback([weak, key, fn] {
    fn();
    auto self = weak.lock();
    if (!self || !self->loop_) return;
    // The timer is freed after its callback has returned, never inside it.
    self->loop_->runInLoop([weak, key] {
      if (auto r = weak.lock()) r->afterTimers_.erase(key);
    });
  });
  timer->enable();
}

void Receiver::addZ30Request(int id, std::shared_ptr<CloudZ30Request> request) { z30Requests_[id] = std::move(request); }

void Receiver::addZ12SetPropRequest(int id, std::shared_ptr<CloudZ12SetPropsRequest> request) {
  z12SetPropRequests_[id] = std::move(request);
}

void Receiver::deleteZ30Request(int id) {
  VLOGD("erase cloud z30 request , req id:%d", id);
  z30Requests_.erase(id);
}

void Receiver::deleteZ12SetPropRequest(int id) {
  VLOGD("erase cloud z12 set prop , req id:%d", id);
  z12SetPropRequests_.erase(id);
}

void Receiver::respGetProperties(int reqId, const std::string& did, int siid, int piid, int code, const json& value) {
  auto it = z30Requests_.find(reqId);
  if (it == z30Requests_.end()) {
    VLOGW("can't find req_id: %d", reqId);
    return;
  }
  // The copy keeps the request alive through the call: response may finish the request and drop
  // its table entry through deleteZ30Request, which would otherwise destroy it while it runs.
  std::shared_ptr<CloudZ30Request> request = it->second;
  request->response(did, siid, piid, code, value);
}

void Receiver::respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) {
  auto it = z30Requests_.find(reqId);
  if (it == z30Requests_.end()) {
    VLOGW("can't find req_id: %d", reqId);
    return;
  }
  std::shared_ptr<CloudZ30Request> request = it->second;
  // A set has no value to return, so the request gets JSON null in its place.
  request->response(did, siid, piid, code, json());
}

void Receiver::respDoAction(int reqId, const std::string& did, int siid, int aiid, int code, const json& out) {
  auto it = z30Requests_.find(reqId);
  if (it == z30Requests_.end()) {
    VLOGW("can't find req_id: %d", reqId);
    return;
  }
  std::shared_ptr<CloudZ30Request> request = it->second;
  // The action id travels in the parameter that carries the property id for the get and set
  // answers.
  request->response(did, siid, aiid, code, out);
}

void Receiver::respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) {
  auto it = z12SetPropRequests_.find(reqId);
  if (it == z12SetPropRequests_.end()) {
    VLOGW("can't response set z12 props, req_id: %d, maybe was timeout.", reqId);
    return;
  }
  // Held by a copy for the same reason as above: the request may remove its own entry through
  // deleteZ12SetPropRequest while it responds.
  std::shared_ptr<CloudZ12SetPropsRequest> request = it->second;
  request->respondSetProp(did, prop, code);
}

// Gives -1 for a non-object, a missing id or a conversion that throws. handleMessage reads -1 as
// "no id", which skips the repeat check, and handleMethod then sends no error answer.
int Receiver::getMsgId(const json& msg) {
  try {
    if (msg.is_object()) {
      auto it = msg.find("id");
      if (it != msg.end()) return JsonToInt(*it);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return -1;
}

int Receiver::getLocalAddress(const json& msg) {
  try {
    if (msg.is_object()) {
      auto it = msg.find("_from");
      if (it != msg.end()) return JsonToInt(*it);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return -1;
}

void Receiver::handleMessage(const json& msg) {
  const int id = getMsgId(msg);
  const int from = getLocalAddress(msg);
  try {
    if (id != -1) {
      // Keyed on the sender too: a local program counts its ids apart from the cloud.
      const std::pair<int, int> key(from, id);
      // Only the directly preceding message with an id counts. If sender 32 sends id 7 twice in a
      // row, the second is dropped; if the cloud's id 7 (key -1, 7) comes between them, all three
      // go on.
      if (key == lastSeen_) {
        VLOGD("resend message, ignore.");
        return;
      }
      lastSeen_ = key;
    }
    // A message without a method answers the request waiting under its id; one with a method
    // does only when it comes from the local program that request went to. So a request of
    // another program that happens to share an id with one of ours is still served.
    auto it = msg.is_object() ? pendingReplies_.find(id) : pendingReplies_.end();
    if (it != pendingReplies_.end()) {
      const bool hasMethod = msg.find("method") != msg.end();
      if (!hasMethod || (it->second.peer != -1 && it->second.peer == from)) {
        // The entry is removed before the callback runs, so the callback finds the table already
        // settled and may register a new request, even under the same id. Code 0 only says that a
        // reply came; whether it reports an error is for the callback to read.
        ResponseCallback callback = it->second.callback;
        pendingReplies_.erase(it);
        if (callback) callback(0, msg);
        return;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return;
  }
  // A late reply whose entry has already timed out also ends up here. Having no method, it is
  // ignored by handleMethod.
  handleMethod(msg, from, id);
}

void Receiver::handleMethod(const json& msg, int from, int id) {
  if (!msg.is_object()) return;
  auto it = msg.find("method");
  if (it == msg.end()) return;
  try {
    // A method that is not a string throws in get, and a handler may throw while reading its
    // parameters. Both end in the catch below.
    methods_.dispatch(it->get<std::string>(), msg);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    // A request we could not read is still answered, so its sender does not wait for nothing.
    if (id != -1) {
      if (auto sender = sender_.lock()) sender->sendResponse(from, id, kParamsError);
    }
  }
}

void Receiver::addResponseCallback(int id, ResponseCallback callback, int ttl) {
  // The map is ordered by id, so at 1000 entries the one with the lowest id makes room, whatever
  // its age.
  if (pendingReplies_.size() >= kMaxPendingReplies) pendingReplies_.erase(pendingReplies_.begin());
  // The peer starts at -1, which means that only a message without a method counts as the reply
  // until expectReplyFrom names a local program.
  pendingReplies_.emplace(id, PendingReply{std::move(callback), ttl, -1});
  // The tick counts the replies' time only while one is awaited.
  if (tickTimer_ && started_) tickTimer_->enable();
}

// Must follow addResponseCallback for the same id; with no entry waiting it does nothing.
void Receiver::expectReplyFrom(int id, int peer) {
  auto it = pendingReplies_.find(id);
  if (it != pendingReplies_.end()) it->second.peer = peer;
}

// An entry expires on the tick that finds it at 0, so a ttl of 2 goes to 1, then 0, and times out
// on the third tick.
void Receiver::tick() {
  std::vector<ResponseCallback> expired;
  for (auto it = pendingReplies_.begin(); it != pendingReplies_.end();) {
    if (it->second.ttl <= 0) {
      // Callbacks are collected first and run after the walk, because one that sends a new request
      // changes pendingReplies_ and could disturb the iteration.
      expired.push_back(std::move(it->second.callback));
      it = pendingReplies_.erase(it);
    } else {
      --it->second.ttl;
      ++it;
    }
  }
  // Decided before the callbacks run: one that registers a new reply turns the tick on again, and
  // it stays on.
  if (tickTimer_ && pendingReplies_.empty()) tickTimer_->disable();
  for (const ResponseCallback& callback : expired) {
    if (!callback) continue;
    // Each callback has its own try, so one that throws does not cost the others their timeout.
    try {
      callback(kTimeout, json());
    } catch (const std::exception& e) {
      VLOGW("Exception:%s", e.what());
    }
  }
}

void Receiver::sendQueryStatus() {
  if (auto sender = sender_.lock()) sender->send({{"id", sender->nextId()}, {"method", "local.query_status"}}, false);
}

void Receiver::getMethodNames(std::vector<std::string>& names) { methods_.appendRegisteredNames(names); }

void Receiver::onAgentConnected() {
  if (!loop_) return;
  std::weak_ptr<Receiver> weak = shared_from_this();
  // After the status query the local peers are asked what they had registered.
  loop_->runInLoop([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->sendQueryStatus();
    std::shared_ptr<iCloudTask> task = self->task_.lock();
    if (std::shared_ptr<iLocalModules> peers = task ? task->localPeers() : nullptr) peers->queryAll();
  });
}

}  // namespace velk
