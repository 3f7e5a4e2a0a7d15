// The end of a run: the report to the cloud (one request, or URL-safe base64 frames each
// acknowledged and resent once), the table of rules with many actions and the offline log.
#include <boost/format.hpp>

#include "device/gateway_info.h"
#include "device/offline_log.h"
#include "evaluator/report.h"
#include "evaluator/rule.h"
#include "kv_database.h"

namespace evaluator {

namespace {

// The limit itself is not many: a rule with 20 actions is left out of the table and one with 21 is
// entered.
constexpr size_t MANY_ACTIONS = 20;
constexpr double UPLOAD_WAIT = 5.0;

// Decides whether a frame needs resending. A result outranks an error, and an error object whose
// code is 0 also counts as delivered. The code has to be an integer; a missing code or the text
// "0" means not delivered.
bool frame_delivered(const json &reply)
{
    auto code_zero = [](const json &v) {
        if (!v.is_object()) return false;
        auto c = v.find("code");
        return c != v.end() && c->is_number_integer() && c->get<int64_t>() == 0;
    };
    if (!reply.is_object()) return false;
    if (reply.contains("result")) return code_zero(reply["result"]);
    if (reply.contains("error")) return code_zero(reply["error"]);
    return false;
}

int32_t random_number()
{
    uint32_t r = 0;
    util::getrandom(&r, sizeof r, 0);
    // Clearing the top bit keeps the value between 0 and 2147483647, so the conversion to a signed
    // type cannot turn negative.
    return int32_t(r & 0x7FFFFFFFu);
}

}  // namespace

// Closes a run: builds the report from the result tables, sends it, updates the gateway's records
// and returns the rule to waiting. The tables must stay filled until both log handlers are done,
// so they are cleared last.
void Rule::finishExecute()
{
    if (!active_) {
        logger_.error("this rule has been removed just now and will not upload log.");
        return;
    }
    if (action_results_.empty()) {
        logger_.error(boost::format("action_results_.empty %1% and will not upload log.") % true);
        return;
    }
    stopPromiseAndDeleteMsgId();

    // The short form, action id and result code only, is kept beside the full one because
    // runningLogHandler falls back to it when encoding fails.
    json shortResults = json::array();
    for (const auto &r : action_results_) shortResults.push_back({{"n", r.first}, {"e", r.second}});
    json msg = json::array();
    if (!action_time_cost_send_recv_.empty() && !action_dev_type_flag_.empty()) {
        for (const auto &r : action_results_) {
            auto t = action_time_cost_send_recv_.find(r.first);
            auto f = action_dev_type_flag_.find(r.first);
            // An action with a result but no entry in the other tables is still reported, with -1
            // as its time and an empty flag.
            msg.push_back({{"n", r.first},
                           {"e", r.second},
                           {"t", t != action_time_cost_send_recv_.end() ? t->second : -1},
                           {"f", f != action_dev_type_flag_.end() ? f->second : std::string()}});
        }
    } else {
        logger_.debug(boost::format("action_time_cost_send_recv_.empty %1%, action_dev_type_flag_.empty %2%, func: %3%") %
                      action_time_cost_send_recv_.empty() % action_dev_type_flag_.empty() % "finishExecute");
        msg = shortResults;
    }
    json report = {{"us_id", us_id_},
                   {"time", int32_t(now_seconds())},
                   {"trigger", trigger_key_},
                   {"msg", msg},
                   {"uptype", 2}};
    // The off half of a timer scene runs under the scene's id + 1, so one is taken off again: rule
    // 42 reports as scene 41.
    if (type_ == TIMER_OFF) report["us_id"] = uint64_t(us_id_ - 1);
    if (!src_.empty()) report["src"] = src_;

    // Whatever fails while sending or recording is logged and swallowed here, so the reset below
    // still happens and the rule can be triggered again.
    try {
        runningLogHandler(report, shortResults);
        auto &record = *env_.record;
        if (actions_.size() > MANY_ACTIONS)
            record.rule_counts_[us_id_] = uint32_t(actions_.size());
        else
            record.rule_counts_.erase(us_id_);
        if (record.offline_log_switch_) offlineLogHandler();
    } catch (const std::runtime_error &e) {
        logger_.warn(boost::format("exception: %1%. %2%:%3% func: %4%.") % e.what() % "src/evaluator/Rule" % __LINE__ %
                     "finishExecute");
    } catch (const json::exception &e) {
        // The JSON library's exceptions derive from std::exception and not from
        // std::runtime_error, so the handler above does not catch them.
        logger_.warn(boost::format("exception: %1%. %2%:%3% func: %4%.") % e.what() % "src/evaluator/Rule" % __LINE__ %
                     "finishExecute");
    } catch (...) {
        logger_.warn(boost::format("exception: %1%. %2%:%3% func: %4%.") % "unknown" % "src/evaluator/Rule" % __LINE__ %
                     "finishExecute");
    }
    clearRunTables();
    status_ = WAIT_TRIGGER;
    trigger_key_.clear();
}

// Picks the way a report travels: in one request up to SINGLE_REQUEST_MAX bytes of dumped text,
// inclusive, and above that in encoded frames. When encoding fails, a shortened report goes out as
// a single request.
void Rule::runningLogHandler(json &report, json &shortResults)
{
    hovo::Agent &agent = *env_.agent;
    std::string text = report.dump();
    if (text.size() <= report::SINGLE_REQUEST_MAX) {
        agent.sendtoOT("_sync.upLocalSceneRuningLog", json::array({report}));
        return;
    }
    // The frames carry a complete request, method name included, and not just the report, so the
    // joined text states which call it stands for.
    json envelope = {{"method", "_sync.upLocalSceneRuningLog"}, {"params", json::array({report})}};
    report::Encoded encoded = report::encode(envelope.dump());
    if (encoded.code != 0) {
        logger_.error(boost::format("base64 encode failed with code %1%, buffer too small %2%, use old format upload.") %
                      encoded.code % encoded.needed);
        // The fallback changes the caller's report in place, replacing the detailed msg and
        // dropping uptype. The size check further down therefore measures the shortened report.
        report["msg"] = shortResults;
        report.erase("uptype");
        agent.sendtoOT("_sync.upLocalSceneRuningLog", json::array({report}));
        if (report.dump().size() > report::FALLBACK_NOTICE_ABOVE)
            agent.sendtoOT("_sync.upLocalSceneRuningLogErr",
                           {{"message", "mbedtls_base64_encode failed before upLocalSceneRuningLog"}});
        return;
    }
    if (encoded.padding_removed > 0)
        logger_.debug(boost::format("base64encode: remove character '=' %1% times") % encoded.padding_removed);

    std::vector<std::string> pieces = report::split_frames(encoded.text);
    int total = int(pieces.size());
    // The report's own time is preferred so that frames and report agree; a missing, non-integer
    // or zero time is replaced by the current one.
    int64_t ts = 0;
    auto time = report.find("time");
    if (time != report.end() && time->is_number_integer() && time->get<int64_t>() != 0)
        ts = time->get<int64_t>();
    else
        ts = int32_t(now_seconds());
    // One id is made for the whole upload and repeated in each frame, with the index and total
    // telling the pieces apart.
    std::string pkgid =
        report::package_id(report, ts, env_.record->did_, random_number());

    ev_timer_stop(EV_DEFAULT_ &log_upload_timer_);
    ev_timer_set(&log_upload_timer_, UPLOAD_WAIT, 0.);
    ev_timer_start(EV_DEFAULT_ &log_upload_timer_);

    // The callbacks capture copies and the agent pointer but not this, so an answer can still be
    // handled after the rule has been replaced or removed. The agent has to outlive them.
    Logger log = logger_;
    hovo::Agent *hub = &agent;
    for (int i = 0; i < total; ++i) {
        json frame = report::frame(i, total, pkgid, ts, pieces[size_t(i)]);
        std::shared_ptr<hovo::RPCPromise> p = agent.callOT("_sync.upload_data_frame", frame);
        p->addAcceptCb([log, hub, frame, pkgid, total, i](const json &reply) mutable {
            if (frame_delivered(reply)) return;
            log.warn(boost::format("accept: _sync.upload_data_frame failed ack: %1%, pkgid: %2%, total: %3%, current: %4%, "
                                   "sendtoOT again") %
                     reply.dump() % pkgid % total % i);
            // The resend goes through sendtoOT with no callbacks attached, so a frame is repeated
            // once at most and cannot loop.
            hub->sendtoOT("_sync.upload_data_frame", frame);
        });
        p->addRejectCb([log, hub, frame, pkgid, total, i](const std::exception &e) mutable {
            log.warn(boost::format("reject: _sync.upload_data_frame failed %1%, pkgid: %2%, total: %3%, current: %4%, "
                                   "sendtoOT again") %
                     e.what() % pkgid % total % i);
            hub->sendtoOT("_sync.upload_data_frame", frame);
        });
        p->setTimeout(UPLOAD_WAIT);
        upload_promises_.push_back(std::move(p));
    }
}

// Summarises the run by device kind for the offline log. It needs all three result tables to have
// entries, so a run lacking times or flags is not stored.
void Rule::offlineLogHandler()
{
    if (!env_.record->offline_log_switch_ || !env_.offline_log) return;
    if (action_results_.empty() || action_time_cost_send_recv_.empty() || action_dev_type_flag_.empty()) {
        logger_.debug(boost::format("action_time_cost_send_recv_.empty %1%, action_dev_type_flag_.empty %2%, func: %3%") %
                      action_time_cost_send_recv_.empty() % action_dev_type_flag_.empty() % "offlineLogHandler");
        return;
    }
    std::vector<report::ActionRecord> records;
    for (const auto &a : actions_) {
        // There is one record per action of the rule, even for actions that never answered.
        // has_result separates a real code 0 from the default 0, and -1 marks a missing time.
        report::ActionRecord r{a->id, std::string(), false, 0, -1};
        auto f = action_dev_type_flag_.find(a->id);
        if (f != action_dev_type_flag_.end()) r.flag = f->second;
        auto c = action_results_.find(a->id);
        if (c != action_results_.end()) {
            r.has_result = true;
            r.code = c->second;
        }
        auto t = action_time_cost_send_recv_.find(a->id);
        if (t != action_time_cost_send_recv_.end()) r.time_cost = t->second;
        records.push_back(std::move(r));
    }
    report::KindCounts wlan, ipc;
    std::vector<std::string> unknown;
    report::count_offline(records, wlan, ipc, unknown);
    for (const auto &flag : unknown) logger_.debug(boost::format("unknown act_dev_tyep: %1%") % flag);
    auto &log = *env_.offline_log;
    // Both kinds are stored on each call, even when none of the rule's actions belongs to one of
    // them.
    log.offline_log_store("wlan", wlan.total, wlan.succeeded, wlan.time, wlan.codes);
    log.offline_log_store("ipc", ipc.total, ipc.succeeded, ipc.time, ipc.codes);
}

}  // namespace evaluator
