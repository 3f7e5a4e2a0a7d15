// evaluator::Rule: one automation rule, its triggers, its condition tree, its ordered actions and
// the state of the run in progress. A run is: trigger, condition evaluation, all actions started
// at once, and a run report to the cloud. Everything happens on the one loop thread; every wait is
// a promise whose callbacks the loop delivers.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "evaluator/env.h"
#include "evaluator/parts.h"
#include "json.h"
#include "logger.h"
#include "promise.h"

namespace evaluator {

class Rule {
public:
    enum Status : int32_t {
        INIT = 0,
        WAIT_TRIGGER = 1,
        EVAL_CONDITION = 2,
        EVAL_ACTION = 3,
    };

    // Rule types of the cloud's descriptions.
    enum Type : uint8_t {
        ORDINARY = 0,
        TIMER_ON = 1,
        TIMER_OFF = 2,
    };

    // env: the engine's parts the rule and its parts work with; it outlives the rule.
    Rule(Env &env, unsigned long long us_id);
    Rule(Env &env, const json &us_id);
    Rule(Env &env, const protobuf::Rule &message);
    ~Rule();
    Rule(const Rule &) = delete;
    Rule &operator=(const Rule &) = delete;

    void activate();
    void deactivate();
    // Entry point of every run; never throws.
    void trigger(const std::string &key, bool fromEvent);
    void trigger();
    void interrupt();
    void executeActions();
    void finishExecute();
    void stopPromiseAndDeleteMsgId();
    bool hasUserEvent(const std::string &key);
    bool hasRealTimeRange();
    bool isRealTimeRangeDefaultTimespan();
    bool isTimespanFulfilled();
    protobuf::Rule serialize() const;
    static std::string getRuleStatus(int32_t status);

    void logUploadTimeoutCb();
    void runningLogHandler(json &report, json &shortResults);
    void offlineLogHandler();

    // Compilation from the cloud's JSON (rule_compile.cpp).
    static std::unique_ptr<Rule> compileJson(Env &env, json &rule);
    static std::unique_ptr<Rule> compileJsonTimerOn(Env &env, json &scene);
    static std::unique_ptr<Rule> compileJsonTimerOff(Env &env, json &scene);
    static void triggerTimerConvert(Rule &rule, json &trigger);

    Env &env() const { return env_; }
    uint64_t id() const { return us_id_; }
    Status status() const { return status_; }
    bool active() const { return active_; }
    uint8_t type() const { return type_; }
    int64_t timestamp() const { return timestamp_; }
    const std::string &src() const { return src_; }
    Logger &logger() { return logger_; }
    const std::vector<std::unique_ptr<event::Event>> &events() const { return events_; }
    condition::Condition *condition() const { return condition_.get(); }
    const std::vector<std::unique_ptr<action::Action>> &actions() const { return actions_; }
    const std::string &triggerKey() const { return trigger_key_; }
    size_t pendingActionPromises() const { return action_promises_.size(); }
    size_t pendingUploads() const { return upload_promises_.size(); }
    bool uploadTimerActive() const { return ev_is_active(&log_upload_timer_); }

    void setTimestamp(int64_t ts) { timestamp_ = ts; }
    void setSrc(std::string src) { src_ = std::move(src); }
    void setType(uint8_t type) { type_ = type; }
    void setCondition(std::unique_ptr<condition::Condition> c) { condition_ = std::move(c); }
    void addEvent(std::unique_ptr<event::Event> e) { events_.push_back(std::move(e)); }
    void addAction(std::unique_ptr<action::Action> a) { actions_.push_back(std::move(a)); }

private:
    static void uploadThunk(struct ev_loop *, ev_timer *w, int);
    void onActionAccepted(int32_t id, const std::shared_ptr<Promise<int>> &p, int code);
    void onActionRejected(int32_t id, const std::shared_ptr<Promise<int>> &p, const std::exception &e);
    void handleTriggerException(const std::string &what, const std::string &key);
    void clearRunTables();

    Env &env_;
    uint64_t us_id_;
    Logger logger_;
    Status status_ = INIT;
    std::vector<std::unique_ptr<event::Event>> events_;
    std::unique_ptr<condition::Condition> condition_;
    std::vector<std::unique_ptr<action::Action>> actions_;
    int64_t timestamp_ = 0;
    std::string src_;
    std::shared_ptr<Promise<bool>> condition_promise_;
    // The only owners of the run's action promises: the callbacks hold weak references, so
    // stopping a run frees the promises it abandoned.
    std::vector<std::shared_ptr<Promise<int>>> action_promises_;
    std::map<int32_t, int32_t> action_results_;
    uint8_t type_ = ORDINARY;
    std::string trigger_key_;
    std::map<int32_t, int64_t> action_time_cost_send_recv_;
    std::map<int32_t, std::string> action_dev_type_flag_;
    std::list<std::shared_ptr<hovo::RPCPromise>> upload_promises_;
    ev_timer log_upload_timer_;
    bool active_ = false;
    // Lets callbacks that outlive a run find out whether the rule still exists.
    std::shared_ptr<Rule *> self_;
};

// The loop's present time in whole seconds, read through the engine's clock.
int64_t now_seconds();

}  // namespace evaluator
