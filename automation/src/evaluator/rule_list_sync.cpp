/*
 * Brings the pooled rules in line with the cloud's list. A direct reply in get_rule_list and
 * pushes in onRuleList both go to the reassembly for their rid, where feed marks the frame as
 * arrived and gathers its entries. Once no frame is missing, try_compare removes unlisted rules
 * and refills pull_set_, which onPullRuleCb then works through tick by tick. A reassembly destroys
 * itself through cleanup, after a comparison, a bad frame header or a timeout.
 */
#include "evaluator/rule_list_sync.h"


#include <boost/format.hpp>

#include "device/gateway_info.h"
#include "evaluator/frame_push.h"
#include "guard.h"
#include "log_mask.h"

namespace evaluator {

// The delete sits here because the nested class is only complete where rule_list_sync.h is
// included; elsewhere the pool handles it as an incomplete type.
void Pool::ReassemblyDelete::operator()(RuleListReassemble *r) const
{
    delete r;
}

Pool::RuleListReassemble::RuleListReassemble(Pool &pool, uint64_t rid) : pool_(pool), rid_(rid)
{
    ev_timer_init(&timer_, &RuleListReassemble::timerThunk, 0., 0.);
    // libev hands back only the watcher, so data leads to the object. The object must therefore
    // stay at its address, which the deleted copy operations help to ensure.
    timer_.data = this;
}

Pool::RuleListReassemble::~RuleListReassemble()
{
    // An active watcher left in the loop would point into freed memory. Stopping one that is
    // already stopped does nothing, so this is harmless after cleanup.
    ev_timer_stop(EV_DEFAULT_ &timer_);
}

void Pool::RuleListReassemble::timerThunk(struct ev_loop *, ev_timer *w, int)
{
    auto *self = static_cast<RuleListReassemble *>(w->data);
    // onTimeout destroys self, so nothing may use self or w afterwards; the logger passed along
    // belongs to the pool and outlives the reassembly.
    guarded(self->pool_.logger_, "RuleListReassemble timer", [self] { self->onTimeout(); });
}

void Pool::RuleListReassemble::feed(const json &message)
{
    if (!message.is_object() || !message.contains("mode")) return;
    size_t slot = 0;
    if (message.at("mode") == json(1)) {
        uint32_t total = frame_u32(message.at("total"));
        uint32_t current = frame_u32(message.at("current"));
        // current counts from 0, so a total of 3 allows 0 to 2. The checks come before the slots
        // are allocated, which keeps a huge total from claiming memory.
        if (total == 0 || current >= total || total > MAX_FRAMES) {
            pool_.logger_.warn("invalid total/current parameters");
            cleanup();
            return;
        }
        if (frames_.size() != total) frames_.assign(total, std::string());
        slot = current;
    } else if (frames_.empty()) {
        frames_.assign(1, std::string());
    }
    // Only the arrival is recorded: a non-empty slot counts as received, and the entries
    // themselves go to listed_. A frame sent twice marks the same slot, and emplace keeps the
    // first entry for an id.
    frames_[slot] = " ";
    const json &list = message.contains("list") ? message.at("list") : json::array();
    for (const auto &entry : list) {
        auto member = [&entry](const char *key) {
            return entry.is_object() && entry.contains(key) ? entry.at(key).dump() : std::string("null");
        };
        Logger::plainLine("us_id" + member("us_id") + " ts" + member("ts"));
        std::string us_id = entry.at("us_id").get<std::string>();
        rule_info info;
        info.ts = frame_u32(entry.at("ts"));
        if (entry.contains("version")) info.version = entry.at("version").get<std::string>();
        if (entry.contains("src")) info.src = entry.at("src").get<std::string>();
        // The longer prefixes are tested first because "timer." matches them too. The ids follow
        // the two halves of a timer scene: "timer.N41" lists 41, "timer.F41" lists 42, and
        // "timer.41" lists both.
        if (us_id.compare(0, 7, "timer.N") == 0) {
            listed_.emplace(uint64_t(read_rule_id(us_id.substr(7))), info);
        } else if (us_id.compare(0, 7, "timer.F") == 0) {
            listed_.emplace(uint64_t(read_rule_id(us_id.substr(7))) + 1, info);
        } else if (us_id.compare(0, 6, "timer.") == 0) {
            uint64_t n = uint64_t(read_rule_id(us_id.substr(6)));
            listed_.emplace(n, info);
            listed_.emplace(n + 1, info);
        } else {
            listed_.emplace(uint64_t(read_rule_id(us_id)), info);
        }
    }
    // Each frame restarts the one-shot timer, so the timeout runs from the latest frame and not
    // from the first.
    ev_timer_stop(EV_DEFAULT_ &timer_);
    ev_timer_set(&timer_, Pool::timing.reassembly, 0.);
    ev_timer_start(EV_DEFAULT_ &timer_);
    // Has to stay the last step, since a complete list ends in cleanup and this object is then
    // gone.
    try_compare();
}

void Pool::RuleListReassemble::try_compare()
{
    for (const auto &f : frames_)
        if (f.empty()) return;
    // Ids are collected first because remove changes the pool while rules_ would still be
    // iterated. A complete list without entries puts every pooled rule in here.
    std::vector<uint64_t> gone;
    for (const auto &r : pool_.rules_)
        if (!listed_.count(r.first)) gone.push_back(r.first);
    for (uint64_t id : gone) pool_.logger_.debug(boost::format("SHOULD delete scene %1%") % id);
    for (uint64_t id : gone) pool_.remove(id);
    pool_.pull_set_.clear();
    for (const auto &l : listed_) {
        if (pool_.shouldUpdate(l.first, l.second.ts)) {
            pool_.logger_.debug(boost::format("SHOULD update scene %1%") % l.first);
            pool_.pull_set_.emplace(l.first, l.second);
        }
    }
    cleanup();
}

// Nothing may touch a member after the erase, neither here nor in the callers, which is why they
// return straight away.
void Pool::RuleListReassemble::cleanup()
{
    Logger::plainLine("cleanup");
    ev_timer_stop(EV_DEFAULT_ &timer_);
    pool_.list_reassembles_.erase(rid_);  // destroys this reassembly
}

// An incomplete list is dropped whole: no rule is removed and pull_set_ stays as it was.
void Pool::RuleListReassemble::onTimeout()
{
    pool_.logger_.warn(boost::format("Reassemble timeout on rid %1%  give up!") % rid_);
    cleanup();
}

// Finds or creates the reassembly for a list id. The reference is good only until that reassembly
// cleans up, which a single feed can already cause.
Pool::RuleListReassemble &Pool::listReassembly(uint64_t rid)
{
    auto it = list_reassembles_.find(rid);
    if (it == list_reassembles_.end()) {
        // The oldest list in collection makes room: list ids come from the peer.
        if (list_reassembles_.size() >= MAX_REASSEMBLIES) list_reassembles_.erase(list_reassembles_.begin());
        std::unique_ptr<RuleListReassemble, ReassemblyDelete> fresh(new RuleListReassemble(*this, rid));
        it = list_reassembles_.emplace(rid, std::move(fresh)).first;
    }
    return *it->second;
}

void Pool::get_rule_list()
{
    ++rule_list_seq_;
    rule_list_promise_ = callCloud("_sync.local_pull_rule_list", {{"rid", rule_list_seq_}});
    if (!rule_list_promise_) return;
    rule_list_promise_->addAcceptCb([this](const json &reply) {
        if (!reply.is_object() || !reply.contains("result")) {
            logger_.error("local_pull_rule_list failed, " + masked_text(reply));
            return;
        }
        const json &result = reply.at("result");
        // Only a mode 0 result is taken from the reply. It fills a new reassembly's single slot,
        // so the comparison follows at once.
        if (!result.is_object() || result.empty() || !result.contains("mode") || result.at("mode") != json(0)) return;
        // A list reply without its list is malformed: nothing changes.
        if (!result.contains("list")) {
            logger_.error("local_pull_rule_list failed, " + masked_text(reply));
            return;
        }
        uint64_t rid = json_u64(result.at("rid"));
        listReassembly(rid).feed(result);
    });
    rule_list_promise_->addRejectCb([this](const std::exception &e) {
        logger_.error(std::string("local_pull_rule_list failed, ") + e.what());
    });
}

json Pool::onRuleList(const json &params)
{
    logger_.debug(masked_text(params));
    if (params.is_object() && params.contains("total") && params.contains("current") && params.contains("list") &&
        params.contains("rid")) {
        uint64_t rid = json_u64(params.at("rid"));
        listReassembly(rid).feed(params);
    }
    return json();
}

bool Pool::shouldUpdate(uint64_t id, uint32_t ts)
{
    Rule *rule = find(id);
    if (!rule) return true;
    Logger::plainLine(Logger::join("history ts:", rule->timestamp()));
    Logger::plainLine(Logger::join("cloud   ts:", ts));
    // A value of 2^32 or more cannot be seconds in the cloud's 32-bit form and is taken as
    // milliseconds: 1700000000000 becomes 1700000000. Against a cloud ts of 1700000002 the
    // difference is -2 and the rule stays; 1700000003 gives -3 and a pull. A difference in either
    // direction counts.
    int64_t t = rule->timestamp();
    if (t >= (int64_t(1) << 32)) t /= 1000;
    int64_t diff = t - int64_t(ts);
    return diff > 2 || diff < -2;
}

// Sends at most one request per call. Entries that have become current are erased; an entry uses
// up its three tries before the next one is asked for, then stays in the set, skipped, until a new
// list clears it.
void Pool::onPullRuleCb()
{
    if (env_.record->cloud_offline_) return;
    for (auto it = pull_set_.begin(); it != pull_set_.end();) {
        if (!shouldUpdate(it->first, it->second.ts)) {
            it = pull_set_.erase(it);
            continue;
        }
        if (it->second.tries < 3) {
            ++it->second.tries;
            pull_rule(it->first);
            return;
        }
        ++it;
    }
}

// version and src are added only when the list supplied them; an id outside pull_set_ is requested
// by us_id alone.
void Pool::pull_rule(uint64_t id)
{
    json params = {{"us_id", id}};
    auto it = pull_set_.find(id);
    if (it != pull_set_.end()) {
        if (!it->second.version.empty()) params["version"] = it->second.version;
        if (!it->second.src.empty()) params["src"] = it->second.src;
    }
    sendCloud("_sync.rule_local_pull_detail", params);
}

}  // namespace evaluator

