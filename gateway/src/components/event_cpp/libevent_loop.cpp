/*
 * Implements the loop and its events on libevent. A run wraps event_base_loop() between the two
 * CommonLoop hooks that set up and remove the wake-up pipe. The three event kinds leave assigning,
 * arming and disarming to LibeventEventCore and differ in the flags they pass. When an event
 * fires, libevent calls a static onEvent() with the event object as its argument, which runs the
 * stored callback through util::guardedCall().
 */
#include "components/event_cpp/libevent_loop.h"

#include <cstring>

#include "components/base/guarded_call.h"
#include "components/base/logger.h"

namespace velk {
namespace event_cpp {

Loop* Loop::New(eLoopType type) {
  if (type == kLibeventLoop) return new LibeventLoop();
  VLOGW("Unsupport eLoopType: %d", static_cast<int>(type));
  return nullptr;
}

LibeventLoop::LibeventLoop() : base_(event_base_new()) {}

LibeventLoop::~LibeventLoop() {
  // Functions that never ran may own events of this loop: drop them while the base still exists.
  dropPending();
  if (base_) event_base_free(base_);
}

void LibeventLoop::run(bool untilExit) {
  // A callback that calls run() again would replace the wake-up pipe of the run it is in, so a
  // nested run is refused.
  if (isInLoopThread()) {
    VLOGE("loop is running already");
    return;
  }
  runThisBeforeLoop();
  // EVLOOP_ONCE still blocks until some event is ready, runs what is active and returns.
  event_base_loop(base_, untilExit ? 0 : EVLOOP_ONCE);
  runThisAfterLoop();
}

void LibeventLoop::exit(struct timeval delay) { event_base_loopexit(base_, &delay); }

FdEvent* LibeventLoop::newFdEvent() { return new LibeventFdEvent(this); }
TimerEvent* LibeventLoop::newTimerEvent() { return new LibeventTimerEvent(this); }
SignalEvent* LibeventLoop::newSignalEvent() { return new LibeventSignalEvent(this); }

LibeventEventCore::LibeventEventCore(LibeventLoop* loop) : loop_(loop) {
  memset(&ev_, 0, sizeof(ev_));
  ev_.ev_fd = -1;
}

bool LibeventEventCore::initialize(evutil_socket_t fd, short what, bool oneshot, event_callback_fn cb,
                               void* arg) {
  // libevent forbids event_assign() on a pending event, as it would corrupt the base's lists.
  disable();
  // EV_PERSIST keeps the event armed after it fires; on a timer it also starts the next interval.
  if (!oneshot) what |= EV_PERSIST;
  if (event_assign(&ev_, loop_->base(), fd, what, cb, arg) != 0) {
    VLOGE("event_assign() fail");
    return false;
  }
  initialized_ = true;
  return true;
}

bool LibeventEventCore::enable(const struct timeval* timeout) {
  if (!initialized_) {
    VLOGE("can't enable() before initialize()");
    return false;
  }
  // An armed event is left alone, because event_add() would restart its timeout: a 10 s timer with
  // 4 s left keeps those 4 s.
  if (event_pending(&ev_, EV_READ | EV_WRITE | EV_SIGNAL | EV_TIMEOUT, nullptr)) return true;
  if (event_add(&ev_, timeout) != 0) {
    VLOGE("event_add() fail");
    return false;
  }
  return true;
}

bool LibeventEventCore::disable() {
  // Until event_assign() has run, ev_ is no valid event to query or delete. Once initialized, an
  // event that is not armed counts as disabled and gives true.
  if (!initialized_) return false;
  if (!event_pending(&ev_, EV_READ | EV_WRITE | EV_SIGNAL | EV_TIMEOUT, nullptr)) return true;
  if (event_del(&ev_) != 0) {
    VLOGE("event_del() fail");
    return false;
  }
  return true;
}

bool LibeventEventCore::isPending(short what) {
  return initialized_ && event_pending(&ev_, what, nullptr) != 0;
}

// The base holds pointers to ev_ and to this object while the event is armed, so it must be
// disarmed before the memory goes.
LibeventFdEvent::~LibeventFdEvent() { core_.disable(); }

bool LibeventFdEvent::initialize(int fd, int events, bool oneshot) {
  short what = 0;
  if (events & kReadable) what |= EV_READ;
  if (events & kWritable) what |= EV_WRITE;
  if (!core_.initialize(fd, what, oneshot, &LibeventFdEvent::onEvent, this)) return false;
  // Kept for isPending(), which has to ask libevent about the same directions.
  events_ = events;
  return true;
}

bool LibeventFdEvent::isPending() {
  short what = 0;
  if (events_ & kReadable) what |= EV_READ;
  if (events_ & kWritable) what |= EV_WRITE;
  return core_.isPending(what);
}

void LibeventFdEvent::onEvent(evutil_socket_t, short what, void* arg) {
  auto* self = static_cast<LibeventFdEvent*>(arg);
  if (!self->cb_) {
    VLOGW("you should specify event callback by setCallback()");
    return;
  }
  int events = ((what & EV_READ) ? kReadable : 0) | ((what & EV_WRITE) ? kWritable : 0);
  // A copy, so a callback that replaces its own callback does not destroy itself mid-call.
  auto cb = self->cb_;
  util::guardedCall([&] { cb(events); });
}

LibeventTimerEvent::~LibeventTimerEvent() { core_.disable(); }

bool LibeventTimerEvent::initialize(struct timeval interval, bool oneshot) {
  // Descriptor -1 with no read or write flag makes a pure timeout event. The interval takes effect
  // when enable() passes it on.
  if (!core_.initialize(-1, 0, oneshot, &LibeventTimerEvent::onEvent, this)) return false;
  interval_ = interval;
  return true;
}

void LibeventTimerEvent::onEvent(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<LibeventTimerEvent*>(arg);
  if (!self->cb_) {
    VLOGW("you should specify event callback by setCallback()");
    return;
  }
  // Copied for the same reason as in LibeventFdEvent::onEvent().
  auto cb = self->cb_;
  util::guardedCall(cb);
}

LibeventSignalEvent::~LibeventSignalEvent() { core_.disable(); }

bool LibeventSignalEvent::initialize(int signo, bool oneshot) {
  // libevent takes the signal number in the descriptor's place.
  return core_.initialize(signo, EV_SIGNAL, oneshot, &LibeventSignalEvent::onEvent, this);
}

void LibeventSignalEvent::onEvent(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<LibeventSignalEvent*>(arg);
  if (!self->cb_) {
    VLOGW("you should specify event callback by setCallback()");
    return;
  }
  auto cb = self->cb_;
  util::guardedCall(cb);
}

}  // namespace event_cpp
}  // namespace velk
