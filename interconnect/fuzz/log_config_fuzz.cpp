// The log configuration reader over any bytes: never throws, a level stays within the core's range,
// and applying the result to the logger core is always accepted.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log/elog.h"
#include "base/log/log_manager.h"
#include "base/log/rux_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  if (size > rux::kLogConfigMaxBytes) size = rux::kLogConfigMaxBytes;
  rux::LogConfig config;
  std::string error;
  rux::ParseLogConfig(reinterpret_cast<const char*>(data), size, config, &error);
  if (config.level > rux::kLogLevelMax) abort();
  elog_set_filter_lvl(config.level);
  if (elog_get_state().filter_level != config.level) abort();
  return 0;
}
