// What the Wi-Fi side's source files share and nothing else needs: the log tag, the two Wi-Fi comm
// types and the small setting helpers.
#pragma once

#include <stdint.h>

#include <string>

#include "common/connset/app_setting.h"
#include "common/wifi_link_config.h"
#include "ipc/rux_constants.h"

namespace rux {
namespace wifi_links {

inline constexpr char kAppWifiLinksTag[] = "LocalAppClient";

inline constexpr uint32_t kCommP2p = AppCommType::QUV_COMM_TYPE_WIFI_P2P;
inline constexpr uint32_t kCommSoftAp = AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP;

// An item of a peer's setting without adding it: the setting is shared with its server.
inline std::string Item(const SettingItems& items, AppCommSubTypeEnum key) {
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}

inline WifiLinkConfig Config(int role, int channel) {
  WifiLinkConfig c;
  c.role = role;
  c.channel = channel;
  return c;
}

}  // namespace wifi_links
}  // namespace rux
