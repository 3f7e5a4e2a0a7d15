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

namespace rux {

namespace {
int CountAdvertising(const std::vector<AdvertisingRequest>& requests) {
  int n = 0;
  for (const auto& r : requests) n += r.advertising ? 1 : 0;
  return n;
}
}  // namespace

void AdvertisingManager::Update(const std::vector<AdvertisingRequest>& requests) {
  RUX_LOGI(kTag, "%s: %d apps, %d advertising", "Update", static_cast<int>(requests.size()),
           CountAdvertising(requests));
}

void AdvertisingManager::HotUpdate(const std::vector<AdvertisingRequest>& requests) {
  RUX_LOGI(kTag, "%s: %d apps, %d advertising", "HotUpdate", static_cast<int>(requests.size()),
           CountAdvertising(requests));
}

}  // namespace rux
