// The way for any thread to have work done on the runtime's libuv loop thread: at once, after a
// delay, once or repeatedly. Posts are queued under a mutex and one async signal wakes the loop,
// which drains the whole queue in posting order; tasks with a delay or a repeat get a libuv timer.
#pragma once

#include <uv.h>

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace base {
namespace threading {

class TaskQueue;

struct LoopTask {
  TaskQueue* owner = nullptr;
  std::string name;
  std::function<void()> task;
  uint64_t delayMs = 0;
  uint64_t repeatMs = 0;
  uv_timer_t timer{};
};

class TaskQueue {
 public:
  TaskQueue() = default;
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // On the loop thread, before the loop runs (or from a task on it).
  void init(uv_loop_t* loop);
  // On the loop thread, or once the loop no longer runs callbacks: pending tasks are freed without
  // running and armed timers are closed; the close callbacks run when the loop runs again.
  void deinit();
  // Any thread. False when not bound or the loop could not be signalled (the task then runs with
  // the next drain).
  bool postTask(const std::function<void()>& task, uint64_t delayMs, uint64_t repeatMs, const std::string& name);
  uv_loop_t* getQueueLoop() const { return loop_.load(); }

 private:
  static void OnAsync(uv_async_t* handle);
  static void OnTimer(uv_timer_t* handle);
  void Drain();
  bool Bound();
  void Arm(LoopTask* t, uint64_t timeout);
  static void Run(LoopTask* t);

  std::atomic<uv_loop_t*> loop_{nullptr};
  uv_async_t* async_ = nullptr;
  std::mutex mutex_;
  std::list<LoopTask*> pending_;
  std::list<LoopTask*> armed_;
};

class UvTaskThread {
 public:
  static UvTaskThread& GetInstance();

  void Init(uv_loop_t* loop) { queue_.init(loop); }
  void Deinit() { queue_.deinit(); }
  bool PostTask(const std::function<void()>& task, uint64_t delayMs = 0, uint64_t repeatMs = 0,
                const std::string& name = std::string()) {
    return queue_.postTask(task, delayMs, repeatMs, name);
  }
  uv_loop_t* GetNativeLoop() const { return queue_.getQueueLoop(); }

 private:
  UvTaskThread() = default;
  TaskQueue queue_;
};

}  // namespace threading
}  // namespace base
