/*
 * Binds the app layer's identity questions to the device identity and account singletons, and lets
 * another set of answers take their place through one atomic pointer.
 */
#include "identity/app_identity.h"

#include <atomic>

#include "identity/account_module.h"
#include "identity/zeb_identity.h"

namespace rux {

namespace {

const AppIdentity& RuntimeIdentity() {
  static const AppIdentity identity{
      [] { return AccountModule::getInstance().isLogin(); },
      [] { return ZebIdentity::getInstance().getDeviceName(); },
      [] { return ZebIdentity::getInstance().getShortIdHash(); },
      [] { return ZebIdentity::getInstance().getDeviceType(); },
      [](uint16_t type) { return ZebIdentity::getInstance().checkCerts(type); },
      [](const std::string& idHash, int verifyType) {
        // Type 1 reads the table and type 3 compares by uid; for other types the status is 0 and
        // no identity call is made.
        if (verifyType == 1) return ZebIdentity::getInstance().verifyDevice(idHash, ZebIdentity::kUseTable).status;
        if (verifyType == 3) return ZebIdentity::getInstance().verifyDeviceUid(idHash).status;
        return 0;
      },
      [](const std::string& idHash) {
        return ZebIdentity::getInstance().verifyDevice(idHash, ZebIdentity::kCheckNow).changed;
      },
      [](const std::string& idHash, int status) { ZebIdentity::getInstance().setVerifyStatus(idHash, status); },
  };
  return identity;
}

// Does not own what it points to; null means that the runtime's answers apply.
std::atomic<const AppIdentity*> g_installed{nullptr};

}  // namespace

const AppIdentity& GetAppIdentity() {
  const AppIdentity* installed = g_installed.load();
  return installed != nullptr ? *installed : RuntimeIdentity();
}

// identity_ must be initialized before its address is published here, so it has to stay declared
// ahead of previous_. Nested overrides must end in reverse order, since each one puts back the
// pointer it found.
AppIdentityOverride::AppIdentityOverride(AppIdentity identity)
    : identity_(std::move(identity)), previous_(g_installed.exchange(&identity_)) {}

AppIdentityOverride::~AppIdentityOverride() { g_installed.store(previous_); }

}  // namespace rux
