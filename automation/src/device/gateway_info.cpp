/*
 * Keeps the gateway's identity and running counters and builds the JSON reports from them. Two
 * timers on the default loop drive it: one advances life_, the other rereads the identity files
 * and emits the signal when a different, non-empty did appears. check_dinfo stores model, token
 * and firmware version itself but returns the did, so that dinfo_change_cb can compare it with the
 * old one. Process and system figures are read afresh for each statistics report.
 */
#include "device/gateway_info.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <boost/format.hpp>

#include "clock.h"
#include "guard.h"

namespace device {

namespace {

const char AUTO_VER[] = "1.6.0_0040";

Logger &record_logger()
{
    static Logger log("device::GatewayInfoChange");
    return log;
}

// The number after "key" on its line of a "Key:   value kB" file (status, meminfo); 0 when absent
// or not a number.
uint64_t field_of(const std::string &path, const std::string &key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow the key directly, so a longer name with the same beginning does
        // not match. From "VmRSS:   1234 kB" strtoull skips the blanks, stops at " kB" and gives
        // 1234.
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
        return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

uint64_t count_entries(const std::string &dir_path)
{
    DIR *dir = opendir(dir_path.c_str());
    if (!dir) return 0;
    // The listing's own descriptor is not one of the engine's.
    const std::string own = std::to_string(dirfd(dir));
    uint64_t n = 0;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != own) ++n;
    }
    closedir(dir);
    return n;
}

uint32_t low32(uint64_t v) { return uint32_t(v & 0xFFFFFFFFu); }
// Larger values wrap and are not capped: 70000 becomes 70000 - 65536 = 4464.
uint16_t low16(uint64_t v) { return uint16_t(v & 0xFFFFu); }

}  // namespace

int user_app_info_get(user_app_info_t &info, const StatSources &src)
{
    // Cleared first, so a figure that cannot be read stays 0 whatever the caller passed in.
    info = user_app_info_t();
    info.fds = low16(count_entries(src.fd_dir));
    info.hwm_kb = low16(field_of(src.status, "VmHWM"));
    info.rss_kb = low16(field_of(src.status, "VmRSS"));
    info.mem_total_kb = low32(field_of(src.meminfo, "MemTotal"));
    info.mem_free_kb = low32(field_of(src.meminfo, "MemFree"));

    struct statvfs vfs;
    if (statvfs(src.data_mount.c_str(), &vfs) == 0 && vfs.f_blocks > 0) {
        // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
        uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        uint64_t used = (uint64_t(vfs.f_blocks) - vfs.f_bfree) * unit / 1024;
        // f_bavail leaves out blocks reserved for root while f_bfree includes them, so used +
        // avail can be smaller than the partition.
        uint64_t avail = uint64_t(vfs.f_bavail) * unit / 1024;
        info.data_used_kb = low32(used);
        info.data_avail_kb = low32(avail);
        // As df shows it: used over (used + available), rounded up.
        uint64_t whole = used + avail;
        // Adding whole - 1 rounds up: used 301 and avail 699 give (30100 + 999) / 1000 = 31. An
        // empty sum gives 0 and avoids a division by zero.
        info.data_use_percent = whole ? low32((used * 100 + whole - 1) / whole) : 0;
    } else {
        Logger::plainErrorLine("failed to get data_used_percent.");
    }

    std::ifstream up(src.uptime);
    double seconds = 0;
    // The range is checked before the cast because converting a double outside uint32_t is
    // undefined. An uptime of 12345.67 is stored as 12345.
    if (up >> seconds && seconds >= 0 && seconds < 4294967296.0) {
        info.sys_run_time = uint32_t(seconds);
    } else {
        Logger::plainErrorLine("failed to get sys_run_time.");
    }
    return 0;
}

GatewayInfoChange::GatewayInfoChange(IdentityFiles files, StatSources stats)
    : files_(std::move(files)), stats_(std::move(stats))
{
    ev_timer_init(&dinfo_timer_, dinfoThunk, 0.1, 30.0);
    dinfo_timer_.data = this;
    ev_timer_init(&ticktock_timer_, ticktockThunk, 0.1, 1.0);
    ticktock_timer_.data = this;
    ev_timer_start(EV_DEFAULT_ &dinfo_timer_);
    ev_timer_start(EV_DEFAULT_ &ticktock_timer_);
    // The did found at start is taken without a signal. If there is none yet, did_ stays empty and
    // a did that appears later counts as a change.
    did_ = check_dinfo();
    auto_ver_ = AUTO_VER;
}

GatewayInfoChange::~GatewayInfoChange()
{
    // Both watchers point to this object, so they must leave the loop before it goes.
    ev_timer_stop(EV_DEFAULT_ &dinfo_timer_);
    ev_timer_stop(EV_DEFAULT_ &ticktock_timer_);
}

void GatewayInfoChange::dinfoThunk(struct ev_loop *, ev_timer *w, int)
{
    auto *self = static_cast<GatewayInfoChange *>(w->data);
    guarded(record_logger(), "dinfo_change_cb", [self] { self->dinfo_change_cb(); });
}

void GatewayInfoChange::ticktockThunk(struct ev_loop *, ev_timer *w, int)
{
    static_cast<GatewayInfoChange *>(w->data)->ticktock_cb();
}

std::string GatewayInfoChange::check_dinfo()
{
    std::string did;
    std::string line;

    std::ifstream conf(files_.conf);
    if (conf) {
        while (std::getline(conf, line)) {
            if (line.compare(0, 4, "did=") == 0) {
                did = line.substr(4);
            } else if (line.compare(0, 6, "model=") == 0) {
                model_ = line.substr(6);
            }
        }
    }
    // is_open() is asked because reading to the end leaves even a good stream in a failed state.
    complain(Logger::join("failed to open: ", files_.conf), !conf.is_open());

    std::ifstream token(files_.token);
    if (token) {
        if (std::getline(token, line)) {
            // A line of any other length leaves the previous token in place, and the complaint
            // below is made only while there is no token at all.
            if (line.size() == 16 && line != gatewaytoken_) {
                gatewaytoken_ = line;
            }
            complain("gatewaytoken_ is empty.", !(line.size() == 16) && gatewaytoken_.empty());
        }
    }
    complain(Logger::join("failed to open: ", files_.token), !token.is_open());

    std::ifstream os(files_.os_release);
    if (os) {
        static const std::string key = "VELK_VERSION=";
        while (std::getline(os, line)) {
            if (line.compare(0, key.size(), key) == 0) {
                fm_ver_ = line.substr(key.size());
                break;
            }
        }
    }
    complain(Logger::join("failed to open: ", files_.os_release), !os.is_open());
    return did;
}

void GatewayInfoChange::complain(const std::string &text, bool holds)
{
    // The text is the key, so a caller must pass the same text again, with holds false, once the
    // condition has gone. Failing at three checks prints one line; after a success, the next
    // failure prints again.
    if (!holds) {
        said_.erase(text);
    } else if (said_.insert(text).second) {
        Logger::plainErrorLine(text);
    }
}

void GatewayInfoChange::ticktock_cb()
{
    // Counts timer ticks, not elapsed time: libev does not make up for ticks missed while the loop
    // was held up.
    ++life_;
}

void GatewayInfoChange::dinfo_change_cb()
{
    std::string did = check_dinfo();
    complain(Logger::join("without gateway did info in file: ", files_.conf), did.empty());
    // A missing did is not a change: did_ keeps the last known one and no signal goes out.
    if (did.empty()) return;
    if (did == did_) return;
    Logger::plainLine(boost::format("GatewayInfoChange: %1% --> %2%") % did_ % did);
    // Stored before the signal, so slots that read did_ see the new value.
    did_ = did;
    (*this)();
}

json GatewayInfoChange::get_auto_system_init()
{
    // Kept in last_ts_ as well as sent, so the member tells when the latest init or stat report
    // was built.
    last_ts_ = engine_clock::now_seconds();
    return {
        {"init",
         {{"model", model_},
          {"fm_ver", fm_ver_},
          {"auto_ver", auto_ver_},
          {"flag_zigbee", true},
          {"flag_bt", true},
          {"board_id", board_id_},
          {"board_name", board_name_}}},
        {"ts", last_ts_},
        {"life", life_},
    };
}

json GatewayInfoChange::get_auto_system_stat()
{
    user_app_info_t info;
    user_app_info_get(info, stats_);
    last_ts_ = engine_clock::now_seconds();
    return {
        {"stat",
         {{"cnt_rule", cnt_rule_},
          {"cnt_ot_offline", cnt_ot_offline_},
          {"fds", info.fds},
          {"mem_size", info.mem_total_kb},
          {"free_size", info.mem_free_kb},
          {"hwm_size", info.hwm_kb},
          {"rss_size", info.rss_kb},
          {"data_used_percent", info.data_use_percent},
          {"sys_run_time", info.sys_run_time}}},
        {"ts", last_ts_},
        {"life", life_},
    };
}

json GatewayInfoChange::get_params_of_set_extra_data()
{
    // Takes the constant, not auto_ver_, so a write to that member does not show here. Unlike the
    // other two reports, this one leaves last_ts_ alone.
    return {{"data",
             {{"auto_ver", AUTO_VER},
              {"pubsub_broker", "enable_v2"},
              {"local_scene_run", "version_1"},
              {"unlimited_actions_number", "version_1"}}}};
}

}  // namespace device
