// The log configuration a host sets up: a JSON file (by default /tmp/rux/log.cfg) applied to the
// logger core, and applied again whenever the file is rewritten, created or renamed into place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/log/file_watch.h"

namespace rux {

struct LogConfig {
  uint8_t level = 5;
  std::string defaultConfigPath = "/tmp/rux/log.cfg";
  std::string logPath;
  int32_t logSize = 102400;
  int32_t maxRotate = 5;
  std::string prefixTag = "rux_";
  // Bit 0 terminal output; bits 1..4 Wi-Fi, Bluetooth, BLE, CoAP get the configured level.
  uint32_t filterUnits = 0xFFFFFFFFu;
  uint8_t fmtSet = 23;
};

// The highest level of the logger core (verbose); a configured level above it is clamped.
constexpr uint8_t kLogLevelMax = 5;
// Only the first bytes of a configuration file are read.
constexpr size_t kLogConfigMaxBytes = 5120;

std::string LogConfigToString(const LogConfig& config);

// Applies the keys present in a JSON text to the configuration, in a fixed order, each as soon as it
// is read. False, with the parser's message in error, on malformed JSON or a key of the wrong type;
// keys read before the failure stay applied.
bool ParseLogConfig(const char* text, size_t length, LogConfig& config, std::string* error);

class LogManager {
 public:
  static LogManager& GetInstance();
  virtual ~LogManager();

  bool init(const LogConfig& config);
  bool enableConfig();
  bool watchConfigFile();
  bool loadConfigFile(const std::string& path);
  void onConfigFileChanged(const std::string& path, filewatch::Event event);

  LogConfig config() const;

 private:
  LogManager() = default;

  mutable std::recursive_mutex mutex_;
  LogConfig config_;
  std::unique_ptr<filewatch::FileWatch> watch_;
};

// A host's logger set-up: a default configuration with the given log file and level (clamped to
// 1..4), overridden by the configuration file, applied, and watched. A second call replaces the
// watch, whose thread ends.
void SetUpLogger(const char* path, int level, const std::string& configPath = LogConfig().defaultConfigPath);

}  // namespace rux
