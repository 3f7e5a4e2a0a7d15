/*
 * Drives a base::StateMachine through a table of events and checks, after each one, the result
 * code, the current state and the exact order of the hooks. Three states write into one shared
 * trace, which is cleared before every step so that a row lists just its own hooks. The rows
 * depend on each other: each starts from the state the previous one left, so inserting or
 * reordering a row changes what the later ones must expect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state_machine/state_machine.h"

using base::State;
using base::StateMachine;

namespace {

// A state that writes each hook it runs into a shared trace.
class TracedState : public State {
 public:
  TracedState(const std::string& name, std::vector<std::string>* trace) : name_(name), trace_(trace) {}
  void Enter() override { trace_->push_back(name_ + ".enter"); }
  void Exit() override { trace_->push_back(name_ + ".exit"); }
  bool Guard() override {
    // Recorded before the answer is given, so a refusing guard leaves an entry too; the refused
    // kConnect row counts two of them.
    trace_->push_back(name_ + ".guard");
    return allow;
  }
  void Action() override { trace_->push_back(name_ + ".action"); }
  bool allow = true;

 private:
  std::string name_;
  // Not owned: the vector must outlive the state, so the test declares it before the states.
  std::vector<std::string>* trace_;
};

enum Event { kConnect = 1, kDrop = 2, kRetry = 3, kUnknown = 99 };

}  // namespace

TEST(StateMachine, ResultsAndHookOrderTable) {
  std::vector<std::string> trace;
  TracedState idle("idle", &trace), connecting("connecting", &trace), connected("connected", &trace);
  idle.AddTransition(kConnect, &connecting);
  idle.AddTransition(kConnect, &connected);  // same event, same guard: never reached
  connecting.AddTransition(kConnect, &connected);
  connecting.AddTransition(kRetry, &connecting);  // to itself
  connected.AddTransition(kDrop, &idle);

  StateMachine m;
  EXPECT_EQ(m.ProcessEvent(kConnect), StateMachine::kNoState);
  m.SetInitialState(&idle);
  m.SetInitialState(nullptr);  // ignored
  EXPECT_EQ(m.current(), &idle);
  EXPECT_TRUE(trace.empty());  // no Enter for the initial state

  struct Step {
    int event;
    bool allow;  // the current state's guard answer
    int result;
    State* after;
    std::vector<std::string> hooks;
  } steps[] = {
      {kUnknown, true, StateMachine::kSameState, &idle, {}},
      {kConnect, false, StateMachine::kSameState, &idle, {"idle.guard", "idle.guard"}},  // asked per candidate
      {kConnect, true, StateMachine::kMoved, &connecting, {"idle.guard", "idle.exit", "idle.action", "connecting.enter"}},
      {kRetry, true, StateMachine::kSameState, &connecting,
       {"connecting.guard", "connecting.exit", "connecting.action", "connecting.enter"}},
      {kConnect, true, StateMachine::kMoved, &connected,
       {"connecting.guard", "connecting.exit", "connecting.action", "connected.enter"}},
      {kDrop, true, StateMachine::kMoved, &idle, {"connected.guard", "connected.exit", "connected.action", "idle.enter"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.event);
    trace.clear();
    // The cast holds because every state wired into this machine is a TracedState, and current()
    // is not null once idle has been set.
    static_cast<TracedState*>(m.current())->allow = s.allow;
    EXPECT_EQ(m.ProcessEvent(s.event), s.result);
    EXPECT_EQ(m.current(), s.after);
    EXPECT_EQ(trace, s.hooks);
  }
  // Two transitions for kConnect out of idle: the first added wins every time.
  trace.clear();
  // The kDrop row left the machine in idle, so the next kConnect again chooses between idle's two
  // transitions.
  idle.allow = true;
  m.ProcessEvent(kConnect);
  EXPECT_EQ(m.current(), &connecting);
}
