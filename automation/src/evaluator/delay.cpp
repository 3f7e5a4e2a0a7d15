/*
 * Delays an action with a one-shot libev timer: execute() arms it and hands out a promise,
 * onTimeout() runs the next action, and settle() passes that action's outcome to the handed-out
 * promise. The Delay owns the next action's promise but holds its own only weakly, so whoever
 * asked decides how long the result is wanted. onCancel() stops the timer and drops the pending
 * promise. Promise callbacks reach the object through a weak handle to alive_, which they lock
 * first.
 */
#include "evaluator/delay.h"

#include <boost/format.hpp>

#include "evaluator/rule.h"
#include "guard.h"

namespace evaluator {
namespace action {

Delay::Delay(Rule &rule, int32_t seconds, std::unique_ptr<Action> next)
    : Action(rule, next->id),
      logger_((boost::format("Rule-%llu,action::Delay") % static_cast<unsigned long long>(rule.id())).str()),
      next_(std::move(next)),
      delay_time_(seconds),
      alive_(std::make_shared<Delay *>(this))
{
    ev_timer_init(&timer_, &Delay::timerThunk, 0., 0.);
    timer_.data = this;
}

Delay::~Delay()
{
    // Goes first, so that a callback or hook set off by releasing pending_ finds its handle
    // expired.
    alive_.reset();
    ev_timer_stop(EV_DEFAULT_ &timer_);
    pending_.reset();
}

protobuf::Action Delay::serialize() const
{
    protobuf::Action a;
    a.set_id(id);
    a.mutable_delay()->set_seconds(uint32_t(delay_time_));
    a.mutable_delay()->mutable_then()->CopyFrom(next_->serialize());
    return a;
}

std::string Delay::get_did_method_model()
{
    return "delay-" + std::to_string(delay_time_) + "S-" + next_->get_did_method_model();
}

std::string Delay::get_did_method()
{
    return "delay-" + std::to_string(delay_time_) + "S-" + next_->get_did_method();
}

std::shared_ptr<Promise<int>> Delay::execute()
{
    if (!handed_.expired()) logger_.warn("Re execute the delay action");
    std::weak_ptr<Delay *> alive = alive_;
    auto p = Promise<int>::create([alive] {
        if (auto self = alive.lock()) (*self)->onCancel();
    });
    // libev does not allow the times of an active timer to be changed, so it is stopped first.
    ev_timer_stop(EV_DEFAULT_ &timer_);
    ev_timer_set(&timer_, double(delay_time_), 0.);
    ev_timer_start(EV_DEFAULT_ &timer_);
    handed_ = p;
    return p;
}

void Delay::timerThunk(struct ev_loop *, ev_timer *w, int)
{
    Delay *self = static_cast<Delay *>(w->data);
    guarded(self->logger_, "delay", [self] { self->onTimeout(); });
}

void Delay::onTimeout()
{
    std::shared_ptr<Promise<int>> q = next_->execute();
    pending_ = q;
    std::weak_ptr<Delay *> alive = alive_;
    // Capturing q itself would make the promise own a callback that owns the promise, a cycle that
    // could keep it from being freed.
    std::weak_ptr<Promise<int>> weak_q = q;
    q->addAcceptCb([alive, weak_q](const int &v) {
        auto self = alive.lock();
        if (!self) return;
        auto src = weak_q.lock();
        (*self)->settle(true, v, nullptr, src ? src->time_cost : -1);
    });
    q->addRejectCb([alive, weak_q](const std::exception &e) {
        auto self = alive.lock();
        if (!self) return;
        auto src = weak_q.lock();
        (*self)->settle(false, 0, &e, src ? src->time_cost : -1);
    });
}

void Delay::settle(bool accepted, int value, const std::exception *error, int64_t cost)
{
    // Kept alive until the end of this call: releasing the pending promise may free the source.
    std::shared_ptr<Promise<int>> source = std::move(pending_);
    std::shared_ptr<Promise<int>> out = handed_.lock();
    // Nobody holds the handed-out promise any more, so the outcome has no receiver and is dropped.
    if (!out) return;
    handed_.reset();
    out->time_cost = cost;
    if (out->state() != PromiseState::Pending) return;
    try {
        if (accepted)
            out->accept(value);
        else
            out->reject(*error);
    } catch (const std::exception &e) {
        // A rejection nobody listens to.
        logger_.warn(std::string("delay result dropped: ") + e.what());
    }
}

void Delay::onCancel()
{
    ev_timer_stop(EV_DEFAULT_ &timer_);
    pending_.reset();
}

}  // namespace action
}  // namespace evaluator
