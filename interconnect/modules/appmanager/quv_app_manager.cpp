/*
 * Adapts the app manager to a legacy interface in both directions. Downward, QuvAppManager narrows
 * and casts the legacy arguments, forwards each operation to the app manager, and answers with a
 * plain status. Upward, the bridge made at registration receives the app manager's callbacks on
 * the calling thread and passes them to the legacy callback, turning records into JSON on the way.
 * The two bridge maps own the bridges while the app manager uses raw pointers to them, so an entry
 * has to outlive its registration. The mutex covers the maps only and is not held while the app
 * manager is called.
 */
#include "appmanager/quv_app_manager.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/log/rux_log.h"
#include "common/app_types.h"

namespace rux {

namespace {

constexpr const char* kQuvAppManagerTag = "rux-tag";

// nlohmann::json keeps object members in a std::map, so dump() writes them sorted by name; its
// default error handler throws on invalid UTF-8.
template <class Build>
std::string JsonText(Build&& build) {
  // The record is built inside the try as well as dumped, so an exception from either step ends
  // here as a log line and an empty text. The callback that asked for the text still goes out,
  // just without it.
  try {
    return build().dump();
  } catch (const std::exception& e) {
    RUX_LOGE(kQuvAppManagerTag, "Exception %s", e.what());
    return std::string();
  }
}

}  // namespace

// The members are named for the legacy reader and differ from the field names: btAddr goes out as
// bdAddr and mac as wifiMac. Sorting puts them in the order bdAddr, commType, idhash, ip, name,
// wifiMac, whatever the order of the assignments.
std::string EndpointInfoJson(const AppEndPointInfo* info) {
  if (info == nullptr) return std::string();
  return JsonText([info] {
    nlohmann::json j;
    j["name"] = info->name;
    j["commType"] = AppCommTypeToString(static_cast<uint32_t>(info->commType));
    j["ip"] = info->bonjourIp;
    j["wifiMac"] = info->mac;
    j["bdAddr"] = info->btAddr;
    j["idhash"] = info->shortIdHash;
    return j;
  });
}

std::string ConnectionInfoJson(const AppConnectionInfo* info) {
  if (info == nullptr) return std::string();
  return JsonText([info] {
    nlohmann::json j;
    j["connType"] = RUXAppConnTypeToString(info->connType);
    j["commType"] = AppCommTypeToString(static_cast<uint32_t>(info->commType));
    // The doubled braces matter: a list of name and value pairs becomes a JSON object, while a
    // single {"bdAddr", address} would become an array of two strings. The nested members are
    // sorted too, giving localIP, mac, remoteIP.
    j["wifiConfig"] = {{"localIP", info->localIp}, {"remoteIP", info->peerIp}, {"mac", info->mac}};
    j["btConfig"] = {{"bdAddr", info->btAddr}};
    return j;
  });
}

// ---------------------------------------------------------------------------------------------
// Bridge.

void AppMgrToQuvCbBridge::onAdvertisingResult(int appId, int result) {
  // quv_cb_ is set in the constructor and not changed afterwards, so this test and the call below
  // need no lock. The same guard opens the other forwarding callbacks.
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onAdvertisingResult(appId:%d, result:%d) ignored for quv_cb_ null", appId, result);
    return;
  }
  quv_cb_->onAdvertisingResult(appId, result);
}

void AppMgrToQuvCbBridge::onDiscoveryResult(int appId, int result) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onDiscoveryResult(appId:%d, result:%d) ignored for quv_cb_ null", appId, result);
    return;
  }
  quv_cb_->onDiscoveryResult(appId, result);
}

void AppMgrToQuvCbBridge::onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                                          const std::vector<uint8_t>& appData) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onEndpointFound(appId:%d, appEndPointId:%d) ignored for quv_cb_ null", appId,
             endpointId);
    return;
  }
  quv_cb_->onEndpointFound(appId, endpointId, EndpointInfoJson(info), appData);
}

void AppMgrToQuvCbBridge::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                                std::string compareNumber, const std::string& privateSetting) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onConnectionInitiated(appId:%d, appEndPointId:%d) ignored for quv_cb_ null", appId,
             endpointId);
    return;
  }
  // This form has no connection record, so the connection text is empty, the same text the longer
  // form sends when its record is null.
  quv_cb_->onConnectionInitiated(appId, endpointId, EndpointInfoJson(info), std::string(), compareNumber,
                                 privateSetting);
}

void AppMgrToQuvCbBridge::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                                int connLevel, const AppConnectionInfo* connInfo,
                                                std::string compareNumber, const std::string& privateSetting) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag,
             "onConnectionInitiated(appId:%d, appEndPointId:%d, connLevel:%d) ignored for quv_cb_ null", appId,
             endpointId, connLevel);
    return;
  }
  // The legacy call has no parameter for connLevel, so the level appears only in the warning
  // above; the connection record does go through, as JSON.
  quv_cb_->onConnectionInitiated(appId, endpointId, EndpointInfoJson(info), ConnectionInfoJson(connInfo),
                                 compareNumber, privateSetting);
}

void AppMgrToQuvCbBridge::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) {
  // Logged ahead of the null check, so a result leaves a trace even when there is no callback to
  // take it.
  RUX_LOGI(kQuvAppManagerTag, "onConnectionResult(appId:%d, epId:%d, result:%d", appId, endpointId, result);
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onConnectionResult(appId:%d, appEndPointId:%d, result:%d) ignored for quv_cb_ null",
             appId, endpointId, result);
    return;
  }
  quv_cb_->onConnectionResult(appId, endpointId, EndpointInfoJson(info), result);
}

void AppMgrToQuvCbBridge::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                             const AppConnectionInfo*, int result) {
  // A level other than 0 is only warned about: the result is still delivered through the shorter
  // form, which also does the null check. The connection record is dropped because the legacy
  // result call has no place for it.
  if (connLevel != 0) RUX_LOGW(kQuvAppManagerTag, "%s, not ConnLevel::AUTO para", "onConnectionResult");
  onConnectionResult(appId, endpointId, info, result);
}

void AppMgrToQuvCbBridge::onDisconnection(int appId, int endpointId) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onDisconnection(appId:%d, appEndPointId:%d) ignored for quv_cb_ null", appId,
             endpointId);
    return;
  }
  quv_cb_->onDisconnection(appId, endpointId);
}

void AppMgrToQuvCbBridge::onDisconnection(int appId, int endpointId, int connLevel) {
  // As with the connection result, a nonzero level causes a warning and the disconnection is still
  // delivered.
  if (connLevel != 0) RUX_LOGW(kQuvAppManagerTag, "%s, not ConnLevel::AUTO para", "onDisconnection");
  onDisconnection(appId, endpointId);
}

void AppMgrToQuvCbBridge::onPayloadSentResult(int appId, int endpointId, int result) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onPayloadSentResult(appId:%d, appEndPointId:%d, result:%d) ignored for quv_cb_ null",
             appId, endpointId, result);
    return;
  }
  quv_cb_->onPayloadSentResult(appId, endpointId, result);
}

void AppMgrToQuvCbBridge::onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onPayloadReceived(appId:%d, appEndPointId:%d) ignored for quv_cb_ null", appId,
             endpointId);
    return;
  }
  quv_cb_->onPayloadReceived(appId, endpointId, payload);
}

void AppMgrToQuvCbBridge::onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) {
  if (quv_cb_ == nullptr) {
    RUX_LOGW(kQuvAppManagerTag, "onEndpointLost(appId:%d, appEndPointId:%d) ignored for quv_cb_ null", appId,
             endpointId);
    return;
  }
  quv_cb_->onEndpointLost(appId, endpointId, EndpointInfoJson(info));
}

// The legacy interface has no counterpart for this callback or the two after it, so they end in a
// log line even when a legacy callback is set.
void AppMgrToQuvCbBridge::onInviteConnection(int appId, int code, const std::string&) {
  RUX_LOGW(kQuvAppManagerTag, "onInviteConnection(appId:%d, code:%d) ignored for sdk not cared", appId, code);
}

void AppMgrToQuvCbBridge::onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo*,
                                               const std::vector<uint8_t>&) {
  RUX_LOGW(kQuvAppManagerTag, "onInvitationAccepted(appId:%d, appEndPointId:%d) ignored for sdk not cared", appId,
           endpointId);
}

void AppMgrToQuvCbBridge::onOobInfoCreatedResult(int requestId, int code, const std::string&) {
  RUX_LOGW(kQuvAppManagerTag, "onOobInfoCreatedResult(requestId:%d, code:%d) ignored for sdk not cared", requestId,
           code);
}

// ---------------------------------------------------------------------------------------------
// Facade.

int QuvAppManager::init() {
  app_manager_->init();
  return 0;
}

// The bridges stay in their maps, so an app id registered before this call is still refused by
// registerApp until destroy removes it.
int QuvAppManager::deinit() {
  app_manager_->deinit();
  return 0;
}

int QuvAppManager::registerApp(uint32_t appId, int role, IQuvAppCallback* cb) {
  // The narrowed id is both the map key and the id given to the app manager, and destroy narrows
  // the same way, so the two sides agree. Only the low 16 bits count: 65537 and 1 name the same
  // entry.
  const uint16_t id = static_cast<uint16_t>(appId);
  // A null callback does not stop the registration; the bridge is made anyway and logs what it
  // would have forwarded.
  if (cb == nullptr) RUX_LOGW(kQuvAppManagerTag, "%s: App client callback is null, appId %d", "registerApp", id);
  AppMgrToQuvCbBridge* bridge = nullptr;
  {
    // The duplicate check and the insertion share one lock, so of two threads registering the same
    // id and role only one gets past it. The same id may be held once in each map.
    std::lock_guard<std::mutex> lock(mutex_);
    Bridges& bridges = BridgesOf(role);
    if (bridges.count(id) != 0) {
      RUX_LOGE(kQuvAppManagerTag, "%s: App is already registered, appId %d", "registerApp", id);
      return -1;
    }
    bridge = new AppMgrToQuvCbBridge(cb);
    // The map takes ownership before the app manager sees the bridge, so the raw pointer used
    // after the lock is released refers to an object that is already owned.
    bridges[id].reset(bridge);
  }
  // Called without the mutex, so a callback or another facade call made meanwhile does not wait on
  // it. The bridge is already complete and can take callbacks from this point on.
  int r = app_manager_->registerApp(id, static_cast<uint32_t>(role), bridge);
  if (r != 0) {
    // A refused registration (an id or role the app manager does not take) leaves no bridge that
    // would block a later registration of the id in another role.
    std::lock_guard<std::mutex> lock(mutex_);
    BridgesOf(role).erase(id);
  }
  return r;
}

int QuvAppManager::startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                                    const std::string& privateSetting) {
  // The legacy call carries no security type, so a fixed one is supplied here and in
  // startDiscovery. The 0 returned says only that the request was forwarded; the outcome arrives
  // through onAdvertisingResult.
  app_manager_->startAdvertising(static_cast<uint16_t>(appId), advData, static_cast<uint32_t>(discType),
                                 static_cast<uint32_t>(commType), privateSetting, QUV_ZEB_SEC_NONE);
  return 0;
}

int QuvAppManager::stopAdvertising(uint32_t appId) {
  app_manager_->stopAdvertising(static_cast<uint16_t>(appId));
  return 0;
}

int QuvAppManager::startDiscovery(uint32_t appId, const std::vector<uint8_t>& commData, int discType, int commType,
                                  int dataType) {
  app_manager_->startDiscovery(static_cast<uint16_t>(appId), commData, static_cast<uint32_t>(discType),
                               static_cast<uint32_t>(commType), static_cast<uint32_t>(dataType), QUV_ZEB_SEC_NONE);
  return 0;
}

int QuvAppManager::stopDiscovery(uint32_t appId) {
  app_manager_->stopDiscovery(static_cast<uint16_t>(appId));
  return 0;
}

int QuvAppManager::requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) {
  app_manager_->requestConnection(static_cast<uint16_t>(appId), endpointId, commData);
  return 0;
}

int QuvAppManager::acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int connLevel) {
  // Only the low byte of trusted is tested: 1 and 255 give true, while 0 and 256 give false.
  app_manager_->acceptConnection(static_cast<uint16_t>(appId), static_cast<uint32_t>(role), endpointId,
                                 static_cast<uint8_t>(trusted) != 0, static_cast<uint32_t>(connLevel));
  return 0;
}

int QuvAppManager::rejectConnection(uint32_t appId, int role, uint32_t endpointId, int connLevel) {
  app_manager_->rejectConnection(static_cast<uint16_t>(appId), static_cast<uint32_t>(role), endpointId,
                                 static_cast<uint32_t>(connLevel));
  return 0;
}

int QuvAppManager::disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) {
  app_manager_->disconnectFromEndPoint(static_cast<uint16_t>(appId), static_cast<uint32_t>(role), endpointId);
  return 0;
}

int QuvAppManager::sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) {
  app_manager_->sendPayload(static_cast<uint16_t>(appId), static_cast<uint32_t>(role), endpointId, payload);
  return 0;
}

int QuvAppManager::destroy(uint32_t appId, int role) {
  // The role must be the one used at registration, since it selects the map as well as the app
  // manager's entry.
  const uint16_t id = static_cast<uint16_t>(appId);
  // When destroy returns, the delegate no longer reaches the bridge and runs none of its calls.
  app_manager_->destroy(id, static_cast<uint32_t>(role));
  // Erasing frees the bridge, so it has to come after the app manager's destroy; the other way
  // round, a late callback would run on a deleted object. Erasing an id that is not in the map
  // does nothing, and 0 is returned all the same.
  std::lock_guard<std::mutex> lock(mutex_);
  BridgesOf(role).erase(id);
  return 0;
}

IQuvAppManager* GetQuvAppManagerInstance() {
  // Built on the first call, and C++ guarantees that concurrent first calls construct it once. The
  // app manager pointer is fetched at that moment and kept for the life of the facade. Callers get
  // a pointer they do not own and must not delete.
  static QuvAppManager instance(AppManager::GetInstance());
  return &instance;
}

}  // namespace rux
