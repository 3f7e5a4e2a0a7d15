#include "base/threading/base_thread.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/log/rux_log.h"

namespace base {
namespace threading {

namespace {
const char* const kBaseThreadTag = "CBaseThread";
// An idle worker wakes after this long, finds nothing and waits again.
constexpr std::chrono::milliseconds kIdleWait(4294967295ull);
}  // namespace

int SetThreadName(int designator, const char* name) {
  if (designator != -1) return 0;
  return prctl(PR_SET_NAME, name, 0, 0, 0);
}

CBaseThread::CBaseThread() = default;

CBaseThread::CBaseThread(int id, const char* name) : id_(id), name_(name ? name : "") {}

CBaseThread::~CBaseThread() {
  // Tasks still queued are freed without running. A worker deleted while its thread still runs is
  // stopped here: its queue is emptied, the stop marker queued and the thread joined, so the thread
  // never outlives the object.
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    queue_.push_back(std::make_shared<QueuedTask>());
  }
  cv_.notify_all();
  thread_.join();
}

void CBaseThread::SetName(const char* name) { name_ = name ? name : ""; }

void CBaseThread::Start() {
  if (thread_.joinable() || manual_) return;
  thread_ = std::thread([this] { Loop(); });
}

bool CBaseThread::PostTask(std::function<void()> task, const std::string& name) {
  auto record = std::make_shared<QueuedTask>();
  record->task = std::move(task);
  record->name = name;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!name.empty()) {
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                  [&name](const std::shared_ptr<QueuedTask>& t) { return t->name == name; }),
                   queue_.end());
    }
    queue_.push_back(std::move(record));
    wake = waiting_;
  }
  // A busy worker finds the task when it next looks at the queue: only a waiting one is woken.
  if (wake) cv_.notify_one();
  return true;
}

bool CBaseThread::IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void CBaseThread::Stop() {
  PostTask(std::function<void()>(), std::string());
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void CBaseThread::StopAndDelete(CBaseThread* worker, bool wait) {
  if (worker == nullptr) return;
  if (!wait && worker->thread_.joinable() && !worker->IsCurrentThread()) {
    worker->delete_on_exit_ = true;
    worker->thread_.detach();
    // The stop marker is queued and signalled under the lock: once it is released the worker may
    // free itself, so nothing of it is touched after.
    std::lock_guard<std::mutex> lock(worker->mutex_);
    worker->queue_.push_back(std::make_shared<QueuedTask>());
    worker->cv_.notify_one();
    return;
  }
  if (worker->IsCurrentThread()) {
    worker->delete_on_exit_ = true;
    worker->Stop();
    return;
  }
  worker->Stop();
  delete worker;
}

void CBaseThread::Loop() {
  SetThreadName(-1, name_.c_str());
  OnThreadStart();
  for (;;) {
    std::shared_ptr<QueuedTask> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        auto deadline = std::chrono::steady_clock::now() + kIdleWait;
        bool timed_out = false;
        while (queue_.empty() && !timed_out) {
          waiting_ = true;
          timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
          waiting_ = false;
        }
        if (queue_.empty()) continue;  // the long idle wait ended: a new pass
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!next->task) break;
    RunTask(*next);
    next.reset();
  }
  OnThreadStop();
  if (delete_on_exit_) delete this;
}

void CBaseThread::RunTask(QueuedTask& task) {
  try {
    task.task();
  } catch (const std::exception& e) {
    RUX_LOGE(kBaseThreadTag, "task '%s' on %s threw: %s", task.name.c_str(), name_.c_str(), e.what());
  } catch (...) {
    RUX_LOGE(kBaseThreadTag, "task '%s' on %s threw", task.name.c_str(), name_.c_str());
  }
}

size_t CBaseThread::RunPending() {
  size_t ran = 0;
  for (;;) {
    std::shared_ptr<QueuedTask> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() || !queue_.front()->task) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    RunTask(*next);
    ++ran;
  }
}

}  // namespace threading
}  // namespace base
