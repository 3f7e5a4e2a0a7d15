/*
 * Holds the state of one connection level and leaves the decisions to its owner. A message comes
 * in queued through sendMessage or directly through processMessage, and the owner's HandleState
 * receives it with the state read at that moment. The owner moves the level on with
 * TransitionToState, which checks the move against Allowed and then calls the owner's hooks.
 */
#include "appmanager/remote_level_machine.h"

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/conn_msg_utils.h"

namespace rux {

namespace {
const char kTag[] = "AppStateMachine";
}

const char* LevelMachine::StateName(int state) {
  static const char* const kNames[] = {"DISCONNECTED",     "CONNECTION_INITIATED",      "CONNECTION_LOCAL_ACCEPTED",
                                       "CONNECTION_REMOTE_ACCEPTED", "CONNECTION_BOTH_ACCEPTED", "CONNECTED"};
  return state >= 0 && state <= 5 ? kNames[state] : "UNKNOWN";
}

// No state may move to itself, and each state but DISCONNECTED may drop to 0. From 2, for example,
// 4 is allowed but 3 is not.
bool LevelMachine::Allowed(int from, int to) {
  switch (from) {
    case kStateDisconnected: return to == kStateInitiated;
    case kStateInitiated: return to == 2 || to == 3 || to == 0 || to == 5;
    case kStateLocalAccepted:
    case kStateRemoteAccepted: return to == 4 || to == 0 || to == 5;
    case kStateBothAccepted: return to == 5 || to == 0;
    case kStateConnected: return to == 0;
    default: return false;
  }
}

void LevelMachine::TransitionToState(int target) {
  RUX_LOGI(kTag, "AppStateMachine %s TransitionToState from state = %s to state %s id %s", name_.c_str(),
           StateName(state_), StateName(target), id_.c_str());
  // A refused move runs no hook and reports nothing to the caller; the log line above is written
  // even so.
  if (!Allowed(state_, target)) return;
  if (owner_ && (state_ == kStateDisconnected || state_ == kStateConnected)) owner_->StatusExitCallback(level_, state_);
  if (owner_) owner_->StatusEnterCallback(level_, target);
  state_ = target;
}

void LevelMachine::sendMessage(int msg, const MsgData& data) {
  // shared_from_this needs the machine to be owned by a shared_ptr. A message whose machine is
  // gone by then is dropped.
  std::weak_ptr<LevelMachine> self = shared_from_this();
  // Handlers of posted messages get an empty map instead of null; processMessage passes its data
  // on unchanged.
  MsgData copy = data ? data : std::make_shared<FlexMap>();
  base::threading::CThreadManager::GetInstance().PostCaught(base::threading::kAppThread, kTag, [self, msg, copy] {
    if (auto m = self.lock()) m->processMessage(msg, copy);
  });
}

void LevelMachine::processMessage(int msg, const MsgData& data) {
  int s = state_;
  RUX_LOGI(kTag, "AppStateMachine %s processMessage begin msgType = %s state = %s id = %s", name_.c_str(),
           MsgTypeToString(static_cast<uint32_t>(msg)), StateName(s), id_.c_str());
  int handled = owner_ ? owner_->HandleState(level_, s, msg, data) : 0;
  RUX_LOGI(kTag, "%s processMessage end msgType = %s, old_state = %s, new_state = %s, handled = %d, id = %s",
           name_.c_str(), MsgTypeToString(static_cast<uint32_t>(msg)), StateName(s), StateName(state_), handled,
           id_.c_str());
}

}  // namespace rux
