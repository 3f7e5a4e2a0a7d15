// How the service layer reports to the applications registered over the pipe: IRUXClient for a
// client application, IRUXServer for a server application. The service manager holds one per
// registered id; the agents and the event station call them on whatever thread they run on, so an
// implementation copies what it keeps and returns at once. An object may still be called after its
// application unregistered; it then does nothing.
#pragma once

#include <stdint.h>

#include <string>

#include "RUXServiceProto.pb.h"
#include "SmgrParamProto.pb.h"

namespace rux {

class IRUXClient {
 public:
  virtual ~IRUXClient() = default;
  virtual std::string GetClientId() = 0;
  virtual std::string GetSecondaryId() = 0;
  virtual void onDiscoveryResult(int32_t code) = 0;
  virtual void onServiceFound(const RUXServiceProto::RUXService& service) = 0;
  virtual void onServiceLost(const std::string& serviceId) = 0;
  virtual void onResponse(const RUXServiceProto::RUXResponse& response) = 0;
  virtual void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse& status) = 0;
  virtual void onInviteConnection(int32_t code, const std::string& inviteStr) = 0;
  virtual void onInvitationAccepted(const RUXServiceProto::RUXService& service) = 0;
  virtual void onEvent(const RUXServiceProto::RUXEvent& event) = 0;
  virtual void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& change) = 0;
  virtual void onSubscribeEventResult(const RUXServiceProto::RUXEventResult& result) = 0;
  virtual void onBlockSendResult(const std::string& serviceId, int32_t sn, int32_t code) = 0;
  virtual void onBlockReceived(const RUXServiceProto::RUXBlock& block) = 0;
};

class IRUXServer {
 public:
  virtual ~IRUXServer() = default;
  virtual std::string GetServerId() = 0;
  virtual void onRequest(const RUXServiceProto::RUXRequest& request) = 0;
  // Code -69: the service manager refused the registration.
  virtual void onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult& result) = 0;
  virtual void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest& status) = 0;
  virtual void onSetEventCallback(const RUXServiceProto::RUXEvent& event) = 0;
  virtual void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& change) = 0;
  virtual void onSubscribeEventStatus(const RUXServiceProto::RUXEvent& event) = 0;
  virtual void onNotifyEventResponse(const RUXServiceProto::RUXEventResponse& response) = 0;
  virtual void onOobInfoCreatedResult(const SMGRParamProto::OnOobInfoCreatedResult& result) = 0;
  virtual void onBlockSendResult(const std::string& serviceId, const std::string& clientId, int32_t sn,
                                 int32_t code) = 0;
  virtual void onBlockReceived(const RUXServiceProto::RUXBlock& block) = 0;
};

}  // namespace rux
