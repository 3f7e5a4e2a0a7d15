#include "components/event_cpp/loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "components/base/logger.h"
#include "support/log_capture.h"

using velk::event_cpp::FdEvent;
using velk::event_cpp::Loop;
using velk::event_cpp::SignalEvent;
using velk::event_cpp::TimerEvent;

namespace {

using velk::test::CapturedLog;

struct LoopTest : ::testing::Test {
  std::unique_ptr<Loop> loop{Loop::New(velk::event_cpp::kLibeventLoop)};

  // A one-shot guard timer so a broken test ends instead of hanging.
  std::unique_ptr<TimerEvent> guard(int seconds) {
    std::unique_ptr<TimerEvent> t(loop->newTimerEvent());
    t->initialize({seconds, 0}, true);
    t->setCallback([this] {
      ADD_FAILURE() << "guard timer fired";
      loop->exit({0, 0});
    });
    t->enable();
    return t;
  }
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(LoopFactory, UnknownTypeGivesNullAndWarns) {
  CapturedLog log;
  EXPECT_EQ(Loop::New(static_cast<velk::event_cpp::eLoopType>(1)), nullptr);
  EXPECT_NE(log.text().find("New: Unsupport eLoopType: 1"), std::string::npos);
}

TEST_F(LoopTest, RunInLoopOrderAndTiming) {
  std::vector<int> order;
  // Posted before the run: runs once the loop starts, in posting order, in one drain.
  for (int i = 0; i < 100; ++i) loop->runInLoop([&order, i] { order.push_back(i); });
  loop->runInLoop(nullptr);  // empty functions are skipped
  bool inside = false;
  loop->runInLoop([&] {
    EXPECT_TRUE(loop->isInLoopThread());
    // Posted from the loop thread: never runs inside the call.
    loop->runInLoop([&] {
      order.push_back(1000);
      loop->exit({0, 0});
    });
    inside = order.back() == 1000;
    order.push_back(999);
  });
  auto g = guard(5);
  loop->run(true);
  EXPECT_FALSE(inside);
  ASSERT_EQ(order.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order[100], 999);
  EXPECT_EQ(order[101], 1000);
  EXPECT_FALSE(loop->isInLoopThread());

  // Posted after the loop stopped: waits for the next run.
  bool later = false;
  loop->runInLoop([&] {
    later = true;
    loop->exit({0, 0});
  });
  EXPECT_FALSE(later);
  loop->run(true);
  EXPECT_TRUE(later);
}

TEST_F(LoopTest, WakeUpFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<int> seen(kThreads, 0);
  std::atomic<bool> order_ok{true};
  int total = 0;
  std::vector<std::thread> threads;
  // The loop idles on a long timer; only the wake-up can deliver these functions.
  std::unique_ptr<TimerEvent> idle(loop->newTimerEvent());
  idle->initialize({100, 0}, false);
  idle->setCallback([] {});
  idle->enable();
  auto g = guard(10);
  std::atomic<bool> not_loop_thread{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (loop->isInLoopThread()) not_loop_thread = true;
      for (int i = 0; i < kPerThread; ++i) {
        loop->runInLoop([&, t, i] {
          if (seen[t] != i) order_ok = false;  // per-thread posting order is kept
          seen[t] = i + 1;
          if (++total == kThreads * kPerThread) loop->exit({0, 0});
        });
      }
    });
  }
  loop->run(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_TRUE(order_ok);
  EXPECT_FALSE(not_loop_thread);
}

TEST_F(LoopTest, TimerEnableDisableAndRestart) {
  std::unique_ptr<TimerEvent> t(loop->newTimerEvent());
  {
    CapturedLog log;
    EXPECT_FALSE(t->disable());  // never initialized: false, no log
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(t->enable());
    EXPECT_NE(log.text().find("enable: can't enable() before initialize()"), std::string::npos);
    EXPECT_FALSE(t->isPending());
  }
  // Times are taken against the poke that calls enable(), so a slow start of the run or a busy
  // machine shifts both sides alike.
  int fired = 0;
  auto t0 = std::chrono::steady_clock::now();
  double fired_at = 0;
  double poked_at = 0;
  ASSERT_TRUE(t->initialize({1, 0}, true));
  t->setCallback([&] {
    ++fired;
    fired_at = secondsSince(t0);
    loop->exit({0, 0});
  });
  ASSERT_TRUE(t->enable());
  EXPECT_TRUE(t->isPending());

  // At 0.4 s, enable() on the pending timer does not restart it: it fires at 1.0 s, well before
  // a full interval after the poke...
  std::unique_ptr<TimerEvent> poke(loop->newTimerEvent());
  poke->initialize({0, 400000}, true);
  poke->setCallback([&] {
    poked_at = secondsSince(t0);
    EXPECT_TRUE(t->enable());
  });
  poke->enable();
  auto g = guard(10);
  loop->run(true);
  EXPECT_EQ(fired, 1);
  EXPECT_LT(fired_at - poked_at, 0.95);
  EXPECT_FALSE(t->isPending());  // one-shot

  // ...while disable() then enable() restarts it with the full interval: it fires no earlier than
  // 1.4 s (the poke at 0.4 s plus 1 s), where an unrestarted timer would fire at 1.0 s.
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->enable());
  poke->setCallback([&] {
    EXPECT_TRUE(t->disable());
    EXPECT_FALSE(t->isPending());
    EXPECT_TRUE(t->disable());  // not pending: true
    EXPECT_TRUE(t->enable());
  });
  poke->enable();
  loop->run(true);
  EXPECT_EQ(fired, 2);
  EXPECT_GT(fired_at, 1.2);
}

TEST_F(LoopTest, PersistentTimerAndReinitialize) {
  std::unique_ptr<TimerEvent> t(loop->newTimerEvent());
  int fired = 0;
  ASSERT_TRUE(t->initialize({0, 10000}, false));
  t->setCallback([&] {
    if (++fired == 3) {
      // Re-initialized while armed: disabled first, then one-shot with a new interval.
      EXPECT_TRUE(t->initialize({0, 20000}, true));
      EXPECT_FALSE(t->isPending());
      t->setCallback([&] {
        ++fired;
        loop->exit({0, 0});
      });
      EXPECT_TRUE(t->enable());
    }
  });
  ASSERT_TRUE(t->enable());
  auto g = guard(5);
  loop->run(true);
  EXPECT_EQ(fired, 4);
}

TEST_F(LoopTest, FdEventsOneshotPersistentAndMask) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::unique_ptr<FdEvent> r(loop->newFdEvent());
  std::unique_ptr<FdEvent> w(loop->newFdEvent());
  std::vector<int> got;
  int rounds = 0;
  ASSERT_TRUE(r->initialize(fds[0], FdEvent::kReadable, true));
  r->setCallback([&](int events) {
    got.push_back(events);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_FALSE(r->isPending());  // one-shot: not armed inside its callback
    if (++rounds < 3) {
      EXPECT_TRUE(r->enable());  // re-armed from its own callback
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    } else {
      loop->exit({0, 0});
    }
  });
  ASSERT_TRUE(r->enable());
  // A persistent writable event fires with bit 2.
  int writable = 0;
  ASSERT_TRUE(w->initialize(fds[1], FdEvent::kWritable, false));
  w->setCallback([&](int events) {
    EXPECT_EQ(events, FdEvent::kWritable);
    if (++writable == 2) {
      w->disable();
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
  });
  ASSERT_TRUE(w->enable());
  auto g = guard(5);
  loop->run(true);
  EXPECT_EQ(got, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(writable, 2);

  // Re-initialized on another descriptor with both bits.
  ASSERT_TRUE(r->initialize(fds[1], FdEvent::kReadable | FdEvent::kWritable, true));
  int events_seen = 0;
  r->setCallback([&](int events) {
    events_seen = events;
    loop->exit({0, 0});
  });
  ASSERT_TRUE(r->enable());
  loop->run(true);
  EXPECT_EQ(events_seen, FdEvent::kWritable);
  r.reset();
  w.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(LoopTest, MissingCallbackWarnsAndExceptionIsContained) {
  CapturedLog log;
  std::unique_ptr<TimerEvent> t(loop->newTimerEvent());
  t->initialize({0, 0}, true);
  t->enable();
  loop->runInLoop([] { throw std::runtime_error("boom"); });
  std::unique_ptr<TimerEvent> t2(loop->newTimerEvent());
  t2->initialize({0, 50000}, true);
  t2->setCallback([&] { loop->exit({0, 0}); });
  t2->enable();
  loop->run(true);
  std::string text = log.text();
  EXPECT_NE(text.find("onEvent: you should specify event callback by setCallback()"), std::string::npos);
  EXPECT_NE(text.find("Exception:boom"), std::string::npos);
}

TEST_F(LoopTest, SignalEventRunsInLoopThread) {
  std::unique_ptr<SignalEvent> s(loop->newSignalEvent());
  ASSERT_TRUE(s->initialize(SIGUSR2, false));
  int got = 0;
  s->setCallback([&] {
    EXPECT_TRUE(loop->isInLoopThread());
    if (++got == 2) loop->exit({0, 0});
  });
  ASSERT_TRUE(s->enable());
  EXPECT_TRUE(s->isPending());
  loop->runInLoop([] { raise(SIGUSR2); });
  std::unique_ptr<TimerEvent> again(loop->newTimerEvent());
  again->initialize({0, 50000}, true);
  again->setCallback([] { raise(SIGUSR2); });
  again->enable();
  auto g = guard(5);
  loop->run(true);
  EXPECT_EQ(got, 2);
}

TEST_F(LoopTest, ExitWithDelayKeepsServing) {
  std::unique_ptr<TimerEvent> tick(loop->newTimerEvent());
  int ticks = 0;
  tick->initialize({0, 100000}, false);
  tick->setCallback([&] { ++ticks; });
  tick->enable();
  loop->runInLoop([&] { loop->exit({1, 0}); });
  auto t0 = std::chrono::steady_clock::now();
  loop->run(true);
  double took = secondsSince(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_GE(ticks, 5);
}

TEST_F(LoopTest, NestedRunIsRefused) {
  CapturedLog log;
  bool after = false;
  loop->runInLoop([&] {
    loop->run(true);  // must return at once, leaving the outer run intact
    after = true;
    loop->runInLoop([&] { loop->exit({0, 0}); });
  });
  auto g = guard(5);
  loop->run(true);
  EXPECT_TRUE(after);
  EXPECT_NE(log.text().find("loop is running already"), std::string::npos);
}

TEST_F(LoopTest, PendingFunctionsDroppedWithLoop) {
  // A function posted while no run is in progress is destroyed with the loop, not run.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  loop->runInLoop([token, &ran] { ran = true; });
  token.reset();
  EXPECT_FALSE(watch.expired());
  loop.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
