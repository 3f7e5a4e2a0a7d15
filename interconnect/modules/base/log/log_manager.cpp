/*
 * Keeps one log configuration and pushes it into the logger core. init stores the host's values,
 * lets the file override them and starts the output; enableConfig hands levels, formats and
 * filters to the core; watchConfigFile has later changes of the file run the same load and apply
 * steps on the watch's thread. One recursive mutex guards the configuration and the watch, and it
 * must be recursive because init and the change handler call other locking methods while holding
 * it.
 */
#include "base/log/log_manager.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log/elog.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {

const char* const kLogManagerTag = "LogManager";

// The index is both the bit in filterUnits and the tag index used by enableConfig. The 27 entries
// after the five names are null pointers, and init passes the full count of 32.
const char* const kUnitNames[ELOG_FILTER_PRE_TAG_LVL_MAX_NUM] = {"terninal_", "wifi_", "bt_", "ble_", "coap_"};

// Writes the highest bit first: Bits(23, 8) gives 00010111.
std::string Bits(uint64_t value, int count) {
  std::string s;
  for (int i = count - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
  return s;
}

// The low 8 bits of a JSON number; a fraction is cut off. Throws for a value that is no number or
// not finite.
uint8_t Low8(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<uint8_t>(v.get<uint64_t>());
  // A negative number wraps: -1 gives 255.
  if (v.is_number_integer()) return static_cast<uint8_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::runtime_error("number out of range");
    // Converting a double outside the range of uint8_t is undefined, so it is reduced first. 300.7
    // becomes 300 and then 44; -1.5 becomes -1, and adding 256 gives 255, the same as the integer
    // -1.
    double m = std::fmod(std::trunc(d), 256.0);
    if (m < 0) m += 256.0;
    return static_cast<uint8_t>(m);
  }
  throw std::runtime_error(std::string("type must be number, but is ") + v.type_name());
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absent, a directory that may not be searched included.
  return stat(path.c_str(), &st) == 0;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char* EventName(filewatch::Event event) {
  switch (event) {
    case filewatch::Event::added: return "added";
    case filewatch::Event::removed: return "remove";
    case filewatch::Event::modified: return "modified";
    case filewatch::Event::renamed_old: return "renamed old";
    case filewatch::Event::renamed_new: return "renamed new";
  }
  return "error event";
}

}  // namespace

std::string LogConfigToString(const LogConfig& c) {
  return "level: " + std::to_string(c.level) + ", defaultConfigPath: " + c.defaultConfigPath +
         ", prefixTag: " + c.prefixTag + ", filterUints: " + Bits(c.filterUnits, 32) +
         ", fmt_set: " + Bits(c.fmtSet, 8);
}

bool ParseLogConfig(const char* text, size_t length, LogConfig& config, std::string* error) {
  try {
    nlohmann::json j = nlohmann::json::parse(text, text + length);
    if (!j.is_object()) throw std::runtime_error("configuration is not an object");
    if (j.contains("level")) {
      uint8_t level = Low8(j["level"]);
      // The clamp sees the value after Low8: 9 becomes 5, while 256 has already wrapped to 0.
      config.level = level > kLogLevelMax ? kLogLevelMax : level;
    }
    if (j.contains("pre_tag")) config.prefixTag = j["pre_tag"].get<std::string>();
    if (j.contains("fmt_set")) config.fmtSet = Low8(j["fmt_set"]);
    static const char* const kFilterKeys[] = {"terninal_filter", "wifi_filter", "bt_filter", "ble_filter",
                                              "coap_filter"};
    for (unsigned bit = 0; bit < 5; ++bit) {
      // A missing key leaves its bit alone, so a unit that starts enabled stays so until the file
      // says false. A false wifi_filter clears bit 1 and turns 0xFFFFFFFF into 0xFFFFFFFD.
      if (!j.contains(kFilterKeys[bit])) continue;
      if (j[kFilterKeys[bit]].get<bool>()) {
        config.filterUnits |= 1u << bit;
      } else {
        config.filterUnits &= ~(1u << bit);
      }
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

LogManager& LogManager::GetInstance() {
  static LogManager instance;
  return instance;
}

// watch_ is the last member and so is destroyed first: its thread is joined while the mutex and
// the configuration used by its callback still exist.
LogManager::~LogManager() = default;

LogConfig LogManager::config() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_;
}

bool LogManager::init(const LogConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The host's values go in before the file is read, so the keys in the file win. A missing file
  // leaves them as given, and init goes on.
  config_ = config;
  loadConfigFile(config_.defaultConfigPath);
  if (!config_.logPath.empty()) {
    printf("rux_LogManager::init set log path:%s\n", config_.logPath.c_str());
    printf("rux_LogManager::init set log size:%d, max rotate:%d\n", config_.logSize, config_.maxRotate);
    elog_set_file_settings(config_.logPath.c_str(), config_.logSize, config_.maxRotate);
  }
  elog_init_pre_tag_table(kUnitNames, ELOG_FILTER_PRE_TAG_LVL_MAX_NUM);
  elog_start_output();
  return true;
}

bool LogManager::loadConfigFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!PathExists(path)) {
    RUX_LOGW(kLogManagerTag, "file %s not exist", path.c_str());
    return false;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    RUX_LOGE(kLogManagerTag, "file %s can not open", path.c_str());
    return false;
  }
  // A longer file is cut at this size, which usually leaves the parser an incomplete text and ends
  // in the error below.
  std::vector<char> buf(kLogConfigMaxBytes);
  size_t n = fread(buf.data(), 1, buf.size(), f);
  fclose(f);
  std::string error;
  // A parse error is logged but does not change the result: false means that the file is missing
  // or cannot be opened. Keys read before the error are already in config_.
  if (!ParseLogConfig(buf.data(), n, config_, &error)) {
    RUX_LOGE(kLogManagerTag, "invalid json:%s, exception:%s", std::string(buf.data(), n).c_str(), error.c_str());
  }
  RUX_LOGD(kLogManagerTag, "settings:%s", LogConfigToString(config_).c_str());
  return true;
}

bool LogManager::enableConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kLogManagerTag, "enableConfig");
  for (uint8_t l = 0; l <= kLogLevelMax; ++l) elog_set_fmt(l, config_.fmtSet);
  elog_set_filter_lvl(config_.level);
  elog_set_filter_keyword(config_.prefixTag.c_str());
  bool terminal = config_.filterUnits & 1u;
  if (terminal) {
    RUX_LOGD(kLogManagerTag, "enable ternimal log");
  } else {
    RUX_LOGD(kLogManagerTag, "disable ternimal log");
  }
  elog_set_terminal_enabled(terminal);
  for (uint8_t i = 1; i <= 4; ++i) {
    // A set bit gives the unit the configured level, a cleared one holds it at warnings. With
    // level 4 and only bits 0 and 1 set, unit 1 gets 4 and units 2 to 4 get 2.
    elog_set_filter_pre_tag_lvl(i, (config_.filterUnits >> i) & 1u ? config_.level : uint8_t{ELOG_LVL_WARN});
  }
  return true;
}

bool LogManager::watchConfigFile() {
  std::unique_ptr<filewatch::FileWatch> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string path = config_.defaultConfigPath;
    if (path.empty()) {
      RUX_LOGE(kLogManagerTag, "default log config null");
      return false;
    }
    RUX_LOGD(kLogManagerTag, "defaultConfigPath:%s", path.c_str());
    const std::string dir = ParentDir(path);
    if (!PathExists(dir)) {
      RUX_LOGD(kLogManagerTag, "%s dir not exists", dir.c_str());
      // Creates one level only; it fails when the parent of this directory is missing too.
      if (mkdir(dir.c_str(), 0700) != 0) {
        RUX_LOGE(kLogManagerTag, "mkdir:%s fail, ret:%d", dir.c_str(), errno);
        return false;
      }
    }
    if (!PathExists(path)) {
      RUX_LOGW(kLogManagerTag, "log config not exist");
      return true;
    }
    auto watch = std::make_unique<filewatch::FileWatch>(
        path, [this](const std::string& p, filewatch::Event e) { onConfigFileChanged(p, e); });
    // A watch that is not ok has started no thread, so destroying it under the lock cannot wait
    // for a callback. The previous watch stays in place.
    if (!watch->ok()) return false;
    old = std::move(watch_);
    watch_ = std::move(watch);
  }
  // The old watch's thread may be waiting for the lock inside its callback: join it outside.
  old.reset();
  return true;
}

void LogManager::onConfigFileChanged(const std::string& path, filewatch::Event event) {
  RUX_LOGD(kLogManagerTag, "file:%s, event:%s", path.c_str(), EventName(event));
  // A file replaced by rename is the usual way to rewrite it whole, so it is applied as well.
  if (event == filewatch::Event::added || event == filewatch::Event::modified ||
      event == filewatch::Event::renamed_new) {
    // Held over both calls, so no other thread can change the configuration between loading and
    // applying it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The file is merged into the current configuration, not into the defaults: a key dropped from
    // it keeps its last value.
    loadConfigFile(config_.defaultConfigPath);
    enableConfig();
  }
}

void SetUpLogger(const char* path, int level, const std::string& configPath) {
  if (path == nullptr) return;
  LogConfig config;
  // Limits only the host's argument: 0 becomes 1 and 9 becomes 4. The file is read later and may
  // still set 0 or 5.
  config.level = static_cast<uint8_t>(level < 1 ? 1 : level > 4 ? 4 : level);
  config.logPath = path;
  config.defaultConfigPath = configPath;
  LogManager& m = LogManager::GetInstance();
  m.init(config);
  m.enableConfig();
  m.watchConfigFile();
}

}  // namespace rux
