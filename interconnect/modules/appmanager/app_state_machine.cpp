/*
 * Keeps one peer connection's state and routes each message to the owner's handler for that state.
 * BuildTransitions must run before messages arrive, and SetCallback before the owner can hear
 * anything. From then on processMessage looks up the current state, calls through this object's
 * own facet, and the facet puts in connLevel_ and forwards to owner_. The owner answers by calling
 * TransitionToState, whose Exit and Enter hooks come back along the same facet.
 */
#include "appmanager/app_state_machine.h"

#include <vector>

#include "base/log/rux_log.h"

namespace rux {
namespace {

constexpr const char* kAppStateMachineTag = "AppStateMachine";

// Indexed by AppConnState, as are kEnterLines, kTransitions and kHandlers; a state added or moved
// in the enum has to change in all four.
constexpr const char* kStateNames[kAppConnStateCount] = {
    "DISCONNECTED",         "CONNECTION_INITIATED",     "CONNECTION_LOCAL_ACCEPTED",
    "CONNECTION_REMOTE_ACCEPTED", "CONNECTION_BOTH_ACCEPTED", "CONNECTED",
};

constexpr const char* kEnterLines[kAppConnStateCount] = {
    "DisconnectedState enter",
    "ConnectionInitiatedState enter",
    "ConnectionLocalAcceptedState enter",
    "ConnectionRemoteAcceptedState enter",
    "ConnectionBothAcceptedState enter",
    "ConnectedState enter",
};

// Allowed events (= target indexes) per state, in the order they are added.
const std::vector<int> kTransitions[kAppConnStateCount] = {
    {kStateConnectionInitiated},
    {kStateConnectionLocalAccepted, kStateConnectionRemoteAccepted, kStateDisconnected, kStateConnected},
    {kStateConnectionBothAccepted, kStateDisconnected, kStateConnected},
    {kStateConnectionBothAccepted, kStateDisconnected, kStateConnected},
    {kStateConnected, kStateDisconnected},
    {kStateDisconnected},
};

}  // namespace

// The range check matters because GetCurrentState gives -1 before BuildTransitions, and the log
// lines pass that value straight in.
const char* AppConnStateName(int state) {
  return state >= 0 && state < kAppConnStateCount ? kStateNames[state] : "UNKNOWN";
}

// The 0 is a placeholder for the level, which a node does not know; the facet replaces it with
// connLevel_.
void AppStateMachine::StateNode::Enter() {
  RUX_LOGD(kAppStateMachineTag, "%s", kEnterLines[index_]);
  if (hooks_) hooks_->StatusEnterCallback(0, index_);
}

void AppStateMachine::StateNode::Exit() {
  if (index_ == kStateDisconnected) {
    RUX_LOGD(kAppStateMachineTag, "DisconnectedState exit");
  } else if (index_ == kStateConnected) {
    RUX_LOGD(kAppStateMachineTag, "ConnectedState exit");
  } else {
    return;  // the other states have no exit hook
  }
  if (hooks_) hooks_->StatusExitCallback(0, index_);
}

// The nodes get their indexes here but no hooks, so a state entered before SetCallback is logged
// and reported to nobody.
AppStateMachine::AppStateMachine(int connLevel, std::string name, std::string id)
    : AppTaskRunner(kAppThreadId),
      StateMachineRunner(&machine_),
      connLevel_(connLevel),
      name_(std::move(name)),
      id_(std::move(id)) {
  for (int i = 0; i < kAppConnStateCount; ++i) states_[i].Bind(i, nullptr);
}

// The event number is the target's index, which is why TransitionToState can hand its target to
// ProcessEvent unchanged.
void AppStateMachine::BuildTransitions() {
  for (int from = 0; from < kAppConnStateCount; ++from) {
    for (int to : kTransitions[from]) states_[from].AddTransition(to, &states_[to]);
  }
  machine_.SetInitialState(&states_[kStateDisconnected]);
}

// The nodes are bound to this object and not to the owner, because the facet is what supplies the
// level. A null owner is allowed: the facet methods then return 0.
void AppStateMachine::SetCallback(IAppStateMachineCallback* owner) {
  owner_ = owner;
  for (int i = 0; i < kAppConnStateCount; ++i) states_[i].Bind(i, this);
}

int AppStateMachine::GetCurrentState() const {
  auto* current = static_cast<const StateNode*>(machine_.current());
  return current ? current->index() : -1;
}

// Logged before the table is consulted, so a refused request shows up too: DISCONNECTED to
// CONNECTED is printed, yet the state stays DISCONNECTED, whose one allowed target is
// CONNECTION_INITIATED.
void AppStateMachine::TransitionToState(int target) {
  RUX_LOGI(kAppStateMachineTag, "AppStateMachine %s TransitionToState from state = %s to state %s id %s", name_.c_str(),
           AppConnStateName(GetCurrentState()), AppConnStateName(target), id_.c_str());
  machine_.ProcessEvent(target);
}

// The state is read once at the start. The handler may call TransitionToState, so the closing line
// prints s as the old state and asks again for the new one.
void AppStateMachine::processMessage(int msgType, const std::shared_ptr<FlexMap>& data) {
  const int s = GetCurrentState();
  const char* msg_name = MsgTypeToString(static_cast<uint32_t>(msgType));
  RUX_LOGI(kAppStateMachineTag, "AppStateMachine %s processMessage begin msgType = %s state = %s id = %s",
           name_.c_str(), msg_name, AppConnStateName(s), id_.c_str());
  int handled = 0;
  if (s < 0 || s >= kAppConnStateCount) {
    RUX_LOGD(kAppStateMachineTag, "processMessage in unknown State , state = %d", s);
  } else {
    using Handler = int (AppStateMachine::*)(int, int, std::shared_ptr<FlexMap>);
    // The range check above guards this lookup; -1 would index before the table.
    static constexpr Handler kHandlers[kAppConnStateCount] = {
        &AppStateMachine::HandleDisconnectedState,
        &AppStateMachine::HandleConnectionInitiatedState,
        &AppStateMachine::HandleConnectionLocalAcceptedState,
        &AppStateMachine::HandleConnectionRemoteAcceptedState,
        &AppStateMachine::HandleConnectionBothAcceptedState,
        &AppStateMachine::HandleConnectedState,
    };
    handled = (this->*kHandlers[s])(connLevel_, msgType, data);
  }
  RUX_LOGI(kAppStateMachineTag,
           "%s processMessage end msgType = %s, old_state = %s, new_state = %s, handled = %d, id = %s", name_.c_str(),
           msg_name, AppConnStateName(s), AppConnStateName(GetCurrentState()), handled, id_.c_str());
}

// The facet: forwards to the owner with the machine's level in place of the first argument.
int AppStateMachine::StatusEnterCallback(int, int state) {
  // Returns 0 when there is no owner to tell and 1 once it was told; the owner's own return value
  // is dropped.
  if (!owner_) return 0;
  owner_->StatusEnterCallback(connLevel_, state);
  return 1;
}

int AppStateMachine::StatusExitCallback(int, int state) {
  if (!owner_) return 0;
  owner_->StatusExitCallback(connLevel_, state);
  return 1;
}

// The six handlers ignore their first argument in favour of connLevel_ and pass the owner's result
// back, which processMessage logs as handled. Without an owner the message counts as unhandled.
int AppStateMachine::HandleDisconnectedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleDisconnectedState(connLevel_, msgType, std::move(data)) : 0;
}

int AppStateMachine::HandleConnectionInitiatedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleConnectionInitiatedState(connLevel_, msgType, std::move(data)) : 0;
}

int AppStateMachine::HandleConnectionLocalAcceptedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleConnectionLocalAcceptedState(connLevel_, msgType, std::move(data)) : 0;
}

int AppStateMachine::HandleConnectionRemoteAcceptedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleConnectionRemoteAcceptedState(connLevel_, msgType, std::move(data)) : 0;
}

int AppStateMachine::HandleConnectionBothAcceptedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleConnectionBothAcceptedState(connLevel_, msgType, std::move(data)) : 0;
}

int AppStateMachine::HandleConnectedState(int, int msgType, std::shared_ptr<FlexMap> data) {
  return owner_ ? owner_->HandleConnectedState(connLevel_, msgType, std::move(data)) : 0;
}

}  // namespace rux
