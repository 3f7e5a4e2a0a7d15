#include <gtest/gtest.h>

#include <uv.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "base/timer/timer.h"
#include "log_sink.h"
#include "loop_thread.h"

using rux::Timer;

namespace {

// Records every expiry by timer name, in callback order.
class Recorder : public rux::ITimerCallback {
 public:
  void OnTimer(const std::string& name) override {
    if (on_timer) on_timer(name);
    w.Notify([&] { fired.push_back(name); });
  }
  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> lock(w.mutex());
    return fired;
  }
  size_t Count(const std::string& name) {
    size_t n = 0;
    for (const auto& f : Fired()) n += f == name;
    return n;
  }
  Waiter w;
  std::vector<std::string> fired;
  std::function<void(const std::string&)> on_timer;
};

}  // namespace

TEST(TimerUnbound, NowIsMinusOneAndStartsAreRefusedQuietlyForTheOwner) {
  LogSink sink;
  EXPECT_EQ(Timer::Now(), -1);
  Timer t;
  EXPECT_TRUE(t.StartOnce(10));  // the owner's view: started
  EXPECT_TRUE(t.IsStarted());
  EXPECT_TRUE(sink.has(rux::log::kError, "TimerManager", "not inited, ignore start"));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.IsStarted());
  EXPECT_TRUE(sink.has(rux::log::kError, "TimerManager", "not inited, ignore stop"));
}

// Timers on a loop thread with the registry's "TimerCallback" worker, on a manual clock: expiries
// come only when the test advances it.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::threading::CThreadManager::GetInstance().Init();
    loop_.Run([this] { Timer::InitLoop(loop_.loop()); });
  }
  void TearDown() override {
    loop_.Stop([] { Timer::DeinitLoop(); });
    base::threading::CThreadManager::GetInstance().DeInit();
    EXPECT_EQ(loop_.closed(), 0);
  }
  // Waits until every expiry due now has run its callback: a zero-delay timer started last fires
  // after them (same due time, later start) on the same single worker.
  void Sync() {
    Recorder r;
    Timer sentinel(&r, "sentinel");
    sentinel.StartOnce(0);
    ASSERT_TRUE(r.w.WaitFor([&] { return !r.fired.empty(); }));
  }
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    Sync();
  }

  LogSink sink_;
  rux::ManualClock clock_;
  LoopThread loop_;
  Recorder rec_;
};

TEST_F(TimerTest, OneShotStaysStartedAndBusyUntilStop) {
  Timer t(&rec_, "once");
  ASSERT_TRUE(t.StartOnce(100));
  Advance(99);
  EXPECT_EQ(rec_.Count("once"), 0u);
  Advance(1);
  EXPECT_EQ(rec_.Count("once"), 1u);
  Advance(10000);
  EXPECT_EQ(rec_.Count("once"), 1u);
  EXPECT_TRUE(t.IsStarted());
  EXPECT_FALSE(t.StartOnce(100));
  EXPECT_FALSE(t.Start(5, 5));
  EXPECT_EQ(sink_.count(rux::log::kError, "Timer", "Timer busy"), 2);
  t.Stop();
  EXPECT_TRUE(t.StartOnce(100));
  Advance(100);
  EXPECT_EQ(rec_.Count("once"), 2u);
}

TEST_F(TimerTest, DelayAndRepeatTable) {
  struct Case {
    const char* name;
    int first, repeat;
    std::vector<std::pair<uint64_t, size_t>> steps;  // advance, then the expected count
  } cases[] = {
      {"zero-first", 0, 1000, {{0, 1}, {999, 1}, {1, 2}, {3000, 5}}},
      {"periodic", -2, 0, {}},  // placeholder, replaced below by the one-argument form
      {"negative", -1, 0, {{4294967294ull, 0}, {1, 1}}},  // -1 is 4294967295 ms
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Timer t(&r, c.name);
    if (c.first == -2) {
      t.Start(500);  // the first expiry one period away
      c.steps = {{0, 0}, {499, 0}, {1, 1}, {500, 2}};
    } else {
      t.Start(c.first, c.repeat);
    }
    for (const auto& s : c.steps) {
      Advance(s.first);
      EXPECT_EQ(r.Count(c.name), s.second) << "after " << s.first;
    }
  }
}

TEST_F(TimerTest, CallbacksRunInExpiryOrderAndEqualDueTimesInStartOrder) {
  Timer a(&rec_, "a"), b(&rec_, "b"), c(&rec_, "c"), d(&rec_, "d");
  a.StartOnce(50);
  b.StartOnce(50);
  c.StartOnce(20);
  d.Start(30, 30);
  Advance(100);
  EXPECT_EQ(rec_.Fired(), (std::vector<std::string>{"c", "d", "a", "b", "d", "d"}));
}

TEST_F(TimerTest, StopBeforeExpiryAndRestartWithNewTiming) {
  Timer t(&rec_, "t");
  t.StartOnce(100);
  t.Stop();
  Advance(200);
  EXPECT_EQ(rec_.Count("t"), 0u);
  t.StartOnce(100);
  Sync();
  t.Stop();
  t.StartOnce(500);  // the restart replaces the earlier timing
  Advance(100);
  EXPECT_EQ(rec_.Count("t"), 0u);
  Advance(400);
  EXPECT_EQ(rec_.Count("t"), 1u);
}

TEST_F(TimerTest, StopWhileTheExpiryWaitsForTheWorkerSkipsTheCallback) {
  Recorder other;
  Timer victim(&other, "victim");
  Timer first(&rec_, "first");
  // Both come due in one advance; the first callback stops the victim, whose expiry is queued.
  rec_.on_timer = [&](const std::string&) { victim.Stop(); };
  first.StartOnce(10);
  victim.StartOnce(10);
  Advance(10);
  EXPECT_EQ(rec_.Count("first"), 1u);
  EXPECT_EQ(other.Count("victim"), 0u);
  char text[80];
  snprintf(text, sizeof(text), "timer pointer:%p already stopped, and callback ignored", static_cast<void*>(&victim));
  EXPECT_TRUE(sink_.has(rux::log::kWarning, "TimerManager", text));
}

TEST_F(TimerTest, SlowCallbackWarningTable) {
  struct Case {
    uint64_t ms;
    const char* warning;  // empty: none
  } cases[] = {{200, ""}, {201, "timer:slow callback used too many seconds(0.20)"},
               {250, "timer:slow callback used too many seconds(0.25)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    sink_.clear();
    Recorder r;
    r.on_timer = [&](const std::string&) { clock_.Advance(c.ms); };  // the callback takes this long
    Timer t(&r, "slow");
    t.StartOnce(0);
    Sync();
    EXPECT_EQ(sink_.count(rux::log::kWarning, "TimerManager", "callback used too many seconds"), *c.warning ? 1 : 0);
    if (*c.warning) {
      EXPECT_TRUE(sink_.has(rux::log::kWarning, "TimerManager", c.warning));
    }
  }
}

TEST_F(TimerTest, CallbackObjectWinsOverFunctionAndThrowingCallbacksKeepTheWorker) {
  std::atomic<int> function_calls{0};
  Timer both(&rec_, "both");
  both.Start(std::chrono::milliseconds(10), std::chrono::milliseconds(0), [&] { ++function_calls; });
  Timer fn;
  std::atomic<int> bound_sum{0};
  fn.Start(std::chrono::milliseconds(10), std::chrono::milliseconds(10),
           [&](int x) {
             bound_sum += x;
             throw std::runtime_error("handler failed");
           },
           7);
  Advance(20);
  EXPECT_EQ(rec_.Count("both"), 1u);
  EXPECT_EQ(function_calls, 0);
  EXPECT_EQ(bound_sum, 14);  // it threw at each expiry and kept repeating
  EXPECT_EQ(sink_.count(rux::log::kError, "TimerManager", "callback threw: handler failed"), 2);
}

TEST_F(TimerTest, CallbackMayFreeItsOwnTimerAndStartOthers) {
  auto* self = new Timer();
  Timer next(&rec_, "next");
  std::atomic<bool> freed{false};
  self->Start(std::chrono::milliseconds(10), std::chrono::milliseconds(10), [&] {
    next.StartOnce(5);  // a callback starts timers: no lock is held while it runs
    delete self;        // and frees its own timer
    freed = true;
  });
  Advance(10);
  EXPECT_TRUE(freed);
  Advance(50);  // the freed periodic timer fires no more
  EXPECT_EQ(rec_.Count("next"), 1u);
}

TEST_F(TimerTest, NowFollowsTheClockAndDeinitReportsTimersNotStopped) {
  int64_t before = Timer::Now();
  clock_.Advance(1234);
  EXPECT_EQ(Timer::Now(), before + 1234);
  auto leftover = std::make_unique<Timer>(&rec_, "leftover");
  leftover->Start(100);
  loop_.Stop([] { Timer::DeinitLoop(); });
  EXPECT_TRUE(sink_.has(rux::log::kWarning, "TimerManager", "there are 1 timers not call Stop()"));
  EXPECT_TRUE(leftover->IsStarted());
  leftover.reset();  // Stop meets the unbound manager
  EXPECT_TRUE(sink_.has(rux::log::kError, "TimerManager", "not inited, ignore stop"));
}

// On the loop's own clock: libuv timers, real time.
class UvTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::threading::CThreadManager::GetInstance().Init();
    loop_.Run([this] { Timer::InitLoop(loop_.loop()); });
  }
  void TearDown() override {
    loop_.Stop([] { Timer::DeinitLoop(); });
    base::threading::CThreadManager::GetInstance().DeInit();
    EXPECT_EQ(loop_.closed(), 0);
  }
  // Live libuv timer handles once the operations started so far are applied: a zero-delay sentinel
  // started last has fired by then (it is left out of the count).
  int TimerHandles() {
    Recorder r;
    Timer sentinel(&r, "sentinel");
    sentinel.StartOnce(0);
    r.w.WaitFor([&] { return !r.fired.empty(); });
    int n = 0;
    loop_.Run([&] {
      uv_walk(loop_.loop(), [](uv_handle_t* h, void* arg) {
        if (h->type == UV_TIMER && !uv_is_closing(h)) ++*static_cast<int*>(arg);
      }, &n);
    });
    return n - 1;
  }
  LoopThread loop_;
  Recorder rec_;
};

TEST_F(UvTimerTest, ExpiriesInDueOrderAndStartStopQueuedTogetherArmsNothing) {
  Timer a(&rec_, "30"), b(&rec_, "10"), c(&rec_, "20");
  loop_.Run([&] {  // all three armed by one pass of the loop
    a.StartOnce(30);
    b.StartOnce(10);
    c.StartOnce(20);
  });
  ASSERT_TRUE(rec_.w.WaitFor([&] { return rec_.fired.size() == 3; }));
  EXPECT_EQ(rec_.Fired(), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(TimerHandles(), 3);  // one-shots keep their handle until stopped
  a.Stop();
  b.Stop();
  c.Stop();
  EXPECT_EQ(TimerHandles(), 0);

  Timer d(&rec_, "d");
  loop_.Run([&] {
    d.Start(1000);
    d.Stop();
  });
  EXPECT_EQ(TimerHandles(), 0);
  loop_.Run([&] { d.Start(1000); });
  EXPECT_EQ(TimerHandles(), 1);
}

// Owners on several threads start and stop their timers while the loop arms, fires and closes them.
TEST_F(UvTimerTest, ConcurrentStartsAndStopsFromManyThreads) {
  std::atomic<int> fired{0};
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      Timer timers[4];
      for (int round = 0; round < 300; ++round) {
        for (auto& tm : timers) tm.Start(std::chrono::milliseconds(round % 3), std::chrono::milliseconds(1), [&] { ++fired; });
        for (auto& tm : timers) tm.Stop();
      }
      timers[0].Start(std::chrono::milliseconds(0), std::chrono::milliseconds(0), [&] { ++fired; });
    });  // leaving the scope stops them all
  }
  for (auto& o : owners) o.join();
  EXPECT_EQ(TimerHandles(), 0);
}

// Shutdown while a callback runs: the callback waits for the loop thread, whose next task is the
// timers' Deinit. Deinit must not wait for that callback (nor for a lock it holds), or neither ends.
TEST_F(UvTimerTest, DeinitWhileACallbackWaitsForTheLoopEnds) {
  Waiter w;
  bool entered = false, deinit_queued = false, served = false, deinit_done = false, ended = false;
  rec_.on_timer = [&](const std::string&) {
    w.Notify([&] { entered = true; });
    w.WaitFor([&] { return deinit_queued; });
    base::threading::UvTaskThread::GetInstance().PostTask([&] { w.Notify([&] { served = true; }); });
    w.WaitFor([&] { return served; });
    w.Notify([&] { ended = true; });
  };
  Timer t(&rec_, "waits-for-loop");
  t.StartOnce(0);
  ASSERT_TRUE(w.WaitFor([&] { return entered; }));
  base::threading::UvTaskThread::GetInstance().PostTask([&] {
    Timer::DeinitLoop();
    w.Notify([&] { deinit_done = true; });
  });
  w.Notify([&] { deinit_queued = true; });
  ASSERT_TRUE(w.WaitFor([&] { return deinit_done && ended; }));
  EXPECT_TRUE(served);
  t.Stop();  // the manager is unbound; the callback has ended, so nothing is waited for
}

// Stop from another thread while the timer's callback runs returns only after the callback ended,
// and no expiry of that start runs after it.
TEST_F(UvTimerTest, StopWaitsForItsRunningCallbackAndNothingRunsAfter) {
  Waiter w;
  bool entered = false, stopping = false, finished = false;
  std::atomic<int> calls{0};
  rec_.on_timer = [&](const std::string&) {
    if (++calls > 1) return;
    w.Notify([&] { entered = true; });
    w.WaitFor([&] { return stopping; });
    // Long enough for the stopping thread to reach its wait; a Stop that did not wait has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Notify([&] { finished = true; });
  };
  Timer t(&rec_, "periodic");
  t.Start(0, 1);
  ASSERT_TRUE(w.WaitFor([&] { return entered; }));
  bool finished_when_stop_returned = false;
  std::thread stopper([&] {
    w.Notify([&] { stopping = true; });
    t.Stop();
    std::lock_guard<std::mutex> lock(w.mutex());
    finished_when_stop_returned = finished;
  });
  stopper.join();
  EXPECT_TRUE(finished_when_stop_returned);
  const int at_stop = calls.load();
  EXPECT_EQ(TimerHandles(), 0);  // the worker has run (or dropped) every expiry queued before
  EXPECT_EQ(calls.load(), at_stop);
}
