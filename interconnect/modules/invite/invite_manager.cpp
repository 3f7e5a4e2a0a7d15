#include "invite/invite_manager.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kTag = "InviteManager";
}

InviteManager& InviteManager::GetInstance() {
  static InviteManager instance;
  return instance;
}

int InviteManager::Init() {
  RUX_LOGI(kTag, "InviteManager init.");
  timer_.Start(kTickMs);
  return 0;
}

int InviteManager::DeInit() {
  RUX_LOGI(kTag, "InviteManager deinit.");
  timer_.Stop();
  return 0;
}

void InviteManager::OnTimer(const std::string&) {}

}  // namespace rux
