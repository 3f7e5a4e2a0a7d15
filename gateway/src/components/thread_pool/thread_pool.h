// Thread pool for blocking work off the event loop. A task runs in a worker; its completion
// callback is posted to the loop thread. Workers grow from min to max while tasks wait and no
// worker is idle, and shrink back when a worker finds another one idle.
#pragma once

#include <functional>
#include <memory>

#include "components/event_cpp/loop.h"

namespace velk {
namespace thread_pool {

class ThreadPoolImp;

class ThreadPool {
 public:
  explicit ThreadPool(event_cpp::Loop* loop);
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `min` workers; false when ready already or the bounds are invalid.
  bool initialize(int min, int max);
  // Queues `task` at `priority` (clamped to -2..2; -2 runs first). `done` runs in the loop thread
  // after the task. Returns the task id, or -1 when the pool is not ready. Tasks must not throw.
  int execute(std::function<void()> task, std::function<void()> done, int priority);
  int execute(std::function<void()> task, int priority);
  // 0: the waiting task was removed (its callback never runs); 1: no waiting task has that id;
  // 2: the task is running.
  int cancel(int id);
  // Drops the waiting tasks and ends all workers (waits for running tasks).
  void cleanup();
  // Number of workers now in the pool.
  int getThreadNum();

 private:
  std::unique_ptr<ThreadPoolImp> imp_;
};

}  // namespace thread_pool
}  // namespace velk
