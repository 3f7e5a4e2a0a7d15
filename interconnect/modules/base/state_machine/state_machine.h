// Event-driven state machines: states wired once with AddTransition, then fed integer events. All
// transitions out of one state share that state's guard and action.
#pragma once

#include <functional>
#include <map>

namespace base {

class State;

struct Transition {
  State* target;
  std::function<bool()> guard;
  std::function<void()> action;
};

class State {
 public:
  virtual ~State() = default;
  virtual void Enter() {}
  virtual void Exit() {}
  virtual bool Guard() { return true; }
  virtual void Action() {}

  // Entries of one event keep the order in which they were added.
  void AddTransition(int event, State* target);
  // The state the event leads to: this state when no transition for it passes the guard.
  State* HandleEvent(int event);

 private:
  std::multimap<int, Transition> transitions_;
};

class StateMachine {
 public:
  enum Result : int {
    kMoved = 0,
    kSameState = 1,
    kNoState = 2,
  };

  virtual ~StateMachine() = default;
  // Null is ignored; the initial state's Enter does not run.
  void SetInitialState(State* state);
  int ProcessEvent(int event);
  State* current() const { return current_; }

 private:
  State* current_ = nullptr;
};

}  // namespace base
