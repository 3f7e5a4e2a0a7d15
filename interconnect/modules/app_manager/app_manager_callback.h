// The per-app callback interface of the app manager and the delegate that routes a callback to
// the app registered for its id and role.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rux {

struct AppEndpointInfo;    // the endpoint description record of the discovery side
struct AppConnParameters;  // the connection parameters of a level connection

class IAppManagerCallback {
 public:
  virtual void onAdvertisingResult(uint16_t appId, int result) = 0;
  virtual void onDiscoveryResult(uint16_t appId, int result) = 0;
  virtual void onEndpointFound(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                               const std::vector<uint8_t>& advData) = 0;
  virtual void onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info,
                                     const std::string& compNum, const std::string& commData) = 0;
  virtual void onConnectionInitiated(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int level,
                                     const AppConnParameters* params, const std::string& compNum,
                                     const std::string& commData) = 0;
  virtual void onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int result) = 0;
  virtual void onConnectionResult(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info, int level,
                                  const AppConnParameters* params, int result) = 0;
  virtual void onDisconnection(uint16_t appId, uint32_t endpointId) = 0;
  virtual void onDisconnection(uint16_t appId, uint32_t endpointId, int level) = 0;
  virtual void onPayloadSentResult(uint16_t appId, uint32_t endpointId, int result) = 0;
  virtual void onPayloadReceived(uint16_t appId, uint32_t endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual void onEndpointLost(uint16_t appId, uint32_t endpointId, const AppEndpointInfo* info) = 0;
  virtual void onInviteConnection(uint32_t endpointId, int code, const std::vector<uint8_t>& data) = 0;
  virtual void onInvitationAccepted() = 0;
  virtual void onOobInfoCreatedResult(int requestId, int code, const std::string& info) = 0;
  virtual ~IAppManagerCallback() = default;
};

// One per role. Each call looks the app id up and runs the app's callback under the delegate's
// lock, one at a time; an id without a callback is logged and dropped.
class AppManagerCallbackDelegate {
 public:
  explicit AppManagerCallbackDelegate(const char* role) : role_(role) {}
  // The role this delegate keeps callbacks for, as given when it was made.
  const char* role() const { return role_; }
  void Set(uint16_t appId, IAppManagerCallback* cb);
  void Remove(uint16_t appId);
  void Clear();
  bool Has(uint16_t appId);

  // Runs fn with the app's callback; name and params only feed the warning for an unknown app.
  template <class Fn>
  void Call(uint16_t appId, const char* name, int params, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = callbacks_.find(appId);
    if (it == callbacks_.end() || it->second == nullptr) {
      WarnUnregistered(name, params, appId);
      return;
    }
    fn(it->second);
  }

 private:
  void WarnUnregistered(const char* name, int params, uint16_t appId);
  const char* role_;
  std::mutex mutex_;
  std::map<uint16_t, IAppManagerCallback*> callbacks_;
};

}  // namespace rux
