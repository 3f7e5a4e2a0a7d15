// device::OfflineRunningLog: the day's totals of the actions rules ran while the cloud link was
// down, per kind of target device ("wlan", "ipc"): [count, succeeded, time cost] and a count per
// result code. Kept in a file under /tmp so a restarted engine resumes them, uploaded through the
// hub once the gateway record says the cloud is up, and discarded in the first minute of the
// local day.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>

#include <boost/signals2/signal.hpp>
#include <cctz/time_zone.h>

#include "json.h"
#include "logger.h"

namespace device {

class GatewayInfoChange;

class OfflineRunningLog : public boost::signals2::signal<void()> {
public:
    static constexpr char LOG_FILE[] = "/tmp/automation_offline_execute_log.log";
    static constexpr char UPLOAD_METHOD[] = "_sync.offlineLocalAutoLog";

    // Sends one message to the cloud; false when it could not be handed to the hub.
    using Uploader = std::function<bool(const char *method, const json &params)>;
    // The zone whose midnight discards the totals.
    using ZoneSource = std::function<cctz::time_zone()>;

    OfflineRunningLog(GatewayInfoChange &record, std::string path, Uploader upload, ZoneSource zone);
    ~OfflineRunningLog();
    OfflineRunningLog(const OfflineRunningLog &) = delete;
    OfflineRunningLog &operator=(const OfflineRunningLog &) = delete;

    void offline_log_store(const std::string &kind, int32_t count, int32_t count_succeed, int64_t time_cost,
                           const std::map<int32_t, int32_t> &code_counts);
    void offline_log_load_from_file();
    // Writes the totals held now; a failed write is tried again (1 s, 2 s, then every 4 s) until
    // one lands, and said once.
    void offline_log_store_into_file();
    // At a stop, after the loop: one more try of totals whose write failed; true when nothing is
    // left unwritten. With last set, totals still not written are said in one error line.
    bool store_at_stop(bool last);
    void offline_log_file_init();
    bool is_date_change();
    void offline_log_upload_cb();

    bool hasOfflineLog() const { return has_offline_log_; }
    const json &data() const { return offline_log_data_; }

private:
    static void uploadThunk(struct ev_loop *, ev_timer *w, int);
    static void retryThunk(struct ev_loop *, ev_timer *w, int);
    // 0, or the errno of the step that failed (the temporary file is then removed).
    int write_file(std::string &step);

    GatewayInfoChange &record_;
    std::string path_;
    Uploader upload_;
    ZoneSource zone_;
    ev_timer upload_timer_;
    ev_timer retry_timer_;
    double retry_delay_ = 0;
    unsigned write_failures_ = 0;  // failed writes since the last that landed
    Logger logger_{"device::OfflineRunningLog"};
    bool has_offline_log_ = false;
    json offline_log_data_;
};

}  // namespace device
