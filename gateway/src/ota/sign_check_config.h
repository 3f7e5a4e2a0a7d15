// What the package signature check trusts.
#pragma once

#include <string>

namespace velk {

struct SignCheckConfig {
  std::string rootCertPath = "/etc/NubraRootCert.pem";
  // Lowest accepted developer certificate serial number, in decimal.
  std::string minDeveloperSerial = "0";
};

}  // namespace velk
