// What the remote app server's source files share and nothing else needs: the log tag, the timer
// contexts, the connection-mode and comm-type numbers, and the small readers and builders of the
// level machines' message data.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "appmanager/remote_app_server.h"

namespace rux {
namespace remote_server {

inline constexpr char kRemoteAppServerTag[] = "RemoteAppServer";
inline constexpr char kLongIdHashUuid[] = "00000004-09da-4bed-9652-f507366fcfc5";
inline constexpr char kTimerAuto[] = "Timer.Auto";
inline constexpr char kTimerAdvanced[] = "Timer.Advanced";
inline constexpr int kProtocolVersion = 262;
inline constexpr int kModeActive = 0;
inline constexpr int kModePassive = 1;
inline constexpr uint32_t kBt = 1, kIp = 2, kP2p = 4, kSoftAp = 8;

inline const char* LevelName(int level) { return level == 1 ? "Basic" : level == 2 ? "Advanced" : "Auto"; }

// Transport security: the peer pairs and authenticates over the app's attributes.
inline bool TransMode(uint32_t secMode) { return secMode == 2 || secMode == 3; }

inline bool GetInt(const MsgData& data, const char* key, int* out) {
  if (!data) return false;
  auto it = data->find(key);
  if (it == data->end()) return false;
  if (auto* v = std::get_if<int32_t>(&it->second)) {
    *out = *v;
    return true;
  }
  if (auto* v = std::get_if<int64_t>(&it->second)) {
    *out = static_cast<int>(*v);
    return true;
  }
  return false;
}

inline int IntOr(const MsgData& data, const char* key, int fallback) {
  int v = fallback;
  GetInt(data, key, &v);
  return v;
}

inline MsgData Data(std::initializer_list<std::pair<const char*, int>> items) {
  auto d = std::make_shared<FlexMap>();
  for (const auto& [k, v] : items) (*d)[k] = static_cast<int32_t>(v);
  return d;
}

inline std::string Item(const SettingItems& items, AppCommSubTypeEnum key) {
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}

}  // namespace remote_server
}  // namespace rux
