/*
 * Reads model lists from a JSON file and caches them by path, keeps one process-wide subscription
 * callback, and ties loop timers to the object that holds them. Both timer classes take the loop
 * from the manager and stay idle without one. An OwnedTimer has to be initialized before restart()
 * has any effect, while OwnedDelays makes a new timer for each call.
 */
#include "device/z12_devices/accessory_support.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "components/base/clock.h"

namespace velk {
namespace accessory {

namespace {

using ModelLists = std::map<std::string, std::set<std::string>>;

std::map<std::string, ModelLists>& Cache() {
  static std::map<std::string, ModelLists> cache;
  return cache;
}

ModelLists ReadLists(const std::string& path) {
  ModelLists lists;
  std::ifstream in(path);
  if (!in) {
    VLOGW("no accessory model lists at %s", path.c_str());
    return lists;
  }
  try {
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json j = nlohmann::json::parse(text.str());
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Entries that are not arrays, and array items that are not strings, are skipped, so one odd
      // entry does not cost the other lists.
      if (!it.value().is_array()) continue;
      for (const auto& model : it.value()) {
        if (model.is_string()) lists[it.key()].insert(model.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    VLOGW("accessory model lists %s: Exception:%s", path.c_str(), e.what());
  }
  return lists;
}

SubscriptionQuestion& Question() {
  static SubscriptionQuestion question;
  return question;
}

}  // namespace

bool ModelInList(const std::shared_ptr<iDeviceManager>& manager, const char* list, const std::string& model) {
  if (!manager) return false;
  std::shared_ptr<iConfigRead> config = manager->getConfig().lock();
  if (!config) return false;
  const std::string path = config->getConfigDir() + "accessory_models.conf";
  auto it = Cache().find(path);
  // A failed read is cached too, as empty lists: a file created later is seen only after
  // ResetModelLists().
  if (it == Cache().end()) it = Cache().emplace(path, ReadLists(path)).first;
  auto l = it->second.find(list);
  return l != it->second.end() && l->second.count(model) > 0;
}

void ResetModelLists() { Cache().clear(); }

bool IsLocalRegistered(const std::string& did, const std::string& model, int address) {
  // The first test matters because calling an empty std::function throws.
  return Question() && Question()(did, model, address);
}

void SetSubscriptionQuestion(SubscriptionQuestion question) { Question() = std::move(question); }

void OwnedTimer::initialize(const std::shared_ptr<iDeviceManager>& manager, int seconds, bool oneShot,
                            std::function<void()> callback) {
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (!loop) {
    VLOGW("no loop for the device's timer");
    return;
  }
  timer_.reset(loop->newTimerEvent());
  if (!timer_) return;
  timer_->initialize({seconds, 0}, oneShot);
  timer_->setCallback(std::move(callback));
  // The timer is left off here; the first restart() sets it going.
  timer_->disable();
}

void OwnedTimer::restart() {
  if (!timer_) return;
  // Disabled first, so that a period already running is given up and the wait begins anew.
  timer_->disable();
  timer_->enable();
}

void OwnedTimer::disable() {
  if (timer_) timer_->disable();
}

bool OwnedTimer::isPending() { return timer_ && timer_->isPending(); }

void OwnedDelays::after(const std::shared_ptr<iDeviceManager>& manager, int seconds, std::function<void()> fn) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = (*it)->fired ? entries_.erase(it) : it + 1;
  }
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (!loop) return;
  auto entry = std::make_unique<Entry>();
  entry->timer.reset(loop->newTimerEvent());
  if (!entry->timer) return;
  // The entry lives on the heap, so this pointer stays valid when its unique_ptr moves into the
  // vector and when the vector grows.
  Entry* raw = entry.get();
  entry->timer->initialize({seconds, 0}, true);
  entry->timer->setCallback([raw, fn] {
    raw->fired = true;
    fn();
  });
  entry->timer->enable();
  entries_.push_back(std::move(entry));
}

size_t OwnedDelays::pending() {
  size_t n = 0;
  // Fired entries stay in the vector until the next after(), so they are left out of the count:
  // three entries, one of them fired, give 2.
  for (const auto& e : entries_) n += e->fired ? 0 : 1;
  return n;
}

int64_t NowSeconds() { return static_cast<int64_t>(Clock::get().wallTime().tv_sec); }

}  // namespace accessory
}  // namespace velk
