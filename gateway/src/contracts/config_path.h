// The path of a configuration file: the configuration directory (which ends in '/') and its name.
#pragma once

#include <string>

#include "contracts/config_read.h"

namespace velk {

inline std::string ConfigFilePath(iConfigRead& config, const std::string& name) { return config.getConfigDir() + name; }

}  // namespace velk
