// The app objects as the app manager drives them: one local app server per app registered in the
// server role (the advertising side), one local app client per app in the client role (the
// discovering side). The manager calls them only on the App Thread, never while it holds one of
// its table locks; they report request changes back through IAppManagerInnerCallback from inside
// those calls, and results to the app through the delegate given by setCallback.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "advertising/advertising_manager.h"
#include "appmanager/app_manager_callback.h"
#include "discovery/discovery_manager.h"

namespace rux {

class Endpoint;
class ZebConnectAdvData;

// Change values of the inner callback.
enum AppRequestChange : uint32_t { kRequestStarted = 0, kRequestStopped = 1, kRequestUpdated = 2 };
// The update value that asks for a hot update of the advertising.
constexpr uint32_t kHotUpdateValue = 1;

class IAppManagerInnerCallback {
 public:
  // (id, 0, 0) on start, (id, 1, 0) on stop, (id, 2, value) after an update.
  virtual void OnAdvertisingRequestUpdated(uint16_t appId, uint32_t change, uint32_t value) = 0;
  // (id, 0) on start, (id, 1) on stop.
  virtual void OnDiscoveringRequestUpdated(uint16_t appId, uint32_t change) = 0;

 protected:
  ~IAppManagerInnerCallback() = default;
};

// The part every app object shares.
class IAppObject {
 public:
  virtual ~IAppObject() = default;
  virtual void setAppUuid(const std::string& uuid) = 0;
  virtual void setCallback(IAppManagerCallback* cb) = 0;
  virtual uint32_t discType() const = 0;  // the app's discovery-type mask
  virtual void onAccountChanged() = 0;
  virtual void sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  // Runs on the caller's thread; the send result, -1 when the endpoint has no peer object.
  virtual int sendRmiMessage(uint32_t endpointId, uint32_t discType, const std::vector<uint8_t>& payload) = 0;
};

class ILocalAppServer : public IAppObject, public IAdvertisingApp {
 public:
  virtual void startAdvertising(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                                const std::string& privateData, uint16_t securityType) = 0;
  virtual void stopAdvertising() = 0;
  virtual void updateAdvertising(const std::vector<uint8_t>& data, bool replaceData, uint32_t discTypeMask,
                                 uint32_t advMode, uint32_t value) = 0;
  virtual void acceptConnection(uint32_t endpointId, bool trusted) = 0;
  virtual void rejectConnection(uint32_t endpointId) = 0;
  virtual void disconnectFromEndPoint(uint32_t endpointId) = 0;
  virtual void disconnectFromEndPoint(uint32_t endpointId, uint32_t connLevel) = 0;
  virtual void disconnectAllEndPointSync() = 0;
  virtual void clearRemoteAppClients() = 0;
  // The request the advertising snapshot copies.
  virtual bool isAdvertising() const = 0;
  virtual std::vector<uint8_t> advData() const = 0;
  virtual std::map<uint32_t, uint32_t> advModes() const = 0;  // discovery type to advertising mode
};

class ILocalAppClient : public IAppObject, public IDiscoveringApp {
 public:
  virtual void startDiscovery(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                              uint32_t dataType, uint16_t securityType) = 0;
  virtual void stopDiscovery() = 0;
  virtual void requestConnection(uint32_t endpointId, const std::vector<uint8_t>& data) = 0;
  virtual void requestConnectionOfLevel(uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                        uint32_t connLevel, uint32_t linkRole, const std::vector<uint8_t>& data,
                                        uint16_t securityType) = 0;
  virtual void inviteConnection(const RUXServiceProto::InviteParam& param) = 0;
  virtual void abortInvitation(const RUXServiceProto::InviteParam& param) = 0;
  virtual void acceptConnection(uint32_t endpointId, bool trusted, uint32_t connLevel) = 0;
  virtual void rejectConnection(uint32_t endpointId, uint32_t connLevel) = 0;
  virtual void disconnectFromEndPoint(uint32_t endpointId) = 0;
  virtual void disconnectFromEndPoint(uint32_t endpointId, uint32_t connLevel, uint32_t reason) = 0;
  virtual void disconnectAllEndPoint() = 0;
  // Drops the app callback and lets the remote servers go.
  virtual void destroy() = 0;
  virtual void clearAppServers() = 0;
  virtual bool isDiscovering() const = 0;
};

}  // namespace rux
