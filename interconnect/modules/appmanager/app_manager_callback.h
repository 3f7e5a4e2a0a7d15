// How the app layer reports back to whoever registered an app: the callback interface, and the
// delegate, one per role, that the app objects hold in its place. The delegate finds the callback
// registered for the report's app id and forwards the call; a report for an id without one is
// logged and dropped.
//
// One non-recursive mutex per delegate covers its map and the whole forwarded call: callbacks of
// one role never run at the same time, and once unregisterCallback returned no callback of that id
// runs or will start. A callback must therefore not register or unregister an app of the same role
// from inside a callback.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_info.h"

namespace rux {

// App ids are the 16-bit ids passed as int; endpoint ids the 24-bit ids of the endpoint records
// (-1 where a reporter has none). Endpoint and connection info may be null. The variants without
// a connection level come from the server side, those with one from the client side.
class IAppManagerCallback {
 public:
  virtual void onAdvertisingResult(int appId, int result) = 0;
  virtual void onDiscoveryResult(int appId, int result) = 0;
  virtual void onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                               const std::vector<uint8_t>& appData) = 0;
  virtual void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info,
                                     std::string compareNumber, const std::string& privateSetting) = 0;
  virtual void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                     const AppConnectionInfo* connInfo, std::string compareNumber,
                                     const std::string& privateSetting) = 0;
  virtual void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) = 0;
  virtual void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                                  const AppConnectionInfo* connInfo, int result) = 0;
  virtual void onDisconnection(int appId, int endpointId) = 0;
  virtual void onDisconnection(int appId, int endpointId, int connLevel) = 0;
  virtual void onPayloadSentResult(int appId, int endpointId, int result) = 0;
  virtual void onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) = 0;
  virtual void onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) = 0;
  virtual void onInviteConnection(int appId, int code, const std::string& text) = 0;
  virtual void onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                                    const std::vector<uint8_t>& appData) = 0;
  virtual void onOobInfoCreatedResult(int requestId, int code, const std::string& info) = 0;
  virtual ~IAppManagerCallback() = default;
};

class AppManagerCallbackDelegate final : public IAppManagerCallback {
 public:
  AppManagerCallbackDelegate() = default;
  AppManagerCallbackDelegate(const AppManagerCallbackDelegate&) = delete;
  AppManagerCallbackDelegate& operator=(const AppManagerCallbackDelegate&) = delete;

  // A second registration of an id replaces its callback (with a warning); a null callback
  // leaves the map unchanged. The delegate never owns a callback.
  void registerCallback(int appId, IAppManagerCallback* cb);
  void unregisterCallback(int appId);
  bool hasCallback(int appId);

  void onAdvertisingResult(int appId, int result) override;
  void onDiscoveryResult(int appId, int result) override;
  void onEndpointFound(int appId, int endpointId, const AppEndPointInfo* info,
                       const std::vector<uint8_t>& appData) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, std::string compareNumber,
                             const std::string& privateSetting) override;
  void onConnectionInitiated(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                             const AppConnectionInfo* connInfo, std::string compareNumber,
                             const std::string& privateSetting) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int result) override;
  void onConnectionResult(int appId, int endpointId, const AppEndPointInfo* info, int connLevel,
                          const AppConnectionInfo* connInfo, int result) override;
  void onDisconnection(int appId, int endpointId) override;
  void onDisconnection(int appId, int endpointId, int connLevel) override;
  void onPayloadSentResult(int appId, int endpointId, int result) override;
  void onPayloadReceived(int appId, int endpointId, const std::vector<uint8_t>& payload) override;
  void onEndpointLost(int appId, int endpointId, const AppEndPointInfo* info) override;
  void onInviteConnection(int appId, int code, const std::string& text) override;
  void onInvitationAccepted(int appId, int endpointId, const AppEndPointInfo* info,
                            const std::vector<uint8_t>& appData) override;
  // Carries no app id to route by: no effect.
  void onOobInfoCreatedResult(int requestId, int code, const std::string& info) override;

 private:
  // Runs fn(callback) under the mutex, or logs the operation's warning. params is the argument
  // count that tells overloads apart in the warning, 0 for operations without overloads.
  template <class Fn>
  void Forward(int appId, const char* name, int params, Fn&& fn);

  std::mutex mutex_;
  std::map<int, IAppManagerCallback*> callbacks_;
};

}  // namespace rux
