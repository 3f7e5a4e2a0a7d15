#include "connection/connection_manager.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kTag = "connection_mgr";
}

ConnectionManager& ConnectionManager::GetInstance() {
  static ConnectionManager instance;
  return instance;
}

int ConnectionManager::Init() {
  RUX_LOGI(kTag, "Init");
  return 1;
}

int ConnectionManager::Deinit() {
  RUX_LOGI(kTag, "Deinit");
  return 1;
}

}  // namespace rux
