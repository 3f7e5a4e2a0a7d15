/*
 * Carries functions from other threads into the loop thread. runInLoop() queues under the mutex
 * and writes a byte to a pipe; the pipe's read event then calls drain() in the loop thread, which
 * runs the queue. The pipe exists between runThisBeforeLoop() and runThisAfterLoop(), while the
 * queue outlives a run.
 */
#include "components/event_cpp/common_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "components/base/guarded_call.h"
#include "components/base/logger.h"
#include "components/base/sys_util.h"

namespace velk {
namespace event_cpp {

CommonLoop::~CommonLoop() { dropPending(); }

bool CommonLoop::isInLoopThread() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return loop_tid_ != 0 && loop_tid_ == util::GetThreadId();
}

void CommonLoop::runInLoop(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  pending_.push_back(std::move(fn));
  // Without a pipe the function just waits in pending_; runThisBeforeLoop() sends the wake-up for
  // it when the next run starts.
  if (wakeup_event_) wakeup();
}

void CommonLoop::runThisBeforeLoop() {
  int fds[2];
  // Non-blocking, so neither wakeup() nor drain(), which hold the mutex, can hang on the pipe.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    VLOGE("pip2() fail, ret:%d", errno);
  } else {
    std::unique_ptr<FdEvent> ev(newFdEvent());
    if (!ev || !ev->initialize(fds[0], FdEvent::kReadable, false)) {
      close(fds[0]);
      close(fds[1]);
    } else {
      ev->setCallback([this](int) { drain(); });
      ev->enable();
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      wakeup_read_fd_ = fds[0];
      wakeup_write_fd_ = fds[1];
      wakeup_event_ = std::move(ev);
    }
  }
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  loop_tid_ = util::GetThreadId();
  if (wakeup_event_ && !pending_.empty()) wakeup();
}

void CommonLoop::runThisAfterLoop() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  loop_tid_ = 0;
  if (!wakeup_event_) return;
  // The event goes before its descriptor is closed, so the backend never watches a closed one.
  wakeup_event_.reset();
  close(wakeup_write_fd_);
  close(wakeup_read_fd_);
  wakeup_write_fd_ = -1;
  wakeup_read_fd_ = -1;
  // The unread byte is lost with the pipe; a flag left true would keep wakeup() from writing in
  // the next run.
  wakeup_pending_ = false;
}

void CommonLoop::dropPending() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    dropped.swap(pending_);
  }
  // Destroyed outside the lock: a captured object's destructor may post again.
}

void CommonLoop::wakeup() {
  // One unread byte is enough however many functions are queued, since drain() takes the whole
  // list.
  if (wakeup_pending_) return;
  char zero = 0;
  ssize_t n;
  do {
    n = write(wakeup_write_fd_, &zero, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) wakeup_pending_ = true;
}

void CommonLoop::drain() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The list and the byte are taken under one lock, so a later post finds the flag cleared and
    // writes a new byte. The functions run after the lock is released; what they post waits for
    // another drain.
    ready.swap(pending_);
    char byte;
    ssize_t n;
    do {
      n = read(wakeup_read_fd_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    wakeup_pending_ = false;
  }
  for (auto& fn : ready) {
    if (fn) util::guardedCall(fn);
  }
}

}  // namespace event_cpp
}  // namespace velk
