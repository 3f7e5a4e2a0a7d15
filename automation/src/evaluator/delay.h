// action::Delay: waits a number of seconds on the loop, then runs its next action and passes that
// action's outcome (and time cost) on. The promise it hands out, and the next action's promise,
// may outlive the Delay: their callbacks and the release hook hold only a weak handle to it.
#pragma once

#include <ev.h>

#include <memory>

#include "evaluator/parts.h"
#include "logger.h"

namespace evaluator {
namespace action {

class Delay : public Action {
public:
    Delay(Rule &rule, int32_t seconds, std::unique_ptr<Action> next);
    ~Delay() override;

    protobuf::Action serialize() const override;
    void activate() override { next_->activate(); }
    void deactivate() override { next_->deactivate(); }
    std::string get_did_method_model() override;
    std::string get_did_method() override;
    int64_t get_delay_time() override { return delay_time_; }
    std::string get_dev_type_flag() override { return next_->get_dev_type_flag(); }
    std::shared_ptr<Promise<int>> execute() override;

    void onTimeout();
    void onCancel();

    Action &next() { return *next_; }
    bool waiting() const { return ev_is_active(&timer_); }

private:
    static void timerThunk(struct ev_loop *, ev_timer *w, int);
    void settle(bool accepted, int value, const std::exception *error, int64_t cost);

    Logger logger_;
    std::unique_ptr<Action> next_;
    std::weak_ptr<Promise<int>> handed_;
    std::shared_ptr<Promise<int>> pending_;
    int32_t delay_time_;
    ev_timer timer_;
    // Expires with the Delay; what outlives it checks this first.
    std::shared_ptr<Delay *> alive_;
};

}  // namespace action
}  // namespace evaluator
