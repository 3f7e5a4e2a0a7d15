// One-shot delayed calls on an event loop, and commands started without waiting.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"

namespace velk {

// The pending one-shot timers of one owner. after() may be called from any thread (off the loop
// thread the timer is made on the loop); the call runs on the loop thread. A fired timer is
// released on a later loop turn, never inside its own callback; timers still pending when the
// owner goes are dropped with it. Nothing happens without a loop.
class DelayedCalls : public std::enable_shared_from_this<DelayedCalls> {
 public:
  explicit DelayedCalls(std::weak_ptr<event_cpp::Loop> loop) : loop_(std::move(loop)) {}
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  void afterMillis(unsigned millis, std::function<void()> fn);
  void afterSeconds(unsigned seconds, std::function<void()> fn) { afterMillis(seconds * 1000u, std::move(fn)); }
  // Number of timers not yet fired (loop thread).
  size_t pending() const { return timers_.size(); }

 private:
  void arm(unsigned millis, std::function<void()> fn);

  std::weak_ptr<event_cpp::Loop> loop_;
  std::set<std::shared_ptr<event_cpp::TimerEvent>> timers_;
};

// Starts argv through the command runner on a thread of its own and does not wait for it (a
// background service such as the process guard).
void RunDetached(std::vector<std::string> argv);

}  // namespace velk
