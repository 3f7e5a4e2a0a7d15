#include "base/threading/uv_task_thread.h"

#include <exception>

#include "base/log/rux_log.h"

namespace base {
namespace threading {

namespace {
const char* const kUvTaskThreadTag = "UvTaskThread";

void FreeOnClose(uv_handle_t* handle) { delete static_cast<LoopTask*>(handle->data); }
void FreeAsyncOnClose(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }
}  // namespace

TaskQueue::~TaskQueue() {
  // At process exit only the records that never reached the loop are left to free.
  for (LoopTask* t : pending_) delete t;
}

void TaskQueue::init(uv_loop_t* loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (async_ != nullptr) return;
  loop_.store(loop);
  async_ = new uv_async_t();
  uv_async_init(loop, async_, &TaskQueue::OnAsync);
  uv_handle_set_data(reinterpret_cast<uv_handle_t*>(async_), this);
}

void TaskQueue::deinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (async_ == nullptr) return;
  for (LoopTask* t : pending_) delete t;
  pending_.clear();
  for (LoopTask* t : armed_) uv_close(reinterpret_cast<uv_handle_t*>(&t->timer), FreeOnClose);
  armed_.clear();
  uv_close(reinterpret_cast<uv_handle_t*>(async_), FreeAsyncOnClose);
  async_ = nullptr;
}

bool TaskQueue::postTask(const std::function<void()>& task, uint64_t delayMs, uint64_t repeatMs,
                         const std::string& name) {
  LoopTask* t = new (std::nothrow) LoopTask();
  if (t == nullptr) return false;
  t->owner = this;
  t->name = name;
  t->task = task;
  t->delayMs = delayMs;
  t->repeatMs = repeatMs;
  // The signal is sent under the lock: deinit closes the async handle under the same lock, so a
  // post racing with it never signals a handle that is being closed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (async_ == nullptr) {
    delete t;
    return false;
  }
  pending_.push_back(t);
  return uv_async_send(async_) == 0;
}

void TaskQueue::OnAsync(uv_async_t* handle) {
  static_cast<TaskQueue*>(uv_handle_get_data(reinterpret_cast<uv_handle_t*>(handle)))->Drain();
}

void TaskQueue::Arm(LoopTask* t, uint64_t timeout) {
  uv_timer_init(loop_.load(), &t->timer);
  t->timer.data = t;
  uv_timer_start(&t->timer, &TaskQueue::OnTimer, timeout, t->repeatMs);
  armed_.push_back(t);
}

void TaskQueue::Run(LoopTask* t) {
  // A task that throws is logged; the loop goes on.
  try {
    if (t->task) t->task();
  } catch (const std::exception& e) {
    RUX_LOGE(kUvTaskThreadTag, "loop task '%s' threw: %s", t->name.c_str(), e.what());
  } catch (...) {
    RUX_LOGE(kUvTaskThreadTag, "loop task '%s' threw", t->name.c_str());
  }
}

void TaskQueue::Drain() {
  // The pending list is taken whole, so a burst of posts costs one lock per batch; posts made while
  // a batch runs form the next batch of the same drain.
  std::list<LoopTask*> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (async_ == nullptr || pending_.empty()) return;
      batch.swap(pending_);
    }
    while (!batch.empty()) {
      LoopTask* t = batch.front();
      batch.pop_front();
      if (!Bound()) {
        // A task has unbound the queue: what it had not reached is freed without running.
        delete t;
        continue;
      }
      if (t->delayMs != 0) {
        Arm(t, t->delayMs);
        continue;
      }
      Run(t);
      if (t->repeatMs == 0 || !Bound()) {
        delete t;
      } else {
        Arm(t, t->repeatMs);
      }
    }
  }
}

bool TaskQueue::Bound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return async_ != nullptr;
}

void TaskQueue::OnTimer(uv_timer_t* handle) {
  LoopTask* t = static_cast<LoopTask*>(handle->data);
  if (t->repeatMs == 0) {
    t->owner->armed_.remove(t);
    uv_close(reinterpret_cast<uv_handle_t*>(&t->timer), FreeOnClose);
  }
  Run(t);
}

UvTaskThread& UvTaskThread::GetInstance() {
  static UvTaskThread instance;
  return instance;
}

}  // namespace threading
}  // namespace base
