// Promise<T>: the one-shot result of every asynchronous operation of the engine.
//
// Acceptance is delivered later, from the loop: accept() stores the value and feeds an idle
// watcher of the lowest priority (−2) to the default loop, so no callback runs inside accept()
// and deliveries come after every pending watcher of higher priority. Feeding a watcher that is
// already pending delivers once. Rejection runs the reject callbacks at once, inside reject().
// Promises live in shared pointers; destroying one drops a delivery that was fed but not yet run.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "logger.h"

enum class PromiseState : uint8_t {
    Pending = 0,
    Accepted = 1,
    Rejected = 2,
};

class InvalidPromiseTransition : public std::runtime_error {
public:
    InvalidPromiseTransition(PromiseState from, PromiseState to)
        : std::runtime_error("Invalid promise transition from " + std::to_string(int(from)) + " to " +
                             std::to_string(int(to)))
    {
    }
};

template <class T>
class Promise {
public:
    using AcceptCb = std::function<void(const T &)>;
    using RejectCb = std::function<void(const std::exception &)>;

    Promise()
    {
        ev_idle_init(&invoker_, &Promise::invokerCb);
        ev_set_priority(&invoker_, -2);
        invoker_.data = this;
    }

    virtual ~Promise()
    {
        // Stopping clears a fed delivery that has not run yet.
        ev_idle_stop(EV_DEFAULT_ &invoker_);
    }

    Promise(const Promise &) = delete;
    Promise &operator=(const Promise &) = delete;

    // A pending promise whose release (the last owner letting go) first calls onRelease.
    static std::shared_ptr<Promise> create(std::function<void()> onRelease)
    {
        if (!onRelease) throw std::invalid_argument("Promise::create needs a release function");
        return std::shared_ptr<Promise>(new Promise, [hook = std::move(onRelease)](Promise *p) {
            hook();
            delete p;
        });
    }

    // A promise accepted with v at once; its callbacks run on the loop like any other's.
    static std::shared_ptr<Promise> createAccept(T v)
    {
        auto p = std::make_shared<Promise>();
        p->accept(std::move(v));
        return p;
    }

    void accept(T v)
    {
        if (state_ != PromiseState::Pending) throw InvalidPromiseTransition(state_, PromiseState::Accepted);
        value_ = std::move(v);
        state_ = PromiseState::Accepted;
        feed();
    }

    void reject(const std::exception &error)
    {
        if (state_ != PromiseState::Pending) throw InvalidPromiseTransition(state_, PromiseState::Rejected);
        state_ = PromiseState::Rejected;
        accept_cbs_.clear();
        if (reject_cbs_.empty()) throw std::exception();
        std::vector<RejectCb> cbs;
        cbs.swap(reject_cbs_);
        for (auto &cb : cbs) cb(error);
    }

    Promise *addAcceptCb(AcceptCb cb)
    {
        accept_cbs_.push_back(std::move(cb));
        if (state_ == PromiseState::Accepted) feed();
        return this;
    }

    // A callback added after the rejection is never called.
    void addRejectCb(RejectCb cb) { reject_cbs_.push_back(std::move(cb)); }

    virtual int getMsgId() { return 0; }
    virtual void stopPromise() {}

    PromiseState state() const { return state_; }
    const T &value() const { return value_; }

    // Milliseconds the operation took, -1 until a port call object sets it.
    int64_t time_cost = -1;

private:
    void feed() { ev_feed_event(EV_DEFAULT_ &invoker_, EV_CUSTOM); }

    static void invokerCb(struct ev_loop *, ev_idle *w, int)
    {
        // The loop must never see an exception; whatever escapes a callback is printed.
        try {
            static_cast<Promise *>(w->data)->deliver();
        } catch (const std::exception &e) {
            Logger::plainLine(Logger::join("exception occurred in promise delivery: ", e.what()));
        } catch (...) {
            Logger::plainLine("exception occurred in promise delivery");
        }
    }

    void deliver()
    {
        if (state_ != PromiseState::Accepted) throw std::runtime_error("Not possible!");
        std::vector<AcceptCb> cbs;
        cbs.swap(accept_cbs_);
        T v = takeValue();
        reject_cbs_.clear();
        // A callback may release the last owner of this promise: only locals are used from here.
        for (auto &cb : cbs) {
            try {
                cb(v);
            } catch (const std::exception &e) {
                Logger::plainLine(Logger::join("exception occurred in lambda function: ", e.what()));
            }
        }
    }

    // A json value is moved out at its delivery; int and bool are copied.
    T takeValue()
    {
        if constexpr (std::is_same<T, json>::value)
            return std::move(value_);
        else
            return value_;
    }

    T value_{};
    PromiseState state_ = PromiseState::Pending;
    std::vector<AcceptCb> accept_cbs_;
    std::vector<RejectCb> reject_cbs_;
    ev_idle invoker_;
};
