// The app-protocol adapter over the app manager: one IQuvAppCallback per app, reached through a
// bridge that turns the app manager's callbacks into the app protocol's arguments (records become
// their JSON texts).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_manager/app_manager.h"

namespace rux {

// Carries calls from an app protocol down to the app manager and events back up, with one bridge
// object for each app id and role registered. Calls enter through the adapter class, which keeps a
// pointer to the app manager and two tables of bridges, one for clients and one for servers.
// Events travel the other way: the app manager calls an override on a bridge, which holds the
// callback the app gave. Registration supplies that callback, and the adapter owns the bridges but
// neither the callback objects nor the app manager.
class IQuvAppCallback {
 public:
  virtual void onAdvertisingResult(uint32_t appId, int32_t result) = 0;
  virtual void onDiscoveryResult(uint32_t appId, int32_t result) = 0;
  virtual void onEndpointFound(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                               const std::vector<uint8_t>& advData) = 0;
  // No argument of these callbacks tells the role, so an app that registers one callback object as
  // both client and server cannot tell from the arguments which side an event belongs to.
  virtual void onConnectionInitiated(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                                     const std::string& connInfo, const std::string& compNum,
                                     const std::string& commData) = 0;
  virtual void onConnectionResult(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo,
                                  int32_t result) = 0;
  virtual void onDisconnection(uint32_t appId, uint32_t endpointId) = 0;
  virtual void onPayloadSentResult(uint32_t appId, uint32_t endpointId, int32_t result) = 0;
  virtual void onPayloadReceived(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual void onEndpointLost(uint32_t appId, uint32_t endpointId, const std::string& endpointInfo) = 0;

 protected:
  // Protected and not virtual: nobody can delete a callback through this interface, so its
  // lifetime stays with whoever created it.
  ~IQuvAppCallback() = default;
};

class IQuvAppManager {
 public:
  virtual ~IQuvAppManager() = default;
  virtual int init() = 0;
  virtual int deinit() = 0;
  // 0 registered; -1 when the adapter holds the app id for that role already, or the app manager's
  // refusal.
  virtual int registerApp(uint32_t appId, int role, IQuvAppCallback* cb) = 0;
  // Advertising, discovery and requestConnection take no role, while the calls from
  // acceptConnection on do: one app id may be registered once per role, and those calls could mean
  // either registration.
  virtual int startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                               const std::string& appData, uint16_t securityType) = 0;
  virtual int stopAdvertising(uint32_t appId) = 0;
  virtual int startDiscovery(uint32_t appId, const std::vector<uint8_t>& discData, int discType, int commType,
                             int commDataType) = 0;
  virtual int stopDiscovery(uint32_t appId) = 0;
  virtual int requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) = 0;
  virtual int acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int level) = 0;
  virtual int rejectConnection(uint32_t appId, int role, uint32_t endpointId, int reason) = 0;
  virtual int disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) = 0;
  virtual int sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual int destroy(uint32_t appId, int role) = 0;
};

// The app manager's callback for one app registered through the adapter; holds the app protocol's
// callback without owning it.
class AppMgrToQuvCbBridge : public IAppManagerCallback {
 public:
  // The pointer is kept as given, so the callback object must stay alive for as long as the bridge
  // can still receive events.
  explicit AppMgrToQuvCbBridge(IQuvAppCallback* cb) : quv_cb_(cb) {}
  void onAdvertisingResult(uint16_t appId, int result) override;
  void onDiscoveryResult(uint16_t appId, int result) override;
  void onEndpointFound(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                       const std::vector<uint8_t>& advData) override;
  void onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                             const std::string& compNum, const std::string& commData) override;
  // This overload adds a level and connection parameters to the one above. The app's callback has
  // a single onConnectionInitiated without a level argument, so both overloads have just that one
  // counterpart on the app's side.
  void onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int level,
                             const AppConnParameters* params, const std::string& compNum,
                             const std::string& commData) override;
  void onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int result) override;
  void onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int level,
                          const AppConnParameters* params, int result) override;
  void onDisconnection(uint16_t appId, uint32_t endpointId) override;
  // The app's onDisconnection has no level argument either, so the level given here has no place
  // of its own in that call.
  void onDisconnection(uint16_t appId, uint32_t endpointId, int level) override;
  void onPayloadSentResult(uint16_t appId, uint32_t endpointId, int result) override;
  void onPayloadReceived(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  void onEndpointLost(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info) override;
  // This event and the two after it have no counterpart in IQuvAppCallback; the overrides are here
  // because the bridge implements the app manager's whole callback interface.
  void onInviteConnection(uint32_t endpointId, int code, const std::vector<uint8_t>& data) override;
  void onInvitationAccepted() override;
  void onOobInfoCreatedResult(int requestId, int code, const std::string& info) override;

 private:
  bool Held(const char* name);
  IQuvAppCallback* quv_cb_;
};

// Owns the bridges through the tables' unique_ptr, so erasing an entry destroys its bridge. An
// entry must therefore not go while the app manager may still call that bridge.
class QuvAppManager : public IQuvAppManager {
 public:
  // Stores the app manager without taking ownership; it has to outlive this adapter.
  explicit QuvAppManager(IAppManager* appManager) : app_manager_(appManager) {}
  int init() override { return app_manager_->init(); }
  // Goes straight to the app manager and leaves both tables as they are, so the bridges registered
  // earlier are still held after it.
  int deinit() override { return app_manager_->deinit(); }
  int registerApp(uint32_t appId, int role, IQuvAppCallback* cb) override;
  int startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                       const std::string& appData, uint16_t securityType) override;
  int stopAdvertising(uint32_t appId) override;
  int startDiscovery(uint32_t appId, const std::vector<uint8_t>& discData, int discType, int commType,
                     int commDataType) override;
  int stopDiscovery(uint32_t appId) override;
  int requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) override;
  int acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int level) override;
  int rejectConnection(uint32_t appId, int role, uint32_t endpointId, int reason) override;
  int disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) override;
  int sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int destroy(uint32_t appId, int role) override;

 private:
  using Table = std::map<uint16_t, std::unique_ptr<AppMgrToQuvCbBridge>>;
  // Every role other than kAppRoleClient selects the server table; no role is refused here. The
  // function takes no lock and returns a reference into the adapter, so a caller that needs mutex_
  // has to hold it for as long as it uses the table.
  Table& TableOf(int role) { return role == kAppRoleClient ? clients_ : servers_; }
  IAppManager* app_manager_;
  std::mutex mutex_;
  // The key is the 16-bit app id that the app manager's callbacks carry, while the adapter's
  // public methods take 32 bits. Two tables let the same id be present once as client and once as
  // server.
  Table clients_;
  Table servers_;
};

IQuvAppManager* GetQuvAppManagerInstance();

}  // namespace rux
