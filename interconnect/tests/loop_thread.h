// Test helper: a libuv loop running on a thread of its own, bound to the loop task runner, as the
// runtime thread runs it. Run() executes a function on the loop thread and waits for it.
// FlushDueTimers() waits until the runtime timers bound to such a loop have run what is due.
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <thread>

#include "base/threading/uv_task_thread.h"
#include "base/timer/timer.h"
#include "log_sink.h"

class LoopThread {
 public:
  LoopThread() {
    uv_loop_init(&loop_);
    base::threading::UvTaskThread::GetInstance().Init(&loop_);
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  // Unbinds the runner (and whatever before() unbinds) on the loop thread; the loop then runs out
  // of handles and ends.
  void Stop(const std::function<void()>& before = nullptr) {
    if (!thread_.joinable()) return;
    Run([before] {
      if (before) before();
      base::threading::UvTaskThread::GetInstance().Deinit();
    });
    thread_.join();
    closed_ = uv_loop_close(&loop_);
  }
  ~LoopThread() { Stop(); }

  void Run(const std::function<void()>& fn) {
    Waiter w;
    bool done = false;
    base::threading::UvTaskThread::GetInstance().PostTask([&] {
      fn();
      w.Notify([&] { done = true; });
    });
    w.WaitFor([&] { return done; });
  }
  uv_loop_t* loop() { return &loop_; }
  // uv_loop_close's result after Stop: 0 when every handle was closed and freed.
  int closed() const { return closed_; }

 private:
  uv_loop_t loop_{};
  std::thread thread_;
  int closed_ = -1;
};

// Waits until the timer loop has run every timer due now (the timers of a manual clock moved
// forward included): a zero-delay timer started now fires after them. False when it did not fire
// within the waiter's limit.
inline bool FlushDueTimers() {
  struct Sentinel : rux::ITimerCallback {
    Waiter w;
    bool fired = false;
    void OnTimer(const std::string&) override {
      w.Notify([this] { fired = true; });
    }
  } s;
  rux::Timer t(&s, "sentinel");
  t.StartOnce(0);
  const bool fired = s.w.WaitFor([&] { return s.fired; });
  t.Stop();
  return fired;
}
