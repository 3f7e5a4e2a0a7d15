// Small helpers around the event loop of an embedded mDNS server.
#pragma once

#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>
#include <avahi-core/log.h>
#include <pthread.h>

#include <string>

#include "base/log/rux_log.h"

namespace rux {
namespace bonjour {

// Holds the loop's lock: every server call made outside the loop's own callbacks needs it.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// Names the loop's thread from inside it (the kernel keeps the first 15 characters).
inline void NameLoopThread(AvahiThreadedPoll* p, const char* name) {
  const AvahiPoll* api = avahi_threaded_poll_get(p);
  struct timeval now;
  avahi_elapse_time(&now, 0, 0);
  PollLock lock(p);
  api->timeout_new(
      api, &now,
      [](AvahiTimeout* t, void* n) {
        char buf[16] = {0};
        std::string(static_cast<const char*>(n)).copy(buf, 15);
        pthread_setname_np(pthread_self(), buf);
        (void)t;  // one-shot; the loop frees it with itself
      },
      const_cast<char*>(name));
}

// The server's own lines go to the runtime log (tag "avahi"), warnings and errors as such.
inline void RouteServerLog() {
  avahi_set_log_function([](AvahiLogLevel level, const char* text) {
    const int l = level <= AVAHI_LOG_ERROR ? ::rux::log::kError
                  : level == AVAHI_LOG_WARN ? ::rux::log::kWarning
                                            : ::rux::log::kDebug;
    ::rux::log::Write(l, "avahi", "%s", text);
  });
}

// The server's names are written without the trailing dot.
inline std::string Bare(const std::string& s) { return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s; }

}  // namespace bonjour
}  // namespace rux
