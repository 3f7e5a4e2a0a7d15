// The start options that main reads from the command line; the Application serves them to the
// other components through iConfigRead.
#pragma once

#include <string>

namespace velk {

constexpr const char* kProgramName = "tirrow";
constexpr const char* kProgramVersion = "4.0.1.001";

struct StartOptions {
  int argc = 0;
  char** argv = nullptr;
  std::string optionString = "bc:dhl:s:vV";
  std::string storageDir = "/data/tirrow/";
  std::string configDir = "/etc/tirrow_conf/";
  bool background = false;
  int logLevel = 6;
  std::string pidFile = "/var/tirrow.pid";
};

}  // namespace velk
