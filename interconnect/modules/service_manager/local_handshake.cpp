/*
 * Runs one end of the local handshake against a table of allowed steps. processMessage picks a
 * step from the current state, TransitionToState feeds it to the state machine, and the outcome is
 * then reported. Entering a StepState writes the new number to state_, by which the next message
 * is judged. Messages that do not fit the current state are dropped without a report.
 */
#include "service_manager/local_handshake.h"

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"

namespace rux {

class LocalHandshakeMachine::StepState final : public base::State {
 public:
  StepState(LocalHandshakeMachine* owner, int id) : owner_(owner), id_(id) {}
  void Enter() override {
    // Indexed by state number. 3 and 5 are reject messages with no state of their own, so their
    // entries only keep the later names in place.
    static const char* const kNames[] = {"DisconnectedState", "ConnectionInitiatedState",
                                         "ConnectionClientAcceptedState", "", "ConnectionServiceAcceptedState", "",
                                         "ConnectedState"};
    RUX_LOGD(owner_->tag_, "%s enter", kNames[id_]);
    // Only entering a state moves state_, so an event without a transition leaves it as it was.
    owner_->state_.store(id_);
  }

 private:
  LocalHandshakeMachine* owner_;
  const int id_;
};

LocalHandshakeMachine::LocalHandshakeMachine(const char* tag, const char* label, const char* (*stateName)(int),
                                             Reports reports)
    : AppTaskRunner(base::threading::kServiceThread),
      StateMachineRunner(&machine_),
      tag_(tag),
      label_(label),
      stateName_(stateName),
      reports_(reports) {
  for (int id : {kLocalDisconnected, kLocalConnectionInitiated, kLocalClientAccepted, kLocalServiceAccepted,
                 kLocalConnected})
    states_[id].reset(new StepState(this, id));
  auto* disconnected = states_[kLocalDisconnected].get();
  auto* initiated = states_[kLocalConnectionInitiated].get();
  auto* clientAccepted = states_[kLocalClientAccepted].get();
  auto* serviceAccepted = states_[kLocalServiceAccepted].get();
  auto* connected = states_[kLocalConnected].get();
  // Each event has the number of the state it leads to: event 6 connects from state 2, but has no
  // transition from state 1.
  disconnected->AddTransition(kLocalConnectionInitiated, initiated);
  initiated->AddTransition(kLocalClientAccepted, clientAccepted);
  initiated->AddTransition(kLocalServiceAccepted, serviceAccepted);
  initiated->AddTransition(kLocalDisconnected, disconnected);
  clientAccepted->AddTransition(kLocalConnected, connected);
  clientAccepted->AddTransition(kLocalDisconnected, disconnected);
  serviceAccepted->AddTransition(kLocalConnected, connected);
  serviceAccepted->AddTransition(kLocalDisconnected, disconnected);
  connected->AddTransition(kLocalDisconnected, disconnected);
  machine_.SetInitialState(disconnected);
}

// Defined here because StepState is incomplete in the header, and unique_ptr needs the full type
// to delete it.
LocalHandshakeMachine::~LocalHandshakeMachine() = default;

bool LocalHandshakeMachine::TransitionToState(int target) {
  RUX_LOGI(tag_, "%s from state = %s to state %s", label_, stateName_(state_.load()), stateName_(target));
  return machine_.ProcessEvent(target) == 0;
}

void LocalHandshakeMachine::processMessage(int msg, const std::shared_ptr<FlexMap>&) {
  const int state = state_.load();
  const bool down = msg == kLocalDisconnected || msg == kLocalClientReject || msg == kLocalServiceReject;
  switch (state) {
    case kLocalDisconnected:
      if (msg == kLocalConnectionInitiated) {
        TransitionToState(kLocalConnectionInitiated);
        report(reports_.initiated);
      }
      break;
    case kLocalConnectionInitiated:
      if (msg == kLocalClientAccepted || msg == kLocalServiceAccepted) {
        TransitionToState(msg);
      } else if (down) {
        TransitionToState(kLocalDisconnected);
        report(reports_.disconnected);
      }
      break;
    case kLocalClientAccepted:
    case kLocalServiceAccepted: {
      // The second acceptance must come from the other side: in state 2 message 4 connects, while
      // a repeated 2 is ignored.
      const int other = state == kLocalClientAccepted ? kLocalServiceAccepted : kLocalClientAccepted;
      if (msg == other) {
        TransitionToState(kLocalConnected);
        report(reports_.connected);
      } else if (down) {
        TransitionToState(kLocalDisconnected);
        report(reports_.disconnected);
      }
      break;
    }
    case kLocalConnected:
      // Once connected, a late reject (3 or 5) is ignored and only message 0 ends the connection.
      if (msg == kLocalDisconnected) {
        TransitionToState(kLocalDisconnected);
        report(reports_.disconnected);
      }
      break;
    default:
      break;
  }
}

}  // namespace rux
