/*
 * Decodes the serialized accepted-apps message into a plain struct, turning the raw Bluetooth
 * address into text on the way.
 */
#include "appmanager/accept_invitation_apps.h"

#include <stdio.h>

#include <limits>

#include "AppManagerProto.pb.h"

namespace rux {

std::string FormatBtAddr(const std::string& bytes) {
  if (bytes.size() != 6) return std::string();
  // Six hex pairs, five colons and the terminating zero make exactly 18 characters.
  char text[18];
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  snprintf(text, sizeof(text), "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

bool ParseAcceptInvitationApps(const uint8_t* data, size_t size, AcceptedApps* out) {
  if (out == nullptr || size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  if (data == nullptr && size != 0) return false;
  AppManagerProto::AcceptInvitationApps msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return false;
  // Filled locally and moved to the caller at the end, so a failed parse leaves *out untouched.
  AcceptedApps r;
  // A version of 0x00010004 gives major 1 and minor 4.
  r.major = msg.version() >> 16;
  r.minor = msg.version() & 0xFFFFu;
  r.name = msg.name();
  r.idHash = msg.id_hash();
  r.deviceType = msg.device_type();
  r.securityMode = msg.security_mode();
  r.btAddr = FormatBtAddr(msg.bt_addr());
  r.appIds.reserve(static_cast<size_t>(msg.apps_size()));
  r.appData.reserve(static_cast<size_t>(msg.apps_size()));
  for (const auto& app : msg.apps()) {
    r.appIds.push_back(app.app_id());
    r.appData.push_back(app.app_data());
  }
  *out = std::move(r);
  return true;
}

}  // namespace rux
