#include "discovery/discovery_manager.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kTag = "DiscoveryManager";
}

DiscoveryManager& DiscoveryManager::GetInstance() {
  static DiscoveryManager instance;
  return instance;
}

int DiscoveryManager::Init() {
  RUX_LOGD(kTag, "DiscoveryManager init.");
  timer_.Start(kTickMs);
  return 0;
}

int DiscoveryManager::DeInit() {
  RUX_LOGD(kTag, "DiscoveryManager deinit.");
  timer_.Stop();
  return 0;
}

void DiscoveryManager::OnTimer(const std::string&) {}

}  // namespace rux

namespace rux {

void DiscoveryManager::Update(const std::vector<DiscoveryRequest>& requests) {
  int discovering = 0;
  for (const auto& r : requests) discovering += r.discovering ? 1 : 0;
  RUX_LOGI(kTag, "%s: %d apps, %d discovering", "Update", static_cast<int>(requests.size()), discovering);
}

}  // namespace rux
