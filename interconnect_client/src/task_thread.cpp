/*
 * Runs posted tasks one after another on a single worker thread. PostTask puts each task in a list
 * sorted by due time and wakes the worker. Loop sleeps until the front task is due, takes it off
 * the list and runs it with the mutex released. A repeating task goes back into the list after its
 * run, unless RemoveTask matched it meanwhile or the thread is stopping. The list and all the
 * state flags are guarded by one mutex.
 */
#include "task_thread.h"

#include <sys/prctl.h>

#include <exception>

#include "base/log/rux_log.h"

namespace base {
namespace threading {

TaskThread::TaskThread(const std::string& name) : name_(name) {
  thread_ = std::thread([this] { Loop(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a worker that set started_ before this wait began; its notification alone
  // would be lost.
  cv_.wait(lock, [this] { return started_; });
}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  if (IsCurrentThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool TaskThread::PostTask(std::function<void()> task, uint64_t delay_ms, uint64_t repeat_ms,
                          const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    Task t{std::move(task), Clock::now() + std::chrono::milliseconds(delay_ms), repeat_ms, name, next_seq_++};
    // Searching from the tail puts a new due time of 20 into 10, 20, 30 after the existing 20.
    auto it = tasks_.end();
    // Keep the list in due order; equal times keep posting order.
    while (it != tasks_.begin() && std::prev(it)->due > t.due) --it;
    tasks_.insert(it, std::move(t));
  }
  // Also needed when the worker already sleeps on a later task: it must look at the front again.
  cv_.notify_all();
  return true;
}

void TaskThread::RemoveTask(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.remove_if([&name](const Task& t) { return name.empty() || t.name == name; });
  // The running task is no longer in the list, so remove_if cannot reach it; this flag keeps a
  // repeating one from being queued again.
  if (busy_ && (name.empty() || name == current_name_)) current_removed_ = true;
  if (IsCurrentThread() || !busy_) return;
  // A changed count means the task seen here has ended, even if the worker set busy_ again for the
  // next one before this caller woke.
  const uint64_t running = running_;
  idle_cv_.wait(lock, [&] { return !busy_ || running_ != running; });
}

size_t TaskThread::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

size_t TaskThread::ReadyCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  size_t n = 0;
  for (const auto& t : tasks_) n += t.due <= now ? 1 : 0;
  return n;
}

void TaskThread::Loop() {
  prctl(PR_SET_NAME, name_.c_str(), 0, 0, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  started_ = true;
  cv_.notify_all();
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point due = tasks_.front().due;  // a copy: the task may go while we wait
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    ++running_;
    current_name_ = t.name;
    current_removed_ = false;
    // Tasks run unlocked, so they may themselves call PostTask or RemoveTask on this thread.
    lock.unlock();
    try {
      if (t.fn) t.fn();
    } catch (const std::exception& e) {
      RUX_LOGE("TaskThread", "task '%s' on %s threw: %s", t.name.c_str(), name_.c_str(), e.what());
    } catch (...) {
      RUX_LOGE("TaskThread", "task '%s' on %s threw", t.name.c_str(), name_.c_str());
    }
    lock.lock();
    busy_ = false;
    idle_cv_.notify_all();
    if (t.repeat_ms != 0 && !stop_ && !current_removed_) {
      // Counted from the old due time, not from now, so the period does not drift. With a period
      // of 10, a run due at 100 that ends at 135 is next due at 110, and so runs at once to catch
      // up.
      t.due += std::chrono::milliseconds(t.repeat_ms);
      t.seq = next_seq_++;
      auto it = tasks_.end();
      while (it != tasks_.begin() && std::prev(it)->due > t.due) --it;
      tasks_.insert(it, std::move(t));
    }
  }
}

}  // namespace threading
}  // namespace base
