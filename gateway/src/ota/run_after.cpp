/*
 * Runs functions once after a delay on an event loop, and runs commands on detached threads.
 * afterMillis() moves to the loop thread if needed, and arm() then creates a timer held in timers_
 * until it fires. The set has no lock, so it relies on arming and firing both happening on the
 * loop thread.
 */
#include "ota/run_after.h"

#include <thread>

#include "components/base/command_runner.h"

namespace velk {

DelayedCalls::~DelayedCalls() { timers_.clear(); }

void DelayedCalls::afterMillis(unsigned millis, std::function<void()> fn) {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  if (!loop) return;
  if (loop->isInLoopThread()) {
    arm(millis, std::move(fn));
    return;
  }
  // Held weakly because the owner may be gone when the task runs. shared_from_this() needs the
  // object to be owned by a shared_ptr.
  std::weak_ptr<DelayedCalls> weak = shared_from_this();
  loop->runInLoop([weak, millis, fn] {
    if (auto self = weak.lock()) self->arm(millis, fn);
  });
}

void DelayedCalls::arm(unsigned millis, std::function<void()> fn) {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  if (!loop) return;
  std::shared_ptr<event_cpp::TimerEvent> timer(loop->newTimerEvent());
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timer->initialize({static_cast<time_t>(millis / 1000), static_cast<suseconds_t>((millis % 1000) * 1000)}, true);
  event_cpp::TimerEvent* raw = timer.get();
  std::weak_ptr<DelayedCalls> weak = shared_from_this();
  // Captures a raw pointer, since a shared one would make the timer own itself through its
  // callback.
  timer->setCallback([weak, raw, fn] {
    std::shared_ptr<DelayedCalls> self = weak.lock();
    if (!self) return;
    for (auto it = self->timers_.begin(); it != self->timers_.end(); ++it) {
      if (it->get() == raw) {
        // This copy keeps the timer, and with it the running callback and its fn, alive past the
        // erase.
        std::shared_ptr<event_cpp::TimerEvent> fired = *it;
        self->timers_.erase(it);
        if (auto l = self->loop_.lock()) l->runInLoop([fired] {});
        break;
      }
    }
    if (fn) fn();
  });
  timers_.insert(timer);
  timer->enable();
}

void RunDetached(std::vector<std::string> argv) {
  std::thread([argv] { util::CommandRunner::get().run(argv); }).detach();
}

}  // namespace velk
