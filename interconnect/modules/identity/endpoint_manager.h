// The process-wide registry in which the BLE governor keeps one record per device address, so a
// later advertising report that carries only one of the two data texts can be completed. Records
// are shared, never copied, and never removed before the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "identity/ble_device_info.h"

namespace rux {

class EndpointManager {
 public:
  static EndpointManager& GetInstance();
  virtual ~EndpointManager() = default;

  // The record under key (compared as bytes), or an empty pointer.
  std::shared_ptr<BleDeviceInfo> Find(const std::string& key);
  // Stores record under key, replacing what was there; an empty pointer is stored as well.
  void Add(const std::string& key, std::shared_ptr<BleDeviceInfo> record);

 private:
  EndpointManager();

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<BleDeviceInfo>> records_;
};

}  // namespace rux
