/*
 * Wraps one libuv timer so that its callback can be a function object. Set stores callback and
 * times and binds the handle, Start arms it, and the destructor takes it off the loop. A non-null
 * loop_ means the handle is initialised.
 */
#include "brivel/loop_timer.h"

#include <cstring>

#include "brivel/log.h"

namespace brivel {

LoopTimer::LoopTimer() : self_(this)
{
    std::memset(&handle_, 0, sizeof(handle_));
    Log::debug("LoopTimer");
}

LoopTimer::~LoopTimer()
{
    if (loop_ != nullptr) {
        uv_timer_stop(&handle_);
        uv_close(reinterpret_cast<uv_handle_t *>(&handle_), nullptr);
        // uv_close finishes only in a loop iteration, and handle_ lives inside this object, so the
        // loop must turn before the memory goes.
        uv_run(loop_->loop(), UV_RUN_NOWAIT);
        loop_ = nullptr;
    }
    Log::debug("~LoopTimer");
}

void LoopTimer::Set(EventLoop &loop, Callback callback, uint32_t timeout_ms, uint32_t repeat_ms)
{
    callback_ = std::move(callback);
    timeout_ms_ = timeout_ms;
    repeat_ms_ = repeat_ms;
    if (loop_ != nullptr) return;
    int rc = uv_timer_init(loop.loop(), &handle_);
    if (rc != 0) {
        Log::error("timer %d %s", rc, uv_strerror(rc));
        return;
    }
    handle_.data = this;
    loop_ = &loop;
}

void LoopTimer::Start()
{
    if (loop_ == nullptr) return;
    // Timeouts count from the loop's cached time: after 80 ms of work, a 100 ms timer would
    // otherwise fire 20 ms from now.
    uv_update_time(loop_->loop());
    int rc = uv_timer_start(
        &handle_,
        [](uv_timer_t *handle) {
            auto *timer = static_cast<LoopTimer *>(handle->data);
            // A copy: the callback may Set the timer again and so replace itself.
            Callback callback = timer->callback_;
            if (callback) callback(*timer->self_);
        },
        timeout_ms_, repeat_ms_);
    if (rc != 0) Log::error("timer %d %s", rc, uv_strerror(rc));
}

void LoopTimer::Stop()
{
    if (loop_ != nullptr) uv_timer_stop(&handle_);
}

bool LoopTimer::active() const
{
    return loop_ != nullptr && uv_is_active(reinterpret_cast<const uv_handle_t *>(&handle_));
}

}  // namespace brivel
