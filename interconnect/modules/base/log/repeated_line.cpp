/*
 * Limits a repeating line to one per interval and counts the rest. Due either lets the line
 * through or counts it and, when there is a say_count, arms one delayed task; Fire then reports
 * the count or arms itself again. The state is shared by callers and the task under one mutex.
 */
#include "base/log/repeated_line.h"

#include <chrono>

#include "base/threading/uv_task_thread.h"

namespace rux {
namespace log {

RepeatedLine::RepeatedLine(int64_t interval_ms, std::function<int64_t()> now, std::function<void(uint64_t)> say_count,
                           Schedule schedule)
    : state_(std::make_shared<State>()) {
  state_->interval_ms = interval_ms;
  state_->now = std::move(now);
  state_->say_count = std::move(say_count);
  state_->schedule = std::move(schedule);
}

int64_t RepeatedLine::Now(const State& s) {
  if (s.now) return s.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RepeatedLine::Due(uint64_t* skipped) {
  State& s = *state_;
  const int64_t now = Now(s);
  std::lock_guard<std::mutex> lock(s.mutex);
  // With an interval of 60000 and a last line at 1000, a call at 31000 is counted and one at 61000
  // is written. A last_ms of -1 lets the line through at once.
  if (s.last_ms >= 0 && now - s.last_ms < s.interval_ms) {
    ++s.skipped;
    if (s.say_count && !s.armed) ArmLocked(state_, now);
    return false;
  }
  s.last_ms = now;
  if (skipped) *skipped = s.skipped;
  s.skipped = 0;
  return true;
}

uint64_t RepeatedLine::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const uint64_t n = state_->skipped;
  // An armed task is left to run; it finds nothing counted and returns.
  state_->last_ms = -1;
  state_->skipped = 0;
  return n;
}

void RepeatedLine::ArmLocked(const std::shared_ptr<State>& s, int64_t now) {
  const int64_t delay = s->last_ms + s->interval_ms - now;
  std::weak_ptr<State> weak = s;
  auto task = [weak] { Fire(weak); };
  const int64_t ms = delay < 1 ? 1 : delay;
  // If scheduling fails, armed stays false and the next counted occurrence tries again.
  s->armed = s->schedule ? s->schedule(ms, task)
                         : base::threading::UvTaskThread::GetInstance().PostTask(task, static_cast<uint64_t>(ms), 0,
                                                                                 "repeated-line");
}

void RepeatedLine::Fire(const std::weak_ptr<State>& weak) {
  std::shared_ptr<State> s = weak.lock();
  if (!s) return;
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->armed = false;
    if (s->skipped == 0) return;
    const int64_t now = Now(*s);
    // The line was written again since this was armed (or the clocks differ by a tick): later.
    if (now - s->last_ms < s->interval_ms) {
      ArmLocked(s, now);
      return;
    }
    n = s->skipped;
    s->skipped = 0;
    s->last_ms = now;
  }
  // Called after the mutex is released, so the callback may use this line itself without a
  // deadlock.
  s->say_count(n);
}

}  // namespace log
}  // namespace rux
