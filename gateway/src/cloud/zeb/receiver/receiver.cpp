#include "cloud/zeb/receiver/receiver.h"

#include <exception>
#include <vector>

#include "cloud/zeb/cloud_brek.h"
#include "cloud/zeb/result_code.h"
#include "cloud/zeb/sender/isender.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

Receiver::Receiver(std::weak_ptr<BrekTask> task, std::weak_ptr<iConfigRead> config)
    : task_(std::move(task)), config_(std::move(config)) {}

Receiver::~Receiver() {
  tickTimer_.reset();
  queryTimer_.reset();
}

void Receiver::initialize() {
  std::shared_ptr<BrekTask> task = task_.lock();
  if (!task) return;
  sender_ = task->sender();
  loop_ = task->loop().lock();
  if (!loop_) return;
  std::weak_ptr<Receiver> weak = shared_from_this();
  tickTimer_.reset(loop_->newTimerEvent());
  tickTimer_->initialize({1, 0}, false);
  tickTimer_->setCallback([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  tickTimer_->disable();
  queryTimer_.reset(loop_->newTimerEvent());
  queryTimer_->initialize({kQuerySeconds, 0}, false);
  queryTimer_->setCallback([weak] {
    if (auto self = weak.lock()) self->sendQueryStatus();
  });
  queryTimer_->enable();
}

void Receiver::start() {
  if (tickTimer_) tickTimer_->enable();
}

void Receiver::stop() {
  if (tickTimer_) tickTimer_->disable();
}

std::shared_ptr<ISender> Receiver::sender() const { return sender_.lock(); }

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
      if (key == lastSeen_) {
        VLOGD("resend message, ignore.");
        return;
      }
      lastSeen_ = key;
    }
    // Only a reply (no method) can satisfy a waiting callback, so a request that happens to share
    // an id with one of ours is still served.
    const bool isReply = msg.is_object() && msg.find("method") == msg.end();
    if (isReply) {
      auto it = pendingReplies_.find(id);
      if (it != pendingReplies_.end()) {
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
  handleMethod(msg, from, id);
}

void Receiver::handleMethod(const json& msg, int from, int id) {
  if (!msg.is_object()) return;
  auto it = msg.find("method");
  if (it == msg.end()) return;
  try {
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
  if (pendingReplies_.size() >= kMaxPendingReplies) pendingReplies_.erase(pendingReplies_.begin());
  pendingReplies_.emplace(id, PendingReply{std::move(callback), ttl});
}

void Receiver::tick() {
  std::vector<ResponseCallback> expired;
  for (auto it = pendingReplies_.begin(); it != pendingReplies_.end();) {
    if (it->second.ttl <= 0) {
      expired.push_back(std::move(it->second.callback));
      it = pendingReplies_.erase(it);
    } else {
      --it->second.ttl;
      ++it;
    }
  }
  for (const ResponseCallback& callback : expired) {
    if (!callback) continue;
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
  loop_->runInLoop([weak] {
    if (auto self = weak.lock()) self->sendQueryStatus();
  });
}

}  // namespace velk
