// The connection state machine of one connection level of a remote app server (the connecting
// side's view of one peer): six states, a fixed table of allowed transitions, an enter hook on
// every state and an exit hook on DISCONNECTED and CONNECTED. The machine decides nothing itself:
// each message goes to the owner's handler of the current state, and the owner calls
// TransitionToState. A state becomes current only after its enter hook has run, so an owner that
// asks GetCurrentState from inside the enter notification still sees the state being left.
//
// Messages posted with sendMessage run one at a time on the App Thread; the machine holds no lock,
// so TransitionToState and processMessage belong to that thread.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <string>

#include "appmanager/conn_object_base.h"
#include "base/state_machine/state_machine.h"
#include "common/conn_msg_utils.h"

namespace rux {

// State indexes; the index is also the event that leads into the state.
enum AppConnState : int {
  kStateDisconnected = 0,
  kStateConnectionInitiated = 1,
  kStateConnectionLocalAccepted = 2,
  kStateConnectionRemoteAccepted = 3,
  kStateConnectionBothAccepted = 4,
  kStateConnected = 5,
  kAppConnStateCount = 6,
};

// "DISCONNECTED" ... "CONNECTED"; "UNKNOWN" outside 0 to 5.
const char* AppConnStateName(int state);

class IAppStateMachineCallback {
 public:
  virtual ~IAppStateMachineCallback() = default;
  virtual int StatusEnterCallback(int connLevel, int state) = 0;
  virtual int StatusExitCallback(int connLevel, int state) = 0;
  // Nonzero when the message was handled.
  virtual int HandleDisconnectedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
  virtual int HandleConnectionInitiatedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
  virtual int HandleConnectionLocalAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
  virtual int HandleConnectionRemoteAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
  virtual int HandleConnectionBothAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
  virtual int HandleConnectedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) = 0;
};

class AppStateMachine : public AppTaskRunner, public StateMachineRunner, public IAppStateMachineCallback {
 public:
  static constexpr int kAppThreadId = 1;

  // name: the level's name ("AUTO", "BASIC", "ADVANCED"), id: the peer's short id hash (logs only).
  AppStateMachine(int connLevel, std::string name, std::string id);
  ~AppStateMachine() override = default;

  // Adds the fourteen transitions and makes DISCONNECTED current without a notification.
  void BuildTransitions();
  // The owner (not owned) receives every notification and handler call with the machine's level.
  void SetCallback(IAppStateMachineCallback* owner);
  // 0 to 5; -1 before BuildTransitions.
  int GetCurrentState() const;
  // A target the current state has no transition for changes nothing and notifies nobody.
  void TransitionToState(int target);
  // On the App Thread: hands the message to the current state's handler.
  void processMessage(int msgType, const std::shared_ptr<FlexMap>& data) override;

  int StatusEnterCallback(int connLevel, int state) override;
  int StatusExitCallback(int connLevel, int state) override;
  int HandleDisconnectedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionInitiatedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionLocalAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionRemoteAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;
  int HandleConnectionBothAcceptedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;
  int HandleConnectedState(int connLevel, int msgType, std::shared_ptr<FlexMap> data) override;

  int connLevel() const { return connLevel_; }
  const std::string& name() const { return name_; }

 private:
  class StateNode : public base::State {
   public:
    StateNode() = default;
    void Bind(int index, IAppStateMachineCallback* hooks) {
      index_ = index;
      hooks_ = hooks;
    }
    int index() const { return index_; }
    void Enter() override;
    void Exit() override;

   private:
    int index_ = 0;
    IAppStateMachineCallback* hooks_ = nullptr;  // the machine's own facet, once SetCallback ran
  };

  base::StateMachine machine_;
  std::array<StateNode, kAppConnStateCount> states_;
  IAppStateMachineCallback* owner_ = nullptr;  // not owned
  const int connLevel_;
  const std::string name_;
  const std::string id_;
};

}  // namespace rux
