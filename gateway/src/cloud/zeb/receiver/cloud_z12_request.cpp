/*
 * Gathers the answers to one property write and sends a single reply through the receiver's
 * sender. The request must be owned by a shared_ptr before start(), which sets the timer up for
 * startTimer(). An answer for an entry that was not added is only logged. The last open answer or
 * the time-out leads to uploadRespond() and then finish(), which has the receiver delete the
 * request by its id.
 */
#include "cloud/zeb/receiver/cloud_z12_request.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "cloud/zeb/receiver/request_host.h"
#include "components/base/logger.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"

namespace velk {

using json = nlohmann::json;

namespace {
// A device that answers its requester itself reports this code to the request.
constexpr int kAnsweredByDevice = -1;
}  // namespace

// If the receiver or its loop is already gone there is no timer; later uses check for that, and
// such a request never times out.
CloudZ12SetPropsRequest::CloudZ12SetPropsRequest(std::weak_ptr<iRequestHost> receiver)
    : receiver_(std::move(receiver)) {
  if (auto r = receiver_.lock()) {
    if (auto loop = r->loop()) timer_.reset(loop->newTimerEvent());
  }
}

CloudZ12SetPropsRequest::~CloudZ12SetPropsRequest() {
  if (timer_) timer_->disable();
}

void CloudZ12SetPropsRequest::start(const std::string& destination, int id, int timeoutSeconds) {
  destination_ = destination;
  id_ = id;
  if (!timer_) return;
  timer_->initialize({timeoutSeconds, 0}, true);
  // The callback holds a weak pointer because the timer belongs to this object; a shared one would
  // be a cycle that keeps the request alive.
  std::weak_ptr<CloudZ12SetPropsRequest> weak = shared_from_this();
  timer_->setCallback([weak] {
    if (auto self = weak.lock()) self->onTimeout();
  });
}

void CloudZ12SetPropsRequest::startTimer() {
  if (timer_) timer_->enable();
}

// Adding the same did and prop again keeps the first entry, so the pair is awaited once.
void CloudZ12SetPropsRequest::addEntry(const std::string& did, const std::string& prop) {
  entries_.emplace(did + prop, Entry{did, prop, false, 0});
}

// Returns 0 on every path. While other entries are still open, a repeated answer replaces the
// earlier code of its entry.
int CloudZ12SetPropsRequest::respondSetProp(const std::string& did, const std::string& prop, int code) {
  const std::string key = did + prop;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    VLOGW("can't find prop: %s", key.c_str());
    return 0;
  }
  if (allAnswered()) return 0;  // answered already; a late repeat changes nothing
  it->second.code = code;
  it->second.answered = true;
  if (!allAnswered()) return 0;
  VLOGD("set all props suc!");
  if (timer_) timer_->disable();
  // The first failure decides; an entry that its device answered itself is no failure here.
  int first = 0;
  // "First" means key order, not order of arrival: codes 0, -1, -7 in key order give -7.
  for (const auto& kv : entries_) {
    if (kv.second.code != 0 && kv.second.code != kAnsweredByDevice) {
      first = kv.second.code;
      break;
    }
  }
  if (code != kAnsweredByDevice) uploadRespond(first);
  return finish();
}

bool CloudZ12SetPropsRequest::allAnswered() const {
  for (const auto& kv : entries_) {
    if (!kv.second.answered) return false;
  }
  return true;
}

void CloudZ12SetPropsRequest::uploadRespond(int code) {
  try {
    json answer = {{"id", id_}};
    if (code != 0) {
      answer["error"] = {{"code", code}, {"message", ErrorCodeToString(code)}};
    } else {
      answer["result"] = json::array({"ok"});
      answer["code"] = 0;
    }
    // A destination that is not a number makes stoi throw, and then no reply is sent at all.
    if (!destination_.empty()) answer["_to"] = std::stoi(destination_);
    auto receiver = receiver_.lock();
    std::shared_ptr<ISender> sender = receiver ? receiver->sender() : nullptr;
    if (sender) sender->send(answer, false);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

int CloudZ12SetPropsRequest::finish() {
  auto receiver = receiver_.lock();
  if (!receiver) return 0;
  auto loop = receiver->loop();
  if (!loop) return 0;
  std::weak_ptr<iRequestHost> weak = receiver;
  const int id = id_;
  // The task carries the id and a weak receiver instead of `this`, so it stays valid if either
  // object goes away before it runs.
  loop->runInLoop([weak, id] {
    if (auto r = weak.lock()) r->deleteZ12SetPropRequest(id);
  });
  return 0;
}

void CloudZ12SetPropsRequest::onTimeout() {
  VLOGW("set prop timeout, req_id = %d", id_);
  uploadRespond(kTimeout);
  finish();
}

}  // namespace velk
