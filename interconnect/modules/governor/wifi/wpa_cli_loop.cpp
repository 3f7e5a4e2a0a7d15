// The command client's event loop: readers polled with select and timeouts sorted by due time on
// the boot-time clock, all on the loop thread but LoopQuit.
#include "governor/wifi/wpa_cli_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace WIFI {

namespace {

// One registered socket with the two pointers its handler gets back. The loop never closes sock;
// whoever registered it does, except for the wake pipe, which LoopDestroy closes.
struct LoopReader {
  int sock;
  LoopHandler handler;
  void* a;
  void* b;
};

struct LoopTimeout {
  uint64_t due_us;
  TimeoutHandler handler;
  void* a;
  void* b;
};

// The clock is probed once and kept, because due times from two different clocks cannot be
// compared. The boot-time clock also counts while the system is suspended, so a timeout that ran
// out during sleep is due right after resume.
clockid_t LoopClockId() {
  static clockid_t id = [] {
    timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return CLOCK_BOOTTIME;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) return CLOCK_MONOTONIC;
    return CLOCK_REALTIME;
  }();
  return id;
}

uint64_t LoopNowUs() {
  timespec ts;
  clock_gettime(LoopClockId(), &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct CliLoop {
  std::vector<LoopReader> readers;
  // Set whenever a reader is added or removed; tells LoopRun that its last select result no longer
  // matches the list.
  bool readers_changed = false;
  std::list<LoopTimeout> timeouts;
  std::atomic<bool> terminate{false};
  int wake[2] = {-1, -1};
};

CliLoop* g_loop = nullptr;
std::mutex g_wake_mu;  // guards g_loop's wake pipe against cli_quit from other threads

// Empties the pipe so that the next select does not return at once for old bytes. The inner loop
// ends only because the pipe is non-blocking: read then fails instead of waiting.
void DrainWake(int sock, void*, void*) {
  char buf[64];
  while (read(sock, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

void LoopAddReader(int sock, LoopHandler handler, void* a, void* b) {
  g_loop->readers.push_back({sock, handler, a, b});
  g_loop->readers_changed = true;
}

void LoopRemoveReader(int sock) {
  auto& r = g_loop->readers;
  auto it = std::remove_if(r.begin(), r.end(), [sock](const LoopReader& x) { return x.sock == sock; });
  if (it != r.end()) {
    r.erase(it, r.end());
    g_loop->readers_changed = true;
  }
}

int LoopAddTimeout(unsigned secs, unsigned usecs, TimeoutHandler handler, void* a, void* b) {
  uint64_t now = LoopNowUs();
  uint64_t delta = static_cast<uint64_t>(secs) * 1000000u + usecs;
  if (secs > UINT32_MAX / 2 || now > UINT64_MAX - delta) {
    printf("ELOOP: Too long timeout (secs=%u) to ever happen - ignore it\n", secs);
    return 0;
  }
  // Inserting after entries with an equal due time keeps the list sorted and runs equal timeouts
  // in the order they were added: with 5, 7, 7 in the list, a new 7 goes last. LoopRun relies on
  // the front being the earliest.
  LoopTimeout t{now + delta, handler, a, b};
  auto it = g_loop->timeouts.begin();
  while (it != g_loop->timeouts.end() && it->due_us <= t.due_us) ++it;
  g_loop->timeouts.insert(it, t);
  return 0;
}

// Removes every entry where handler, a and b all match; the same handler registered with other
// data stays.
void LoopCancelTimeout(TimeoutHandler handler, void* a, void* b) {
  g_loop->timeouts.remove_if(
      [&](const LoopTimeout& t) { return t.handler == handler && t.a == a && t.b == b; });
}


bool LoopInit(const std::function<void()>& started) {
  std::lock_guard<std::mutex> lock(g_wake_mu);
  g_loop = new CliLoop();
  if (pipe2(g_loop->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete g_loop;
    g_loop = nullptr;
    return false;
  }
  // The wake pipe's read end is a reader like the others, which is why LoopRun compares the reader
  // count with 1 and not 0. started runs with g_wake_mu held, so it must not call LoopQuit.
  LoopAddReader(g_loop->wake[0], DrainWake, nullptr, nullptr);
  started();
  return true;
}

void LoopRun() {
  while (!g_loop->terminate.load() && (!g_loop->timeouts.empty() || g_loop->readers.size() > 1)) {
    timeval tv;
    timeval* wait = nullptr;
    if (!g_loop->timeouts.empty()) {
      uint64_t now = LoopNowUs();
      uint64_t due = g_loop->timeouts.front().due_us;
      // An overdue timeout gives a wait of zero, so select only polls. Otherwise 2500000 us
      // becomes 2 s and 500000 us.
      uint64_t d = due > now ? due - now : 0;
      tv.tv_sec = static_cast<time_t>(d / 1000000u);
      tv.tv_usec = static_cast<suseconds_t>(d % 1000000u);
      wait = &tv;
    }
    fd_set rfds;
    FD_ZERO(&rfds);
    int maxfd = -1;
    for (const LoopReader& r : g_loop->readers) {
      // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write outside the set.
      if (r.sock < 0 || r.sock >= FD_SETSIZE) continue;
      FD_SET(r.sock, &rfds);
      maxfd = std::max(maxfd, r.sock);
    }
    int res = select(maxfd + 1, &rfds, nullptr, nullptr, wait);
    if (res < 0) {
      if (errno == EINTR) continue;
      printf("eloop: %s: %s\n", "select", strerror(errno));
      break;
    }
    g_loop->readers_changed = false;
    if (!g_loop->timeouts.empty() && g_loop->timeouts.front().due_us <= LoopNowUs()) {
      // Copied and taken off the list before the call, since the handler may add or cancel
      // timeouts, itself included. One timeout runs per pass; a second one already due makes the
      // next wait zero.
      LoopTimeout t = g_loop->timeouts.front();
      g_loop->timeouts.pop_front();
      t.handler(t.a, t.b);
    }
    // After a timeout handler changed the readers, a bit in rfds may belong to a closed or reused
    // descriptor. Going back to select loses nothing: unread data is reported again.
    if (res <= 0 || g_loop->readers_changed) continue;
    // Handlers run from a copy, because adding or removing a reader would invalidate an iterator
    // into the list.
    std::vector<LoopReader> ready;
    for (const LoopReader& r : g_loop->readers) {
      if (r.sock >= 0 && r.sock < FD_SETSIZE && FD_ISSET(r.sock, &rfds)) ready.push_back(r);
    }
    for (const LoopReader& r : ready) {
      if (g_loop->terminate.load()) break;
      r.handler(r.sock, r.a, r.b);
      if (g_loop->readers_changed) break;
    }
  }
}

// The list is printed without the lock, as only the loop thread changes it. Closing and freeing
// take the lock so that LoopQuit cannot write to a closed descriptor or use a freed loop.
void LoopDestroy() {
  uint64_t now = LoopNowUs();
  for (const LoopTimeout& t : g_loop->timeouts) {
    uint64_t d = t.due_us > now ? t.due_us - now : 0;
    printf("ELOOP: remaining timeout: %d.%06d eloop_data=%p user_data=%p handler=%p\n",
           static_cast<int>(d / 1000000u), static_cast<int>(d % 1000000u), t.a, t.b,
           reinterpret_cast<void*>(t.handler));
  }
  for (const LoopReader& r : g_loop->readers) {
    if (r.sock == g_loop->wake[0]) continue;
    printf("ELOOP: remaining socket: sock=%d eloop_data=%p user_data=%p handler=%p\n", r.sock, r.a, r.b,
           reinterpret_cast<void*>(r.handler));
  }
  std::lock_guard<std::mutex> lock(g_wake_mu);
  close(g_loop->wake[0]);
  close(g_loop->wake[1]);
  delete g_loop;
  g_loop = nullptr;
}

void LoopQuit() {
  std::lock_guard<std::mutex> lock(g_wake_mu);
  if (g_loop == nullptr) return;
  // The flag goes up before the byte is written, so the loop sees it once select returns. If the
  // pipe is full the write fails, but then it is already readable and select returns anyway.
  g_loop->terminate = true;
  char b = 'q';
  ssize_t w = write(g_loop->wake[1], &b, 1);
  (void)w;
}

}  // namespace WIFI
