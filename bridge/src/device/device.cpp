/*
 * Holds a device's properties, reports their changes and keeps them in a JSON file. updateProperty
 * is the main path: it stores the value, sends a report through env_.upload and schedules a save,
 * which a timer later carries out through saveOrRetry and delaySaveData. The property map, the
 * identity and the save timer share one mutex, recursive because these methods call each other
 * while holding it. initialize sets the identity and normally loads the file over the properties
 * already present.
 */
#include "device/device.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "utility/log.h"
#include "utility/timer.h"
#include "utility/utility.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "device"

namespace velk {
namespace {

const uint32_t kSaveDelaySeconds = 3;
// A save that failed (a full disk, a missing folder) is tried again after 1 s, then 2 s, then
// every 4 s until it lands; every attempt writes what the device holds then.
const uint32_t kRetryMaxSeconds = 4;

std::atomic<int32_t> session_counter{static_cast<int32_t>(rand())};

// Writes text to path through a temporary file in the same directory, synced and renamed over
// the old file, so a power cut leaves the old file or the new one, never a partial one. Returns 0,
// or the errno of the step that failed (the temporary file is then removed).
int write_whole_file(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in; otherwise the loop could
            // spin or report success.
            err = n < 0 ? errno : EIO;
            break;
        }
        // A write may take only part of the text: if 600 of 1000 bytes go out, the next round
        // starts at 600 with 400 left.
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the new name on
    // an incomplete file.
    if (err == 0 && fsync(fd) != 0) err = errno;
    // The descriptor is closed after a failure too, but the first error is the one kept.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp.c_str());
    return err;
}

const char* reason(int err) { return err == ENOSPC ? "disk full" : strerror(err); }

}  // namespace

const char kRunDataFile[] = "gw_devices.data";

// An atomic signed counter wraps from its maximum to the minimum without undefined behaviour, so
// ids can be negative; callers cast them to unsigned for sending.
int32_t get_session_id() { return session_counter.fetch_add(1); }

Device::Device(DeviceEnv env) : env_(std::move(env)) {}

TimerMgr& Device::timers() { return env_.timers ? *env_.timers : *TimerMgr::get_instance(); }

bool Device::initialize(const std::string& did, const std::string& modelId, const std::string& mac, bool skipLoad)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // An empty did or model keeps the earlier one, while mac is replaced even by an empty
        // text.
        if (!did.empty()) did_ = did;
        if (!modelId.empty()) model_id_ = modelId;
        mac_ = mac;
    }
    // A failed load does not fail the call: with no file yet, the properties keep the values they
    // have.
    if (!skipLoad) loadData();
    return true;
}

bool Device::cleanup(bool remove)
{
    if (!remove) return saveData();
    if (unlink(getDataFilename().c_str()) != 0) {
        VLOG(VLOG_WARN, "remove file fail, filename:%s", getDataFilename().c_str());
        return false;
    }
    return true;
}

std::string Device::getVelkDid() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return did_;
}

std::string Device::getModelId() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return model_id_;
}

std::string Device::getMac() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mac_;
}

void Device::onReport(int siid, int piid, const Value& value, int mask)
{
    nlohmann::json report = {
        {"id", static_cast<uint32_t>(get_session_id())},
        {"method", "properties_changed"},
        {"params", nlohmann::json::array({{{"did", getVelkDid()}, {"siid", siid}, {"piid", piid}, {"value", value.asInt()}}})},
    };
    if (env_.upload) env_.upload(report, mask);
}

void Device::onReportEvent(int siid, int eiid, int mask)
{
    nlohmann::json report = {
        {"id", static_cast<uint32_t>(get_session_id())},
        {"method", "event_occured"},
        {"params", {{"did", getVelkDid()}, {"siid", siid}, {"eiid", eiid}, {"arguments", nlohmann::json::array()}}},
    };
    if (env_.upload) env_.upload(report, mask);
}

int Device::getProperties(int, int, Value&) { return 0; }
int Device::setProperties(int, int, const Value&) { return 0; }
int Device::action(int, int, const nlohmann::json&) { return 0; }

bool Device::readProperty(const std::string& id, Value& out) const
{
    VLOG(VLOG_INFO, "readProperty  %s", id.c_str());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = properties_.find(id);
    if (it == properties_.end()) return false;
    out = it->second;
    return true;
}

int Device::readInt(const std::string& id, int fallback) const
{
    Value v(fallback);
    readProperty(id, v);
    return v.asInt();
}

void Device::initProperty(const std::string& id, const Value& value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Sets a value without report or save, unlike updateProperty.
    properties_[id] = value;
}

bool Device::updateProperty(const std::string& id, const Value& value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = properties_.find(id);
    // An equal value normally ends the call. 3.2, and 3.22 when not 0, go on regardless, so
    // repeating them is reported each time.
    if (it == properties_.end() || !it->second.equalTo(value)) {
        dirty_ = true;
    } else if (!(id == "3.2" || (id == "3.22" && value.asInt() != 0))) {
        return false;
    }
    properties_[id] = value;
    std::vector<std::string> parts;
    split(id, ".", parts);
    // The id must be two numbers joined by a dot: "3.22" gives 3 and 22. With a part missing, at()
    // throws after the value has already been stored.
    int siid = std::stoi(parts.at(0));
    int piid = std::stoi(parts.at(1));
    // Setting 3.22 to 2 uses mask 3, the two lowest bits, which leaves out bit 4 that
    // onReportAlarmStateToHomekit uses. Other changes use 255, which includes it.
    int mask = siid == 3 && piid == 22 && value.asInt() == 2 ? 3 : 255;
    onReport(siid, piid, value, mask);
    saveData();
    return true;
}

bool Device::saveData()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Replacing the waiting timer joins a burst of changes into one write, 3 seconds after the
    // last: changes at 0, 2 and 4 seconds are written at 7.
    if (save_timer_ != 0) {
        timers().remove(save_timer_);
        save_timer_ = 0;
    }
    save_timer_ = timers().delay_shot(kSaveDelaySeconds, [this](uint32_t) { saveOrRetry(); });
    return true;
}

void Device::saveOrRetry()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // This timer has fired, so its id is cleared first; saveData would otherwise try to remove a
    // timer that is already used up.
    save_timer_ = 0;
    if (delaySaveData()) return;
    // The save timer's slot holds the retry, so a change meanwhile replaces it with its own save.
    uint32_t delay = failed_saves_ >= 3 ? kRetryMaxSeconds : 1u << (failed_saves_ - 1);
    // delaySaveData has counted the failure already, so the shift starts at 0: one failure gives 1
    // second, two give 2, three or more give 4.
    save_timer_ = timers().delay_shot(delay, [this](uint32_t) { saveOrRetry(); });
}

bool Device::delaySaveData() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!dirty_) return true;
    nlohmann::json data;
    dumpRunDataToJson(data);
    // The mutex is held through the write, so the file shows the properties of a single moment and
    // other calls on the device wait meanwhile.
    int err = write_whole_file(getDataFilename(), data.dump());
    if (err != 0) {
        // Said once; the attempts until one lands are counted in the line that says it did.
        if (failed_saves_++ == 0)
            VLOG(VLOG_ERROR, "can't open file %s (%s), trying again", getDataFilename().c_str(), reason(err));
        return false;
    }
    if (failed_saves_ != 0) {
        VLOG(VLOG_WARN, "run data saved after %u failed attempts", failed_saves_);
        failed_saves_ = 0;
    }
    return true;
}

bool Device::loadData()
{
    if (!directory_made_) {
        DIR* dir = opendir(env_.data_dir.c_str());
        if (dir) {
            // mkdir creates only the last folder of the path, so the parent must exist.
            closedir(dir);
        } else if (mkdir(env_.data_dir.c_str(), 0755) == 0) {
            directory_made_ = true;
        }
    }
    std::ifstream file(getDataFilename(), std::ios::binary);
    if (!file) return false;
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json data;
    try {
        // An empty file is not valid JSON either, so it throws and counts as a failed load.
        data = nlohmann::json::parse(text.str());
    } catch (const std::exception& e) {
        VLOG(VLOG_ERROR, "Exception: %s", e.what());
        return false;
    }
    return parseRunDataFromJson(data);
}

std::string Device::getDataFilename() const { return env_.data_dir + kRunDataFile; }

void Device::dumpRunDataToJson(nlohmann::json& out) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nlohmann::json props = nlohmann::json::object();
    for (const auto& p : properties_) props[p.first] = p.second;
    out["props"] = props;
}

bool Device::parseRunDataFromJson(const nlohmann::json& in)
{
    try {
        const nlohmann::json& props = in.at("props");
        props.get_ref<const nlohmann::json::object_t&>();  // anything else throws
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Values from the file replace those present, and properties the file lacks stay as they
        // were. If a value cannot be converted, those read before it remain loaded although the
        // result is false.
        for (const auto& member : props.items()) properties_[member.key()] = member.value().get<Value>();
        return true;
    } catch (const std::exception& e) {
        VLOG(VLOG_WARN, "exception: %s", e.what());
        return false;
    }
}

void Device::onReportAlarmStateToHomekit()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Both values start at 0, which is reported for a property not yet stored. The lock keeps the
    // pair from the same moment.
    Value state(0);
    readProperty("3.1", state);
    Value requested(0);
    readProperty("3.21", requested);
    onReport(3, 1, state, 4);
    onReport(3, 21, requested, 4);
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
