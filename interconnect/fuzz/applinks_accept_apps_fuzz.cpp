// The accepted-apps record an invited device exposes, as the runtime reads it.
#include <stddef.h>
#include <stdint.h>

#include "appmanager/accept_invitation_apps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rux::AcceptedApps apps;
  if (!rux::ParseAcceptInvitationApps(data, size, &apps)) return 0;
  if (apps.appIds.size() != apps.appData.size()) __builtin_trap();
  if (!apps.btAddr.empty() && apps.btAddr.size() != 17) __builtin_trap();
  if (apps.major > 0xFFFF || apps.minor > 0xFFFF) __builtin_trap();
  return 0;
}
