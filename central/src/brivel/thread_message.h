// What is posted into the client thread's loop: polymorphic messages, and the queue element that
// carries one.
#pragma once

#include <utility>

namespace brivel {

class ThreadMessage {
 public:
    virtual ThreadMessage *Clone() const = 0;
    virtual ~ThreadMessage() = default;
    // A message that reports a change of state. The queue never refuses one: the state machine
    // that drains it would otherwise keep a state the link has left. Everything else (data
    // frames, discovery results) is refused when the queue is full.
    virtual bool Essential() const { return false; }
};

// The queue element: deletes its message when it is destroyed without the queue holding it.
struct ThreadMessageDelegate {
    using message_type = ThreadMessage;

    ThreadMessage *message = nullptr;
    bool held = false;  // true while a queue owns the message

    ThreadMessageDelegate() = default;
    ThreadMessageDelegate(ThreadMessage *m, bool h) : message(m), held(h) {}
    ThreadMessageDelegate(ThreadMessageDelegate &&other) noexcept
        : message(std::exchange(other.message, nullptr)), held(other.held) {}
    ThreadMessageDelegate &operator=(ThreadMessageDelegate &&other) noexcept
    {
        if (this != &other) {
            if (!held) delete message;
            message = std::exchange(other.message, nullptr);
            held = other.held;
        }
        return *this;
    }
    ThreadMessageDelegate(const ThreadMessageDelegate &) = delete;
    ThreadMessageDelegate &operator=(const ThreadMessageDelegate &) = delete;
    ~ThreadMessageDelegate()
    {
        if (!held) delete message;
    }
};

}  // namespace brivel
