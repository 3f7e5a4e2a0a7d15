// The connection-level machine of a remote app server: six states (DISCONNECTED 0,
// CONNECTION_INITIATED 1, LOCAL_ACCEPTED 2, REMOTE_ACCEPTED 3, BOTH_ACCEPTED 4, CONNECTED 5), a
// fixed table of allowed moves, and an owner that handles every message in the current state and
// decides the moves. Messages posted with sendMessage run on the App Thread one after the other;
// processMessage runs at once on the caller's thread.
//
// This is the small interface the remote app server is written against; the shared app state
// machine of the app layer can stand behind it unchanged.
#pragma once

#include <memory>
#include <string>

#include "service_manager/app_base.h"  // FlexMap

namespace rux {

using MsgData = std::shared_ptr<FlexMap>;

enum LevelState : int {
  kStateDisconnected = 0,
  kStateInitiated = 1,
  kStateLocalAccepted = 2,
  kStateRemoteAccepted = 3,
  kStateBothAccepted = 4,
  kStateConnected = 5,
};

class ILevelMachineOwner {
 public:
  virtual ~ILevelMachineOwner() = default;
  virtual int StatusEnterCallback(int level, int state) = 0;
  virtual int StatusExitCallback(int level, int state) = 0;
  // 1 handled, 0 not handled.
  virtual int HandleState(int level, int state, int msg, const MsgData& data) = 0;
};

class LevelMachine : public std::enable_shared_from_this<LevelMachine> {
 public:
  LevelMachine(int level, std::string name, std::string id) : level_(level), name_(std::move(name)), id_(std::move(id)) {}
  void SetCallback(ILevelMachineOwner* owner) { owner_ = owner; }
  int GetCurrentState() const { return state_; }
  int level() const { return level_; }
  // Moves only along the table; the exit hook of 0 and 5 runs before the enter hook of the target,
  // and the target is current only after both ran.
  void TransitionToState(int target);
  // Posts processMessage to the App Thread (a weak reference travels with it).
  void sendMessage(int msg, const MsgData& data = nullptr);
  void processMessage(int msg, const MsgData& data);

  static const char* StateName(int state);
  static bool Allowed(int from, int to);

 private:
  int level_;
  std::string name_;
  std::string id_;
  int state_ = kStateDisconnected;
  ILevelMachineOwner* owner_ = nullptr;  // not owned
};

}  // namespace rux
