// The app connection state machine: the transition table from every state, the order of the exit
// and enter notifications, when the target becomes current, and how messages reach the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "appmanager/app_state_machine.h"
#include "log_sink.h"

namespace {

using rux::AppStateMachine;
using rux::FlexMap;

// Records notifications as "enter 2", "exit 5" and messages as "msg <state> <type>"; what a
// handler returns and whether it transitions are set per test.
class Owner : public rux::IAppStateMachineCallback {
 public:
  // Must be set before the first transition, because the enter hook below reads the state through
  // it without a null check. The Fixture constructor does this.
  AppStateMachine* machine = nullptr;
  std::vector<std::string> events;
  // One entry per enter notification, holding the machine's own answer at that moment, so a test
  // can tell whether the state changed before or after the hook.
  std::vector<int> currentAtEnter;
  int handled = 1;
  // Negative means the handler does not transition. 0 cannot serve as that mark because it is a
  // real target, the disconnected state.
  int transitionTo = -1;

  int StatusEnterCallback(int level, int state) override {
    events.push_back("enter " + std::to_string(state) + " L" + std::to_string(level));
    currentAtEnter.push_back(machine->GetCurrentState());
    return 0;
  }
  int StatusExitCallback(int level, int state) override {
    events.push_back("exit " + std::to_string(state) + " L" + std::to_string(level));
    return 0;
  }
  // The message is recorded before any transition, so "msg" stands ahead of the "exit" and "enter"
  // lines it causes. The transition runs inside the handler, while processMessage is still on the
  // stack.
  int Handle(int state, int msg) {
    events.push_back("msg " + std::to_string(state) + " " + std::to_string(msg));
    if (transitionTo >= 0) machine->TransitionToState(transitionTo);
    return handled;
  }
  // Each override passes its own fixed state number rather than asking the machine, so a message
  // sent to the wrong handler shows up as a wrong number in the events.
  int HandleDisconnectedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(0, m); }
  int HandleConnectionInitiatedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(1, m); }
  int HandleConnectionLocalAcceptedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(2, m); }
  int HandleConnectionRemoteAcceptedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(3, m); }
  int HandleConnectionBothAcceptedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(4, m); }
  int HandleConnectedState(int, int m, std::shared_ptr<FlexMap>) override { return Handle(5, m); }
};

// The owner is declared before the machine and is therefore destroyed after it, so the raw
// callback pointer does not outlive its target during teardown. Level 2 is what appears as "L2" in
// the expected events.
struct Fixture {
  Owner owner;
  std::shared_ptr<AppStateMachine> machine = std::make_shared<AppStateMachine>(2, "ADVANCED", "abc");
  Fixture() {
    owner.machine = machine.get();
    machine->BuildTransitions();
    machine->SetCallback(&owner);
  }
  // Walks the machine along the path, then drops what that recorded, so a test sees only its own
  // notifications. A refused step is not reported here; the caller has to check the state it
  // reached.
  void Reach(const std::vector<int>& path) {
    for (int s : path) machine->TransitionToState(s);
    owner.events.clear();
    owner.currentAtEnter.clear();
  }
};

}  // namespace

TEST(AppStateMachine, StartsDisconnectedWithoutNotification) {
  Fixture f;
  EXPECT_EQ(f.machine->GetCurrentState(), rux::kStateDisconnected);
  EXPECT_TRUE(f.owner.events.empty());
}

// From each state, every target 0 to 5: moved or not, and exactly which notifications went out.
TEST(AppStateMachine, TransitionTableFromEveryState) {
  // Indexed by the starting state: paths[4] is 1, 2, 4, since state 4 can be entered only from 2
  // or 3. A new state needs a row here and in the next table.
  const std::vector<std::vector<int>> paths = {{}, {1}, {1, 2}, {1, 3}, {1, 2, 4}, {1, 5}};
  // Also indexed by the starting state. No row contains its own index, so a transition to the
  // current state counts as refused and must send nothing.
  const std::vector<std::vector<int>> allowed = {{1}, {2, 3, 0, 5}, {4, 0, 5}, {4, 0, 5}, {5, 0}, {0}};
  for (int from = 0; from < 6; ++from) {
    for (int target = 0; target < 6; ++target) {
      // A new machine for each of the 36 pairs, so an accepted move does not change the start of
      // the next one.
      Fixture f;
      f.Reach(paths[from]);
      ASSERT_EQ(f.machine->GetCurrentState(), from);
      f.machine->TransitionToState(target);
      const bool ok =
          std::find(allowed[from].begin(), allowed[from].end(), target) != allowed[from].end();
      std::vector<std::string> want;
      if (ok) {
        // Only states 0 and 5 announce their exit. So 1 to 2 gives just "enter 2 L2", while 5 to 0
        // gives "exit 5 L2" and then "enter 0 L2".
        if (from == 0 || from == 5) want.push_back("exit " + std::to_string(from) + " L2");
        want.push_back("enter " + std::to_string(target) + " L2");
      }
      EXPECT_EQ(f.machine->GetCurrentState(), ok ? target : from) << from << "->" << target;
      EXPECT_EQ(f.owner.events, want) << from << "->" << target;
    }
  }
}

TEST(AppStateMachine, TargetIsCurrentOnlyAfterItsEnterHook) {
  Fixture f;
  f.Reach({1, 5});
  f.machine->TransitionToState(0);
  EXPECT_EQ(f.owner.events, (std::vector<std::string>{"exit 5 L2", "enter 0 L2"}));
  ASSERT_EQ(f.owner.currentAtEnter.size(), 1u);
  // An owner that asks for the current state inside its enter hook still gets the one being left,
  // here 5 while entering 0.
  EXPECT_EQ(f.owner.currentAtEnter[0], 5);
  EXPECT_EQ(f.machine->GetCurrentState(), 0);
}

TEST(AppStateMachine, MessagesGoToTheCurrentStatesHandler) {
  LogSink log;
  Fixture f;
  f.owner.transitionTo = 1;
  f.machine->processMessage(1, nullptr);
  EXPECT_EQ(f.owner.events, (std::vector<std::string>{"msg 0 1", "exit 0 L2", "enter 1 L2"}));
  // The end line takes old_state from before the handler ran and new_state from after it, so a
  // transition made by the handler is visible in a single line.
  EXPECT_EQ(log.count(rux::log::kInfo, "AppStateMachine",
                      "ADVANCED processMessage end msgType = MSG_CON_REQUEST_CONNECTION, old_state = DISCONNECTED, "
                      "new_state = CONNECTION_INITIATED, handled = 1, id = abc"),
            1);
  // Unhandled: the state stays and the end line says so.
  f.owner.events.clear();
  f.owner.transitionTo = -1;
  f.owner.handled = 0;
  // 40 has no message name, yet it is still delivered to the handler of state 1; only the logged
  // name falls back to "unknown message".
  f.machine->processMessage(40, nullptr);
  EXPECT_EQ(f.owner.events, (std::vector<std::string>{"msg 1 40"}));
  EXPECT_EQ(f.machine->GetCurrentState(), 1);
  EXPECT_EQ(log.count(rux::log::kInfo, "AppStateMachine", "msgType = unknown message, old_state = CONNECTION_INITIATED, "
                                                          "new_state = CONNECTION_INITIATED, handled = 0"),
            1);
}

TEST(AppStateMachine, WithoutOwnerNothingIsHandledButTransitionsHappen) {
  LogSink log;
  auto machine = std::make_shared<AppStateMachine>(0, "AUTO", "abc");
  machine->BuildTransitions();
  machine->processMessage(1, nullptr);
  EXPECT_EQ(log.count(rux::log::kInfo, "AppStateMachine", "handled = 0"), 1);
  // Two steps are needed because 0 does not lead directly to 5.
  machine->TransitionToState(1);
  machine->TransitionToState(5);
  EXPECT_EQ(machine->GetCurrentState(), 5);
  // The machine's own callback methods can be called directly too; with no owner to forward to
  // they return 0, the same value as unhandled.
  EXPECT_EQ(machine->StatusEnterCallback(0, 5), 0);
  EXPECT_EQ(machine->HandleConnectedState(0, 6, nullptr), 0);
}

TEST(AppStateMachine, StateNames) {
  EXPECT_STREQ(rux::AppConnStateName(0), "DISCONNECTED");
  EXPECT_STREQ(rux::AppConnStateName(4), "CONNECTION_BOTH_ACCEPTED");
  EXPECT_STREQ(rux::AppConnStateName(5), "CONNECTED");
  // 6 is the first number past the last state, so it checks that the lookup has a fallback at its
  // upper edge.
  EXPECT_STREQ(rux::AppConnStateName(6), "UNKNOWN");
  EXPECT_STREQ(rux::MsgTypeToString(37), "MSG_DATA_LOCAL_DISCONNECT_QUIETLY");
  EXPECT_EQ(rux::MsgTypeFromString("msg_con_local_disconnect"), -1);
}
