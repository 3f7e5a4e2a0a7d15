#include "base/timer/timer.h"

#include <exception>

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"

namespace rux {

namespace {
const char* const kTimerTag = "Timer";
const char* const kTimerManagerTag = "TimerManager";
// A callback that runs longer than this is reported.
constexpr float kSlowCallbackSeconds = 0.2f;
}  // namespace

// ---- Timer ----

Timer::~Timer() {
  Stop();
  callback_ = nullptr;
  function_ = nullptr;
  name_.clear();
}

void Timer::SetCallback(ITimerCallback* callback, const std::string* name) {
  callback_ = callback;
  if (name) name_ = *name;
}

bool Timer::StartTimer(int first, int repeat) {
  if (started_) {
    RUX_LOGE(kTimerTag, "Timer busy");
    return false;
  }
  TimerManager::GetInstance().StartTimer(this, first, repeat);
  started_ = true;
  return true;
}

bool Timer::Start(int first, int repeat) {
  RUX_LOGD(kTimerTag, "Start %dms, %dms", first, repeat);
  return StartTimer(first, repeat);
}

bool Timer::Start(int ms) {
  RUX_LOGD(kTimerTag, "Start %dms", ms);
  return StartTimer(ms, ms);
}

bool Timer::StartOnce(int ms) {
  RUX_LOGD(kTimerTag, "StartOnce %dms", ms);
  return StartTimer(ms, 0);
}

bool Timer::Stop() {
  RUX_LOGD(kTimerTag, "Stop Timer");
  if (started_) {
    TimerManager::GetInstance().StopTimer(this);
    started_ = false;
  } else {
    RUX_LOGD(kTimerTag, "not Started");
  }
  return true;
}

int64_t Timer::Now() { return TimerManager::GetInstance().Now(); }

void Timer::InitLoop(uv_loop_t* loop) { TimerManager::GetInstance().Init(loop); }

void Timer::DeinitLoop() { TimerManager::GetInstance().Deinit(); }

// ---- TimerManager ----

TimerManager& TimerManager::GetInstance() {
  // Never destroyed: a worker still finishing a callback at exit finds it whole.
  static TimerManager* instance = new TimerManager();
  return *instance;
}

void TimerManager::Init(uv_loop_t* loop) {
  if (loop_.load() != nullptr) {
    RUX_LOGE(kTimerManagerTag, "already inited");
    return;
  }
  callback_thread_id_ = base::threading::CThreadManager::GetInstance().CreateThread("TimerCallback");
  auto* async = new uv_async_t();
  int ret = uv_async_init(loop, async, &TimerManager::OnAsync);
  if (ret != 0) {
    RUX_LOGE(kTimerManagerTag, "cannot create async handle for TimerManager,error:%d", ret);
    delete async;
    return;
  }
  async->data = this;
  {
    std::lock_guard<std::mutex> lock(ops_mutex_);
    async_ = async;
  }
  loop_.store(loop);
}

void TimerManager::Deinit() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (!started_.empty()) {
      RUX_LOGW(kTimerManagerTag, "there are %d timers not call Stop()", static_cast<int>(started_.size()));
      started_.clear();
    }
    // From here no callback begins: every expiry still queued finds its timer stopped.
    running = running_ != nullptr;
  }
  if (callback_thread_id_ != -1) {
    // An idle worker is joined. A running callback may be waiting for this loop thread, so joining
    // it here could never end: the worker then stops after that callback and frees itself.
    base::threading::CThreadManager::GetInstance().DestroyThread(callback_thread_id_, !running);
    callback_thread_id_ = -1;
  }
  if (loop_.load() != nullptr) {
    std::lock_guard<std::mutex> lock(ops_mutex_);
    if (async_) uv_close(reinterpret_cast<uv_handle_t*>(async_), &TimerManager::OnAsyncClosed);
    async_ = nullptr;
    // Operations not applied yet belong to timers that are no longer started; kept, they would be
    // applied by the next binding to timers that may be gone.
    pending_ops_.clear();
  }
  loop_.store(nullptr);
}

void TimerManager::OnAsyncClosed(uv_handle_t* handle) {
  auto* self = static_cast<TimerManager*>(handle->data);
  delete reinterpret_cast<uv_async_t*>(handle);
  std::lock_guard<std::mutex> lock(self->ops_mutex_);
  if (!self->armed_.empty()) {
    RUX_LOGW(kTimerManagerTag, "there are %d uv timers not friendly stopped", static_cast<int>(self->armed_.size()));
  }
  std::set<Armed*> armed;
  armed.swap(self->armed_);
  for (Armed* a : armed) self->Disarm(a);
}

bool TimerManager::StartTimer(Timer* timer, int first, int repeat) {
  if (loop_.load() == nullptr) {
    RUX_LOGE(kTimerManagerTag, "not inited, ignore start");
    return false;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (started_.count(timer)) {
      RUX_LOGW(kTimerManagerTag, "timer:%s already started", timer->name().c_str());
      return false;
    }
    generation = next_generation_++;
    started_[timer] = generation;
  }
  int ret;
  {
    std::lock_guard<std::mutex> lock(ops_mutex_);
    pending_ops_.remove_if([timer](const Op& op) { return op.timer == timer; });
    uint64_t due = GetClock().IsManual() ? GetClock().NowMs() + static_cast<uint32_t>(first) : 0;
    pending_ops_.push_back(Op{timer, false, first, repeat, generation, due});
    // Signalled under the lock that Deinit takes to close the handle.
    ret = async_ ? uv_async_send(async_) : UV_EINVAL;
    if (async_ == nullptr) pending_ops_.pop_back();
  }
  if (ret != 0) {
    RUX_LOGE(kTimerManagerTag, "start timer by trigger async handle failed, ret:%d", ret);
    if (ret == UV_EINVAL) {
      // Unbound meanwhile: the start is dropped whole, so a later binding does not see it started.
      std::lock_guard<std::mutex> lock(timers_mutex_);
      auto it = started_.find(timer);
      if (it != started_.end() && it->second == generation) started_.erase(it);
    }
    return false;
  }
  return true;
}

bool TimerManager::StopTimer(Timer* timer) {
  bool was_started;
  {
    std::unique_lock<std::mutex> lock(timers_mutex_);
    was_started = started_.erase(timer) != 0;
    // Its callback, running now on the worker, ends before the stop returns (unbound or not: the
    // owner may free what the callback uses next). From the callback itself it cannot wait.
    const auto self = std::this_thread::get_id();
    callback_done_.wait(lock, [&] { return running_ != timer || running_thread_ == self; });
  }
  if (loop_.load() == nullptr) {
    RUX_LOGE(kTimerManagerTag, "not inited, ignore stop");
    return false;
  }
  if (!was_started) {
    RUX_LOGW(kTimerManagerTag, "timer:%s already stopped", timer->name().c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(ops_mutex_);
  pending_ops_.remove_if([timer](const Op& op) { return op.timer == timer; });
  pending_ops_.push_back(Op{timer, true, 0, 0, 0, 0});
  int ret = async_ ? uv_async_send(async_) : UV_EINVAL;
  if (ret != 0) {
    RUX_LOGE(kTimerManagerTag, "stop timer by trigger async handle failed, ret:%d", ret);
    return false;
  }
  return true;
}

int64_t TimerManager::Now() {
  uv_loop_t* loop = loop_.load();
  if (loop == nullptr) return -1;
  ClockSource& clock = GetClock();
  if (clock.IsManual()) return static_cast<int64_t>(clock.NowMs());
  return static_cast<int64_t>(uv_now(loop));
}

void TimerManager::OnClockAdvanced() {
  std::lock_guard<std::mutex> lock(ops_mutex_);
  if (async_) uv_async_send(async_);
}

void TimerManager::OnAsync(uv_async_t* handle) {
  auto* self = static_cast<TimerManager*>(handle->data);
  // With a manual clock, the time is read before the operations are applied: every timer started
  // before the clock reached it is then armed, so what comes due fires in due order.
  ClockSource& clock = GetClock();
  const bool manual = clock.IsManual();
  const uint64_t now = manual ? clock.NowMs() : 0;
  self->ApplyOps();
  if (manual) self->FireDueManual(now);
}

// Closes or drops one armed entry; the caller has taken it out of armed_.
void TimerManager::Disarm(Armed* a) {
  if (a->manual) {
    delete a;
    return;
  }
  uv_timer_stop(&a->handle);
  uv_close(reinterpret_cast<uv_handle_t*>(&a->handle),
           [](uv_handle_t* h) { delete static_cast<Armed*>(h->data); });
}

void TimerManager::ApplyOps() {
  std::lock_guard<std::mutex> lock(ops_mutex_);
  uv_loop_t* loop = loop_.load();
  ClockSource& clock = GetClock();
  for (const Op& op : pending_ops_) {
    Armed* existing = nullptr;
    for (Armed* a : armed_) {
      if (a->timer == op.timer) {
        existing = a;
        break;
      }
    }
    // A start that reaches the loop while a handle still runs the timer is a restart (stop and
    // start queued together): the old handle goes, so the new timing holds.
    if (existing) {
      armed_.erase(existing);
      Disarm(existing);
    }
    if (op.stop) continue;
    auto* a = new (std::nothrow) Armed();
    if (a == nullptr) {
      RUX_LOGE(kTimerManagerTag, "outof memory to alloc uv_timer_t");
      continue;
    }
    a->manager = this;
    a->timer = op.timer;
    a->generation = op.generation;
    a->repeat = static_cast<uint32_t>(op.repeat);
    a->seq = next_seq_++;
    a->manual = clock.IsManual();
    if (a->manual) {
      a->due = op.due;
      armed_.insert(a);
      continue;
    }
    int ret = uv_timer_init(loop, &a->handle);
    if (ret != 0) {
      delete a;
      RUX_LOGW(kTimerManagerTag, "timer:%s uv_timer_init failed with %d", op.timer->name().c_str(), ret);
      continue;
    }
    a->handle.data = a;
    armed_.insert(a);
    uv_timer_start(&a->handle, &TimerManager::OnUvTimer, static_cast<uint32_t>(op.first), a->repeat);
  }
  pending_ops_.clear();
}

void TimerManager::FireDueManual(uint64_t now) {
  for (;;) {
    Timer* timer = nullptr;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(ops_mutex_);
      Armed* next = nullptr;
      for (Armed* a : armed_) {
        if (!a->manual || a->spent || a->due > now) continue;
        if (!next || a->due < next->due || (a->due == next->due && a->seq < next->seq)) next = a;
      }
      if (!next) return;
      timer = next->timer;
      generation = next->generation;
      if (next->repeat == 0) {
        next->spent = true;
      } else {
        next->due += next->repeat;
      }
    }
    PostExpiry(timer, generation);
  }
}

void TimerManager::OnUvTimer(uv_timer_t* handle) {
  auto* a = static_cast<Armed*>(handle->data);
  TimerManager* self = a->manager;
  Timer* timer;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(self->ops_mutex_);
    if (!self->armed_.count(a)) {
      RUX_LOGW(kTimerManagerTag, "oops: cannot found Timer object for handle");
      return;
    }
    timer = a->timer;
    generation = a->generation;
  }
  self->PostExpiry(timer, generation);
}

void TimerManager::PostExpiry(Timer* timer, uint64_t generation) {
  // Without the registry or its worker the expiry is dropped.
  base::threading::CThreadManager::GetInstance().PostTask(
      callback_thread_id_, [this, timer, generation] { RunCallback(timer, generation); });
}

void TimerManager::RunCallback(Timer* timer, uint64_t generation) {
  std::string name;
  {
    std::unique_lock<std::mutex> lock(timers_mutex_);
    // Callbacks never overlap, not even with one a worker stopped by Deinit is still finishing.
    callback_done_.wait(lock, [this] { return running_ == nullptr; });
    auto it = started_.find(timer);
    if (it == started_.end() || it->second != generation) {
      RUX_LOGW(kTimerManagerTag, "timer pointer:%p already stopped, and callback ignored", static_cast<void*>(timer));
      return;
    }
    running_ = timer;
    running_thread_ = std::this_thread::get_id();
    // A copy: the callback may free its own timer.
    name = timer->name_;
  }
  ClockSource& clock = GetClock();
  int64_t begin = clock.WallNs();
  // A callback that throws is logged; the worker and the timer go on.
  try {
    if (timer->callback_) {
      timer->callback_->OnTimer(name);
    } else if (auto fn = timer->function_) {
      if (*fn) (*fn)();
    }
  } catch (const std::exception& e) {
    RUX_LOGE(kTimerManagerTag, "timer:%s callback threw: %s", name.c_str(), e.what());
  } catch (...) {
    RUX_LOGE(kTimerManagerTag, "timer:%s callback threw", name.c_str());
  }
  double seconds = static_cast<double>(clock.WallNs() - begin) / 1e9;
  if (seconds > kSlowCallbackSeconds) {
    RUX_LOGW(kTimerManagerTag, "timer:%s callback used too many seconds(%.2f)", name.c_str(), seconds);
  }
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    running_ = nullptr;
    running_thread_ = std::thread::id();
  }
  callback_done_.notify_all();
}

}  // namespace rux
