// A timer on the client thread's loop whose callback is a function object.
#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>

#include "brivel/event_loop.h"

namespace brivel {

class LoopTimer {
 public:
    using Callback = std::function<void(LoopTimer &)>;

    LoopTimer();
    // Stops and closes the timer (running the loop once so the close completes); before the
    // EventLoop it is bound to.
    ~LoopTimer();
    LoopTimer(const LoopTimer &) = delete;
    LoopTimer &operator=(const LoopTimer &) = delete;

    // Replaces the callback and the times; the first Set binds the timer to the loop. A running
    // timer keeps its old times until the next Start.
    void Set(EventLoop &loop, Callback callback, uint32_t timeout_ms, uint32_t repeat_ms);
    // Starts (or restarts) with the stored times; nothing when never Set.
    void Start();
    void Stop();
    bool active() const;
    uint32_t timeout() const { return timeout_ms_; }

 private:
    uv_timer_t handle_;  // first member: the handle's address is the timer's
    Callback callback_;
    uint32_t timeout_ms_ = 0;
    uint32_t repeat_ms_ = 0;
    LoopTimer *self_;
    EventLoop *loop_ = nullptr;
};

}  // namespace brivel
