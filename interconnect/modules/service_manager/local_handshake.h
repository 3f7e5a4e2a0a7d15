// The handshake between a client and a service of this same device, which needs no transport: the
// client agent runs one machine per local service and the local service agent one per local
// client, both on the "Service Thread", and each relays its steps to the other end. The two
// machines are the same five states; they differ only in what they report to their application.
//
// The ends find each other through the service manager, as the interfaces below: a client agent
// is an ILocalClientEnd, a local service agent an ILocalServiceEnd.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "RUXServiceProto.pb.h"
#include "appmanager/conn_object_base.h"
#include "base/state_machine/state_machine.h"

namespace rux {

// The states; the same numbers are the messages posted to a machine.
struct LocalHandshake {
  enum LocalState : int {
    kLocalDisconnected = 0,
    kLocalConnectionInitiated = 1,
    kLocalClientAccepted = 2,
    kLocalClientReject = 3,
    kLocalServiceAccepted = 4,
    kLocalServiceReject = 5,
    kLocalConnected = 6,
  };
};

// What a local service offers the client agents of this device.
class ILocalServiceEnd {
 public:
  // The client's step (a LocalState) reached the service.
  virtual void onClientConnectStatus(const std::string& clientId, int code) = 0;
  virtual void onBlockReceived(RUXServiceProto::RUXBlock& blk) = 0;
  // The description of the device that hosts the service, and the app data it advertises.
  virtual AgentEndpointInfo serviceEndpoint() const = 0;
  virtual std::string serviceAppData() const = 0;

 protected:
  ~ILocalServiceEnd() = default;
};

// What a client agent offers the local services of this device.
class ILocalClientEnd {
 public:
  // The service's step (a LocalState) reached the client.
  virtual void syncStatusFromService(const std::string& serviceId, int state) = 0;
  virtual bool isConnectedToLocalService(const std::string& serviceId) = 0;
  virtual void handleBlockReceived(const RUXServiceProto::RUXBlock& block) = 0;
  virtual AgentEndpointInfo localEndpoint() const = 0;

 protected:
  ~ILocalClientEnd() = default;
};

// One end's machine. Each message moves it along disconnected, initiated, one side accepted,
// connected (a reject or a disconnect goes back from any of them), and entering initiated,
// connected or disconnected is reported with the end's own code for it.
class LocalHandshakeMachine : public AppTaskRunner, public StateMachineRunner, public LocalHandshake {
 public:
  struct Reports {
    int initiated;
    int connected;
    int disconnected;
  };
  // tag and label name the end in its log lines; stateName names a state there.
  LocalHandshakeMachine(const char* tag, const char* label, const char* (*stateName)(int), Reports reports);
  ~LocalHandshakeMachine() override;

  void processMessage(int msg, const std::shared_ptr<FlexMap>& data) override;
  // True when the machine took the step.
  bool TransitionToState(int target);
  int state() const { return state_.load(); }

 protected:
  // Hands one of the Reports codes to the end's application.
  virtual void report(int code) = 0;

 private:
  class StepState;
  const char* const tag_;
  const char* const label_;
  const char* (*const stateName_)(int);
  const Reports reports_;
  std::atomic<int> state_{kLocalDisconnected};
  base::StateMachine machine_;
  std::unique_ptr<StepState> states_[7];
};

}  // namespace rux
