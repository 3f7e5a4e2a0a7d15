// The pool's life: construction (methods, timers, stored rules), installation and removal of
// rules, the withdrawal drain and the destruction order.
#include "evaluator/pool.h"


#include <boost/format.hpp>

#include "device/gateway_info.h"
#include "evaluator/errors.h"
#include "guard.h"
#include "kv_database.h"

namespace evaluator {

namespace {

// The prefix must stay the one load_rules walks, or stored rules would not be found at the next
// start. Id 42 gives "rule-42".
std::string rule_key(uint64_t id)
{
    return (boost::format("rule-%llu") % static_cast<unsigned long long>(id)).str();
}

}  // namespace

// Loads the whole rule map before activating any rule, so a rule being activated can already find
// the others. The rule timers start last, after the activations.
Pool::Pool(Env &env, KeyValueDatabase &db, CloudCall call, CloudSend send)
    : env_(env), db_(db), call_(std::move(call)), send_(std::move(send))
{
    registerMethods();
    // All five timers are initialised here, including the query timer that is not started in this
    // constructor, because the destructor stops every one of them and libev needs an initialised
    // watcher for that.
    for (ev_timer *t : {&status_timer_, &stat_timer_, &withdraw_timer_, &pull_timer_, &query_timer_}) {
        ev_timer_init(t, &Pool::timerThunk, 0., 0.);
        t->data = this;
    }
    resetQuery();
    load_rules();
    for (auto &entry : rules_) {
        // Caught per rule, so one failing activation leaves the remaining rules to be activated;
        // the failing one stays in the map.
        try {
            entry.second->activate();
        } catch (const std::exception &e) {
            logException(e.what(), __LINE__, "Pool");
        } catch (...) {
            logException("unknown", __LINE__, "Pool");
        }
    }
    rule_list_seq_ = 0;
    // A repeat of 0 makes this timer fire once, unlike the three below. ev_timer_set may only be
    // used on a stopped timer, and the settings are read here, so changing them later does not
    // affect timers already set.
    ev_timer_set(&status_timer_, timing.status_first, 0.);
    ev_timer_start(EV_DEFAULT_ &status_timer_);
    cloud_offline_ = 1;
    ev_timer_set(&stat_timer_, timing.stat_first, timing.stat_period);
    ev_timer_start(EV_DEFAULT_ &stat_timer_);
    ev_timer_set(&withdraw_timer_, timing.withdraw_first, timing.withdraw_period);
    ev_timer_start(EV_DEFAULT_ &withdraw_timer_);
    ev_timer_set(&pull_timer_, timing.pull_first, timing.pull_period);
    ev_timer_start(EV_DEFAULT_ &pull_timer_);
}

// Rules go first, while the timers, methods and promises still exist. Timers must be stopped
// before their storage ends, since the loop keeps pointers to them, and the method handlers hold
// this pool's address, so they are released here too.
Pool::~Pool()
{
    // Moved out first: a rule's destruction must not find itself still listed.
    std::map<uint64_t, std::unique_ptr<Rule>> rules;
    rules.swap(rules_);
    rules.clear();
    ev_timer_stop(EV_DEFAULT_ &query_timer_);
    resetQuery();
    extra_data_promise_.reset();
    for (ev_timer *t : {&pull_timer_, &withdraw_timer_, &stat_timer_, &status_timer_}) ev_timer_stop(EV_DEFAULT_ t);
    while (!methods_.empty()) methods_.pop_back();
    list_reassembles_.clear();
    frame_reassembles_.clear();
    pull_set_.clear();
    init_stat_promise_.reset();
    stat_promise_.reset();
    status_promise_.reset();
    rule_list_promise_.reset();
}

void Pool::registerMethods()
{
    using Handler = json (Pool::*)(const json &);
    static const std::pair<const char *, Handler> table[] = {
        {"hoVO.send_scene_data_frame", &Pool::onRPCDataFrame},
        {"hoVO.xdel", &Pool::onRPCXdel},
        {"hoVO.local_scene_run", &Pool::onRPCLocalSceneRun},
        {"hoVO.send_rule_list", &Pool::onRuleList},
        {"local.status", &Pool::onLocalStatus},
        {"local.bind", &Pool::onLocalBind},
        {"hoVO.get_all_rules", &Pool::onGetAllRules},
        {"hoVO.get_all_lan_devices", &Pool::onGetAllLanDevices},
        {"hoVO.get_time_info", &Pool::onGetTimeInfo},
        {"hoVO.get_nubra_local_auto_ver", &Pool::onGetLocalAutoVer},
        {"update_neighbor_token", &Pool::onUpdateNeighborToken},
        {"hoVO.query_local_result", &Pool::onSendSceneToLocal},
    };
    for (const auto &row : table) {
        Handler h = row.second;
        // The handler captures the pool and a member pointer; the hub's first argument is ignored
        // and the parameters are passed on as they came.
        methods_.push_back(
            std::make_unique<hovo::MethodRef>(*env_.agent, row.first,
                                              [this, h](int, const json &params) { return (this->*h)(params); }));
    }
}

// One callback serves all pool timers: data leads back to the pool and the watcher's address tells
// which timer fired.
void Pool::timerThunk(struct ev_loop *, ev_timer *w, int)
{
    Pool *self = static_cast<Pool *>(w->data);
    guarded(self->logger_, "Pool timer", [self, w] {
        if (w == &self->status_timer_)
            self->onTimeout();
        else if (w == &self->stat_timer_)
            self->onLocalAutoStatReport();
        else if (w == &self->withdraw_timer_)
            self->onWithdrawRuleCb();
        else if (w == &self->pull_timer_)
            self->onPullRuleCb();
        else if (w == &self->query_timer_)
            self->onTimerWatcherCb();
    });
}

void Pool::logException(const char *what, int line, const char *func)
{
    logger_.warn(boost::format("exception: %1%. %2%:%3% func: %4%.") % what % "src/evaluator/Pool" % line % func);
}

std::shared_ptr<hovo::RPCPromise> Pool::callCloud(const char *method, const json &params)
{
    // A call given at construction replaces the hub link; sendCloud makes the same choice with its
    // own function, so each can be replaced separately.
    if (call_) return call_(method, params);
    return env_.agent->callOT(method, params);
}

bool Pool::sendCloud(const char *method, const json &params)
{
    if (send_) return send_(method, params);
    return env_.agent->sendtoOT(method, params);
}

// Only fills the map and the record's source texts; activation is left to the constructor. The
// count is refreshed even when the walk ends in an exception, so it covers what was loaded until
// then.
void Pool::load_rules()
{
    auto &info = *env_.record;
    try {
        db_.foreach("rule-", [this, &info](const std::string &, const std::string &value) {
            protobuf::Rule message;
            // A record that does not parse is skipped without a log line and stays in the store.
            if (!message.ParseFromString(value)) return 0;
            std::unique_ptr<Rule> rule;
            // Caught inside the callback, so a rule that cannot be built does not end the walk
            // over the rest.
            try {
                rule = std::make_unique<Rule>(env_, message);
            } catch (const std::exception &e) {
                logException(e.what(), __LINE__, "operator()");
                return 0;
            } catch (...) {
                logException("unknown", __LINE__, "operator()");
                return 0;
            }
            Logger::plainErrorLine(Logger::join("rule id ", rule->id()));
            // The id inside the message is the map key. emplace does not replace, so if two
            // records carry one id the first stays, and the text below is taken from the rule
            // actually held.
            auto it = rules_.emplace(message.id(), std::move(rule)).first;
            info.rule_strings_[message.id()] = it->second->src();
            return 0;
        });
    } catch (const std::exception &e) {
        logException(e.what(), __LINE__, "load_rules");
    } catch (...) {
        logException("unknown", __LINE__, "load_rules");
    }
    updateCntRule();
}

// Takes ownership only once the store has accepted the rule; after a refused write the caller's
// pointer still holds it. False can also mean that activation threw, in which case the rule is
// already stored and in the map.
bool Pool::addOrUpdate(std::unique_ptr<Rule> &rule)
{
    // Cleared first, so a non-zero storeErrno afterwards belongs to this call.
    store_errno_ = 0;
    if (!rule) return false;
    uint64_t id = rule->id();
    bool installed = false;
    try {
        // The store is written before the map changes, so a refused write leaves the rule held
        // before running.
        std::string bytes = rule->serialize().SerializeAsString();
        if (!db_.update(rule_key(id), bytes)) {
            store_errno_ = db_.lastErrno();
            return false;
        }
        std::unique_ptr<Rule> &slot = rules_[id];
        slot.reset();  // the rule held before goes first
        slot = std::move(rule);
        // From here the map has changed, so the count must be refreshed even if a later step
        // throws.
        installed = true;
        logger_.info(boost::format("The rule %1% has been added/updated.") % id);
        slot->activate();
        // Reached only after a successful activation; if that throws, the id stays in the pull
        // set.
        pull_set_.erase(id);
        updateCntRule();
        env_.record->rule_strings_[id] = slot->src();
        return true;
    } catch (const std::exception &e) {
        logException(e.what(), __LINE__, "addOrUpdate");
    } catch (...) {
        logException("unknown", __LINE__, "addOrUpdate");
    }
    if (installed) updateCntRule();
    return false;
}

bool Pool::remove(uint64_t id)
{
    // The store first: a rule whose record could not be deleted stays installed, so memory and
    // store keep agreeing and the caller answers the failure.
    if (!db_.remove(rule_key(id))) {
        logger_.warn(boost::format("The rule %1% was not removed: the store failed.") % id);
        return false;
    }
    rules_.erase(id);
    // A half-received push or a pending pull for this id is dropped as well, as either could bring
    // the removed rule back.
    frame_reassembles_.erase(id);
    pull_set_.erase(id);
    logger_.info(boost::format("The rule %1% has been removed.") % id);
    updateCntRule();
    auto &info = *env_.record;
    info.rule_counts_.erase(id);
    info.rule_strings_.erase(id);
    return true;
}

void Pool::updateCntRule()
{
    env_.record->cnt_rule_ = uint32_t(rules_.size());
}

void Pool::withdraw_rule()
{
    std::vector<uint64_t> ids;
    // The swap empties the shared list first, so ids put back below wait for the next round
    // instead of extending this loop. With 5, 5, 9 the first 5 is removed, the second only logs a
    // warning, and 9 returns to the list if the store refuses.
    ids.swap(env_.record->rule_ids_);
    for (uint64_t id : ids) {
        if (!rules_.count(id))
            logger_.warn(boost::format("avoid delete twice ruleid %1%") % id);
        else if (!remove(id))
            env_.record->rule_ids_.push_back(id);  // the store refused: the next round tries again
    }
}

// The pool keeps ownership: the pointer is dangling once the rule is removed or addOrUpdate
// replaces it.
Rule *Pool::find(uint64_t id)
{
    auto it = rules_.find(id);
    return it == rules_.end() ? nullptr : it->second.get();
}

std::vector<cli::RulePool::Entry> Pool::rules() const
{
    std::vector<Entry> out;
    for (const auto &r : rules_) out.push_back({r.first, uint32_t(r.second->status())});
    return out;
}

void Pool::inject(const json &text)
{
    // The compiler takes its JSON by non-const reference, so it works on a copy and the caller's
    // text stays unchanged.
    json copy = text;
    std::unique_ptr<Rule> rule = Rule::compileJson(env_, copy);
    if (!addOrUpdate(rule)) throw std::runtime_error("The rule was not added: the store or its activation failed.");
}

}  // namespace evaluator
