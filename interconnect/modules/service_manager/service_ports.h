// What the service manager and its agents ask of remote method invocation and of the event
// station, as two interfaces: the runtime's own are rmi::RMIController and event::EventStation
// (modules/rmi_framework/); tests put doubles in their place to see what was asked. The remote-method
// layer sits above this one, so it installs the makers of its own (ServicePortMakers) for the
// managers that are given none.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "RUXServiceProto.pb.h"
#include "appmanager/conn_object_base.h"
#include "transport/rpc_ip_governor_info.h"

namespace rux {

class IRmiController {
 public:
  virtual ~IRmiController() = default;
  // The port of the remote-method server in use, put into a local service's rmi_port.
  virtual uint32_t serverPort() = 0;
  // Sends a payload to a peer on the connection of one level; type 3 is a response.
  virtual int send(const LevelConnInfo& level, const AgentEndpointInfo& peer, int type, const std::string& payload) = 0;
  // Sends a command (10: a server's block) whose outcome comes later through done; a negative
  // result is an immediate refusal, and done is then not called.
  virtual int sendMessage(const LevelConnInfo& level, const AgentEndpointInfo& peer, std::function<void(int)> done,
                          int command, const std::string& message) = 0;
  // Delivers the response of a pending version-1 request; -1 when none is pending.
  virtual int sendV1Response(const RUXServiceProto::RUXResponse& response) = 0;
  virtual void transmitRPCIpGovernorInfo(const RpcIpGovernorInfo& info) = 0;
};

class IEventStation {
 public:
  virtual ~IEventStation() = default;
  virtual int subscribe(const std::string& clientId, const RUXServiceProto::RUXEvent& event) = 0;
  virtual int unsubscribe(const std::string& clientId, const RUXServiceProto::RUXEvent& event) = 0;
  virtual void notifyEventResponse(const RUXServiceProto::RUXEventResponse& response) = 0;
  virtual void subscribeEventResult(const RUXServiceProto::RUXEventResult& result) = 0;
  // 0, or -4 when nobody ever subscribed to the event.
  virtual int publish(int eventId, const RUXServiceProto::RUXEvent& event) = 0;
  virtual int handleRemoteServiceRemoved(const std::string& serviceId) = 0;
  // A local service was re-keyed (account change): its subjects and their subscribers move with it.
  virtual void renameService(const std::string& oldId, const std::string& newId) = 0;
  virtual int handleClientUnregister(const std::string& clientId) = 0;
};

class IAppManager;
class ServiceManagerV2;

// The remote-method layer's parts for a manager that is given none: a controller without
// transports (it refuses every send), an event station over the manager, and the process-wide
// controller, made at its first use and wired to the process-wide manager and app manager.
struct ServicePortMakers {
  std::function<std::unique_ptr<IRmiController>()> controller;
  std::function<std::unique_ptr<IEventStation>(ServiceManagerV2*)> station;
  std::function<IRmiController*()> processController;
  std::function<void(ServiceManagerV2*, IAppManager*)> wireProcessController;
};

// Installed once, before any manager is made (the remote-method layer does it as the program
// loads).
void InstallServicePortMakers(ServicePortMakers makers);
const ServicePortMakers& GetServicePortMakers();

}  // namespace rux
