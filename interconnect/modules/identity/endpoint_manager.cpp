/*
 * Guards one map of shared records with a mutex. Find hands out another reference to the stored
 * object, so the lock covers the map alone and not the fields of a record.
 */
#include "identity/endpoint_manager.h"

namespace rux {

EndpointManager& EndpointManager::GetInstance() {
  static EndpointManager manager;
  return manager;
}

EndpointManager::EndpointManager() : records_(10) { records_.max_load_factor(1.0f); }

std::shared_ptr<BleDeviceInfo> EndpointManager::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second;
}

void EndpointManager::Add(const std::string& key, std::shared_ptr<BleDeviceInfo> record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[key] = std::move(record);
}

}  // namespace rux
