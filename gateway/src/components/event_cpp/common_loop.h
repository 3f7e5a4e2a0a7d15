// Cross-thread part of a loop: the pending-function list and the pipe that wakes the loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "components/event_cpp/loop.h"

namespace velk {
namespace event_cpp {

class CommonLoop : public Loop {
 public:
  bool isInLoopThread() override;
  void runInLoop(std::function<void()> fn) override;
  ~CommonLoop() override;

 protected:
  // Called by run() in the loop thread around the backend's dispatch.
  void runThisBeforeLoop();
  void runThisAfterLoop();
  // Drops functions that never ran (called by the backend before it frees its resources).
  void dropPending();

 private:
  void wakeup();  // mutex held
  void drain();

  std::recursive_mutex mutex_;
  int loop_tid_ = 0;
  bool wakeup_pending_ = false;
  int wakeup_read_fd_ = -1;
  int wakeup_write_fd_ = -1;
  std::unique_ptr<FdEvent> wakeup_event_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace event_cpp
}  // namespace velk
