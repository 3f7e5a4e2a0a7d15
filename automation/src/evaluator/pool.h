// evaluator::Pool: the one owner of the engine's installed rules. Every rule it holds is kept in
// the key-value store as "rule-<id>" (one serialized rule message), loaded back and activated at
// construction. It serves the evaluator's hub methods (rule pushes in frames, deletes, local runs,
// the rule list, link status, local queries), follows the cloud link, reports statistics, pulls
// missing or outdated rules and drains the withdraw list of the gateway record. Everything runs on
// the one loop thread.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "cli/rule_pool.h"
#include "evaluator/env.h"
#include "evaluator/rule.h"
#include "json.h"
#include "logger.h"

class KeyValueDatabase;

namespace evaluator {

// What the cloud's rule list says of one rule.
struct rule_info {
    uint32_t ts = 0;
    uint8_t tries = 0;
    std::string version;
    std::string src;
};

// What the publish/subscribe broker knows of a device's channel.
enum class ChannelState {
    None,          // no channel for the device
    NotContinual,  // a channel that cannot be subscribed continually
    Continual,     // online, publish/subscribe supported and fresh
};

// How one local query frame ended (the "code" of its answer).
enum class QueryCode : int {
    Refused = -1,
    Support = 0,
    Unsupport = 1,
    Uncompleted = 2,
};

// The pool's timer settings in seconds.
struct PoolTiming {
    double status_first = 10, status_period = 30;
    double stat_first = 15, stat_period = 1800;
    double withdraw_first = 15, withdraw_period = 5;
    double pull_first = 15, pull_period = 10;
    double reassembly = 10;
};

class Pool : public cli::RulePool {
public:
    class FrameReassemble;
    class RuleListReassemble;
    // Each reassembly is destroyed where its own code lives, so this unit needs neither's
    // definition.
    struct ReassemblyDelete {
        void operator()(FrameReassemble *r) const;
        void operator()(RuleListReassemble *r) const;
    };

    // Timer settings in seconds; tests shorten them.
    static inline PoolTiming timing;

    // A pushed rule of more frames, or more pushes at once, than these is refused: both come
    // from the peer and would otherwise size memory without bound.
    static constexpr uint32_t MAX_FRAMES = 256;
    static constexpr size_t MAX_REASSEMBLIES = 8;
    static constexpr uint32_t MAX_QUERY_FRAMES = 256;
    static constexpr size_t RULE_PAGE = 40;
    static constexpr size_t DEVICE_PAGE = 15;

    // Calls to the cloud through the hub; the default is the engine's hub link. Tests record them.
    using CloudCall = std::function<std::shared_ptr<hovo::RPCPromise>(const char *, const json &)>;
    using CloudSend = std::function<bool(const char *, const json &)>;
    // The broker's answer for a device's channel; start-up sets it to the engine's
    // publish/subscribe broker, and without it no device has a channel.
    using ChannelQuery = std::function<ChannelState(const std::string &did)>;
    // The LAN device table: device key (network order) to (IPv4 address in network order, age).
    struct LanDevice {
        uint32_t ip;
        int32_t age;
    };
    using LanTable = std::function<std::map<uint64_t, LanDevice>()>;

    // env: the engine's parts, handed on to every rule (it outlives the pool); db: the engine's
    // "db.unqlite".
    Pool(Env &env, KeyValueDatabase &db, CloudCall call = nullptr, CloudSend send = nullptr);
    ~Pool() override;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    void setChannelQuery(ChannelQuery q) { channel_query_ = std::move(q); }
    void setLanTable(LanTable t) { lan_table_ = std::move(t); }

    // -- rules --
    // False when the rule was not taken; storeErrno() then tells whether the store refused it.
    bool addOrUpdate(std::unique_ptr<Rule> &rule);
    // The errno of the store write that failed the last addOrUpdate, 0 when it did not fail there.
    int storeErrno() const { return store_errno_; }
    bool remove(uint64_t id) override;
    void updateCntRule();
    void withdraw_rule();
    Rule *find(uint64_t id);
    const std::map<uint64_t, std::unique_ptr<Rule>> &ruleMap() const { return rules_; }

    // -- cli::RulePool --
    std::vector<Entry> rules() const override;
    // Throws with the compiler's text, or when the pool did not take the rule.
    void inject(const json &rule) override;

    // -- hub methods --
    json onRPCDataFrame(const json &params);
    json onRPCXdel(const json &params);
    json onRPCLocalSceneRun(const json &params);
    json onRuleList(const json &params);
    json onLocalStatus(const json &params);
    json onLocalBind(const json &params);
    json onGetAllRules(const json &params);
    json onGetAllLanDevices(const json &params);
    json onGetTimeInfo(const json &params);
    json onGetLocalAutoVer(const json &params);
    json onUpdateNeighborToken(const json &params);
    json onSendSceneToLocal(const json &params);

    // -- timers and cloud link --
    void onTimeout();
    void onLocalAutoStatReport();
    void onWithdrawRuleCb() { withdraw_rule(); }
    void onPullRuleCb();
    void onTimerWatcherCb();
    void statusUpdate(const std::string &status);
    void get_rule_list();
    void async_local_auto_stat(const std::string &reason);
    void set_extra_data_upload();
    void pull_rule(uint64_t id);
    bool shouldUpdate(uint64_t id, uint32_t ts);
    int user_trigger(uint64_t id, const std::string &key, bool flag);
    bool onSigWatcherCb(int selector);
    bool onSigWatcherCb2(int selector);

    int32_t cloudOffline() const { return cloud_offline_; }
    const std::map<uint64_t, rule_info> &pullSet() const { return pull_set_; }
    size_t frameReassemblies() const { return frame_reassembles_.size(); }
    size_t listReassemblies() const { return list_reassembles_.size(); }
    Logger &logger() { return logger_; }

private:
    friend class FrameReassemble;
    friend class RuleListReassemble;

    struct Paging {
        size_t cursor = 0;
        uint8_t index = 0;
        uint8_t count = 0;
    };

    void load_rules();
    void logException(const char *what, int line, const char *func);
    void registerMethods();
    RuleListReassemble &listReassembly(uint64_t rid);
    void resetQuery();
    std::shared_ptr<hovo::RPCPromise> callCloud(const char *method, const json &params);
    bool sendCloud(const char *method, const json &params);
    std::map<uint64_t, LanDevice> lanTable();
    ChannelState channelState(const std::string &did);

    static void timerThunk(struct ev_loop *, ev_timer *w, int);

    std::map<uint64_t, std::unique_ptr<Rule>> rules_;
    std::shared_ptr<hovo::RPCPromise> rule_list_promise_;
    std::shared_ptr<hovo::RPCPromise> status_promise_;
    std::shared_ptr<hovo::RPCPromise> stat_promise_;
    std::shared_ptr<hovo::RPCPromise> init_stat_promise_;
    std::map<uint64_t, rule_info> pull_set_;
    Logger logger_{"Pool"};
    uint32_t rule_list_seq_ = 0;
    Env &env_;
    KeyValueDatabase &db_;
    int store_errno_ = 0;
    std::map<uint64_t, std::unique_ptr<FrameReassemble, ReassemblyDelete>> frame_reassembles_;
    std::map<uint64_t, std::unique_ptr<RuleListReassemble, ReassemblyDelete>> list_reassembles_;
    std::vector<std::unique_ptr<hovo::MethodRef>> methods_;
    int32_t cloud_offline_ = 1;
    ev_timer status_timer_;
    ev_timer stat_timer_;
    ev_timer withdraw_timer_;
    ev_timer pull_timer_;
    std::shared_ptr<hovo::RPCPromise> extra_data_promise_;
    uint32_t query_index_ = 0;
    std::string query_id_;
    std::vector<std::string> query_data_;
    std::vector<std::string> query_tri_;
    std::vector<std::string> query_act_;
    ev_timer query_timer_;

    std::vector<uint64_t> rule_snapshot_;
    Paging rule_paging_;
    std::vector<std::pair<uint64_t, LanDevice>> device_snapshot_;
    Paging device_paging_;

    CloudCall call_;
    CloudSend send_;
    ChannelQuery channel_query_;
    LanTable lan_table_;
};

// Joins the pieces of a framed message (base64url, padding optional) and parses the JSON inside;
// an empty JSON string when a piece is empty, the text does not decode or does not parse.
json decode_frames(const std::vector<std::string> &pieces);

// Reads a rule id the way pushes and lists write it: signed 64-bit, automatic base, leading
// blanks and a sign allowed, stopping at the first character that does not continue the number;
// no digits read as 0, out of range saturates.
int64_t read_rule_id(const std::string &text);

}  // namespace evaluator
