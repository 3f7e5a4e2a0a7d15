/*
 * Adds action results to one JSON object and writes it to the log file after each store. Two
 * timers on the default loop do the rest: one ticks every 30 seconds to discard or upload the
 * totals, the other repeats a failed write. has_offline_log_ marks totals as pending; it is set by
 * a load or a store and cleared by a discard or a successful upload. The file is emptied together
 * with the memory copy, so a restart does not bring sent totals back.
 */
#include "device/offline_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

#include <boost/format.hpp>

#include "clock.h"
#include "device/gateway_info.h"
#include "guard.h"

namespace device {

namespace {

// Null, {} and [] count as empty. A scalar such as 0 does not, which is why the load checks for an
// object separately.
bool empty_log(const json &v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// For example, 2147483647 + 1 gives -2147483648.
int32_t add32(int32_t a, int32_t b)
{
    // Counts wrap as 32-bit numbers do on the wire; never undefined.
    return int32_t(uint32_t(a) + uint32_t(b));
}

// Stops at the limits instead of wrapping. A sum can overflow only when both operands have the
// same sign, so the sign of b alone picks the limit.
int64_t add64(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        r = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

// A result-code list as a JSON object with "%d" names ({} when empty).
json code_object(const std::map<int32_t, int32_t> &codes)
{
    json obj = json::object();
    for (const auto &c : codes) obj[std::to_string(c.first)] = c.second;
    return obj;
}

}  // namespace

OfflineRunningLog::OfflineRunningLog(GatewayInfoChange &record, std::string path, Uploader upload, ZoneSource zone)
    : record_(record), path_(std::move(path)), upload_(std::move(upload)), zone_(std::move(zone))
{
    // The first tick comes after 0.1 s, then one every 30 s. The period must stay below 60 s, or a
    // tick could miss the single minute in which is_date_change() is true.
    ev_timer_init(&upload_timer_, uploadThunk, 0.1, 30.0);
    upload_timer_.data = this;
    // Only initialised here; a failed write sets the delay and starts it.
    ev_timer_init(&retry_timer_, retryThunk, 0., 0.);
    retry_timer_.data = this;
    ev_timer_start(EV_DEFAULT_ &upload_timer_);
    offline_log_load_from_file();
    logger_.debug(boost::format("offline_log_data_ load form file: %1%") % offline_log_data_.dump());
}

OfflineRunningLog::~OfflineRunningLog()
{
    // The loop holds pointers to these watchers, which are members, so both must be stopped before
    // the object goes.
    ev_timer_stop(EV_DEFAULT_ &upload_timer_);
    ev_timer_stop(EV_DEFAULT_ &retry_timer_);
}

void OfflineRunningLog::retryThunk(struct ev_loop *, ev_timer *w, int)
{
    auto *self = static_cast<OfflineRunningLog *>(w->data);
    guarded(self->logger_, "offline_log_store_into_file", [self] { self->offline_log_store_into_file(); });
}

void OfflineRunningLog::uploadThunk(struct ev_loop *, ev_timer *w, int)
{
    auto *self = static_cast<OfflineRunningLog *>(w->data);
    guarded(self->logger_, "offline_log_upload_cb", [self] { self->offline_log_upload_cb(); });
}

// Only the first line is read, as write_file() puts the whole dump on one line. Unusable content
// leaves the totals empty and the flag unset.
void OfflineRunningLog::offline_log_load_from_file()
{
    std::ifstream in(path_);
    if (!in) {
        logger_.warn(boost::format("offline_log_load_from_file failed: %1% , create it") % path_);
        offline_log_file_init();
        return;
    }
    std::string line;
    // An empty file is the normal state after an upload or a discard, so it gets no warning.
    if (!std::getline(in, line) || line.empty()) return;
    json value;
    try {
        value = parse_outside(line);
    } catch (const json::parse_error &) {
        logger_.warn("Invalid json , parse_error: " + line);
        return;
    }
    if (empty_log(value)) return;
    // Only an object can hold totals; anything else would stick and be uploaded as it is.
    if (!value.is_object()) {
        logger_.warn("Invalid json , type_error: " + line);
        return;
    }
    offline_log_data_ = std::move(value);
    has_offline_log_ = true;
}

void OfflineRunningLog::offline_log_file_init()
{
    // Truncated in place, without the temporary file, since an empty result has no half line to
    // leave behind.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        logger_.warn(std::system_error(errno, std::system_category(), "open()"));
        return;
    }
    ::close(fd);
}

// Only the start of kind counts, and only while the cloud is offline; otherwise both keys stay
// empty and nothing is added, though the file is still written. With [3, 2, 500] held, a count of
// 1, 1 succeeded and a cost of 120 give [4, 3, 620].
void OfflineRunningLog::offline_log_store(const std::string &kind, int32_t count, int32_t count_succeed,
                                          int64_t time_cost, const std::map<int32_t, int32_t> &code_counts)
{
    const bool offline = record_.cloud_offline_ != 0;
    std::string cost_key, code_key;
    if (offline && kind.compare(0, 4, "wlan") == 0) {
        cost_key = "wlan_avg_time_cost_succeed";
        code_key = "wlan_act_code_list";
    } else if (offline && kind.compare(0, 3, "ipc") == 0) {
        cost_key = "ipc_avg_time_cost_succeed";
        code_key = "ipc_act_code_list";
    } else {
        logger_.warn(boost::format("unknown act_dev_type: %1% ") % kind);
    }

    if (!cost_key.empty()) {
        try {
            has_offline_log_ = true;
            // The totals are null after an upload or a discard, so the first store makes the
            // object again.
            if (!offline_log_data_.is_object()) offline_log_data_ = json::object();
            json &log = offline_log_data_;

            auto cost = log.find(cost_key);
            if (cost != log.end() && cost->is_array()) {
                json &old = *cost;
                *cost = json::array({add32(old.at(0).get<int32_t>(), count),
                                     add32(old.at(1).get<int32_t>(), count_succeed),
                                     add64(old.at(2).get<int64_t>(), time_cost)});
            } else {
                log[cost_key] = json::array({count, count_succeed, time_cost});
            }

            auto codes = log.find(code_key);
            if (codes != log.end() && !codes->empty()) {
                // Merged aside and assigned at the end, so a bad key leaves the stored list as it
                // was. The cost totals above have already changed by then.
                std::map<int32_t, int32_t> merged;
                for (auto it = codes->begin(); it != codes->end(); ++it) {
                    size_t used = 0;
                    long code = std::stol(it.key(), &used, 10);
                    // stol stops at the first character it cannot use: "12x" gives used 2 against
                    // a size of 3 and is refused. The range check matters where long is wider than
                    // 32 bits.
                    if (used != it.key().size() || code < std::numeric_limits<int32_t>::min() ||
                        code > std::numeric_limits<int32_t>::max()) {
                        throw std::invalid_argument(it.key());
                    }
                    merged[int32_t(code)] = add32(merged[int32_t(code)], it.value().get<int32_t>());
                }
                for (const auto &c : code_counts) merged[c.first] = add32(merged[c.first], c.second);
                log[code_key] = code_object(merged);
            } else {
                log[code_key] = code_object(code_counts);
            }
        } catch (const json::type_error &e) {
            // Neither handler rethrows, so the write below still takes place.
            logger_.warn(boost::format("Invalid json , type_error: %1%") % e.what());
        } catch (...) {
            logger_.warn("unknown error.");
        }
    }
    offline_log_store_into_file();
}

bool OfflineRunningLog::store_at_stop(bool last)
{
    // With no failed write outstanding, the file already holds the totals and is not touched.
    if (write_failures_ == 0) return true;
    ev_timer_stop(EV_DEFAULT_ &retry_timer_);
    std::string step;
    int err = write_file(step);
    if (err == 0) {
        logger_.warn(boost::format("offline log stored after %1% failed attempts") % write_failures_);
        write_failures_ = 0;
        return true;
    }
    ++write_failures_;
    if (last)
        logger_.error(boost::format("offline log not stored at the stop: %1% (%2%)") % path_ %
                      (err == ENOSPC ? std::string("disk full") : std::system_category().message(err)));
    return false;
}

void OfflineRunningLog::offline_log_store_into_file()
{
    // A new store may arrive while a retry is pending; this attempt replaces it. The timer must
    // also be inactive before ev_timer_set() below.
    ev_timer_stop(EV_DEFAULT_ &retry_timer_);
    std::string step;
    int err = write_file(step);
    if (err == 0) {
        if (write_failures_ != 0)
            logger_.warn(boost::format("offline log stored after %1% failed attempts") % write_failures_);
        write_failures_ = 0;
        retry_delay_ = 0;
        return;
    }
    // The increment comes after the test, so only the first failure in a row is logged.
    if (write_failures_++ == 0) logger_.warn(std::system_error(err, std::system_category(), step));
    // Successive failures give 1, 2, 4, 4 seconds; a write that lands resets the delay to 0.
    retry_delay_ = retry_delay_ == 0 ? 1.0 : std::min(retry_delay_ * 2, 4.0);
    ev_timer_set(&retry_timer_, retry_delay_, 0.);
    ev_timer_start(EV_DEFAULT_ &retry_timer_);
}

int OfflineRunningLog::write_file(std::string &step)
{
    // Written whole to a temporary file beside the log and renamed over it, so a crash never
    // leaves half a line.
    std::string text = empty_log(offline_log_data_) ? std::string() : offline_log_data_.dump() + "\n";
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        step = "open()";
        return errno;
    }
    int err = 0;
    size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the text, so the loop goes on from done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it; without the break the loop
            // might never end.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    // close() can report a late write error, but an earlier error is the one kept.
    if (::close(fd) != 0 && err == 0) err = errno;
    step = "write()";
    // The rename needs a complete temporary file; after any error the previous log stays in place.
    if (err == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) {
        err = errno;
        step = "rename()";
    }
    // err was saved before this call, so an errno set by unlink() cannot replace it.
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

// True from 00:00:00 to 00:00:59 local time, so two ticks may see it; the second just clears
// again. Without a zone source, UTC decides.
bool OfflineRunningLog::is_date_change()
{
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(engine_clock::now());
    cctz::civil_second local = cctz::convert(seconds, zone_ ? zone_() : cctz::utc_time_zone());
    return local.hour() == 0 && local.minute() == 0;
}

void OfflineRunningLog::offline_log_upload_cb()
{
    // Checked before the upload, so a tick in that minute discards the totals and sends nothing.
    if (is_date_change()) {
        has_offline_log_ = false;
        offline_log_data_ = json();
        offline_log_file_init();
        logger_.warn(boost::format("data change occured, offline log file clean: %1%") % path_);
    }
    if (!has_offline_log_ || record_.cloud_offline_ != 0) return;
    if (empty_log(offline_log_data_)) return;

    int64_t ts = engine_clock::now_seconds();
    json message = {{"data", offline_log_data_}, {"ts", ts}};
    // Same value as the message's ts, set before the outcome of the upload is known.
    record_.last_ts_ = ts;
    // A log that could not reach the hub stays pending for the next tick.
    if (!upload_ || !upload_(UPLOAD_METHOD, message)) {
        logger_.warn("offline log upload failed, kept for the next try");
        return;
    }
    has_offline_log_ = false;
    offline_log_data_ = json();
    // A retry still pending finds null totals and writes an empty file, which is the same result.
    offline_log_file_init();
}

}  // namespace device
