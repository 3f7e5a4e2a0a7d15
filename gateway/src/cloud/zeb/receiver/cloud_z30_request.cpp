/*
 * Gathers the answers to one request and builds a reply whose shape depends on the kind: a list
 * with one element per property for reads and writes, a single object for an action. start()
 * stores the destination and id and prepares the timer, and has to come before startTimer(). The
 * entry map is the shared state: response() fills it, and once nothing is open the reply goes out
 * and finish() has the receiver delete the request. The time-out takes the same way out with an
 * error instead.
 */
#include "cloud/zeb/receiver/cloud_z30_request.h"

#include <exception>

#include "cloud/zeb/receiver/request_host.h"
#include "components/base/logger.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"

namespace velk {

using json = nlohmann::json;

CloudZ30Request::CloudZ30Request(std::weak_ptr<iRequestHost> receiver, int kind)
    : receiver_(std::move(receiver)), kind_(kind) {
  if (auto r = receiver_.lock()) {
    if (auto loop = r->loop()) timer_.reset(loop->newTimerEvent());
  }
}

CloudZ30Request::~CloudZ30Request() {
  if (timer_) timer_->disable();
}

// For did "d", siid 2 and piid 1 the key is "d.2.1". Keys sort as text, so in the reply "d.10.1"
// comes before "d.2.1".
std::string CloudZ30Request::Key(const std::string& did, int siid, int piid) {
  return did + "." + std::to_string(siid) + "." + std::to_string(piid);
}

void CloudZ30Request::start(const std::string& destination, int id, int timeoutSeconds) {
  destination_ = destination;
  id_ = id;
  if (!timer_) return;
  timer_->initialize({timeoutSeconds, 0}, true);
  // A shared pointer here would make the request own itself through its timer, and it would never
  // be destroyed.
  std::weak_ptr<CloudZ30Request> weak = shared_from_this();
  timer_->setCallback([weak] {
    if (auto self = weak.lock()) self->onTimeout();
  });
}

void CloudZ30Request::startTimer() {
  if (timer_) timer_->enable();
}

// The value given here is a placeholder until response() replaces it.
void CloudZ30Request::addEntry(const std::string& did, int siid, int piid, const json& value) {
  entries_.emplace(Key(did, siid, piid), Entry{did, siid, piid, false, 0, value});
}

void CloudZ30Request::response(const std::string& did, int siid, int piid, int code, const json& value) {
  auto it = entries_.find(Key(did, siid, piid));
  if (it == entries_.end()) {
    VLOGW("can't find prop: %s.%d.%d", did.c_str(), siid, piid);
    return;
  }
  // A second answer for an entry changes nothing once the request has answered.
  if (allAnswered()) return;
  // While other entries are open, a repeated answer overwrites the code and value of the earlier
  // one.
  it->second.code = code;
  it->second.value = value;
  it->second.answered = true;
  if (allAnswered()) {
    VLOGD("got all request response");
    // Stopped before the reply goes out, so that the time-out does not add a second one.
    if (timer_) timer_->disable();
    uploadRespond(true);
    finish();
  }
}

// True for a request without entries as well.
bool CloudZ30Request::allAnswered() const {
  for (const auto& kv : entries_) {
    if (!kv.second.answered) return false;
  }
  return true;
}

// With `complete` false the answers gathered so far are left out and one time-out error stands for
// the whole request.
void CloudZ30Request::uploadRespond(bool complete) {
  try {
    json answer = {{"id", id_}};
    if (complete) {
      if (kind_ == kAction) {
        // One action per request: the last entry in key order gives the result.
        json result = json::object();
        for (const auto& kv : entries_) result = {{"code", kv.second.code}, {"out", kv.second.value}};
        answer["result"] = result;
      } else {
        json result = json::array();
        for (const auto& kv : entries_) {
          const Entry& e = kv.second;
          json element = {{"did", e.did}, {"siid", e.siid}, {"piid", e.piid}, {"code", e.code}};
          // Only a successful read carries a value; failed reads and all writes report just their
          // code.
          if (kind_ == kGetProperties && e.code == 0) element["value"] = e.value;
          result.push_back(element);
        }
        answer["result"] = result;
      }
    } else {
      answer["result"] = {{"error", {{"code", kTimeout}, {"message", ErrorCodeToString(kTimeout)}}}};
    }
    if (!destination_.empty()) answer["_to"] = std::stoi(destination_);
    auto receiver = receiver_.lock();
    std::shared_ptr<ISender> sender = receiver ? receiver->sender() : nullptr;
    if (sender) sender->send(answer, false);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void CloudZ30Request::finish() {
  auto receiver = receiver_.lock();
  if (!receiver) return;
  auto loop = receiver->loop();
  if (!loop) return;
  std::weak_ptr<iRequestHost> weak = receiver;
  const int id = id_;
  // Captures the id by value, since the request may no longer exist when the task runs.
  loop->runInLoop([weak, id] {
    if (auto r = weak.lock()) r->deleteZ30Request(id);
  });
}

// Serves all three kinds, not only reads.
void CloudZ30Request::onTimeout() {
  VLOGD("read prop timeout");
  uploadRespond(false);
  finish();
}

}  // namespace velk
