// Invitation adverts as the invited side reads them: any bytes as a received BLE advert, and as the
// connection-info entry of an advert from a stored peer, through the invite manager's handling.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "identity/endpoint.h"
#include "invite/invite_manager.h"
#include "ipc/zeb_connect_adv_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    rux::InviteEnvironment env;
    env.shortIdHash = [] { return std::string("\x11\x22\x33", 3); };
    env.peerKnown = [](const std::string&) { return true; };
    rux::InviteManager::GetInstance().SetEnvironment(env);
    rux::InviteManager::GetInstance().SetInviteKey("Inv1teKeyForTest");
    return true;
  }();
  (void)ready;
  rux::InviteManager& mgr = rux::InviteManager::GetInstance();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto peer = std::make_shared<rux::Endpoint>();
  mgr.Reset();
  mgr.OnInvitationFound(peer, rux::ZebConnectAdvData::FromBlePayload(bytes));
  mgr.Reset();
  auto adv = std::make_shared<rux::ZebConnectAdvData>(1, 0, std::vector<uint32_t>{1}, std::string("\x01", 1), "",
                                                      "peer", 0, 0, std::vector<std::string>{bytes},
                                                      std::vector<uint32_t>{});
  mgr.OnInvitationFound(peer, adv);
  return 0;
}
