// What the app layer asks of the local device's identity and account: the values its advertising
// and discovery records carry, the certificate check of a secured app and the verification of a
// found peer. The runtime's answers come from the device identity and the account module; a test
// installs its own with AppIdentityOverride so that no command or cloud query runs.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace rux {

struct AppIdentity {
  std::function<bool()> isLogin;
  std::function<std::string()> deviceName;
  std::function<std::string()> shortIdHash;
  std::function<uint32_t()> deviceType;
  // Whether the certificates a service security type needs are valid (types 1 and 2).
  std::function<bool(uint16_t)> checkCerts;
  // The verification status of a peer's id hash by verify type (1: the account's cached device
  // table, 3: the account character of the id hash).
  std::function<int(const std::string&, int)> verifyStatus;
  // Checks a peer against the cloud now; true when its status changed.
  std::function<bool(const std::string&)> verifyOnline;
  std::function<void(const std::string&, int)> setVerifyStatus;
};

// The installed identity; the runtime's unless a test installed another.
const AppIdentity& GetAppIdentity();

// Installs identity for its lifetime (tests); not thread-safe against running app-layer work.
class AppIdentityOverride {
 public:
  explicit AppIdentityOverride(AppIdentity identity);
  ~AppIdentityOverride();
  AppIdentityOverride(const AppIdentityOverride&) = delete;
  AppIdentityOverride& operator=(const AppIdentityOverride&) = delete;

 private:
  AppIdentity identity_;
  const AppIdentity* previous_;
};

}  // namespace rux
