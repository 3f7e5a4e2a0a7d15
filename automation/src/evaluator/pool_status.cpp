// The pool's view of the cloud link (status query and link-status pushes), the statistics
// reports and capability upload, and the local queries: time zone, version and link state, and
// the paged lists of rule ids and LAN devices.
#include <arpa/inet.h>

#include <boost/format.hpp>

#include "device/device.h"
#include "device/manager.h"
#include "device/gateway_info.h"
#include "device/legacy/discovery.h"
#include "evaluator/pool.h"
#include "evaluator/time_watchers.h"
#include "log_mask.h"

namespace evaluator {

// The status timer is one-shot, so this handler arms it again for the next query. The answer comes
// later through the accept callback and takes the same statusUpdate() path as a pushed status.
// When callCloud() yields no promise, the next period still brings another query.
void Pool::onTimeout()
{
    logger_.debug("30s timer");
    status_promise_ = callCloud("local.query_status", json());
    if (status_promise_) {
        status_promise_->addAcceptCb([this](const json &reply) {
            // A reply without a status string changes nothing.
            if (!reply.is_object() || !reply.contains("params") || !reply.at("params").is_string()) {
                logger_.warn("local.query_status reply without a status: " + masked_text(reply));
                return;
            }
            statusUpdate(reply.at("params").get<std::string>());
        });
    }
    // With a repeat value of 0, polling would end after one query without this restart. libev
    // allows ev_timer_set() only on an inactive timer, hence the stop first.
    ev_timer_stop(EV_DEFAULT_ &status_timer_);
    ev_timer_set(&status_timer_, timing.status_period, 0.);
    ev_timer_start(EV_DEFAULT_ &status_timer_);
}

// Acts on the change from offline to connected, not on the status itself: "cloud_connected" may
// arrive with each poll, but just the first one after another status fetches rules, reports
// statistics and uploads the extra data. Any other string counts as offline.
void Pool::statusUpdate(const std::string &s)
{
    auto &info = *env_.record;
    logger_.debug("client status: " + s);
    if (s != "cloud_connected") {
        logger_.debug("others");
        cloud_offline_ = 1;
    } else {
        logger_.debug("cloud_connected");
        if (cloud_offline_ == 1) {
            get_rule_list();
            // The statistics are gathered before the connect fields below change, the extra data
            // after them, so moving these calls can change what is sent.
            async_local_auto_stat("cloud_connected");
            // The first connection is not counted: with first_connect_ set, three changes from
            // offline to connected add 2 to the counter.
            if (info.first_connect_)
                info.first_connect_ = false;
            else
                ++info.cnt_ot_offline_;
            set_extra_data_upload();
        }
        cloud_offline_ = 0;
    }
    // onGetLocalAutoVer() reads this copy in the record, not the pool's own flag.
    info.cloud_offline_ = cloud_offline_;
}

json Pool::onLocalStatus(const json &params)
{
    statusUpdate(params.get<std::string>());
    return params;
}

// Null goes back before the string conversion, which would throw on it. An "ok" runs the same rule
// fetch and extra data upload as a reconnect, but leaves the link flag alone and sends no
// statistics.
json Pool::onLocalBind(const json &v)
{
    if (v.is_null()) {
        logger_.debug("method local.bind params is empty");
        return v;
    }
    std::string s = v.get<std::string>();
    logger_.debug("method local.bind result is: " + s);
    if (s == "ok") {
        get_rule_list();
        set_extra_data_upload();
    }
    return v;
}

void Pool::set_extra_data_upload()
{
    extra_data_promise_ = callCloud("_sync.set_extra_data", env_.record->get_params_of_set_extra_data());
    if (!extra_data_promise_) return;
    extra_data_promise_->addAcceptCb([this](const json &reply) {
        // Comparing json values does not throw when result has another type, such as a number;
        // that reply is logged as a failure.
        if (reply.is_object() && reply.contains("result") && reply.at("result") == json("ok")) return;
        logger_.warn(boost::format("set_extra_data_upload failed, %1%") % masked_text(reply));
    });
    extra_data_promise_->addRejectCb([this](const std::exception &e) {
        logger_.warn(boost::format("reject: set_extra_data_upload. %1%") % e.what());
    });
    extra_data_promise_->setTimeout(10);
}

void Pool::async_local_auto_stat(const std::string &reason)
{
    auto &info = *env_.record;
    auto watch = [this](const std::shared_ptr<hovo::RPCPromise> &p) {
        if (!p) return;
        p->addAcceptCb([this](const json &reply) {
            if (reply.is_object() && reply.contains("result"))
                logger_.debug(boost::format("%1%") % masked_text(reply));
            else
                logger_.warn(boost::format("_async.stat failed, %1%") % masked_text(reply));
        });
        p->addRejectCb([this](const std::exception &e) { logger_.warn(boost::format("_async.stat failed, %1%") % e.what()); });
        p->setTimeout(5);
    };
    stat_promise_ = callCloud("_async.stat", {{"auto_system", info.get_auto_system_stat()}, {"reason", reason}});
    watch(stat_promise_);
    json init = info.get_auto_system_init();
    // at() throws on an absent member, so this may run only after the object checks in the
    // condition below, an order that && guarantees.
    auto filled = [&init](const char *key) {
        const json &i = init.at("init");
        return i.contains(key) && i.at(key).is_string() && !i.at(key).get<std::string>().empty();
    };
    if (init.is_object() && init.contains("init") && init.at("init").is_object() && filled("auto_ver") &&
        filled("fm_ver") && filled("model")) {
        init_stat_promise_ = callCloud("_async.stat", {{"auto_system", init}, {"reason", reason}});
        watch(init_stat_promise_);
    }
}

void Pool::onLocalAutoStatReport()
{
    async_local_auto_stat("period_30min");
}

json Pool::onGetTimeInfo(const json &params)
{
    logger_.debug(params.dump());
    TimezoneChange &tz = *env_.zone;
    return {{"timezone_name", tz.get_timezone_name()}, {"tz_offset_minute_utc", tz.cctz_get_tz_offset_minute()}};
}

json Pool::onGetLocalAutoVer(const json &params)
{
    logger_.debug(params.dump());
    auto &info = *env_.record;
    return {{"local_auto_ver", info.auto_ver_}, {"client_status", info.cloud_offline_ ? "others" : "cloud_connected"}};
}

// When lan_table_ is set, it replaces the discovery table entirely. Null entries are dropped, and
// the map's key order becomes the order of the device pages.
std::map<uint64_t, Pool::LanDevice> Pool::lanTable()
{
    if (lan_table_) return lan_table_();
    std::map<uint64_t, LanDevice> out;
    if (device::legacy::Discovery *legacy = env_.devices->legacy())
        for (const auto &r : legacy->table())
            if (r.second) out.emplace(r.first, LanDevice{r.second->ip, r.second->age});
    return out;
}

namespace {

// Reads "current" of a page request; a string on failure (the answer), else the page index.
bool read_page(Logger &log, const json &params, const char *name, uint8_t &index, json &error)
{
    if (params.is_null()) {
        error = "null parameters";
        return false;
    }
    if (!params.is_object() || !params.contains("current")) {
        log.warn("ignore request : " + params.dump());
        error = "invalid parameters.";
        return false;
    }
    log.info(boost::format("%1% : %2%") % name % params.dump());
    try {
        const json &c = params.at("current");
        // Unsigned is tested before signed because is_number_integer() is true for both. The casts
        // keep the low eight bits: 3.7 gives page 3, 256 gives page 0.
        if (c.is_number_float()) {
            double d = c.get<double>();
            // Converting a double outside the int64_t range is undefined, so such values become
            // page 0, as does NaN, which fails both comparisons.
            index = (d > -9.2e18 && d < 9.2e18) ? uint8_t(int64_t(d)) : 0;
        } else if (c.is_number_unsigned()) {
            index = uint8_t(c.get<uint64_t>());
        } else if (c.is_number_integer()) {
            index = uint8_t(c.get<int64_t>());
        } else {
            index = c.get<uint8_t>();
        }
    } catch (const json::type_error &e) {
        log.warn(boost::format("json type error %1%") % e.what());
        error = "json type error,";
        return false;
    } catch (...) {
        log.warn("unknown exception");
        error = "unknown exception,";
        return false;
    }
    return true;
}

// How many entries the page of index takes from a snapshot of size entries.
size_t page_length(uint8_t index, uint8_t count, size_t size, size_t page)
{
    // With 45 entries in pages of 20, count is 3: pages 0 and 1 take 20 and page 2 takes the
    // remaining 5.
    if (int(index) < int(count) - 1) return page;
    size_t rest = size % page;
    if (rest) return rest;
    // A zero remainder means a last page that is exactly full, as with 40 entries in pages of 20,
    // or an empty snapshot.
    return size ? page : 0;
}

}  // namespace

// Page 0 takes a snapshot of the ids, so rules added or removed between requests do not shift
// later pages. The cursor, not the index, picks the entries, so callers have to ask for pages in
// order. A bad request gets a bare error string, a good one a one-element array.
json Pool::onGetAllRules(const json &params)
{
    uint8_t index = 0;
    json error;
    if (!read_page(logger_, params, "hoVO.get_all_rules", index, error)) return error;
    rule_paging_.index = index;
    if (index == 0) {
        rule_snapshot_.clear();
        for (const auto &r : rules_) rule_snapshot_.push_back(r.first);
        rule_paging_.cursor = 0;
        // Rounds up: 45 ids in pages of 20 give (45 + 19) / 20 = 3.
        rule_paging_.count = uint8_t((rule_snapshot_.size() + RULE_PAGE - 1) / RULE_PAGE);
    }
    json page = json::array();
    size_t n = page_length(index, rule_paging_.count, rule_snapshot_.size(), RULE_PAGE);
    for (size_t i = 0; i < n && rule_paging_.cursor < rule_snapshot_.size(); ++i)
        page.push_back(rule_snapshot_[rule_paging_.cursor++]);
    json reply = {{"current", index}, {"total", rule_paging_.count}, {"us_id", page}};
    // The reply already holds the total, so the paging state can go. A further nonzero page then
    // comes back empty until page 0 takes a new snapshot.
    if (uint8_t(index + 1) >= rule_paging_.count) {
        rule_paging_ = Paging();
        rule_snapshot_.clear();
    }
    return json::array({reply});
}

// Pages like onGetAllRules(), with its own cursor and snapshot. The snapshot copies ip and age
// too, so later pages show them as they were at page 0.
json Pool::onGetAllLanDevices(const json &params)
{
    uint8_t index = 0;
    json error;
    if (!read_page(logger_, params, "hoVO.get_all_lan_device", index, error)) return error;
    device_paging_.index = index;
    if (index == 0) {
        device_snapshot_.clear();
        for (const auto &d : lanTable()) device_snapshot_.push_back(d);
        device_paging_.cursor = 0;
        device_paging_.count = uint8_t((device_snapshot_.size() + DEVICE_PAGE - 1) / DEVICE_PAGE);
    }
    json page = json::array();
    size_t n = page_length(index, device_paging_.count, device_snapshot_.size(), DEVICE_PAGE);
    for (size_t i = 0; i < n && device_paging_.cursor < device_snapshot_.size(); ++i) {
        const auto &d = device_snapshot_[device_paging_.cursor++];
        // Stays an empty string if inet_ntop() fails. The ip is passed on without a byte swap, so
        // the table has to hold it in network order.
        char ip[INET_ADDRSTRLEN] = "";
        struct in_addr a;
        a.s_addr = d.second.ip;
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        page.push_back({{"did", device::legacy::did_number(d.first)}, {"ip", ip}, {"age", d.second.age}});
    }
    json reply = {{"current", index}, {"total", device_paging_.count}, {"device_list", page}};
    if (uint8_t(index + 1) >= device_paging_.count) {
        device_paging_ = Paging();
        device_snapshot_.clear();
    }
    return json::array({reply});
}

}  // namespace evaluator
