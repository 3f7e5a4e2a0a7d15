/*
 * Routes each app-layer report to the callback registered under its app id, using a map from id to
 * raw pointer guarded by one mutex. Registration fills the map and unregistration empties it.
 * Almost every report method wraps its arguments in a lambda and hands it to Forward, which does
 * the lookup, the call and the logging for a missing id. An app must therefore be registered
 * before its reports begin, since a report that finds no entry is not kept for later.
 */
#include "appmanager/app_manager_callback.h"

#include <utility>

#include "base/log/rux_log.h"

namespace rux {

namespace {
constexpr const char* kAppManagerCallbackTag = "AppManagerCallbackDelegate";
}

void AppManagerCallbackDelegate::registerCallback(int appId, IAppManagerCallback* cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This check runs before the null check, so a null callback for a registered id logs both
  // warnings and the earlier callback stays in place. Ids are logged in hex: 26 appears as 1a.
  if (callbacks_.count(appId) != 0) RUX_LOGW(kAppManagerCallbackTag, "appId:%x callback already registered", appId);
  if (cb == nullptr) {
    RUX_LOGW(kAppManagerCallbackTag, "appId:%x callback:%p register ignored!!", appId, static_cast<void*>(cb));
    return;
  }
  // Assignment through the index replaces an existing entry, where insert would keep the old
  // pointer. The pointer must stay valid until it is replaced or unregisterCallback has returned.
  callbacks_[appId] = cb;
  RUX_LOGD(kAppManagerCallbackTag, "appId:%x callback:%p registered", appId, static_cast<void*>(cb));
}

// Waits for the mutex, so a report being forwarded finishes before the entry goes. An unknown id
// is only logged, which makes a second call harmless.
void AppManagerCallbackDelegate::unregisterCallback(int appId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = callbacks_.find(appId);
  if (it == callbacks_.end()) {
    RUX_LOGE(kAppManagerCallbackTag, "appId:%x callback already unregistered", appId);
    return;
  }
  RUX_LOGD(kAppManagerCallbackTag, "appId:%x callback:%p unregistered", appId, static_cast<void*>(it->second));
  callbacks_.erase(it);
}

// The answer holds only while the lock does; another thread may change the entry as soon as this
// returns.
bool AppManagerCallbackDelegate::hasCallback(int appId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.count(appId) != 0;
}

// The template can be defined here rather than in the header because it is private and its callers
// are all below. It runs fn at most once and before returning, which is why the callers' lambdas
// may capture by reference.
template <class Fn>
void AppManagerCallbackDelegate::Forward(int appId, const char* name, int params, Fn&& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = callbacks_.find(appId);
  if (it == callbacks_.end()) {
    // With params 3, a report for the unregistered id 26 logs "onDisconnection(3 params), appId:1a
    // callback is unregistered"; with 0 the count is left out.
    if (params != 0)
      RUX_LOGW(kAppManagerCallbackTag, "%s(%d params), appId:%x callback is unregistered", name, params, appId);
    else
      RUX_LOGW(kAppManagerCallbackTag, "%s, appId:%x callback is unregistered", name, appId);
    return;
  }
  // Still under the lock, so the entry cannot be erased between lookup and call. A slow callback
  // holds up registration, hasCallback and other reports of this delegate, and a callback must not
  // call back into the same delegate.
  fn(it->second);
}

void AppManagerCallbackDelegate::onAdvertisingResult(int appId, int result) {
  Forward(appId, "onAdvertisingResult", 0, [&](IAppManagerCallback* cb) { cb->onAdvertisingResult(appId, result); });
}

void AppManagerCallbackDelegate::onDiscoveryResult(int appId, int result) {
  Forward(appId, "onDiscoveryResult", 0, [&](IAppManagerCallback* cb) { cb->onDiscoveryResult(appId, result); });
}

void AppManagerCallbackDelegate::onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                                                 const std::vector<uint8_t>& appData) {
  // The info pointer and data are passed on uncopied.
  Forward(appId, "onEndpointFound", 0,
          [&](IAppManagerCallback* cb) { cb->onEndpointFound(appId, endpointId, info, appData); });
}

void AppManagerCallbackDelegate::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                                       std::string compareNumber,
                                                       const std::string& privateSetting) {
  // The count includes appId: id, endpoint, info, compare number and private setting make 5.
  Forward(appId, "onConnectionInitiated", 5, [&](IAppManagerCallback* cb) {
    // Moving the by-value string is sound because the lambda runs at most once; with no callback
    // registered it is never moved.
    cb->onConnectionInitiated(appId, endpointId, info, std::move(compareNumber), privateSetting);
  });
}

void AppManagerCallbackDelegate::onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                                       int connLevel, const AppConnectionInfo* connInfo,
                                                       std::string compareNumber,
                                                       const std::string& privateSetting) {
  Forward(appId, "onConnectionInitiated", 7, [&](IAppManagerCallback* cb) {
    cb->onConnectionInitiated(appId, endpointId, info, connLevel, connInfo, std::move(compareNumber),
                              privateSetting);
  });
}

void AppManagerCallbackDelegate::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info,
                                                    int result) {
  Forward(appId, "onConnectionResult", 4,
          [&](IAppManagerCallback* cb) { cb->onConnectionResult(appId, endpointId, info, result); });
}

void AppManagerCallbackDelegate::onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info,
                                                    int connLevel, const AppConnectionInfo* connInfo, int result) {
  Forward(appId, "onConnectionResult", 6, [&](IAppManagerCallback* cb) {
    cb->onConnectionResult(appId, endpointId, info, connLevel, connInfo, result);
  });
}

void AppManagerCallbackDelegate::onDisconnection(int appId, int endpointId) {
  Forward(appId, "onDisconnection", 2, [&](IAppManagerCallback* cb) { cb->onDisconnection(appId, endpointId); });
}

void AppManagerCallbackDelegate::onDisconnection(int appId, int endpointId, int connLevel) {
  Forward(appId, "onDisconnection", 3,
          [&](IAppManagerCallback* cb) { cb->onDisconnection(appId, endpointId, connLevel); });
}

void AppManagerCallbackDelegate::onPayloadSentResult(int appId, int endpointId, int result) {
  Forward(appId, "onPayloadSentResult", 0,
          [&](IAppManagerCallback* cb) { cb->onPayloadSentResult(appId, endpointId, result); });
}

void AppManagerCallbackDelegate::onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) {
  Forward(appId, "onPayloadReceived", 0,
          [&](IAppManagerCallback* cb) { cb->onPayloadReceived(appId, endpointId, payload); });
}

void AppManagerCallbackDelegate::onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) {
  Forward(appId, "onEndpointLost", 0, [&](IAppManagerCallback* cb) { cb->onEndpointLost(appId, endpointId, info); });
}

void AppManagerCallbackDelegate::onInviteConnection(int appId, int code, const std::string& text) {
  Forward(appId, "onInviteConnection", 0, [&](IAppManagerCallback* cb) { cb->onInviteConnection(appId, code, text); });
}

void AppManagerCallbackDelegate::onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                                                      const std::vector<uint8_t>& appData) {
  Forward(appId, "onInvitationAccepted", 0,
          [&](IAppManagerCallback* cb) { cb->onInvitationAccepted(appId, endpointId, info, appData); });
}

// The first argument is a request id; looking it up in the map could reach an unrelated app with
// the same number.
void AppManagerCallbackDelegate::onOobInfoCreatedResult(int, int, const std::string&) {}

}  // namespace rux
