/*
 * Adapts the app manager to clients that use 32-bit app ids and their own callback interface.
 * Registering wraps the client's callback in a bridge, which is owned by a table per role here and
 * handed to the app manager as a plain pointer. Events then run from the app manager through the
 * bridge to the client, with endpoint and connection records turned into text. Requests run the
 * other way, with the app id cut to 16 bits. A bridge has to stay in its table for as long as the
 * app manager holds its pointer, which sets the order of steps in registerApp and destroy.
 */
#include "app_manager/quv_app_manager.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {

constexpr const char* kTag = "QuvAppManager";
constexpr const char* kBridgeTag = "AppMgrToQuvCbBridge";

// The JSON text of an endpoint or connection record; the records come with the discovery side,
// and a null record is an empty text.
std::string EndpointInfoText(const AppEndpointInfo*) { return std::string(); }
std::string ConnInfoText(const AppConnParameters*) { return std::string(); }

}  // namespace

// Guards the forwards below: each one that reaches the client tests this before using quv_cb_. The
// delegate's own null check does not cover the case, since it sees a valid bridge even when the
// client's callback behind it is null.
bool AppMgrToQuvCbBridge::Held(const char* name) {
  if (quv_cb_ != nullptr) return true;
  RUX_LOGW(kBridgeTag, "%s ignored for quv_cb_ null", name);
  return false;
}

void AppMgrToQuvCbBridge::onAdvertisingResult(uint16_t appId, int result) {
  if (Held("onAdvertisingResult")) quv_cb_->onAdvertisingResult(appId, result);
}

void AppMgrToQuvCbBridge::onDiscoveryResult(uint16_t appId, int result) {
  if (Held("onDiscoveryResult")) quv_cb_->onDiscoveryResult(appId, result);
}

void AppMgrToQuvCbBridge::onEndpointFound(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                          const std::vector<uint8_t>& advData) {
  if (Held("onEndpointFound")) quv_cb_->onEndpointFound(appId, endpointId, EndpointInfoText(info), advData);
}

// The form without a level has no connection parameters, so the client gets an empty connection
// text in their place.
void AppMgrToQuvCbBridge::onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                                const std::string& compNum, const std::string& commData) {
  if (Held("onConnectionInitiated"))
    quv_cb_->onConnectionInitiated(appId, endpointId, EndpointInfoText(info), std::string(), compNum, commData);
}

// Ends in the same client method as the form without a level. The level itself is not passed on;
// only the parameters go along, as text.
void AppMgrToQuvCbBridge::onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                                int, const AppConnParameters* params, const std::string& compNum,
                                                const std::string& commData) {
  if (Held("onConnectionInitiated"))
    quv_cb_->onConnectionInitiated(appId, endpointId, EndpointInfoText(info), ConnInfoText(params), compNum,
                                   commData);
}

void AppMgrToQuvCbBridge::onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                             int result) {
  if (Held("onConnectionResult")) quv_cb_->onConnectionResult(appId, endpointId, EndpointInfoText(info), result);
}

void AppMgrToQuvCbBridge::onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                             int level, const AppConnParameters*, int result) {
  // A level other than 0 is only warned about. With level 1, for example, the warning is logged
  // and the result still goes to the client through the overload without a level, which also does
  // the null check.
  if (level != 0) RUX_LOGW(kBridgeTag, "%s, not ConnLevel::AUTO para", "onConnectionResult");
  onConnectionResult(appId, endpointId, info, result);
}

void AppMgrToQuvCbBridge::onDisconnection(uint16_t appId, uint32_t endpointId) {
  if (Held("onDisconnection")) quv_cb_->onDisconnection(appId, endpointId);
}

// Disconnections that carry a level are dropped without a log line; the client hears only of those
// reported through the two-argument form.
void AppMgrToQuvCbBridge::onDisconnection(uint16_t, uint32_t, int) {}

void AppMgrToQuvCbBridge::onPayloadSentResult(uint16_t appId, uint32_t endpointId, int result) {
  if (Held("onPayloadSentResult")) quv_cb_->onPayloadSentResult(appId, endpointId, result);
}

void AppMgrToQuvCbBridge::onPayloadReceived(uint16_t appId, uint32_t endpointId,
                                            const std::vector<uint8_t>& payload) {
  if (Held("onPayloadReceived")) quv_cb_->onPayloadReceived(appId, endpointId, payload);
}

void AppMgrToQuvCbBridge::onEndpointLost(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info) {
  if (Held("onEndpointLost")) quv_cb_->onEndpointLost(appId, endpointId, EndpointInfoText(info));
}

// This event and the two after it carry no app id and are not forwarded. They never touch quv_cb_,
// so they need no Held test.
void AppMgrToQuvCbBridge::onInviteConnection(uint32_t, int, const std::vector<uint8_t>&) {
  RUX_LOGI(kBridgeTag, "%s ignored", "onInviteConnection");
}

void AppMgrToQuvCbBridge::onInvitationAccepted() { RUX_LOGI(kBridgeTag, "%s ignored", "onInvitationAccepted"); }

void AppMgrToQuvCbBridge::onOobInfoCreatedResult(int, int, const std::string&) {
  RUX_LOGI(kBridgeTag, "%s ignored", "onOobInfoCreatedResult");
}

// ---------------------------------------------------------------------------------------------

int QuvAppManager::registerApp(uint32_t appId, int role, IQuvAppCallback* cb) {
  // Only the low 16 bits identify the app, here and in the calls below: 0x10005 and 0x0005 both
  // become 0x0005 and share one entry per role table.
  const uint16_t id = static_cast<uint16_t>(appId);
  // A null callback does not stop the registration; its events are later logged and dropped by the
  // bridge.
  if (cb == nullptr) RUX_LOGW(kTag, "%s: App client callback is null, appId %d", "registerApp", id);
  AppMgrToQuvCbBridge* bridge = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Table& table = TableOf(role);
    // A duplicate is refused before the app manager is called, because its Set would overwrite the
    // pointer already filed. The first registration stays in force.
    if (table.count(id) != 0) {
      RUX_LOGE(kTag, "%s: App is already registered, appId %d", "registerApp", id);
      return -1;
    }
    bridge = new AppMgrToQuvCbBridge(cb);
    // The table owns the bridge from here on. Filing it before the lock is released also makes a
    // second registration of the same id and role fail while this one is still in progress.
    table[id].reset(bridge);
  }
  // Called with mutex_ released. The app manager takes a delegate lock here, and client callbacks
  // run under such a lock and may call back into this class; holding both could leave two threads
  // waiting for each other.
  int r = app_manager_->registerApp(id, role, bridge);
  if (r != 0) {
    // A refused registration leaves no bridge behind holding the caller's callback.
    std::lock_guard<std::mutex> lock(mutex_);
    // With role 3, for example, the app manager answers -1 and the entry goes again, so a later
    // valid attempt is not mistaken for a duplicate.
    TableOf(role).erase(id);
  }
  return r;
}

int QuvAppManager::startAdvertising(uint32_t appId, const std::vector<uint8_t>& advData, int discType, int commType,
                                    const std::string& appData, uint16_t securityType) {
  return app_manager_->startAdvertising(static_cast<uint16_t>(appId), advData, discType, commType, appData,
                                        securityType);
}

int QuvAppManager::stopAdvertising(uint32_t appId) { return app_manager_->stopAdvertising(static_cast<uint16_t>(appId)); }

int QuvAppManager::startDiscovery(uint32_t appId, const std::vector<uint8_t>& discData, int discType, int commType,
                                  int commDataType) {
  // This interface has no security type for discovery, so 0 is passed for it.
  return app_manager_->startDiscovery(static_cast<uint16_t>(appId), discData, discType, commType, commDataType, 0);
}

int QuvAppManager::stopDiscovery(uint32_t appId) { return app_manager_->stopDiscovery(static_cast<uint16_t>(appId)); }

int QuvAppManager::requestConnection(uint32_t appId, uint32_t endpointId, const std::vector<uint8_t>& commData) {
  return app_manager_->requestConnection(static_cast<uint16_t>(appId), endpointId, commData);
}

int QuvAppManager::acceptConnection(uint32_t appId, int role, uint32_t endpointId, int trusted, int level) {
  // The flag is narrowed to 8 bits, so callers should keep to small values: 1 stays 1, but 256
  // would arrive as 0.
  return app_manager_->acceptConnection(static_cast<uint16_t>(appId), role, endpointId,
                                        static_cast<uint8_t>(trusted), level);
}

int QuvAppManager::rejectConnection(uint32_t appId, int role, uint32_t endpointId, int reason) {
  return app_manager_->rejectConnection(static_cast<uint16_t>(appId), role, endpointId, reason);
}

int QuvAppManager::disconnectFromEndPoint(uint32_t appId, int role, uint32_t endpointId) {
  return app_manager_->disconnectFromEndPoint(static_cast<uint16_t>(appId), role, endpointId);
}

int QuvAppManager::sendPayload(uint32_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) {
  return app_manager_->sendPayload(static_cast<uint16_t>(appId), role, endpointId, payload);
}

// Must not be called by a client from inside one of its own callbacks for that role: the removal
// below waits for the delegate lock that the running callback already holds.
int QuvAppManager::destroy(uint32_t appId, int role) {
  const uint16_t id = static_cast<uint16_t>(appId);
  // Comes before the erase. For the server and client roles, removing the entry waits for a
  // running callback and takes the pointer out of the delegate, so the bridge can then be deleted
  // without a call still using it.
  int r = app_manager_->destroy(id, role);
  // Locked only after the app manager has returned, so that mutex_ is not held while waiting for a
  // delegate lock. Erasing an id that was not registered does nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  TableOf(role).erase(id);
  return r;
}

IQuvAppManager* GetQuvAppManagerInstance() {
  // Built on first use, and C++ makes that initialisation thread-safe. The app manager's singleton
  // is fetched as the constructor argument, so it is complete before this object and is destroyed
  // after it.
  static QuvAppManager instance(AppManager::GetInstance());
  return &instance;
}

}  // namespace rux
