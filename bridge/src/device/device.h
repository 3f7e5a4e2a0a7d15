// velk::Device: one device of the bridge, its identity and its properties ("siid.piid" -> Value),
// reported upward through the dispatcher's upload by report mask and kept in a run-data file that
// is rewritten a few seconds after the last change and read back at start-up.
//
// One recursive lock guards the property map, the dirty flag and the timer ids: the hub thread
// and the timer dispatch thread both write them, and a write re-enters the device (an arming
// change updates several properties, each of which reports and saves).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "utility/value.h"

// Which receivers a report goes to (the dispatcher's upload): bits of a mask.
enum ReportMask : int {
    REPORT_CLOUD = 1,
    REPORT_LOCAL_AUTO = 2,
    REPORT_HOMEKIT = 4,
    REPORT_ALL = 255,
};

namespace velk {

class TimerMgr;

// The next message id of the process (shared by every thread that sends); starts at the first
// value of the C library's unseeded rand(), so it is the same at every start.
int32_t get_session_id();

// What a device needs of the rest of the program; tests give their own.
struct DeviceEnv {
    std::function<void(const nlohmann::json& report, int mask)> upload;  // KorvexBridge::upload
    std::function<int(const std::string& text)> send;                     // one packet to the hub
    TimerMgr* timers = nullptr;                                           // the process's when null
    std::string data_dir = "/data/pemmis/";
};

class Device {
public:
    explicit Device(DeviceEnv env);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    virtual bool initialize(const std::string& did, const std::string& modelId, const std::string& mac,
                            bool skipLoad);
    virtual bool cleanup(bool remove);
    virtual std::string getVelkDid() const;
    virtual std::string getModelId() const;
    virtual std::string getMac() const;
    virtual void onReports(const nlohmann::json&) {}
    virtual void onReport(int siid, int piid, const Value& value, int mask);
    virtual void onReportEvent(int siid, int eiid, int mask);
    virtual int getProperties(int siid, int piid, Value& out);
    virtual int setProperties(int siid, int piid, const Value& value);
    virtual int action(int siid, int aiid, const nlohmann::json& in);
    virtual void dumpRunDataToJson(nlohmann::json& out) const;
    virtual bool parseRunDataFromJson(const nlohmann::json& in);

    bool readProperty(const std::string& id, Value& out) const;
    // An integer property, or fallback when it does not exist.
    int readInt(const std::string& id, int fallback) const;
    void initProperty(const std::string& id, const Value& value);
    // Stores, reports and saves a new or changed value (an unchanged 3.2, or 3.22 other than 0,
    // is reported again); false when nothing was done.
    bool updateProperty(const std::string& id, const Value& value);
    bool saveData();
    // Writes the run-data file when a change was stored; false (said once until a save lands)
    // when the write failed.
    bool delaySaveData() const;
    bool loadData();
    std::string getDataFilename() const;
    // The arming state 3.1 and the requested arming state 3.21, to the HomeKit peer only.
    void onReportAlarmStateToHomekit();

    std::recursive_mutex& mutex() const { return mutex_; }
    TimerMgr& timers();
    const DeviceEnv& env() const { return env_; }

protected:
    DeviceEnv env_;
    mutable std::recursive_mutex mutex_;

private:
    // The save timer's callback: writes, and on a failure starts the next try (1, 2, then 4 s).
    void saveOrRetry();

    std::string did_;
    std::string model_id_;
    std::string mac_;
    std::map<std::string, Value> properties_;
    bool dirty_ = false;
    uint32_t save_timer_ = 0;  // the pending save, or the retry of a save that failed
    mutable uint32_t failed_saves_ = 0;  // failed writes since the last that landed
    bool directory_made_ = false;  // the data folder is not looked for again once made
};

extern const char kRunDataFile[];  // gw_devices.data

}  // namespace velk
