// The gateway application's event loop and its events.
//
// Everything here is used from the loop thread only, except Loop::runInLoop and
// Loop::isInLoopThread, which any thread may call. Usage of an event:
//   newXxxEvent, initialize, setCallback, enable; later disable, initialize again, enable again;
//   delete the event to drop it (it disables itself). Events must not outlive their loop.
#pragma once

#include <sys/time.h>

#include <functional>

namespace velk {
namespace event_cpp {

// A fixed underlying type, so any number a caller passes is a value that Loop::New can refuse.
enum eLoopType : int {
  kLibeventLoop = 0,
};

class Event {
 public:
  virtual bool isPending() = 0;
  virtual bool enable() = 0;
  virtual bool disable() = 0;
  virtual ~Event() = default;
};

class FdEvent : public Event {
 public:
  // Bits of the interest mask and of the callback's argument.
  static constexpr int kReadable = 1;
  static constexpr int kWritable = 2;

  // A non-oneshot event stays armed after it fires.
  virtual bool initialize(int fd, int events, bool oneshot) = 0;
  virtual void setCallback(std::function<void(int events)> cb) = 0;
};

class TimerEvent : public Event {
 public:
  virtual bool initialize(struct timeval interval, bool oneshot) = 0;
  virtual void setCallback(std::function<void()> cb) = 0;
};

class SignalEvent : public Event {
 public:
  virtual bool initialize(int signo, bool oneshot) = 0;
  virtual void setCallback(std::function<void()> cb) = 0;
};

class Loop {
 public:
  // type kLibeventLoop gives a libevent loop; any other type logs a warning and gives null.
  // The caller owns the result.
  static Loop* New(eLoopType type);

  // Runs the loop in the calling thread: until exit() or no event is left (untilExit true), or
  // one pass (false).
  virtual void run(bool untilExit) = 0;
  // Stops the loop after `delay` ({0, 0}: once the current pass's callbacks have run).
  virtual void exit(struct timeval delay) = 0;
  // Whether the caller is the thread running the loop now; false for everyone outside a run.
  virtual bool isInLoopThread() = 0;
  // Thread-safe: queues `fn` to run later in the loop thread, never inside this call.
  virtual void runInLoop(std::function<void()> fn) = 0;
  // New events bound to this loop; the caller owns them.
  virtual FdEvent* newFdEvent() = 0;
  virtual TimerEvent* newTimerEvent() = 0;
  virtual SignalEvent* newSignalEvent() = 0;
  virtual ~Loop() = default;
};

}  // namespace event_cpp
}  // namespace velk
