/*
 * Keeps the callback pointers of registered apps in one mutex-guarded table per role and answers
 * the operations called on the singleton. Registration checks the app id, then the role, and files
 * the pointer in that role's table, where the delegate's Call later finds it; destroy takes it out
 * again. The tables hold plain pointers and delete none of them, so a callback has to outlive its
 * entry.
 */
#include "app_manager/app_manager.h"

#include "app_manager/name_conversions.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kTag = "AppManager";
}

// A second Set for the same id replaces the earlier pointer without a warning; refusing duplicates
// is left to the caller.
void AppManagerCallbackDelegate::Set(uint16_t appId, IAppManagerCallback* cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_[appId] = cb;
}

// Takes the mutex that Call holds while a callback runs, so it waits for a running callback, and
// after it returns none can start through the removed entry. For the same reason it must not be
// called from inside a callback of this delegate. An absent id is a no-op.
void AppManagerCallbackDelegate::Remove(uint16_t appId) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.erase(appId);
}

void AppManagerCallbackDelegate::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.clear();
}

// Tells whether an entry exists, not whether it can be called: an id filed with a null pointer
// counts here, while Call treats it as unregistered.
bool AppManagerCallbackDelegate::Has(uint16_t appId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.count(appId) != 0;
}

// Call runs this with mutex_ held, so it must not lock it again.
void AppManagerCallbackDelegate::WarnUnregistered(const char* name, int params, uint16_t appId) {
  RUX_LOGW("AppMgrCbDelegate", "%s(%d params), appId:%x callback is unregistered", name, params, appId);
}

IAppManager* AppManager::GetInstance() {
  static AppManager instance;
  return &instance;
}

int AppManager::init() {
  RUX_LOGI(kTag, "init");
  return 0;
}

int AppManager::deinit() {
  RUX_LOGI(kTag, "deinit");
  // Drops the pointers only; the callback objects stay with whoever owns them.
  servers_.Clear();
  clients_.Clear();
  return 0;
}

int AppManager::registerApp(uint16_t appId, int role, IAppManagerCallback* cb) {
  RUX_LOGI(kTag, "registerApp: appId=0x%x, roleType=%d", appId, role);
  if (!IsAppIdAllowed(appId)) {
    RUX_LOGE(kTag, "%s: invalid appId %d", "registerApp", appId);
    return -1;
  }
  if (role != kAppRoleServer && role != kAppRoleClient) {
    RUX_LOGE(kTag, "%s: appId %d invalid roleType:%x", "registerApp", appId, role);
    return -1;
  }
  // The role has to be checked before this point, because delegate() hands back the server table
  // for anything but the client role.
  delegate(role).Set(appId, cb);
  return 0;
}

int AppManager::startAdvertising(uint16_t appId, const std::vector<uint8_t>&, int discType, int commType,
                                 const std::string&, uint16_t) {
  RUX_LOGI(kTag, "startAdvertising: appId=0x%x, discType=0x%x, appCommType=0x%x", appId, discType, commType);
  return 0;
}

int AppManager::stopAdvertising(uint16_t appId) {
  RUX_LOGI(kTag, "stopAdvertising: appId=0x%x", appId);
  return 0;
}

int AppManager::startDiscovery(uint16_t appId, const std::vector<uint8_t>&, int discType, int commType, int,
                               uint16_t) {
  RUX_LOGI(kTag, "startDiscovery: appId=0x%x, discType=0x%x, appCommType=0x%x", appId, discType, commType);
  return 0;
}

int AppManager::stopDiscovery(uint16_t appId) {
  RUX_LOGI(kTag, "stopDiscovery: appId=0x%x", appId);
  return 0;
}

int AppManager::requestConnection(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>&) {
  RUX_LOGD(kTag, "requestConnection: appId %d endPointId 0x%x", appId, endpointId);
  return 0;
}

int AppManager::acceptConnection(uint16_t appId, int role, uint32_t endpointId, uint8_t trusted, int level) {
  RUX_LOGI(kTag, "acceptConnection: appId %d role %d endPointId 0x%x trusted %d level %d", appId, role,
           endpointId, trusted, level);
  return 0;
}

int AppManager::rejectConnection(uint16_t appId, int role, uint32_t endpointId, int reason) {
  RUX_LOGI(kTag, "rejectConnection: appId %d role %d endPointId 0x%x reason %d", appId, role, endpointId, reason);
  return 0;
}

int AppManager::disconnectFromEndPoint(uint16_t appId, int role, uint32_t endpointId) {
  RUX_LOGI(kTag, "disconnectFromEndPoint: appId %d role %d endPointId 0x%x", appId, role, endpointId);
  return 0;
}

int AppManager::sendPayload(uint16_t appId, int role, uint32_t endpointId, const std::vector<uint8_t>& payload) {
  // Payloads may carry an app's secrets: only their size is logged.
  RUX_LOGI(kTag, "sendPayload: appId %d role %d endPointId 0x%x size %zu", appId, role, endpointId, payload.size());
  return 0;
}

int AppManager::destroy(uint16_t appId, int role) {
  RUX_LOGI(kTag, "%s: appId %d role %u", "destroy", appId, static_cast<unsigned>(role));
  // Without this test an unknown role such as 3 would fall through delegate() to the server table
  // and remove that app's server callback. Such a call leaves both tables alone and still answers
  // 0.
  if (role == kAppRoleServer || role == kAppRoleClient) delegate(role).Remove(appId);
  return 0;
}

}  // namespace rux
