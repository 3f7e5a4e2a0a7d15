// The libuv loop of the client thread.
#pragma once

#include <uv.h>

namespace brivel {

class EventLoop {
 public:
    EventLoop();
    // Closes every handle still open on the loop ("walk" for each), lets the closes complete and
    // closes the loop. Timers and queues bound to the loop are destroyed before it.
    virtual ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    uv_loop_t *loop() { return &loop_; }

 private:
    uv_loop_t loop_;
};

}  // namespace brivel
