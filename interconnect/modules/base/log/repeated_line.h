// A line that repeats while a condition lasts (a peer that stays away, a retry that keeps failing,
// a flood of refused requests): the first is written, the next ones are counted and written at
// most once an interval, with the count of those left out; Clear when the condition ends, so its
// next start is written at once.
//
// Given a way to say the count, the line does not wait for the next occurrence to say it: the
// first one counted arms one task on the runtime's loop for the end of the interval, which says
// the count there (a count keeps the interval going, so a flood makes one line an interval). No
// task is armed while nothing is counted, so a quiet line costs no wake-up.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace rux {
namespace log {

class RepeatedLine {
 public:
  // Runs task on the loop after delay_ms; false when it cannot (the runtime's task runner when
  // empty; tests give their own).
  using Schedule = std::function<bool(int64_t delay_ms, std::function<void()> task)>;

  // now: milliseconds of a monotonic clock (the steady clock when empty; tests give their own).
  explicit RepeatedLine(int64_t interval_ms = 60000, std::function<int64_t()> now = nullptr)
      : RepeatedLine(interval_ms, std::move(now), nullptr) {}
  // say_count: writes the count of those left out once the interval after the last line ends.
  RepeatedLine(int64_t interval_ms, std::function<int64_t()> now, std::function<void(uint64_t)> say_count,
               Schedule schedule = nullptr);
  // True when the line is to be written now; *skipped: the occurrences left out since the last one.
  bool Due(uint64_t* skipped);
  // Ends the condition: the occurrences left out and not yet said, and the next one is written.
  uint64_t Clear();

 private:
  struct State {
    std::mutex mutex;
    int64_t interval_ms = 0;
    std::function<int64_t()> now;
    std::function<void(uint64_t)> say_count;
    Schedule schedule;
    int64_t last_ms = -1;  // when the line or its count was last written; -1 while quiet
    uint64_t skipped = 0;
    bool armed = false;  // a task to say the count is on the loop
  };
  static int64_t Now(const State& s);
  // Under the state's mutex: has the count said when the interval after the last line ends.
  static void ArmLocked(const std::shared_ptr<State>& s, int64_t now);
  static void Fire(const std::weak_ptr<State>& weak);

  // Shared with the armed task, which holds it weakly: a line destroyed first is not touched.
  std::shared_ptr<State> state_;
};

}  // namespace log
}  // namespace rux
