/*
 * Drives one rule through its states. An event moves it to EVAL_CONDITION, a fulfilled condition
 * to EVAL_ACTION, and the action callbacks gather results until finishExecute() is called; a user
 * trigger goes straight to the actions. A new event trigger first interrupts the run in progress.
 * Callbacks reach the rule through a weak reference to self_, so one that fires after the rule is
 * gone does nothing.
 */
#include "evaluator/rule.h"


#include <boost/format.hpp>

#include "clock.h"
#include "evaluator/errors.h"

namespace evaluator {

int64_t now_seconds()
{
    return engine_clock::now_seconds();
}

namespace {
std::string rule_tag(unsigned long long id)
{
    return (boost::format("Rule-%llu") % id).str();
}
}  // namespace

// The timer is only initialised here, not started. Its data pointer is how the static
// uploadThunk() finds the rule, so the rule must stay at one address.
Rule::Rule(Env &env, unsigned long long us_id)
    : env_(env), us_id_(us_id), logger_(rule_tag(us_id)), self_(std::make_shared<Rule *>(this))
{
    ev_timer_init(&log_upload_timer_, &Rule::uploadThunk, 0., 0.);
    log_upload_timer_.data = this;
}

Rule::Rule(Env &env, const json &us_id) : Rule(env, us_id.get<unsigned long long>()) {}

// Leaves the rule in INIT, so activate() is still needed. The delegated constructor has finished
// by the time the parts are read, so an exception from a deserialize() still runs the destructor.
Rule::Rule(Env &env, const protobuf::Rule &message) : Rule(env, static_cast<unsigned long long>(message.id()))
{
    timestamp_ = message.mtime();
    src_ = message.source();
    type_ = uint8_t(message.type());
    for (const auto &e : message.triggers()) events_.push_back(event::Event::deserialize(*this, e));
    condition_ = condition::Condition::deserialize(
        *this, message.has_condition() ? message.condition() : protobuf::Condition::default_instance());
    for (const auto &a : message.actions()) actions_.push_back(action::Action::deserialize(*this, a));
}

// Pending promises are stopped before the parts they came from are destroyed. A rule deactivated
// earlier is not back in INIT, so its parts get deactivate() a second time here. Exceptions are
// swallowed because one leaving a destructor ends the program.
Rule::~Rule()
{
    stopPromiseAndDeleteMsgId();
    if (status_ != INIT) {
        try {
            deactivate();
        } catch (...) {
        }
    }
    ev_timer_stop(EV_DEFAULT_ &log_upload_timer_);
    upload_promises_.clear();
    action_results_.clear();
    action_time_cost_send_recv_.clear();
    action_dev_type_flag_.clear();
    action_promises_.clear();
    condition_promise_.reset();
    actions_.clear();
    condition_.reset();
    events_.clear();
}

void Rule::uploadThunk(struct ev_loop *, ev_timer *w, int)
{
    Rule *rule = static_cast<Rule *>(w->data);
    rule->logUploadTimeoutCb();
}

// Events come last, so the actions and the condition are ready before a trigger source is switched
// on.
void Rule::activate()
{
    if (status_ != INIT) throw std::runtime_error((boost::format("Trying to activate rule in %d state") % int(status_)).str());
    if (events_.empty()) throw std::runtime_error("Missing trigger");
    for (auto &a : actions_) a->activate();
    if (condition_) condition_->activate();
    for (auto &e : events_) e->activate();
    status_ = WAIT_TRIGGER;
    active_ = true;
}

// The status does not return to INIT, so a later activate() throws; a deactivated rule cannot be
// started again.
void Rule::deactivate()
{
    if (status_ == INIT) return;
    interrupt();
    for (auto &e : events_) e->deactivate();
    if (condition_) condition_->deactivate();
    for (auto &a : actions_) a->deactivate();
    active_ = false;
}

// An event key leads to condition evaluation, while a user key skips the condition and starts the
// actions directly. Both paths end in the same handler on an exception, which reports it and
// resets the run.
void Rule::trigger(const std::string &key, bool fromEvent)
{
    try {
        if (fromEvent) {
            trigger_key_ = key;
            trigger();
        } else {
            // Checked before trigger_key_ is set, so an unknown key leaves the current run and its
            // key untouched.
            if (!hasUserEvent(key)) {
                logger_.warn("not found User Event, or unsupport trigger key");
                return;
            }
            trigger_key_ = key;
            executeActions();
        }
    } catch (const InvalidPromiseTransition &e) {
        logger_.error(boost::format("exception: %1%, trigger: %2%") % e.what() % key);
        handleTriggerException("InvalidPromiseTransition", key);
    } catch (const std::exception &e) {
        logger_.error(boost::format("exception: %1%, trigger: %2%") % e.what() % key);
        handleTriggerException(e.what(), key);
    } catch (...) {
        logger_.error(boost::format("exception: %1%, trigger: %2%") % "Unknown" % key);
        handleTriggerException("Unknown", key);
    }
}

// The dump goes out before interrupt(), which would overwrite the status it reports. Separate try
// blocks let the reset happen even when the upload fails.
void Rule::handleTriggerException(const std::string &what, const std::string &)
{
    try {
        json dump = {{"us_id", us_id_},
                     {"now_ts", int32_t(now_seconds())},
                     {"trigger", trigger_key_},
                     {"rule_status", getRuleStatus(status_)},
                     {"exception_info", what}};
        env_.agent->sendtoOT("_async.stat", {{"automation_rule_dump", dump}});
    } catch (...) {
        logger_.debug("automation_rule_dump upload failed");
    }
    try {
        interrupt();
        logger_.debug("finsh handle exception, will invoke Rule::interrupt()");
    } catch (...) {
    }
}

void Rule::trigger()
{
    logger_.debug("trigger");
    interrupt();
    // Set before the condition check, so that if that throws, the interrupt() in
    // handleTriggerException() sees a run to end and restores WAIT_TRIGGER.
    status_ = EVAL_CONDITION;
    if (!condition_) throw std::runtime_error("Rule without condition");
    condition_promise_ = condition_->eval();
    std::weak_ptr<Rule *> alive = self_;
    condition_promise_->addAcceptCb([alive](const bool &v) {
        auto self = alive.lock();
        if (!self) return;
        Rule *rule = *self;
        rule->condition_promise_.reset();
        if (v) {
            rule->executeActions();
        } else {
            rule->logger_.debug("stop. The condition does not fulfilled.");
            rule->status_ = WAIT_TRIGGER;
        }
    });
    condition_promise_->addRejectCb([alive](const std::exception &e) {
        auto self = alive.lock();
        if (!self) return;
        Rule *rule = *self;
        rule->logger_.warn(std::string("eval condition: ") + e.what());
        rule->condition_promise_.reset();
        rule->status_ = WAIT_TRIGGER;
    });
}

void Rule::clearRunTables()
{
    action_results_.clear();
    action_time_cost_send_recv_.clear();
    action_dev_type_flag_.clear();
}

// Does nothing in INIT or WAIT_TRIGGER. Otherwise it drops the condition promise, the action and
// upload promises and the collected results, and makes the rule ready for the next trigger.
void Rule::interrupt()
{
    if (status_ != EVAL_CONDITION && status_ != EVAL_ACTION) return;
    logger_.warn("Interrupted");
    condition_promise_.reset();
    stopPromiseAndDeleteMsgId();
    // The report upload of an earlier run ends here too, so its timer cannot stop a later run.
    ev_timer_stop(EV_DEFAULT_ &log_upload_timer_);
    clearRunTables();
    status_ = WAIT_TRIGGER;
}

void Rule::executeActions()
{
    stopPromiseAndDeleteMsgId();
    ev_timer_stop(EV_DEFAULT_ &log_upload_timer_);
    action_promises_.reserve(actions_.size());
    clearRunTables();
    status_ = EVAL_ACTION;
    // Without actions no callback would ever arrive to end the run, so it is finished here.
    if (actions_.empty()) {
        logger_.warn("Empty action list");
        finishExecute();
        return;
    }
    std::weak_ptr<Rule *> alive = self_;
    for (auto &action : actions_) {
        logger_.debug(boost::format("excute action: id %1%") % action->id);
        std::shared_ptr<Promise<int>> p = action->execute();
        int32_t id = action->id;
        // The callbacks are stored in the promise itself; a strong reference in them would form a
        // cycle and keep it from being freed.
        std::weak_ptr<Promise<int>> weak = p;
        p->addAcceptCb([alive, id, weak](const int &code) {
            auto self = alive.lock();
            if (!self) return;
            (*self)->onActionAccepted(id, weak.lock(), code);
        });
        p->addRejectCb([alive, id, weak](const std::exception &e) {
            auto self = alive.lock();
            if (!self) return;
            (*self)->onActionRejected(id, weak.lock(), e);
        });
        action_dev_type_flag_.emplace(id, action->get_dev_type_flag());
        action_promises_.push_back(std::move(p));
    }
}

// Completion is counted by distinct ids, so action ids must be unique within a rule: emplace()
// ignores a repeated id, and the result count would stay below the number of actions. A time of -1
// means the promise was already gone.
void Rule::onActionAccepted(int32_t id, const std::shared_ptr<Promise<int>> &p, int code)
{
    action_results_.emplace(id, code);
    if (!action_time_cost_send_recv_.emplace(id, p ? p->time_cost : -1).second)
        Logger::plainErrorLine("accept insert failed");
    if (action_results_.size() == actions_.size()) finishExecute();
}

// One rejection ends the run without waiting for the other actions. The id gets a time but no
// entry in action_results_, which is how a rejected action differs from one that returned an error
// code.
void Rule::onActionRejected(int32_t id, const std::shared_ptr<Promise<int>> &p, const std::exception &e)
{
    if (!action_time_cost_send_recv_.emplace(id, p ? p->time_cost : -1).second)
        Logger::plainErrorLine("reject insert failed");
    logger_.warn(std::string("eval action: ") + e.what());
    finishExecute();
}

// Stops each promise and has the agent forget its message id, for actions first and then uploads.
// It lets no exception out, which the destructor relies on, as it calls this outside a try block.
void Rule::stopPromiseAndDeleteMsgId()
{
    try {
        hovo::Agent &agent = *env_.agent;
        for (auto &p : action_promises_) {
            if (!p) continue;
            Logger::plainErrorLine(Logger::join("stop promise and delete msgId: ", p->getMsgId()));
            p->stopPromise();
            agent.forgetPending(uint32_t(p->getMsgId()));
        }
        // Moved out first: releasing a promise may run a release hook that reaches this rule.
        std::vector<std::shared_ptr<Promise<int>>> actions;
        actions.swap(action_promises_);
        actions.clear();
        for (auto &p : upload_promises_) {
            if (!p) continue;
            Logger::plainErrorLine(Logger::join("stop promise and delete msgId: ", p->getMsgId()));
            p->stopPromise();
            agent.forgetPending(uint32_t(p->getMsgId()));
        }
        std::list<std::shared_ptr<hovo::RPCPromise>> uploads;
        uploads.swap(upload_promises_);
        uploads.clear();
    } catch (...) {
        Logger::plainErrorLine(Logger::join("src/evaluator/Rule:", __LINE__, " stopPromiseAndDeleteMsgId failed."));
    }
}

void Rule::logUploadTimeoutCb()
{
    stopPromiseAndDeleteMsgId();
    ev_timer_stop(EV_DEFAULT_ &log_upload_timer_);
}

// Both parts have to match: an event whose did key equals key but whose method is not "user"
// cannot be started this way.
bool Rule::hasUserEvent(const std::string &key)
{
    for (auto &e : events_) {
        std::string method = e->get_did_method();
        std::string didKey = e->get_did_key();
        logger_.debug(boost::format("triggerSrc: %1%  triggerKey: %2%  downKey: %3%") % method % didKey % key);
        if (method == "user" && didKey == key) return true;
    }
    return false;
}

// A rule without a condition answers false here and in the two queries below.
bool Rule::hasRealTimeRange()
{
    return condition_ && condition_->hasRealTimeRange();
}

bool Rule::isRealTimeRangeDefaultTimespan()
{
    return condition_ && condition_->isRealTimeRangeDefaultTimespan();
}

bool Rule::isTimespanFulfilled()
{
    return condition_ && condition_->isTimespanFulfilled();
}

// Counterpart of the message constructor, keeping the order of triggers and actions. Run state is
// not stored, so a restored rule starts in INIT. A missing condition stays unset, and the
// constructor then reads it as the default message.
protobuf::Rule Rule::serialize() const
{
    protobuf::Rule message;
    message.set_id(us_id_);
    message.set_mtime(timestamp_);
    message.set_type(type_);
    message.set_source(src_);
    for (const auto &e : events_) message.add_triggers()->CopyFrom(e->serialize());
    if (condition_) message.mutable_condition()->CopyFrom(condition_->serialize());
    for (const auto &a : actions_) message.add_actions()->CopyFrom(a->serialize());
    return message;
}

std::string Rule::getRuleStatus(int32_t status)
{
    switch (status) {
    case INIT: return "INIT";
    case WAIT_TRIGGER: return "WAIT_TRIGGER";
    case EVAL_CONDITION: return "EVAL_CONDITION";
    case EVAL_ACTION: return "EVAL_ACTION";
    default: return "Unknown";
    }
}

// Passes the method as the key, so trigger_key_ holds a method after an event but a did key after
// a user trigger.
void event::Event::emit()
{
    rule_.trigger(get_did_method(), true);
}

}  // namespace evaluator
