// What the remote app client's source files share and nothing else needs: the log tag, the keys of
// its message data, the link kinds of a requesting governor, and the byte and setting helpers.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "common/connset/app_setting.h"

namespace rux {
namespace remote_client {

inline constexpr char kRemoteAppClientTag[] = "RemoteAppClient";
inline constexpr char kKeyRequest[] = "MsgRequestConnection.All";
inline constexpr char kKeyPayload[] = "MsgPayload.All";
inline constexpr char kClientKeyResultCode[] = "result_code";
inline constexpr char kZeroMac[] = "00:00:00:00:00:00";
inline constexpr uint32_t kRmiAttributeLow = 0xBEEF;

// Link kinds of a requesting governor (IGovernor::GetConnType).
inline constexpr int kConnTypeBle = 4;
inline constexpr int kConnTypeBt = 8;
inline constexpr int kConnTypeBr = 16;
inline constexpr int kConnTypeCoap = 32;

inline int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline std::vector<uint8_t> StringToBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::string BytesToString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Peers from version 1.4 on speak protobuf; older ones JSON.
inline bool NewForm(const std::shared_ptr<Endpoint>& ep) { return ep && IsVersionAtLeast14(ep); }

inline const std::string* FindItem(const AppCurrSetting& s, AppCommSubTypeEnum item) {
  auto it = s.setting.find(item);
  return it == s.setting.end() ? nullptr : &it->second;
}

}  // namespace remote_client
}  // namespace rux
