// The app manager as the runtime core sees it: apps registered by id and role, their callbacks
// filed in one delegate per role, and the operations the app protocol and the agents call. This
// first shape logs, checks ids and roles and keeps the callback tables; the app objects, the
// governors and the connection work behind them are not built yet, so every accepted operation
// only logs and answers 0.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "app_manager/app_manager_callback.h"

namespace rux {

enum AppRole : int { kAppRoleServer = 1, kAppRoleClient = 2 };

class IAppManager {
 public:
  virtual int init() = 0;
  virtual int deinit() = 0;
  // 0 registered; -1 refused (app id not allowed, role neither 1 nor 2).
  virtual int registerApp(uint16_t appId, int role, IAppManagerCallback* cb) = 0;
  virtual int startAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                               const std::string& appData, uint16_t securityType) = 0;
  virtual int stopAdvertising(uint16_t appId) = 0;
  virtual int startDiscovery(uint16_t appId, const std::vector<uint8_t>& discData, int discType, int commType,
                             int commDataType, uint16_t securityType) = 0;
  virtual int stopDiscovery(uint16_t appId) = 0;
  virtual int requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) = 0;
  virtual int acceptConnection(uint16_t appId, int role, uint32_t endpointId, uint8_t trusted, int level) = 0;
  virtual int rejectConnection(uint16_t appId, int role, uint32_t endpointId, int reason) = 0;
  virtual int disconnectFromEndPoint(uint16_t appId, int role, uint32_t endpointId) = 0;
  virtual int sendPayload(uint16_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual int destroy(uint16_t appId, int role) = 0;
  virtual ~IAppManager() = default;
};

class AppManager : public IAppManager {
 public:
  static IAppManager* GetInstance();

  int init() override;
  int deinit() override;
  int registerApp(uint16_t appId, int role, IAppManagerCallback* cb) override;
  int startAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                       const std::string& appData, uint16_t securityType) override;
  int stopAdvertising(uint16_t appId) override;
  int startDiscovery(uint16_t appId, const std::vector<uint8_t>& discData, int discType, int commType,
                     int commDataType, uint16_t securityType) override;
  int stopDiscovery(uint16_t appId) override;
  int requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) override;
  int acceptConnection(uint16_t appId, int role, uint32_t endpointId, uint8_t trusted, int level) override;
  int rejectConnection(uint16_t appId, int role, uint32_t endpointId, int reason) override;
  int disconnectFromEndPoint(uint16_t appId, int role, uint32_t endpointId) override;
  int sendPayload(uint16_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int destroy(uint16_t appId, int role) override;

  AppManagerCallbackDelegate& delegate(int role) { return role == kAppRoleClient ? clients_ : servers_; }

 private:
  AppManager() = default;
  AppManagerCallbackDelegate servers_{"server"};
  AppManagerCallbackDelegate clients_{"client"};
};

}  // namespace rux
