// One-shot and periodic timers of the runtime. Starting and stopping from any thread only queues an
// operation and wakes the loop; the loop arms libuv timers; every expiry is handed to the single
// "TimerCallback" worker, which runs the callbacks one after another and reports a slow one.
//
// No lock is held while a callback runs, so a callback may start and stop timers, free its own
// timer, or wait for the loop thread. Stopping a timer waits for its callback if that is running on
// the worker (unless the callback itself stops it): once Stop returns, the callback is not running
// and will not run for that start.
#pragma once

#include <uv.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace rux {

class ITimerCallback {
 public:
  virtual ~ITimerCallback() = default;
  virtual void OnTimer(const std::string& name) = 0;
};

class Timer {
 public:
  Timer() = default;
  Timer(ITimerCallback* callback, const std::string& name) : callback_(callback), name_(name) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A null callback clears it; a given name replaces the timer's name.
  void SetCallback(ITimerCallback* callback, const std::string* name = nullptr);
  // First expiry after first ms, then every repeat ms (0: once). False, with "Timer busy", when the
  // timer is started already.
  bool Start(int first, int repeat);
  // Periodic: the first expiry one period away.
  bool Start(int ms);
  bool StartOnce(int ms);
  // Runs the callable (with its arguments) at expiry when no callback object is set.
  template <class F, class... Args>
  bool Start(std::chrono::milliseconds first, std::chrono::milliseconds repeat, F&& f, Args&&... args) {
    function_ = std::make_shared<std::function<void()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    return Start(static_cast<int>(first.count()), static_cast<int>(repeat.count()));
  }
  bool Stop();
  bool IsStarted() const { return started_; }
  const std::string& name() const { return name_; }

  // The timers' clock in ms, -1 when the timers are not bound to a loop.
  static int64_t Now();
  static void InitLoop(uv_loop_t* loop);
  static void DeinitLoop();

 private:
  friend class TimerManager;
  bool StartTimer(int first, int repeat);

  bool started_ = false;
  ITimerCallback* callback_ = nullptr;
  std::string name_;
  // Shared with a running expiry, so a callback that frees its own timer keeps running.
  std::shared_ptr<std::function<void()>> function_;
};

class TimerManager {
 public:
  static TimerManager& GetInstance();

  // On the loop thread: binds the manager and creates the "TimerCallback" worker (the thread
  // registry must be initialised for callbacks to run).
  void Init(uv_loop_t* loop);
  // On the loop thread: unbinds; handles close when the loop runs again. No callback begins after
  // it. A callback still running (it may be waiting for this very loop thread) is not waited for:
  // the worker ends after it and frees itself, and its timer's Stop waits for it.
  void Deinit();
  bool StartTimer(Timer* timer, int first, int repeat);
  bool StopTimer(Timer* timer);
  int64_t Now();
  // A manual clock moved: fire what has come due, on the loop thread.
  void OnClockAdvanced();

  int callbackThreadId() const { return callback_thread_id_; }

 private:
  struct Op {
    Timer* timer;
    bool stop;
    int first;
    int repeat;
    uint64_t generation;
    uint64_t due;  // with a manual clock: the first expiry, counted from the start call
  };
  // One armed timer: a libuv handle, or with a manual clock a due time kept here.
  struct Armed {
    TimerManager* manager;
    Timer* timer;
    uint64_t generation;
    uint64_t due;
    uint64_t repeat;
    uint64_t seq;
    bool manual;
    bool spent;  // a one-shot that has fired; it stays until stopped
    uv_timer_t handle;
  };

  TimerManager() = default;
  static void OnAsync(uv_async_t* handle);
  static void OnAsyncClosed(uv_handle_t* handle);
  static void OnUvTimer(uv_timer_t* handle);
  void ApplyOps();
  void FireDueManual(uint64_t now);
  void Disarm(Armed* armed);
  void PostExpiry(Timer* timer, uint64_t generation);
  void RunCallback(Timer* timer, uint64_t generation);

  std::atomic<uv_loop_t*> loop_{nullptr};
  uv_async_t* async_ = nullptr;
  int callback_thread_id_ = -1;

  std::mutex ops_mutex_;  // pendingOps, armed, async_
  std::list<Op> pending_ops_;
  std::set<Armed*> armed_;
  uint64_t next_seq_ = 0;

  std::mutex timers_mutex_;  // started_, next_generation_, running_, running_thread_
  // Started timers with the generation of their start: an expiry of an earlier start of the same
  // timer (or of a freed timer whose address came back) is recognised and dropped.
  std::map<Timer*, uint64_t> started_;
  uint64_t next_generation_ = 1;
  // The timer whose callback runs now, and the thread running it; callback_done_ tells its end.
  Timer* running_ = nullptr;
  std::thread::id running_thread_;
  std::condition_variable callback_done_;
};

}  // namespace rux
