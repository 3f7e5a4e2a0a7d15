// A client object's work thread: one thread that runs the tasks posted to it one at a time, in
// posting order, at once or after a delay (steady clock), once or repeatedly. Tasks carry a name
// so a group of them can be removed before they run.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace base {
namespace threading {

class TaskThread {
 public:
  // Starts the thread under that name (the kernel keeps 15 bytes) and returns once it runs.
  explicit TaskThread(const std::string& name);
  // Ends the thread after the task it runs; tasks not yet run are dropped.
  virtual ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Any thread. Delay and repeat in milliseconds. False once the thread is stopping.
  bool PostTask(std::function<void()> task, uint64_t delay_ms = 0, uint64_t repeat_ms = 0,
                const std::string& name = std::string());
  // Removes every waiting task of that name, queued or timed; every task for the empty name. From
  // another thread it returns only after the task running now has ended, so nothing removed and
  // nothing that was running still runs afterwards.
  void RemoveTask(const std::string& name);
  // Tasks waiting, queued or timed (not counting the one running).
  size_t PendingCount();
  // Tasks waiting whose time has come.
  size_t ReadyCount();
  bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> fn;
    Clock::time_point due;
    uint64_t repeat_ms;
    std::string name;
    uint64_t seq;
  };
  void Loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;       // wakes the worker
  std::condition_variable idle_cv_;  // wakes RemoveTask callers waiting for the running task
  std::list<Task> tasks_;            // ordered by (due, seq)
  uint64_t next_seq_ = 0;
  uint64_t running_ = 0;  // number of tasks started; odd while one runs (see Loop)
  bool busy_ = false;
  std::string current_name_;     // name of the running task
  bool current_removed_ = false;  // RemoveTask matched the running task: it does not repeat
  bool started_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace threading
}  // namespace base
