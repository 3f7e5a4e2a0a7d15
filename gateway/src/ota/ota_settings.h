// Deployment settings of the firmware update, read from "ota.conf" in the configuration folder:
// one "key=value" per line, '#' starts a comment, unknown keys are logged and ignored (start-up
// refuses them, see main/config_check.h). A missing file or key keeps the default.
//
//   ca_bundle             certificates that HTTPS downloads trust
//   root_cert             the root certificate that gateway packages must chain up to
//   min_developer_serial  lowest accepted serial number of the developer certificate (decimal)
//   ble_script_dir        folder of the BLE chip's flash and boot scripts
#pragma once

#include <string>

namespace velk {

struct OtaSettings {
  std::string caBundle = "/etc/ca-certificates.crt";
  std::string rootCert = "/etc/NubraRootCert.pem";
  std::string minDeveloperSerial = "0";
  std::string bleScriptDir = "/bin";

  static constexpr const char* kFileName = "ota.conf";

  // The settings of `path`; defaults for whatever it does not set. `problem`, when given, gets
  // the first line that is not a known "key=value" (naming the line and key), else "".
  static OtaSettings load(const std::string& path, std::string* problem = nullptr);
};

}  // namespace velk
