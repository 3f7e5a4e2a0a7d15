/*
 * Keeps at most one server object and one client object per app id, and moves most calls on an app
 * onto the App Thread. Such a call copies its arguments into a posted task; the task looks the
 * object up under the mutex of its map, then calls it with the lock released. Registration creates
 * the objects, so a request for an app id that has none is logged and goes no further. When an
 * object's request changes, the whole map is turned into a fresh request list for the attribute,
 * advertising or discovery side. Unloading and RMI sends run directly on the calling thread.
 */
#include "appmanager/app_manager.h"

#include <functional>
#include <utility>

#include "appmanager/local_app_client.h"
#include "appmanager/local_app_server.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/uuid_utils.h"
#include "common/app_types.h"

namespace rux {

namespace {
constexpr const char* kAppManagerTag = "AppManager";
}  // namespace

// ---------------------------------------------------------------------------------------------
// The runtime's environment.

std::shared_ptr<ILocalAppServer> AppManagerEnv::MakeServer(uint16_t appId, IAppManagerInnerCallback* inner) {
  // The inner callback travels as a plain pointer that carries no ownership. DoRegisterApp passes
  // the manager itself, so the manager is what the new object reports its request changes to.
  return std::make_shared<LocalAppServer>(appId, inner);
}

std::shared_ptr<ILocalAppClient> AppManagerEnv::MakeClient(uint16_t appId, IAppManagerInnerCallback* inner) {
  return std::make_shared<LocalAppClient>(appId, inner);
}

void AppManagerEnv::AttributeInit() { AttributeManager::GetInstance()->Init(); }
void AppManagerEnv::AttributeUnInit() { AttributeManager::GetInstance()->UnInit(); }

void AppManagerEnv::AddAppServer(uint16_t appId, const std::shared_ptr<ILocalAppServer>& server) {
  // The cast shares ownership with the pointer in the manager's map, so both refer to one object.
  // A server that does not derive from AppBase would arrive here as a null pointer rather than
  // fail.
  AttributeManager::GetInstance()->AddAppServer(appId, std::dynamic_pointer_cast<AppBase>(server));
}

void AppManagerEnv::AddAppClient(uint16_t appId, const std::shared_ptr<ILocalAppClient>& client) {
  AttributeManager::GetInstance()->AddAppClient(appId, std::dynamic_pointer_cast<AppBase>(client));
}

void AppManagerEnv::RemoveAppServer(uint16_t appId) { AttributeManager::GetInstance()->RemoveAppServer(appId); }
void AppManagerEnv::RemoveAppClient(uint16_t appId) { AttributeManager::GetInstance()->RemoveAppClient(appId); }

void AppManagerEnv::UpdateAttributes(const std::vector<AdvertisingRequest>& requests) {
  // The attribute side gets a reduced copy of the advertising list: the app id and the discovery
  // bits. App data, advertising modes and the advertising flag are left out, and no entry is
  // filtered, so servers that are not advertising are passed on too.
  std::vector<AttrAdvertisingRequest> list;
  for (const AdvertisingRequest& r : requests) {
    AttrAdvertisingRequest a;
    a.appId = r.appId;
    a.discBits = r.discSetting;
    list.push_back(a);
  }
  AttributeManager::GetInstance()->Update(list);
}

void AppManagerEnv::SetRmiInterceptor(IRmiInceptor* inceptor) {
  AttributeManager::GetInstance()->setRmiInterceptor(inceptor);
}

void AppManagerEnv::UpdateAdvertising(const std::vector<AdvertisingRequest>& requests) {
  AdvertisingManager::GetInstance().Update(requests);
}

void AppManagerEnv::HotUpdateAdvertising(const std::vector<AdvertisingRequest>& requests) {
  AdvertisingManager::GetInstance().HotUpdate(requests);
}

void AppManagerEnv::UpdateDiscovery(const std::vector<DiscoveryRequest>& requests) {
  DiscoveryManager::GetInstance().Update(requests);
}

// ---------------------------------------------------------------------------------------------

IAppManager* AppManager::GetInstance() {
  // The environment is declared before the manager on purpose of lifetime: function statics are
  // destroyed in reverse order, so the environment still exists while the manager is being
  // destroyed. Their first-use construction is thread-safe by the language.
  static AppManagerEnv env;
  static AppManager instance(env);
  return &instance;
}

AppManager::AppManager(AppManagerEnv& env)
    : env_(env), threads_(&base::threading::CThreadManager::GetInstance()) {}

AppManager::~AppManager() = default;

// Wraps the body in a std::function, which requires it to be copyable, so a task cannot capture a
// move-only object. The body runs after the caller may have returned, so the callers capture their
// arguments by value; a captured reference to a parameter would dangle. Nothing comes back from
// the post, so callers cannot tell whether the task was taken.
template <class Body>
void AppManager::Post(Body&& body) {
  // Dropped without a log while the registry is not initialised.
  threads_->PostCaught(base::threading::kAppThread, kAppManagerTag, std::function<void()>(std::forward<Body>(body)));
}

// Returns a copy of the shared pointer, which keeps the server alive after the lock is released
// even if another thread removes the map entry meanwhile. Callers must test for null. The lookup
// uses find because operator[] would insert an empty entry for an unknown id.
std::shared_ptr<ILocalAppServer> AppManager::FindServer(uint16_t appId) {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  auto it = local_servers_.find(appId);
  return it == local_servers_.end() ? nullptr : it->second;
}

// Follows the same rule as FindServer, under the clients' own mutex. No code here holds both map
// mutexes at once, so there is no lock order to keep; a change that nests them would have to
// introduce one.
std::shared_ptr<ILocalAppClient> AppManager::FindClient(uint16_t appId) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  auto it = local_clients_.find(appId);
  return it == local_clients_.end() ? nullptr : it->second;
}

void AppManager::init() {
  RUX_LOGI(kAppManagerTag, "registerConnectionListener");
  env_.AttributeInit();
  env_.QueryCertWhenLogin();
}

void AppManager::deinit() {
  // Runs on the calling thread, not as a task. The attribute manager is shut down while the
  // objects still exist, and the identity is cleared only after both maps have been emptied.
  env_.AttributeUnInit();
  // The objects are let go outside the locks: their destructors may call back.
  std::map<uint16_t, std::shared_ptr<ILocalAppClient>> clients;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // The swap leaves an empty map behind and holds the lock just for the exchange. A destructor
    // that came back into FindClient under the lock would lock the same std::mutex twice on one
    // thread. Tasks that run after this find no client and only log.
    clients.swap(local_clients_);
  }
  // Drops the map's references, not necessarily the objects: a client that a running task has
  // already looked up lives until that task lets go of its pointer.
  clients.clear();
  std::map<uint16_t, std::shared_ptr<ILocalAppServer>> servers;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    servers.swap(local_servers_);
  }
  servers.clear();
  RUX_LOGI(kAppManagerTag, "degisterConnectionListener");
  env_.ClearIdentity();
}

int AppManager::registerApp(uint16_t appId, uint32_t role, IAppManagerCallback* cb) {
  RUX_LOGI(kAppManagerTag, "registerApp: appId=0x%x, roleType=%d", appId, static_cast<int>(role));
  // Both checks come before any state is touched, so a refused registration returns -1 with no
  // callback stored and no task posted.
  if (!IsAppIdAllowed(appId)) {
    RUX_LOGE(kAppManagerTag, "%s: invalid appId %d", "registerApp", appId);
    return -1;
  }
  // The comparison is exact, so a value that combines the two roles is refused. An app that needs
  // a server and a client registers twice, once per role.
  if (role != kAppRoleServer && role != kAppRoleClient) {
    RUX_LOGE(kAppManagerTag, "%s: appId %d invalid roleType:%x", "registerApp", appId, role);
    return -1;
  }
  // The callback is stored on the calling thread before the task is posted, so it is already in
  // place when the object is created on the App Thread.
  delegate(role).registerCallback(appId, cb);
  Post([this, appId, role] { DoRegisterApp(appId, role); });
  // Zero means the registration was accepted. The object may not exist yet, so a direct lookup
  // such as the one in sendRmiMessage can still miss it right after this return.
  return 0;
}

// Creates the object for the role, or reuses the one already there. Registering the same app id
// and role again keeps the object and its attribute entry and only clears the remote peers it
// knows, so pointers held elsewhere stay valid.
void AppManager::DoRegisterApp(uint16_t appId, uint32_t role) {
  if (role & kAppRoleServer) {
    std::shared_ptr<ILocalAppServer> existing = FindServer(appId);
    if (existing) {
      existing->clearRemoteAppClients();
      RUX_LOGI(kAppManagerTag, "%s: updated server appId %d", "DoRegisterApp", appId);
      return;
    }
    std::shared_ptr<ILocalAppServer> server = env_.MakeServer(appId, this);
    // The id and the callback are set before the server enters the map. Other threads can find it
    // from the moment it is inserted, and must not meet a half-prepared object.
    server->setAppUuid(MakeAppUuid(appId));
    server->setCallback(&server_cbs_);
    {
      // The lookup above and this insertion take the lock separately. That does not create
      // duplicates because objects are inserted only by this function, which registerApp runs as
      // an App Thread task; calling it from another thread would break this.
      std::lock_guard<std::mutex> lock(servers_mutex_);
      local_servers_[appId] = server;
    }
    // Called after the lock is released, so the attribute manager's work neither blocks other
    // lookups nor risks coming back to a mutex that is already held.
    env_.AddAppServer(appId, server);
    RUX_LOGI(kAppManagerTag, "%s: add new server appId %d", "DoRegisterApp", appId);
  } else if (role & kAppRoleClient) {
    std::shared_ptr<ILocalAppClient> existing = FindClient(appId);
    if (existing) {
      existing->clearAppServers();
      RUX_LOGI(kAppManagerTag, "%s: updated client appId %d", "DoRegisterApp", appId);
      return;
    }
    std::shared_ptr<ILocalAppClient> client = env_.MakeClient(appId, this);
    client->setAppUuid(MakeAppUuid(appId));
    // All clients share the one client_cbs_ member, as all servers share server_cbs_. The address
    // stays valid as long as the manager does.
    client->setCallback(&client_cbs_);
    {
      std::lock_guard<std::mutex> lock(clients_mutex_);
      local_clients_[appId] = client;
    }
    env_.AddAppClient(appId, client);
    RUX_LOGI(kAppManagerTag, "%s: add new client appId %d", "DoRegisterApp", appId);
  }
}

void AppManager::startAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, uint32_t discType,
                                  uint32_t appCommType, const std::string& privateSetting, uint16_t securityType) {
  RUX_LOGI(kAppManagerTag, "startAdvertising: appId=0x%x, discType=0x%x, appCommType=0x%x", appId, discType,
           appCommType);
  Post([this, appId, advData, discType, appCommType, privateSetting, securityType] {
    DoStartAdvertising(appId, advData, discType, appCommType, privateSetting, securityType);
  });
}

void AppManager::DoStartAdvertising(uint16_t appId, const std::vector<uint8_t>& advData, uint32_t discType,
                                    uint32_t appCommType, const std::string& privateSetting, uint16_t securityType) {
  RUX_LOGI(kAppManagerTag, "%s: appId %d", "DoStartAdvertising", appId);
  std::shared_ptr<ILocalAppServer> server = FindServer(appId);
  if (!server) {
    RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", "DoStartAdvertising", appId);
    return;
  }
  server->startAdvertising(advData, discType, appCommType, privateSetting, securityType);
}

void AppManager::stopAdvertising(uint16_t appId) {
  RUX_LOGI(kAppManagerTag, "stopAdvertising: appId=0x%x", appId);
  Post([this, appId] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d", "DoStopAdvertising", appId);
    std::shared_ptr<ILocalAppServer> server = FindServer(appId);
    if (!server) {
      RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", "DoStopAdvertising", appId);
      return;
    }
    server->stopAdvertising();
  });
}

void AppManager::updateAdvertising(uint16_t appId, const RUXServiceProto::ServerUpdateService& update) {
  // The task holds its own copy of the message, so the caller may change or destroy its message as
  // soon as this returns.
  Post([this, appId, update] { DoUpdateAdvertising(appId, update); });
}

void AppManager::DoUpdateAdvertising(uint16_t appId, const RUXServiceProto::ServerUpdateService& update) {
  RUX_LOGI(kAppManagerTag, "%s: appId %d", "DoUpdateAdvertising", appId);
  std::shared_ptr<ILocalAppServer> server = FindServer(appId);
  if (!server) {
    RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", "DoUpdateAdvertising", appId);
    return;
  }
  // The message carries the app data as a string of raw bytes, which is copied by its full length,
  // so zero bytes inside it survive. Empty data becomes an empty vector and is still passed on,
  // next to the message's separate updateappdata value.
  const std::string& data = update.appdata();
  server->updateAdvertising(std::vector<uint8_t>(data.begin(), data.end()), update.updateappdata(),
                            static_cast<uint32_t>(update.disctype()), static_cast<uint32_t>(update.advmode()),
                            static_cast<uint32_t>(update.notifyvalue()));
}

void AppManager::startDiscovery(uint16_t appId, const std::vector<uint8_t>& commData, uint32_t discType,
                                uint32_t appCommType, uint32_t dataType, uint16_t securityType) {
  RUX_LOGD(kAppManagerTag, "startDiscovery: appId=0x%x, discType=0x%x, appCommType=0x%x", appId, discType, appCommType);
  Post([this, appId, commData, discType, appCommType, dataType, securityType] {
    DoStartDiscovery(appId, commData, discType, appCommType, dataType, securityType);
  });
}

void AppManager::DoStartDiscovery(uint16_t appId, const std::vector<uint8_t>& commData, uint32_t discType,
                                  uint32_t appCommType, uint32_t dataType, uint16_t securityType) {
  RUX_LOGD(kAppManagerTag, "%s: appId %d", "DoStartDiscovery", appId);
  std::shared_ptr<ILocalAppClient> client = FindClient(appId);
  if (!client) {
    RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoStartDiscovery", appId);
    return;
  }
  client->startDiscovery(commData, discType, appCommType, dataType, securityType);
}

void AppManager::stopDiscovery(uint16_t appId) {
  RUX_LOGD(kAppManagerTag, "stopDiscovery: appId=0x%x", appId);
  Post([this, appId] {
    RUX_LOGD(kAppManagerTag, "%s: appId %d", "DoStopDiscovery", appId);
    std::shared_ptr<ILocalAppClient> client = FindClient(appId);
    if (!client) {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoStopDiscovery", appId);
      return;
    }
    client->stopDiscovery();
  });
}

// The request has no return value, and a missing client ends in a log line: nothing is reported to
// the app's callback from here. Any outcome the app sees has to come from the client object.
void AppManager::requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) {
  RUX_LOGD(kAppManagerTag, "requestConnection: appId %d endPointId 0x%x", appId, endpointId);
  Post([this, appId, endpointId, commData] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d endPointId 0x%x", "DoRequestConnection", appId, endpointId);
    std::shared_ptr<ILocalAppClient> client = FindClient(appId);
    if (!client) {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoRequestConnection", appId);
      return;
    }
    client->requestConnection(endpointId, commData);
  });
}

void AppManager::requestConnectionOfLevel(uint16_t appId, uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                          uint32_t connLevel, uint32_t linkRole,
                                          const std::vector<uint8_t>& commData, uint16_t securityType) {
  Post([this, appId, endpointId, commType, dataType, connLevel, linkRole, commData, securityType] {
    DoRequestConnectionOfLevel(appId, endpointId, commType, dataType, connLevel, linkRole, commData, securityType);
  });
}

void AppManager::DoRequestConnectionOfLevel(uint16_t appId, uint32_t endpointId, uint32_t commType,
                                            uint32_t dataType, uint32_t connLevel, uint32_t linkRole,
                                            const std::vector<uint8_t>& commData, uint16_t securityType) {
  RUX_LOGI(kAppManagerTag,
           "%s: appId %d endPointId %#x, commType %#x dataType %#x connlevel %#x role %#x commData size %d",
           "DoRequestConnectionOfLevel", appId, endpointId, commType, dataType, connLevel, linkRole,
           static_cast<int>(commData.size()));
  std::shared_ptr<ILocalAppClient> client = FindClient(appId);
  if (!client) {
    RUX_LOGE(kAppManagerTag, "%s level: client was not found. appId %d", "DoRequestConnectionOfLevel", appId);
    return;
  }
  client->requestConnectionOfLevel(endpointId, commType, dataType, connLevel, linkRole, commData, securityType);
}

// Runs exactly one of the two callables, and only when the object for that role exists. It does so
// before returning, so the callers' lambdas may capture by reference, unlike the bodies given to
// Post. The local shared pointer keeps the object alive during the call. Any other role value does
// nothing and is not logged here; the task name serves the log lines alone.
template <class OnServer, class OnClient>
void AppManager::DispatchByRole(const char* task, uint16_t appId, uint32_t role, OnServer&& onServer,
                                OnClient&& onClient) {
  if (role == kAppRoleClient) {
    std::shared_ptr<ILocalAppClient> client = FindClient(appId);
    if (!client) {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", task, appId);
      return;
    }
    onClient(*client);
  } else if (role == kAppRoleServer) {
    std::shared_ptr<ILocalAppServer> server = FindServer(appId);
    if (!server) {
      RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", task, appId);
      return;
    }
    onServer(*server);
  }
}

void AppManager::acceptConnection(uint16_t appId, uint32_t role, uint32_t endpointId, bool trusted,
                                  uint32_t connLevel) {
  Post([this, appId, role, endpointId, trusted, connLevel] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d role %u endPointId 0x%x trusted %d", "DoAcceptConnection", appId, role,
             endpointId, trusted ? 1 : 0);
    // The connection level reaches only the client; the server's accept takes the endpoint and the
    // trusted flag.
    DispatchByRole(
        "DoAcceptConnection", appId, role, [&](ILocalAppServer& s) { s.acceptConnection(endpointId, trusted); },
        [&](ILocalAppClient& c) { c.acceptConnection(endpointId, trusted, connLevel); });
  });
}

void AppManager::rejectConnection(uint16_t appId, uint32_t role, uint32_t endpointId, uint32_t connLevel) {
  Post([this, appId, role, endpointId, connLevel] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d role %u endPointId 0x%x", "DoRejectConnection", appId, role, endpointId);
    DispatchByRole(
        "DoRejectConnection", appId, role, [&](ILocalAppServer& s) { s.rejectConnection(endpointId); },
        [&](ILocalAppClient& c) { c.rejectConnection(endpointId, connLevel); });
  });
}

void AppManager::disconnectFromEndPoint(uint16_t appId, uint32_t role, uint32_t endpointId) {
  Post([this, appId, role, endpointId] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d role %u endPointId 0x%x", "DoDisconnectFromEndPoint", appId, role,
             endpointId);
    DispatchByRole(
        "DoDisconnectFromEndPoint", appId, role, [&](ILocalAppServer& s) { s.disconnectFromEndPoint(endpointId); },
        [&](ILocalAppClient& c) { c.disconnectFromEndPoint(endpointId); });
  });
}

void AppManager::disconnectFromEndPointOfLevel(uint16_t appId, uint32_t role, uint32_t endpointId,
                                               uint32_t connLevel, uint32_t reason) {
  RUX_LOGI(kAppManagerTag, "disconnectFromEndPoint: appId=0x%x", appId);
  Post([this, appId, role, endpointId, connLevel, reason] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d role %u endPointId 0x%x connLevel 0x%x reason %d",
             "DoDisconnectFromEndPointOfLevel", appId, role, endpointId, connLevel, static_cast<int>(reason));
    // The server is given the level but not the reason, the client both. The extra arguments also
    // select the overload: without a level, the same method name is the plain disconnect used by
    // disconnectFromEndPoint.
    DispatchByRole(
        "DoDisconnectFromEndPointOfLevel", appId, role,
        [&](ILocalAppServer& s) { s.disconnectFromEndPoint(endpointId, connLevel); },
        [&](ILocalAppClient& c) { c.disconnectFromEndPoint(endpointId, connLevel, reason); });
  });
}

void AppManager::sendPayload(uint16_t appId, uint32_t role, uint32_t endpointId,
                             const std::vector<uint8_t>& payload) {
  RUX_LOGD(kAppManagerTag, "sendPayload: appId=0x%x", appId);
  Post([this, appId, role, endpointId, payload] {
    RUX_LOGD(kAppManagerTag, "%s: appId %d role %u endPointId 0x%x", "DoSendPayload", appId, role, endpointId);
    DispatchByRole(
        "DoSendPayload", appId, role, [&](ILocalAppServer& s) { s.sendPayload(endpointId, payload); },
        [&](ILocalAppClient& c) { c.sendPayload(endpointId, payload); });
  });
}

void AppManager::destroy(uint16_t appId, uint32_t role) {
  RUX_LOGI(kAppManagerTag, "%s: appId %d role %u", "destroy", appId, role);
  // The callback is removed at once on the calling thread, while the teardown waits for the App
  // Thread, so the disconnects in DoDestroy run after the app's callback was unregistered. The
  // check keeps other role values away from delegate; their task is still posted but matches no
  // branch later.
  if (role == kAppRoleServer || role == kAppRoleClient) delegate(role).unregisterCallback(appId);
  Post([this, appId, role] { DoDestroy(appId, role); });
}

void AppManager::DoDestroy(uint16_t appId, uint32_t role) {
  RUX_LOGI(kAppManagerTag, "%s: appId %d role %u", "DoDestroy", appId, role);
  if (role == kAppRoleClient) {
    if (std::shared_ptr<ILocalAppClient> client = FindClient(appId)) {
      // Connections are dropped first, then a running discovery is stopped, then the client is
      // destroyed. The client is still in the map during all three, so a request update raised by
      // them still lists it with its current state.
      client->disconnectAllEndPoint();
      if (client->isDiscovering()) client->stopDiscovery();
      client->destroy();
    } else {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoDestroy", appId);
    }
  } else if (role == kAppRoleServer) {
    if (std::shared_ptr<ILocalAppServer> server = FindServer(appId)) {
      server->disconnectAllEndPointSync();
      if (server->isAdvertising()) server->stopAdvertising();
    } else {
      RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", "DoDestroy", appId);
    }
  }
  // Reached even when no object was found. That does no harm to the map, because deRegisterApp
  // returns when the entry is missing.
  deRegisterApp(appId, role);
}

void AppManager::deRegisterApp(uint16_t appId, uint32_t role) {
  RUX_LOGI(kAppManagerTag, "%s: appId %d role %u", "deRegisterApp", appId, role);
  // The erased entry is let go after the lock: the object may be destroyed with it.
  if (role == kAppRoleClient) {
    // The attribute side is told first, whether or not the map has an entry, and before the lock
    // is taken.
    env_.RemoveAppClient(appId);
    std::shared_ptr<ILocalAppClient> gone;
    {
      std::lock_guard<std::mutex> lock(clients_mutex_);
      auto it = local_clients_.find(appId);
      if (it == local_clients_.end()) return;
      // Moving the pointer out makes the erase below destroy an empty pointer while the lock is
      // held. The variable is declared outside the locked block, so the last reference can go only
      // after the mutex is free.
      gone = std::move(it->second);
      local_clients_.erase(it);
    }
  } else if (role == kAppRoleServer) {
    env_.RemoveAppServer(appId);
    std::shared_ptr<ILocalAppServer> gone;
    {
      std::lock_guard<std::mutex> lock(servers_mutex_);
      auto it = local_servers_.find(appId);
      if (it == local_servers_.end()) return;
      gone = std::move(it->second);
      local_servers_.erase(it);
    }
  }
}

void AppManager::acceptInvitation(int appId, const std::string&) {
  // No app object takes an accepted invitation: only logged.
  RUX_LOGI(kAppManagerTag, "%s: appId %d", "acceptInvitation", appId);
}

void AppManager::inviteConnection(int appId, const RUXServiceProto::InviteParam& param) {
  Post([this, appId, param] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d", "DoInviteConnection", appId);
    // The map is keyed by 16-bit ids, so the lookup uses the low 16 bits of the int id, while the
    // log lines print it whole.
    std::shared_ptr<ILocalAppClient> client = FindClient(static_cast<uint16_t>(appId));
    if (!client) {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoInviteConnection", appId);
      return;
    }
    client->inviteConnection(param);
  });
}

void AppManager::abortInvitation(int appId, const RUXServiceProto::InviteParam& param) {
  Post([this, appId, param] {
    RUX_LOGI(kAppManagerTag, "%s: appId %d", "DoAbortInvitation", appId);
    std::shared_ptr<ILocalAppClient> client = FindClient(static_cast<uint16_t>(appId));
    if (!client) {
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "DoAbortInvitation", appId);
      return;
    }
    client->abortInvitation(param);
  });
}

// Not posted, because the caller needs the result: the lookup and the send run on the calling
// thread and can overlap with App Thread tasks on the same object. The looked-up shared pointer
// keeps the object alive if it is deregistered during the send.
int AppManager::sendRmiMessage(uint16_t appId, uint8_t role, uint32_t endpointId, uint32_t discType,
                               const std::vector<uint8_t>& payload) {
  RUX_LOGD(kAppManagerTag, "%s: appId %d role %u endPointId %#x, discType %#x, payload size %d", "sendRmiMessage",
           appId, static_cast<unsigned>(role), endpointId, discType, static_cast<int>(payload.size()));
  // This value is returned for an unknown role or a missing object. Otherwise the object's own
  // result is passed through unchanged.
  int result = -1;
  if (role == kAppRoleClient) {
    if (std::shared_ptr<ILocalAppClient> client = FindClient(appId))
      result = client->sendRmiMessage(endpointId, discType, payload);
    else
      RUX_LOGE(kAppManagerTag, "%s: client was not found. appId %d", "sendRmiMessage", appId);
  } else if (role == kAppRoleServer) {
    if (std::shared_ptr<ILocalAppServer> server = FindServer(appId))
      result = server->sendRmiMessage(endpointId, discType, payload);
    else
      RUX_LOGE(kAppManagerTag, "%s: server was not found. appId %d", "sendRmiMessage", appId);
  }
  RUX_LOGD(kAppManagerTag, "%s: result %d", "sendRmiMessage", result);
  return result;
}

void AppManager::registerRmiInceptor(IRmiInceptor* inceptor) { env_.SetRmiInterceptor(inceptor); }

void AppManager::onAccountChanged() {
  RUX_LOGI(kAppManagerTag, "%s", "onAccountChanged");
  // The objects and their state machines are driven only on the App Thread.
  Post([this] { DoAccountChanged(); });
}

void AppManager::DoAccountChanged() {
  // The pointers are copied under the lock and the objects called without it. A disconnect or
  // account change that led back to FindClient or OnDiscoveringRequestUpdated would otherwise wait
  // for a mutex its own thread holds.
  std::vector<std::shared_ptr<ILocalAppClient>> clients;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (const auto& e : local_clients_) clients.push_back(e.second);
  }
  for (const auto& c : clients) {
    // Each object hears of the account change before its connections are dropped, and all clients
    // are handled before the first server.
    c->onAccountChanged();
    c->disconnectAllEndPoint();
  }
  std::vector<std::shared_ptr<ILocalAppServer>> servers;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (const auto& e : local_servers_) servers.push_back(e.second);
  }
  for (const auto& s : servers) {
    s->onAccountChanged();
    s->disconnectAllEndPointSync();
  }
}

// Rebuilds the list from every registered server, not just the one that changed; the app id is
// used only for the log. Servers that are not advertising stay in the list with the flag false, so
// a stop shows up as a changed flag rather than a missing entry.
void AppManager::OnAdvertisingRequestUpdated(uint16_t appId, uint32_t change, uint32_t value) {
  RUX_LOGD(kAppManagerTag, "%s: appId %d op %u", "OnAdvertisingRequestUpdated", appId, change);
  std::vector<std::pair<uint16_t, std::shared_ptr<ILocalAppServer>>> servers;
  {
    // Takes a snapshot so that the servers are queried with the lock released. Servers added or
    // removed afterwards are not seen until the next update.
    std::lock_guard<std::mutex> lock(servers_mutex_);
    servers.assign(local_servers_.begin(), local_servers_.end());
  }
  std::vector<AdvertisingRequest> list;
  list.reserve(servers.size());
  for (const auto& e : servers) {
    AdvertisingRequest r;
    r.appId = e.first;
    r.discSetting = e.second->discType();
    r.app = e.second;
    r.advertising = e.second->isAdvertising();
    // Held in a named vector so that begin and end below come from the same container; two
    // separate calls could return two different temporaries.
    std::vector<uint8_t> data = e.second->advData();
    r.appData.assign(data.begin(), data.end());
    r.advModes = e.second->advModes();
    list.push_back(std::move(r));
  }
  // Releases the snapshot's references before the managers are called, so from here on only what
  // the list entries themselves hold is passed along.
  servers.clear();
  // Picks the update by change and value. A start refreshes the attributes before advertising, and
  // is the only change that touches them. The hot update needs both kRequestUpdated and
  // kHotUpdateValue: an update with another value, or any other change such as a stop, takes the
  // full advertising update at the end.
  if (change == kRequestStarted) {
    env_.UpdateAttributes(list);
    env_.UpdateAdvertising(list);
  } else if (change == kRequestUpdated && value == kHotUpdateValue) {
    env_.HotUpdateAdvertising(list);
  } else {
    env_.UpdateAdvertising(list);
  }
}

// The discovery counterpart of OnAdvertisingRequestUpdated: a full list is built from a snapshot
// of all clients. The kind of change is only logged, since one update call serves them all and
// each entry carries its own discovering flag.
void AppManager::OnDiscoveringRequestUpdated(uint16_t appId, uint32_t change) {
  RUX_LOGD(kAppManagerTag, "%s: appId %d op %u", "OnDiscoveringRequestUpdated", appId, change);
  std::vector<std::pair<uint16_t, std::shared_ptr<ILocalAppClient>>> clients;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    RUX_LOGD(kAppManagerTag, "local_clients_ size %d", static_cast<int>(local_clients_.size()));
    clients.assign(local_clients_.begin(), local_clients_.end());
  }
  std::vector<DiscoveryRequest> list;
  list.reserve(clients.size());
  for (const auto& e : clients) {
    DiscoveryRequest r;
    r.appId = e.first;
    r.discType = e.second->discType();
    r.app = e.second;
    r.discovering = e.second->isDiscovering();
    // Set to false for every client, so no request made from this list asks for these results.
    r.bonjourResults = false;
    list.push_back(std::move(r));
  }
  clients.clear();
  RUX_LOGD(kAppManagerTag, "%s, discovery manager update", "OnDiscoveringRequestUpdated");
  // Called without the lock and after the snapshot is cleared, so the discovery side may come back
  // into the manager from here.
  env_.UpdateDiscovery(list);
}

}  // namespace rux
