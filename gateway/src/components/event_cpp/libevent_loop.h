// The libevent backend of Loop and its events.
#pragma once

#include <event2/event.h>
#include <event2/event_struct.h>

#include <functional>

#include "components/event_cpp/common_loop.h"

namespace velk {
namespace event_cpp {

// Owns the libevent base that its events are assigned to. The cross-thread queue comes from
// CommonLoop; this class adds the dispatch and the event factories.
class LibeventLoop : public CommonLoop {
 public:
  LibeventLoop();
  ~LibeventLoop() override;

  void run(bool untilExit) override;
  void exit(struct timeval delay) override;
  FdEvent* newFdEvent() override;
  TimerEvent* newTimerEvent() override;
  SignalEvent* newSignalEvent() override;

  // Lent to the events for event_assign(); the loop keeps ownership.
  struct event_base* base() { return base_; }

 private:
  // Created in the constructor and freed in the destructor, after the pending functions are
  // dropped.
  struct event_base* base_;
};

// State shared by the three kinds: the embedded libevent event and its arming.
class LibeventEventCore {
 public:
  // Just remembers the loop; the base is first used in initialize().
  explicit LibeventEventCore(LibeventLoop* loop);
  // event_assign after disabling; `what` holds the kind flags (EV_PERSIST added unless oneshot).
  // Named for the events' initialize(), whose failure it logs.
  bool initialize(evutil_socket_t fd, short what, bool oneshot, event_callback_fn cb, void* arg);
  // A null timeout arms without a time limit; timers pass their interval. Fails before
  // initialize().
  bool enable(const struct timeval* timeout);
  // True also when the event was not armed; false before initialize() or when libevent refuses.
  bool disable();
  // `what` takes libevent's EV_ flags, not the bits of FdEvent.
  bool isPending(short what);
  bool initialized() const { return initialized_; }

 private:
  // Not owned; it must outlive this object.
  LibeventLoop* loop_;
  // Embedded, so its address must not change while armed: the base points to it.
  struct event ev_;
  bool initialized_ = false;
};

// Translates between the FdEvent bits and libevent's EV_READ and EV_WRITE, in initialize() and
// isPending() one way and in onEvent() the other.
class LibeventFdEvent : public FdEvent {
 public:
  explicit LibeventFdEvent(LibeventLoop* loop) : core_(loop) {}
  ~LibeventFdEvent() override;
  bool initialize(int fd, int events, bool oneshot) override;
  void setCallback(std::function<void(int events)> cb) override { cb_ = std::move(cb); }
  bool isPending() override;
  bool enable() override { return core_.enable(nullptr); }
  bool disable() override { return core_.disable(); }

 private:
  // `arg` is the event object that initialize() registered.
  static void onEvent(evutil_socket_t fd, short what, void* arg);
  LibeventEventCore core_;
  std::function<void(int)> cb_;
  // The interest mask of the last successful initialize(), in FdEvent bits.
  int events_ = 0;
};

// A timeout event without a descriptor; initialize() disarms it, so a new interval needs enable()
// again.
class LibeventTimerEvent : public TimerEvent {
 public:
  explicit LibeventTimerEvent(LibeventLoop* loop) : core_(loop) {}
  ~LibeventTimerEvent() override;
  bool initialize(struct timeval interval, bool oneshot) override;
  void setCallback(std::function<void()> cb) override { cb_ = std::move(cb); }
  bool isPending() override { return core_.isPending(EV_TIMEOUT); }
  bool enable() override { return core_.enable(&interval_); }
  bool disable() override { return core_.disable(); }

 private:
  static void onEvent(evutil_socket_t fd, short what, void* arg);
  LibeventEventCore core_;
  std::function<void()> cb_;
  // Passed to libevent at each enable() that arms the timer.
  struct timeval interval_ = {0, 0};
};

// Fires in the loop thread like the other events, not inside the signal handler, so its callback
// is free of a handler's restrictions.
class LibeventSignalEvent : public SignalEvent {
 public:
  explicit LibeventSignalEvent(LibeventLoop* loop) : core_(loop) {}
  ~LibeventSignalEvent() override;
  bool initialize(int signo, bool oneshot) override;
  void setCallback(std::function<void()> cb) override { cb_ = std::move(cb); }
  bool isPending() override { return core_.isPending(EV_SIGNAL); }
  bool enable() override { return core_.enable(nullptr); }
  bool disable() override { return core_.disable(); }

 private:
  static void onEvent(evutil_socket_t fd, short what, void* arg);
  LibeventEventCore core_;
  std::function<void()> cb_;
};

}  // namespace event_cpp
}  // namespace velk
