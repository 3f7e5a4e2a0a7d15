// The public entry of the interconnect client library. A program makes one RUXClient, binds it to
// the runtime (Init), registers, discovers services of other devices, connects to one and
// exchanges data blocks with it. Every callback of a client runs on that client's work thread,
// one at a time, in the order the runtime sent the messages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client_params.h"
#include "ipc/rux_api_types.h"
#include "rux_binder_base.h"

namespace rux {

using RUXDiscoveryCode = int32_t;
using RUXInvitationCode = int32_t;

class RUXClient;

class RUXServiceFactoryBase {
 public:
  virtual ~RUXServiceFactoryBase() = default;
  // An empty pointer refuses the service.
  virtual std::shared_ptr<RUXService> CreateRUXService(RUXClient* client, const RUXServiceInfo& info) = 0;
};

class RUXClientCallback {
 public:
  virtual ~RUXClientCallback() = default;
  virtual void OnDiscoveryResult(RUXDiscoveryCode code) = 0;
  virtual void OnServiceFound(std::shared_ptr<RUXService> service) = 0;
  virtual void OnServiceLost(std::shared_ptr<RUXService> service) = 0;
  // Either pointer may be null; both are valid only during the call.
  virtual void OnServiceConnectStatus(RUXConnectServiceCode code, const std::string& service_id,
                                      const RUXEndpointInfo* endpoint, const RUXConnParam* conn_param) = 0;
  virtual void OnInviteConnection(RUXInvitationCode code, const std::string& invite_text) = 0;
  virtual void OnInvitationAccepted(std::shared_ptr<RUXService> service) = 0;
};

class RUXClientImpl;

class RUXClient {
 public:
  RUXClient(const std::string& client_id, RUXServiceFactoryBase* factory, RUXProcessCallback* process_callback);
  ~RUXClient();
  RUXClient(const RUXClient&) = delete;
  RUXClient& operator=(const RUXClient&) = delete;

  void Init();
  int RegisterRUX(RUXClientCallback* callback, const IdentifyParam& identity);
  void StartDiscovery(const StartDiscoveryParam& param);
  void StopDiscovery();
  std::shared_ptr<RUXService> ConnectService(const ConnectServiceParam& param);
  void AcceptConnection(const std::string& service_id);
  int SendBlock(const std::string& service_id, const std::string& data, std::function<void(RUXSendBlockResult)> done);
  void SetBlockCallback(std::function<void(const std::string& service_id, const std::string& block)> callback);
  void Destroy();

  RUXClientImpl* impl() { return impl_; }

 private:
  RUXClientImpl* impl_;
};

}  // namespace rux

extern "C" {
// "2.10.57".
const char* RUXGetSdkVersion();
// 0 with the runtime's version text, NUL-terminated, in buffer; -1 for a null buffer, a size of 0
// or less, no answer, or a text that does not fit.
int RUXGetRuntimeVersion(char* buffer, unsigned int size);
}
