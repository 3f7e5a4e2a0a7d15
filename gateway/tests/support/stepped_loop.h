// A loop that tests step by hand: timers fire when the test advances its time, in deadline order
// (equal deadlines in the order they were armed), and posted calls run when the test asks; a
// callback may be told of each step to move a clock along. Only timers are made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "components/event_cpp/loop.h"

namespace velk {
namespace test {

class SteppedLoop : public event_cpp::Loop {
 public:
  class Timer : public event_cpp::TimerEvent {
   public:
    explicit Timer(SteppedLoop* loop) : loop_(loop) { loop_->timers_.insert(this); }
    ~Timer() override { loop_->timers_.erase(this); }
    bool initialize(struct timeval interval, bool oneshot) override {
      intervalMs_ = static_cast<int64_t>(interval.tv_sec) * 1000 + interval.tv_usec / 1000;
      oneshot_ = oneshot;
      return true;
    }
    void setCallback(std::function<void()> cb) override { cb_ = std::move(cb); }
    bool isPending() override { return pending_; }
    bool enable() override {
      pending_ = true;
      dueMs_ = loop_->nowMs_ + intervalMs_;
      seq_ = ++loop_->seq_;
      return true;
    }
    bool disable() override {
      pending_ = false;
      return true;
    }

   private:
    friend class SteppedLoop;
    SteppedLoop* loop_;
    int64_t intervalMs_ = 0;
    bool oneshot_ = true;
    bool pending_ = false;
    int64_t dueMs_ = 0;
    uint64_t seq_ = 0;
    std::function<void()> cb_;
  };

  void run(bool) override { runPosted(); }
  void exit(struct timeval) override {}
  bool isInLoopThread() override { return true; }
  void runInLoop(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  event_cpp::FdEvent* newFdEvent() override { return nullptr; }
  event_cpp::TimerEvent* newTimerEvent() override { return new Timer(this); }
  event_cpp::SignalEvent* newSignalEvent() override { return nullptr; }

  void runPosted() {
    while (!posted_.empty()) {
      std::vector<std::function<void()>> batch;
      batch.swap(posted_);
      for (auto& fn : batch) fn();
    }
  }

  // Moves the time on by `ms`, firing every timer that falls due on the way.
  void advanceMs(int64_t ms) {
    const int64_t end = nowMs_ + ms;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : timers_) {
        if (!t->pending_ || t->dueMs_ > end) continue;
        if (next == nullptr || t->dueMs_ < next->dueMs_ || (t->dueMs_ == next->dueMs_ && t->seq_ < next->seq_)) {
          next = t;
        }
      }
      if (next == nullptr) break;
      nowMs_ = next->dueMs_;
      if (next->oneshot_) {
        next->pending_ = false;
      } else {
        next->dueMs_ += next->intervalMs_ > 0 ? next->intervalMs_ : 1;
        next->seq_ = ++seq_;
      }
      if (stepped_) stepped_(nowMs_);
      auto cb = next->cb_;  // the timer may be deleted by its own callback
      if (cb) cb();
      runPosted();
    }
    nowMs_ = end;
    if (stepped_) stepped_(nowMs_);
  }
  void advanceSeconds(int64_t s) { advanceMs(s * 1000); }
  void onAdvance(std::function<void(int64_t nowMs)> fn) { stepped_ = std::move(fn); }
  size_t pendingTimers() const {
    size_t n = 0;
    for (Timer* t : timers_) n += t->pending_ ? 1 : 0;
    return n;
  }

 private:
  std::set<Timer*> timers_;
  std::vector<std::function<void()>> posted_;
  int64_t nowMs_ = 0;
  uint64_t seq_ = 0;
  std::function<void(int64_t)> stepped_;
};

}  // namespace test
}  // namespace velk
