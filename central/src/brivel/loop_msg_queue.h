// A bounded queue of messages into one libuv loop: any thread pushes, the loop thread drains
// after an async wake-up. It is the only way work reaches the client thread, so it keeps every
// change of state in order: only droppable messages count against the capacity, and a message
// that reports a change of state (Essential) is never refused while the queue is attached.
#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "brivel/event_loop.h"
#include "brivel/log.h"

namespace brivel {

enum LoopMsgQueueResult {
    LOOPQ_OK = 0,
    LOOPQ_NOT_ATTACHED = -1,
    LOOPQ_FULL = -2,
};

template <class Delegate>
class LoopMsgQueue {
 public:
    using Message = typename Delegate::message_type;
    using DrainFn = std::function<void(LoopMsgQueue &)>;

    explicit LoopMsgQueue(uint32_t capacity) : capacity_(capacity), self_(this)
    {
        Log::debug("LoopMsgQueue");
    }

    ~LoopMsgQueue()
    {
        Detach();
        Log::debug("~LoopMsgQueue");
        drain_ = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        for (Delegate &d : queue_) d.held = false;  // each message deleted once, by its delegate
        queue_.clear();
    }

    LoopMsgQueue(const LoopMsgQueue &) = delete;
    LoopMsgQueue &operator=(const LoopMsgQueue &) = delete;

    // On the loop thread, before the loop runs.
    void Attach(EventLoop &loop, DrainFn drain)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loop_ != nullptr) return;
        uv_async_cb cb = nullptr;
        if (drain) cb = [](uv_async_t *handle) {
            auto *queue = static_cast<LoopMsgQueue *>(handle->data);
            queue->drain_(*queue->self_);
        };
        async_.data = this;
        int rc = uv_async_init(loop.loop(), &async_, cb);
        if (rc != 0) {
            Log::error("loopQ %d %s", rc, uv_strerror(rc));
            return;
        }
        drain_ = std::move(drain);
        loop_ = &loop;
    }

    // From any thread; the queue takes the message in every case, and deletes it when it cannot
    // keep it. 0, LOOPQ_NOT_ATTACHED (also for no message), LOOPQ_FULL, or the libuv error of the
    // wake-up (the message then stays queued for the next wake-up).
    int Push(Message *message)
    {
        std::unique_ptr<Message> owned(message);
        int rc = LOOPQ_OK;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (loop_ == nullptr || owned == nullptr) {
                rc = LOOPQ_NOT_ATTACHED;
            } else if (!owned->Essential() && droppable_ >= capacity_) {
                rc = LOOPQ_FULL;
            } else {
                if (!owned->Essential()) droppable_++;
                queue_.emplace_back(owned.release(), true);
                // Woken under the mutex: Detach closes the handle under it too, so a poster on
                // another thread never touches a closed handle.
                rc = uv_async_send(&async_);
                if (rc != 0) Log::error("loopQ %d %s", rc, uv_strerror(rc));
                return rc;
            }
        }
        Log::warn("msg buff invalid %d", rc);
        return rc;
    }

    // On the loop thread: the front message, now owned by the caller; false when empty.
    bool Pop(std::unique_ptr<Message> &out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return false;
        Delegate &front = queue_.front();
        out.reset(std::exchange(front.message, nullptr));
        if (!out->Essential()) droppable_--;
        queue_.pop_front();
        return true;
    }

    // On the loop thread while the loop does not run.
    void Detach()
    {
        EventLoop *loop = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (loop_ == nullptr) return;
            uv_close(reinterpret_cast<uv_handle_t *>(&async_), nullptr);
            loop = std::exchange(loop_, nullptr);  // later posts fail with LOOPQ_NOT_ATTACHED
        }
        uv_run(loop->loop(), UV_RUN_NOWAIT);
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    uint32_t capacity() const { return capacity_; }

 private:
    std::deque<Delegate> queue_;
    mutable std::mutex mutex_;
    uint32_t capacity_;
    uint32_t droppable_ = 0;  // queued messages that count against the capacity
    uv_async_t async_ {};
    DrainFn drain_;
    LoopMsgQueue *self_;
    EventLoop *loop_ = nullptr;
};

}  // namespace brivel
