/*
 * Owns one libuv loop and, on destruction, closes whatever handles are left on it.
 */
#include "brivel/event_loop.h"

#include "brivel/log.h"

namespace brivel {

EventLoop::EventLoop()
{
    int rc = uv_loop_init(&loop_);
    if (rc != 0) Log::error("loop %d %s", rc, uv_strerror(rc));
    Log::debug("EventLoop");
}

EventLoop::~EventLoop()
{
    uv_walk(
        &loop_,
        [](uv_handle_t *handle, void *) {
            Log::warn("walk");
            if (!uv_is_closing(handle)) uv_close(handle, nullptr);
        },
        nullptr);
    // Close requests finish inside the loop, so without this run uv_loop_close would report the
    // loop as busy.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    Log::debug("~EventLoop");
}

}  // namespace brivel
