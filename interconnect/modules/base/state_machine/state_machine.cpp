/*
 * Feeds integer events to the current state, whose guarded transitions choose the next one; states
 * are held as raw pointers and not freed here, so each must outlive the machine.
 */
#include "base/state_machine/state_machine.h"

namespace base {

void State::AddTransition(int event, State* target) {
  if (target == nullptr) return;
  // multimap::insert places an equal key after the existing ones.
  transitions_.insert({event, Transition{target, [this] { return Guard(); }, [this] { Action(); }}});
}

State* State::HandleEvent(int event) {
  auto range = transitions_.equal_range(event);
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second.guard()) continue;
    Exit();
    it->second.action();
    it->second.target->Enter();
    return it->second.target;
  }
  return this;
}

void StateMachine::SetInitialState(State* state) {
  if (state != nullptr) current_ = state;
}

int StateMachine::ProcessEvent(int event) {
  if (current_ == nullptr) return kNoState;
  State* next = current_->HandleEvent(event);
  // A transition back to the same state runs Exit, Action and Enter, yet also gives kSameState.
  if (next == current_) return kSameState;
  current_ = next;
  return kMoved;
}

}  // namespace base
