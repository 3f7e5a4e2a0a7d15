// device::GatewayInfoChange: the engine's one record of the gateway's identity (did, model, token,
// firmware version, read from the identity files every 30 s) and of the engine's running
// statistics, with the three report objects the rule evaluator sends to the cloud. It emits its
// signal when the did changes. Other components read and write the members directly, on the loop
// thread.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "json.h"

namespace device {

// Process and system figures of the statistics report. The 16-bit fields keep the low 16 bits of
// larger values.
struct user_app_info_t {
    uint16_t fds = 0;             // open descriptors of the engine
    uint16_t hwm_kb = 0;          // peak resident size
    uint16_t rss_kb = 0;          // resident size
    uint32_t mem_total_kb = 0;
    uint32_t mem_free_kb = 0;
    uint32_t data_used_kb = 0;    // data partition, 1-kB blocks
    uint32_t data_avail_kb = 0;
    uint32_t data_use_percent = 0;
    uint32_t sys_run_time = 0;    // system up time, whole seconds
};

// Where the figures are read; read directly rather than through shell pipelines, so a report never
// stalls the loop on child processes.
struct StatSources {
    std::string fd_dir = "/proc/self/fd";
    std::string status = "/proc/self/status";
    std::string meminfo = "/proc/meminfo";
    std::string uptime = "/proc/uptime";
    std::string data_mount = "/data";
};

// Fills info from the sources; a figure that cannot be read is 0. Returns 0.
int user_app_info_get(user_app_info_t &info, const StatSources &sources = StatSources());

struct IdentityFiles {
    std::string conf = "/data/hovo/device.conf";
    std::string token = "/data/hovo/device.token";
    std::string os_release = "/etc/os-release";
};

class GatewayInfoChange : public boost::signals2::signal<void()> {
public:
    explicit GatewayInfoChange(IdentityFiles files = IdentityFiles(), StatSources stats = StatSources());
    ~GatewayInfoChange();
    GatewayInfoChange(const GatewayInfoChange &) = delete;
    GatewayInfoChange &operator=(const GatewayInfoChange &) = delete;

    // Reads the identity files, updates model, token and firmware version; returns the did found
    // (empty when none) without changing did_.
    std::string check_dinfo();
    // The 1-second life tick and the 30-second identity check.
    void ticktock_cb();
    void dinfo_change_cb();

    json get_auto_system_init();
    json get_auto_system_stat();
    json get_params_of_set_extra_data();

    ev_timer dinfo_timer_;
    ev_timer ticktock_timer_;
    std::string did_;
    std::string model_;
    std::string gatewaytoken_;
    std::string auto_ver_;
    std::string fm_ver_;
    std::string board_id_;
    std::string board_name_;
    int32_t cloud_offline_ = 1;
    int64_t last_ts_ = 0;
    uint64_t life_ = 0;
    // The 30 s check of the identity files says each of its complaints once, and again only after
    // that complaint went away (a file that opened, a did that was seen).
    std::set<std::string> said_;
    void complain(const std::string &text, bool holds);
    uint32_t cnt_rule_ = 0;
    int32_t cnt_ot_offline_ = 0;
    bool first_connect_ = true;
    // Non-zero keeps offline run statistics (the rule evaluator reads it).
    int offline_log_switch_ = 1;
    std::map<uint64_t, uint32_t> rule_counts_;
    std::vector<uint64_t> rule_ids_;
    std::map<uint64_t, std::string> rule_strings_;

private:
    static void dinfoThunk(struct ev_loop *, ev_timer *w, int);
    static void ticktockThunk(struct ev_loop *, ev_timer *w, int);

    IdentityFiles files_;
    StatSources stats_;
};

}  // namespace device
