// The app manager: the single entry through which the runtime drives the app layer. It keeps one
// local app server per app registered in the server role (1) and one local app client per app in
// the client role (2), and one callback delegate per role through which those objects report to
// whoever registered the app.
//
// Every request that changes state is posted as its own task to the "App Thread" (registry thread
// 1) and returns at once: the tasks run one at a time in posting order, so the app objects see the
// requests of all callers in the order they were made, and only that thread drives them. Requests
// made while the thread registry is not initialised (before start, after stop) are dropped.
// registerApp and destroy change the delegate at once, before their task is queued; sendRmiMessage
// and registerRmiInceptor run on the caller's thread.
//
// Locks: each table has its own non-recursive lock, held only to look up, insert, erase or copy
// entries; no app object is ever called, made or destroyed while a table lock is held, so an
// object that calls back into the manager (sendRmiMessage, the inner callbacks) cannot deadlock
// it. Table entries are the only long-lived strong references to the app objects; request
// snapshots hold weak ones.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "advertising/advertising_manager.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/app_objects.h"
#include "discovery/discovery_manager.h"

namespace base {
namespace threading {
class CThreadManager;
}
}  // namespace base

namespace rux {

class IRmiInceptor;  // the remote-method controller's interceptor, passed through

enum AppRole : uint32_t { kAppRoleServer = 1, kAppRoleClient = 2 };

class IAppManager {
 public:
  virtual ~IAppManager() = default;
  virtual void init() = 0;
  virtual void deinit() = 0;
  // 0 when the callback was filed and the registration posted; -1 when the app id or the role was
  // refused (logged), so that a caller can tell which apps it owns.
  virtual int registerApp(uint16_t appId, uint32_t role, IAppManagerCallback* cb) = 0;
  virtual void startAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, uint32_t discType,
                                uint32_t appCommType, const std::string& privateSetting, uint16_t securityType) = 0;
  virtual void stopAdvertising(uint16_t appId) = 0;
  virtual void updateAdvertising(uint16_t appId, const RUXServiceProto::ServerUpdateService& update) = 0;
  virtual void startDiscovery(uint16_t appId, const std::vector<uint8_t>& commData, uint32_t discType,
                              uint32_t appCommType, uint32_t dataType, uint16_t securityType) = 0;
  virtual void stopDiscovery(uint16_t appId) = 0;
  virtual void requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) = 0;
  virtual void requestConnectionOfLevel(uint16_t appId, uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                        uint32_t connLevel, uint32_t linkRole, const std::vector<uint8_t>& commData,
                                        uint16_t securityType) = 0;
  virtual void acceptConnection(uint16_t appId, uint32_t role, uint32_t endpointId, bool trusted,
                                uint32_t connLevel) = 0;
  virtual void rejectConnection(uint16_t appId, uint32_t role, uint32_t endpointId, uint32_t connLevel) = 0;
  virtual void disconnectFromEndPoint(uint16_t appId, uint32_t role, uint32_t endpointId) = 0;
  virtual void disconnectFromEndPointOfLevel(uint16_t appId, uint32_t role, uint32_t endpointId, uint32_t connLevel,
                                             uint32_t reason) = 0;
  virtual void sendPayload(uint16_t appId, uint32_t role, uint32_t endpointId,
                           const std::vector<uint8_t>& payload) = 0;
  virtual void destroy(uint16_t appId, uint32_t role) = 0;
  virtual void acceptInvitation(int appId, const std::string& invitation) = 0;
  virtual void inviteConnection(int appId, const RUXServiceProto::InviteParam& param) = 0;
  virtual void abortInvitation(int appId, const RUXServiceProto::InviteParam& param) = 0;
  virtual int sendRmiMessage(uint16_t appId, uint8_t role, uint32_t endpointId, uint32_t discType,
                             const std::vector<uint8_t>& payload) = 0;
  virtual void registerRmiInceptor(IRmiInceptor* inceptor) = 0;
  virtual void onAccountChanged() = 0;
};

// What the app manager drives beside its app objects: the maker of those objects, the attribute
// manager, the device identity and the advertising and discovery managers. The runtime's own is
// used unless a test hands in another. The identity module's operations do nothing here.
class AppManagerEnv {
 public:
  virtual ~AppManagerEnv() = default;
  virtual std::shared_ptr<ILocalAppServer> MakeServer(uint16_t appId, IAppManagerInnerCallback* inner);
  virtual std::shared_ptr<ILocalAppClient> MakeClient(uint16_t appId, IAppManagerInnerCallback* inner);
  // Attribute manager.
  virtual void AttributeInit();
  virtual void AttributeUnInit();
  virtual void AddAppServer(uint16_t appId, const std::shared_ptr<ILocalAppServer>& server);
  virtual void AddAppClient(uint16_t appId, const std::shared_ptr<ILocalAppClient>& client);
  virtual void RemoveAppServer(uint16_t appId);
  virtual void RemoveAppClient(uint16_t appId);
  virtual void UpdateAttributes(const std::vector<AdvertisingRequest>& requests);
  virtual void SetRmiInterceptor(IRmiInceptor* inceptor);
  // Device identity.
  virtual void QueryCertWhenLogin() {}
  virtual void ClearIdentity() {}
  // Advertising and discovery managers.
  virtual void UpdateAdvertising(const std::vector<AdvertisingRequest>& requests);
  virtual void HotUpdateAdvertising(const std::vector<AdvertisingRequest>& requests);
  virtual void UpdateDiscovery(const std::vector<DiscoveryRequest>& requests);
};

class AppManager final : public IAppManagerInnerCallback, public IAppManager {
 public:
  // The process-wide manager, made on first use with the runtime's environment.
  static IAppManager* GetInstance();
  // A manager of its own over env (tests); env outlives it.
  explicit AppManager(AppManagerEnv& env);
  ~AppManager() override;

  void init() override;
  void deinit() override;
  int registerApp(uint16_t appId, uint32_t role, IAppManagerCallback* cb) override;
  void startAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, uint32_t discType, uint32_t appCommType,
                        const std::string& privateSetting, uint16_t securityType) override;
  void stopAdvertising(uint16_t appId) override;
  void updateAdvertising(uint16_t appId, const RUXServiceProto::ServerUpdateService& update) override;
  void startDiscovery(uint16_t appId, const std::vector<uint8_t>& commData, uint32_t discType, uint32_t appCommType,
                      uint32_t dataType, uint16_t securityType) override;
  void stopDiscovery(uint16_t appId) override;
  void requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) override;
  void requestConnectionOfLevel(uint16_t appId, uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                uint32_t connLevel, uint32_t linkRole, const std::vector<uint8_t>& commData,
                                uint16_t securityType) override;
  void acceptConnection(uint16_t appId, uint32_t role, uint32_t endpointId, bool trusted,
                        uint32_t connLevel) override;
  void rejectConnection(uint16_t appId, uint32_t role, uint32_t endpointId, uint32_t connLevel) override;
  void disconnectFromEndPoint(uint16_t appId, uint32_t role, uint32_t endpointId) override;
  void disconnectFromEndPointOfLevel(uint16_t appId, uint32_t role, uint32_t endpointId, uint32_t connLevel,
                                     uint32_t reason) override;
  void sendPayload(uint16_t appId, uint32_t role, uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  void destroy(uint16_t appId, uint32_t role) override;
  void acceptInvitation(int appId, const std::string& invitation) override;
  void inviteConnection(int appId, const RUXServiceProto::InviteParam& param) override;
  void abortInvitation(int appId, const RUXServiceProto::InviteParam& param) override;
  int sendRmiMessage(uint16_t appId, uint8_t role, uint32_t endpointId, uint32_t discType,
                     const std::vector<uint8_t>& payload) override;
  void registerRmiInceptor(IRmiInceptor* inceptor) override;
  void onAccountChanged() override;

  void OnAdvertisingRequestUpdated(uint16_t appId, uint32_t change, uint32_t value) override;
  void OnDiscoveringRequestUpdated(uint16_t appId, uint32_t change) override;

  // The delegate of a role (1 server, anything else client), as the app objects hold it.
  AppManagerCallbackDelegate& delegate(uint32_t role) { return role == kAppRoleServer ? server_cbs_ : client_cbs_; }

 private:
  template <class Body>
  void Post(Body&& body);
  std::shared_ptr<ILocalAppServer> FindServer(uint16_t appId);
  std::shared_ptr<ILocalAppClient> FindClient(uint16_t appId);

  void DoRegisterApp(uint16_t appId, uint32_t role);
  void DoDestroy(uint16_t appId, uint32_t role);
  void deRegisterApp(uint16_t appId, uint32_t role);
  void DoStartAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, uint32_t discType,
                          uint32_t appCommType, const std::string& privateSetting, uint16_t securityType);
  void DoUpdateAdvertising(uint16_t appId, const RUXServiceProto::ServerUpdateService& update);
  void DoStartDiscovery(uint16_t appId, const std::vector<uint8_t>& commData, uint32_t discType,
                        uint32_t appCommType, uint32_t dataType, uint16_t securityType);
  void DoRequestConnectionOfLevel(uint16_t appId, uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                  uint32_t connLevel, uint32_t linkRole, const std::vector<uint8_t>& commData,
                                  uint16_t securityType);
  // Runs onServer or onClient with the app of the role after logging line; other roles only log.
  template <class OnServer, class OnClient>
  void DispatchByRole(const char* task, uint16_t appId, uint32_t role, OnServer&& onServer, OnClient&& onClient);
  void DoAccountChanged();

  AppManagerEnv& env_;
  std::mutex clients_mutex_;
  std::map<uint16_t, std::shared_ptr<ILocalAppClient>> local_clients_;
  AppManagerCallbackDelegate client_cbs_;
  std::mutex servers_mutex_;
  std::map<uint16_t, std::shared_ptr<ILocalAppServer>> local_servers_;
  AppManagerCallbackDelegate server_cbs_;
  base::threading::CThreadManager* threads_;
};

}  // namespace rux
