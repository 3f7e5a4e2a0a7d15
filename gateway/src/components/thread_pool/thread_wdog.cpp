#include "components/thread_pool/thread_wdog.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "components/base/clock.h"
#include "components/base/command_runner.h"
#include "components/base/logger.h"
#include "components/base/sys_util.h"

namespace velk {
namespace thread_wdog {
namespace {

// Seconds (die callbacks) that SIGTERM gets to end the process before SIGKILL follows.
constexpr int kTermGraceCalls = 10;

struct Record {
  std::string name;
  uint16_t limit = 0;
  uint16_t left = 0;     // checks left, for CheckOnce
  int64_t fedAtMs = 0;   // last feed (or registration), for the checker thread
};

int64_t nowMs() { return Clock::get().monotonicMs(); }

// When a thread fed at fedAtMs with this limit is overdue: after its limit and one more check.
int64_t overdueAtMs(const Record& r) { return r.fedAtMs + (static_cast<int64_t>(r.limit) + 1) * 1000; }

struct State {
  std::mutex mutex;
  std::map<int, std::shared_ptr<Record>> table;
  DieCallback die = OnThreadDie;

  std::mutex run_mutex;  // guards running, registrations and the checker's sleep
  std::condition_variable run_cv;
  bool running = false;
  uint64_t registrations = 0;
  std::unique_ptr<std::thread> checker;
};

// Never destroyed: threads may still feed while static objects are torn down at exit.
State& state() {
  static State* s = new State();
  return *s;
}

// Reports every overdue thread; gives how long to sleep until the next one could be overdue (a
// second while one is, so it is reported every second; -1 with nothing registered).
int64_t checkOverdue() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  const int64_t now = nowMs();
  int64_t next = -1;
  for (auto& entry : s.table) {
    Record& r = *entry.second;
    int64_t at = overdueAtMs(r);
    if (now >= at) {
      if (s.die) s.die(entry.first, std::string(r.name));
      at = now + 1000;
    }
    if (next < 0 || at - now < next) next = at - now;
  }
  return next;
}

// Sleeps until the first registered thread could be overdue: a thread that keeps feeding moves
// its own moment later, so a healthy program wakes the checker once per feed period at most.
void checkerProc() {
  State& s = state();
  std::unique_lock<std::mutex> lk(s.run_mutex);
  while (s.running) {
    lk.unlock();
    const int64_t sleepMs = checkOverdue();
    lk.lock();
    const uint64_t wakes = s.registrations;
    // Woken early by Stop, and by a registration (its moment may come first).
    auto woken = [&s, wakes] { return !s.running || s.registrations != wakes; };
    if (sleepMs < 0) {
      s.run_cv.wait(lk, woken);
    } else {
      s.run_cv.wait_for(lk, std::chrono::milliseconds(sleepMs), woken);
    }
  }
}

}  // namespace

void Register(const std::string& name, uint16_t limit) {
  State& s = state();
  int tid = util::GetThreadId();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = s.table.find(tid);
  if (it == s.table.end()) {
    VLOGI("new thread \"%s\"", name.c_str());
    it = s.table.emplace(tid, std::make_shared<Record>()).first;
  } else {
    VLOGI("update thread");
  }
  it->second->name = name;
  it->second->limit = limit;
  it->second->left = limit;
  it->second->fedAtMs = nowMs();
  {
    std::lock_guard<std::mutex> lk(s.run_mutex);
    ++s.registrations;
  }
  s.run_cv.notify_all();
}

void FeedDog() {
  State& s = state();
  int tid = util::GetThreadId();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = s.table.find(tid);
  if (it == s.table.end()) {
    VLOGW("no current thread");
    return;
  }
  it->second->left = it->second->limit;
  it->second->fedAtMs = nowMs();
}

void Unregister() {
  VLOGI("delete thread");
  State& s = state();
  int tid = util::GetThreadId();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.table.erase(tid);
}

void Start() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.run_mutex);
  if (s.checker) return;  // already running
  s.running = true;
  s.checker.reset(new std::thread(checkerProc));
}

void Stop() {
  State& s = state();
  std::unique_ptr<std::thread> checker;
  {
    std::lock_guard<std::mutex> lk(s.run_mutex);
    s.running = false;
    checker = std::move(s.checker);
  }
  s.run_cv.notify_all();
  if (checker && checker->joinable()) checker->join();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.table.clear();
}

void CheckOnce() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  for (auto& entry : s.table) {
    Record& r = *entry.second;
    if (r.left != 0) {
      --r.left;
    } else if (s.die) {
      s.die(entry.first, std::string(r.name));
    }
  }
}

void SetDieCallback(DieCallback cb) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.die = std::move(cb);
}

size_t Size() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.table.size();
}

void OnThreadDie(int tid, const std::string& name) {
  // Calls of this process so far; only the checker thread calls it.
  static int calls = 0;
  ++calls;
  VLOGE("thread %d \"%s\" didn't feed dog in time!", tid, name.c_str());
  VLOGE("restart progress...");
  if (calls == 1) {
    // SIGTERM to every process of this program's name, this one included.
    util::CommandRunner::get().run({"killall", "tirrow"});
  } else if (calls == kTermGraceCalls + 1) {
    // SIGTERM is served by the event loop; a loop that stays blocked never serves it, so the
    // process is still here: end it for good so that supervision can start it again.
    VLOGE("still running %d seconds after SIGTERM, killing", kTermGraceCalls);
    util::CommandRunner::get().run({"killall", "-9", "tirrow"});
  }
}

}  // namespace thread_wdog
}  // namespace velk
