// The cloud's rule commands: deletes by id, a rule's actions run at once for a user key, LAN
// device addresses and tokens handed to the LAN discovery, and the framed question whether a
// scene's devices can be served locally.
#include <boost/format.hpp>

#include "device/device.h"
#include "device/manager.h"
#include "device/legacy/discovery.h"
#include "evaluator/frame_push.h"
#include "evaluator/pool.h"
#include "gateway_did.h"
#include "log_mask.h"

namespace evaluator {

namespace {

// The elements of a list parameter: an array's elements, an object's values, a single non-null
// value, nothing for null.
std::vector<json> elements(const json &params)
{
    std::vector<json> out;
    if (params.is_array() || params.is_object()) {
        for (const auto &e : params) out.push_back(e);
    } else if (!params.is_null()) {
        out.push_back(params);
    }
    return out;
}

}  // namespace

// Gives one result string per element, in the order received, so a bad id does not stop the
// others. "x.scene.12" and "x.timer.N12" both remove rule 12, while "x.timer.F12" removes rule 13
// through the form's add of 1.
json Pool::onRPCXdel(const json &params)
{
    static const struct {
        const char *prefix;
        uint64_t add;
    } forms[] = {{"x.scene.", 0}, {"x.timer.N", 0}, {"x.timer.F", 1}};
    json result = json::array();
    for (const auto &e : elements(params)) {
        if (!e.is_string()) {
            result.push_back("Type error");
            continue;
        }
        std::string text = e.get<std::string>();
        bool matched = false;
        for (const auto &f : forms) {
            std::string prefix = f.prefix;
            if (text.compare(0, prefix.size(), prefix) != 0) continue;
            matched = true;
            try {
                // A prefix with no digits after it, or a number beyond 64 bits, makes stoull
                // throw; the exception's text then becomes this element's result.
                uint64_t id = std::stoull(text.substr(prefix.size())) + f.add;
                result.push_back(remove(id) ? "OK" : "Store write failed");
            } catch (const std::exception &ex) {
                result.push_back(ex.what());
            }
            break;
        }
        if (!matched) result.push_back("Missing prefix 'x.scene.'");
    }
    return result;
}

json Pool::onRPCLocalSceneRun(const json &params)
{
    if (!params.is_object() || !params.contains("us_id") || !params.contains("key"))
        return json::array({"Parameter invalid."});
    uint64_t id = json_u64(params.at("us_id"));
    std::string key = params.at("key").get<std::string>();
    if (key != "user.click") return json::array({"Unsupport key: " + key});
    // "OK" means that the rule was found and triggered, not that its actions succeeded.
    switch (user_trigger(id, key, false)) {
    case 0: return json::array({"OK"});
    case 1: return json::array({"Rule not support"});
    default: return json::array({"No such rule"});
    }
}

// Returns 0 when the rule was triggered, 1 when it has no such user event and 2 when the id is
// unknown; onRPCLocalSceneRun turns these numbers into its replies, so both must change together.
int Pool::user_trigger(uint64_t id, const std::string &key, bool flag)
{
    Rule *rule = find(id);
    if (!rule) return 2;
    if (!rule->hasUserEvent(key)) return 1;
    rule->trigger(key, flag);
    return 0;
}

json Pool::onUpdateNeighborToken(const json &params)
{
    logger_.debug("update_neighbor_token");
    device::legacy::Discovery *legacy = env_.devices->legacy();
    // Without a LAN discovery the elements are skipped and the cloud still gets "OK".
    for (const auto &e : elements(params))
        if (legacy) legacy->updateAddrToken(e, true, true);
    return json::array({"OK"});
}

// Forgets a partly collected question. With query_data_ empty no slot exists for a later frame, so
// the next question has to begin with frame 0.
void Pool::resetQuery()
{
    query_index_ = 0;
    query_id_.clear();
    query_data_.clear();
    query_tri_.clear();
    query_act_.clear();
}

// Runs when no further frame was accepted within timing.reassembly of the last one; the frames
// collected so far are dropped.
void Pool::onTimerWatcherCb()
{
    logger_.debug("query scene timeout \n");
    resetQuery();
}

// Takes one frame of a question and answers it at once: Uncompleted while frames are still due,
// Support or Unsupport after the last. Nothing is stored until all checks have passed, so a
// refused frame leaves the collected ones and the running timer as they were, and the sender can
// still deliver the right frame.
json Pool::onSendSceneToLocal(const json &params)
{
    if (params.is_null()) return "null parameters";
    if (!params.is_object() || !params.contains("current") || !params.contains("total") || !params.contains("ts") ||
        !params.contains("field")) {
        logger_.warn(boost::format("ignore query result : %1%") % masked_text(params));
        return "invalid parameters base info.";
    }
    bool has_data = params.contains("data"), has_tri = params.contains("data2_tri"), has_act = params.contains("data2_act");
    // Two shapes are accepted: "data" alone, or "data2_tri" and "data2_act" together. Any mixture,
    // or one half of the pair, is refused.
    if (!((has_data && !has_tri && !has_act) || (!has_data && has_tri && has_act))) {
        logger_.warn(boost::format("ignore query result : %1%") % masked_text(params));
        return "invalid parameters data info.";
    }
    logger_.info(boost::format("hoVO.query_local_result : %1%") % masked_text(params));
    std::string e = "ok";
    std::string id, data, tri, act;
    uint32_t total = 0, current = 0;
    int kind = 0;
    // Stays false if reading any field threw. The frame is then refused through e anyway, and the
    // numbers, which may still be 0, are not checked.
    bool counted = false;
    try {
        id = params.at("field").get<std::string>();
        if (!id.empty()) logger_.info(boost::format("query_local_result id = %1%") % id);
        if (has_data) data = params.at("data").get<std::string>();
        if (has_tri) tri = params.at("data2_tri").get<std::string>();
        if (has_act) act = params.at("data2_act").get<std::string>();
        // One of the two data2 pieces may be empty in a frame, but not both. The kind is worked
        // out anew for each frame, so the last frame's content chooses which check runs.
        if (!data.empty())
            kind = 1;
        else if (!tri.empty() || !act.empty())
            kind = 2;
        else
            e += "invalid data feild,";
        total = frame_u32(params.at("total"));
        current = frame_u32(params.at("current"));
        logger_.info(boost::format("query_local_result current =  %1% , total = %2%") % current % total);
        counted = true;
    } catch (const json::type_error &ex) {
        logger_.warn(boost::format("json type error %1%") % ex.what());
        e += "json type error,";
    } catch (const std::exception &ex) {
        logger_.warn(boost::format("exception %1%") % ex.what());
        e += "exception,";
    } catch (...) {
        logger_.warn("unknown exception");
        e += "unknown exception,";
    }
    if (counted) {
        // Frames other than 0 go only into the slots frame 0 made: a changed "total" or an index
        // beyond them is refused like an index beyond "total".
        bool no_slot = current > 0 && (total != query_data_.size() || current >= query_data_.size());
        // After frame 0 of 3 only frame 1 fits: frame 2 fails because 2 is not 0 + 1, and a
        // repeated frame 1 fails once the index has moved to 1. Frame 0 is exempt from the order
        // check, so it can restart a question at any time.
        if (total == 0 || current >= total || total > MAX_QUERY_FRAMES || no_slot)
            e += "invalid total length or current index,";
        else if (current > 0 && (current != query_index_ + 1 || id != query_id_))
            e += "wrong rule id or index with backup";
    }
    if (e != "ok") {
        logger_.warn(boost::format("invalid packet. %1%,with error %2%") % masked_text(params) % e);
        return {{"code", int(QueryCode::Refused)}, {"description", e}};
    }
    // Frame 0 throws away whatever an earlier question left and makes one empty slot per frame.
    // The total has already been held to MAX_QUERY_FRAMES, which bounds this allocation.
    if (current == 0) {
        query_data_.assign(total, std::string());
        query_tri_.assign(total, std::string());
        query_act_.assign(total, std::string());
    }
    query_id_ = id;
    query_index_ = current;
    query_data_[current] = data;
    query_tri_[current] = tri;
    query_act_[current] = act;
    if (current + 1 == total) {
        // A question of a single frame can get here with the timer idle; stopping an idle libev
        // timer does nothing.
        ev_timer_stop(EV_DEFAULT_ &query_timer_);
        logger_.debug("trigger sync local scene");
        auto drop_empty = [](std::vector<std::string> &v) {
            std::vector<std::string> kept;
            for (auto &s : v)
                if (!s.empty()) kept.push_back(s);
            v.swap(kept);
        };
        // A frame that carried only one of the two lists left an empty slot in the other. Those
        // slots go, so that decode_frames gets only pieces with text.
        drop_empty(query_tri_);
        drop_empty(query_act_);
        // When the answer is no, the frames may stay behind, but they cannot be continued: the
        // index is total - 1, so the next in order would be total itself, which is out of range.
        // Only a new frame 0 gets through.
        bool ok = kind == 1 ? onSigWatcherCb(1) : onSigWatcherCb2(2);
        if (ok) return {{"code", int(QueryCode::Support)}, {"description", "support"}};
        return {{"code", int(QueryCode::Unsupport)}, {"description", "unsupport"}};
    }
    // libev forbids setting a timer that is active, hence the stop first. Each accepted frame
    // starts the full wait again, and the repeat of 0 makes it fire once.
    ev_timer_stop(EV_DEFAULT_ &query_timer_);
    ev_timer_set(&query_timer_, timing.reassembly, 0.);
    ev_timer_start(EV_DEFAULT_ &query_timer_);
    logger_.debug("wait for the next frame.");
    return {{"code", int(QueryCode::Uncompleted)}, {"description", "uncompleted data"}};
}

namespace {

// decode_frames of the pieces, as {"data": list}; false (logged with the prefix) when it does
// not parse.
bool parse_list(Logger &log, const std::vector<std::string> &pieces, const std::string &prefix, json &list)
{
    json value = decode_frames(pieces);
    std::string text = (boost::format("{\"data\":%1%}") % value.dump()).str();
    try {
        list = json::parse(text).at("data");
    } catch (const json::parse_error &e) {
        log.debug(boost::format("%1%parse wifi devices failed %2%") % prefix % e.what());
        return false;
    } catch (const std::exception &e) {
        log.debug(boost::format("%1%parse wifi devices failed, exception %2%") % prefix % e.what());
        return false;
    }
    log.debug(boost::format("%1%query wifi devices strating %2%") % prefix % text);
    return true;
}

}  // namespace

ChannelState Pool::channelState(const std::string &did)
{
    // With no query function installed every device counts as None, so a trigger list naming any
    // device but the gateway gets a no.
    return channel_query_ ? channel_query_(did) : ChannelState::None;
}

// Answers a "data" question: true only if each listed device is in the LAN table and fresh enough.
// The first one that fails ends the check, and an empty list passes. Any entry that is not a
// string, or whose id cannot be read, also means no.
bool Pool::onSigWatcherCb(int selector)
{
    if (selector != 1) return false;
    // The table is copied once, so all entries are judged against the same state.
    std::map<uint64_t, LanDevice> table = lanTable();
    json list;
    if (!parse_list(logger_, query_data_, "", list)) return false;
    for (const auto &d : table)
        logger_.debug(boost::format("did = %1% is in local wifi list") % device::legacy::did_number(d.first));
    try {
        for (const auto &entry : list) {
            std::string text = entry.get<std::string>();
            // The table is keyed by the did_key form, so the number read from the text has to be
            // converted before the lookup.
            uint64_t key = device::legacy::did_key(uint64_t(read_rule_id(text)));
            auto it = table.find(key);
            if (it == table.end()) {
                logger_.debug(boost::format("did = %1% can not find in local wifi list") % text);
                return false;
            }
            // An age of 4 still passes; anything above it counts as gone, although the device is
            // in the table.
            if (it->second.age > 4) {
                logger_.debug(boost::format("did = %1% is too old in local.") % text);
                return false;
            }
        }
    } catch (const json::type_error &e) {
        logger_.debug(boost::format("parse wifi devices failed %1%") % e.what());
        return false;
    } catch (const std::exception &e) {
        logger_.debug(boost::format("parse wifi devices failed, exception %1%") % e.what());
        return false;
    }
    // Emptying query_data_ makes frame 0 the only frame accepted next. The tri and act lists can
    // stay, as frame 0 assigns them anew.
    query_index_ = 0;
    query_id_.clear();
    query_data_.clear();
    return true;
}

// Answers a data2 question in two passes that must both succeed: the devices in the action list
// have to be fresh in the LAN table, as in onSigWatcherCb, and those in the trigger list need a
// channel of state Continual. The trigger list is not even decoded if the first pass fails.
bool Pool::onSigWatcherCb2(int selector)
{
    if (selector != 2) return false;
    std::map<uint64_t, LanDevice> table = lanTable();
    json list;
    if (!parse_list(logger_, query_act_, "data2_act: ", list)) return false;
    try {
        for (const auto &entry : list) {
            std::string text = entry.get<std::string>();
            // Text that does not start with a number makes stoull throw, which the catch below
            // turns into a no.
            uint64_t key = device::legacy::did_key(std::stoull(text, nullptr, 10));
            auto it = table.find(key);
            if (it == table.end()) {
                logger_.debug(boost::format("did = %1% can not find in local wifi list") % text);
                return false;
            }
            if (it->second.age > 4) {
                logger_.debug(boost::format("did = %1% is too old in local.") % text);
                return false;
            }
        }
    } catch (const json::type_error &e) {
        logger_.debug(boost::format("data2_act: parse wifi devices failed %1%") % e.what());
        return false;
    } catch (...) {
        logger_.debug("data2_act parse failed.");
        return false;
    }
    if (!parse_list(logger_, query_tri_, "data2_tri: ", list)) return false;
    try {
        for (const auto &entry : list) {
            std::string text = entry.get<std::string>();
            // The gateway itself is passed over before the channel lookup, so a trigger on it
            // needs no channel state.
            if (text == gateway_did) continue;
            ChannelState state = channelState(text);
            if (state == ChannelState::None) {
                logger_.debug(boost::format("did = %1% can not find in local wifi list, in broker") % text);
                return false;
            }
            // None was handled above, so this refuses the remaining states other than Continual;
            // the two cases differ only in what is logged.
            if (state != ChannelState::Continual) {
                logger_.debug(boost::format("did = %1% doesn't support subscribed continually, in broker") % text);
                return false;
            }
        }
    } catch (const json::type_error &e) {
        logger_.debug(boost::format("data2_tri: parse wifi devices failed %1%") % e.what());
        return false;
    } catch (...) {
        logger_.debug("data2_tri parse failed.");
        return false;
    }
    // Reached only when both lists passed; the returns above leave the collected frames in place.
    resetQuery();
    return true;
}

}  // namespace evaluator
