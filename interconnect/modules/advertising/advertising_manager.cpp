#include "advertising/advertising_manager.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kTag = "AdvertisingManager";
}

AdvertisingManager& AdvertisingManager::GetInstance() {
  static AdvertisingManager instance;
  return instance;
}

int AdvertisingManager::Init() {
  RUX_LOGD(kTag, "AdvertisingManager init.");
  timer_.Start(kTickMs);
  return 0;
}

int AdvertisingManager::DeInit() {
  RUX_LOGD(kTag, "AdvertisingManager deinit.");
  timer_.Stop();
  return 0;
}

void AdvertisingManager::OnTimer(const std::string&) {}

}  // namespace rux
