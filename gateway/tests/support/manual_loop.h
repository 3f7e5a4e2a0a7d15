// An event loop that tests drive by hand: posted tasks run on runPending(), timers fire when
// advance() moves the loop's own time past their deadline (equal deadlines in arming order). No
// file descriptors or signals; single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "components/event_cpp/loop.h"

namespace velk {
namespace test {

class ManualLoop : public event_cpp::Loop {
 public:
  class Timer : public event_cpp::TimerEvent {
   public:
    explicit Timer(ManualLoop* loop) : loop_(loop) {}
    ~Timer() override { disable(); }
    bool initialize(struct timeval interval, bool oneshot) override {
      intervalMs_ = static_cast<int64_t>(interval.tv_sec) * 1000 + interval.tv_usec / 1000;
      oneshot_ = oneshot;
      return true;
    }
    void setCallback(std::function<void()> cb) override { cb_ = std::move(cb); }
    bool isPending() override { return armed_; }
    bool enable() override {
      if (armed_) return true;
      armed_ = true;
      seq_ = loop_->arm(this, loop_->nowMs_ + intervalMs_);
      return true;
    }
    bool disable() override {
      if (!armed_) return true;
      armed_ = false;
      loop_->timers_.erase(seq_);
      return true;
    }

   private:
    friend class ManualLoop;
    ManualLoop* loop_;
    std::function<void()> cb_;
    int64_t intervalMs_ = 0;
    bool oneshot_ = true;
    bool armed_ = false;
    std::pair<int64_t, uint64_t> seq_{0, 0};
  };

  // Never ready: nothing here has file descriptors of its own.
  class Fd : public event_cpp::FdEvent {
   public:
    bool initialize(int, int, bool) override { return true; }
    void setCallback(std::function<void(int)>) override {}
    bool isPending() override { return enabled_; }
    bool enable() override { return enabled_ = true; }
    bool disable() override {
      enabled_ = false;
      return true;
    }

   private:
    bool enabled_ = false;
  };

  void run(bool) override { runPending(); }
  void exit(struct timeval) override {}
  bool isInLoopThread() override { return true; }
  void runInLoop(std::function<void()> fn) override { tasks_.push_back(std::move(fn)); }
  event_cpp::FdEvent* newFdEvent() override { return new Fd; }
  event_cpp::TimerEvent* newTimerEvent() override { return new Timer(this); }
  event_cpp::SignalEvent* newSignalEvent() override { return nullptr; }

  // Runs posted tasks, including those they post, until none is left.
  void runPending() {
    while (!tasks_.empty()) {
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      fn();
    }
  }
  // Moves time forward, firing each due timer at its deadline and running posted tasks after each.
  void advance(int64_t ms) {
    const int64_t end = nowMs_ + ms;
    runPending();
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
      auto first = timers_.begin();
      Timer* timer = first->second;
      nowMs_ = first->first.first;
      timers_.erase(first);
      timer->armed_ = false;
      if (!timer->oneshot_) timer->enable();
      std::function<void()> cb = timer->cb_;
      if (cb) cb();
      runPending();
    }
    nowMs_ = end;
  }
  void advanceSeconds(int64_t s) { advance(s * 1000); }
  size_t armedTimers() const { return timers_.size(); }

 private:
  std::pair<int64_t, uint64_t> arm(Timer* timer, int64_t deadline) {
    const std::pair<int64_t, uint64_t> key{deadline, ++seq_};
    timers_[key] = timer;
    return key;
  }

  int64_t nowMs_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, Timer*> timers_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace test
}  // namespace velk
