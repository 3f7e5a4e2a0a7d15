/*
 * Drives the thread pool through a real event loop: tasks run on worker threads, while their
 * completion callbacks are delivered on the loop, which the test thread itself runs inside
 * runUntil. Callbacks therefore arrive only while runUntil is spinning, and plain variables
 * written by them need no lock. A Gate holds a worker inside a task so that the queue, the thread
 * count and cancellation can be examined in a known state. Each test initializes the pool first,
 * waits until the blocking task has really started, queues more work, then opens the gate and
 * waits for a last callback.
 */
#include "components/thread_pool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/base/logger.h"
#include "support/log_capture.h"

using velk::event_cpp::Loop;
using velk::event_cpp::TimerEvent;
using velk::thread_pool::ThreadPool;

namespace {

// A door that tasks wait at until the test opens it.
class Gate {
 public:
  // The gate latches: once open it stays open, so a task that reaches wait() later passes straight
  // through.
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    // The predicate covers both a wake-up without cause and an open() that came before the wait,
    // whose notification would otherwise be missed.
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PoolTest : public ::testing::Test {
 protected:
  // Runs the loop until `pred` holds (checked every 5 ms); false after 5 seconds.
  bool runUntil(const std::function<bool()>& pred) {
    // The timer is local and its callback captures locals by reference. That holds because run()
    // returns before they go out of scope.
    std::unique_ptr<TimerEvent> t(loop->newTimerEvent());
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    // The interval is seconds and microseconds, so 5000 is 5 ms.
    t->initialize({0, 5000}, false);
    t->setCallback([&] {
      if (pred()) {
        ok = true;
        // ok is set before the exit, so a timeout, which takes the other branch, leaves it false.
        loop->exit({0, 0});
      } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        loop->exit({0, 0});
      }
    });
    t->enable();
    loop->run(true);
    return ok;
  }

  // Declared before the pool because members are destroyed in reverse order: the pool, which holds
  // a raw pointer to the loop, has to go first.
  std::unique_ptr<Loop> loop{Loop::New(velk::event_cpp::kLibeventLoop)};
  ThreadPool pool{loop.get()};
};

// Returns what was logged while fn ran. A worker's message is caught only if fn waits long enough
// for it, which is why callers put runUntil inside.
std::string captureLog(const std::function<void()>& fn) {
  velk::test::CapturedLog log;
  fn();
  return log.text();
}

TEST_F(PoolTest, GrowsToMaxAndShrinksBackToMin) {
  ASSERT_TRUE(pool.initialize(1, 2));
  // The minimum is started by initialize() itself, before any task exists.
  EXPECT_EQ(pool.getThreadNum(), 1);
  // The tasks hold what they touch, and the gate opens however the test body ends, so a failed
  // assertion ends the test instead of leaving a worker waiting for the pool's cleanup to join it.
  struct Shared {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    std::atomic<bool> done_in_loop{true};
  };
  // Shared ownership lets the tasks and callbacks outlive the test body, since the pool belongs to
  // the fixture and is destroyed after the locals.
  auto shared = std::make_shared<Shared>();
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
  } open_at_exit{shared->gate};
  Loop* l = loop.get();
  auto task = [shared] {
    ++shared->started;
    shared->gate.wait();
  };
  auto finished = [shared, l] {
    // A flag that can only fall to false: one callback on a wrong thread is enough to fail the
    // check at the end.
    if (!l->isInLoopThread()) shared->done_in_loop = false;
    ++shared->done;
  };
  pool.execute(task, finished, 0);
  ASSERT_TRUE(runUntil([&] { return shared->started == 1; }));
  pool.execute(task, finished, 0);  // no idle worker: a second one starts
  ASSERT_TRUE(runUntil([&] { return shared->started == 2; }));
  EXPECT_EQ(pool.getThreadNum(), 2);
  pool.execute(task, finished, 0);  // at max: waits
  EXPECT_EQ(pool.getThreadNum(), 2);
  std::string log = captureLog([&] {
    shared->gate.open();
    // Waits for both conditions, since the surplus worker may leave only after the last callback.
    // Three tasks ran on two workers, and one worker remains.
    EXPECT_TRUE(runUntil([&] { return shared->done == 3 && pool.getThreadNum() == 1; }));
  });
  EXPECT_TRUE(shared->done_in_loop);
  EXPECT_NE(log.find("will exit, no more work."), std::string::npos);
}

TEST_F(PoolTest, ZeroMinStartsWorkerOnDemand) {
  ASSERT_TRUE(pool.initialize(0, 1));
  EXPECT_EQ(pool.getThreadNum(), 0);
  bool done = false;
  pool.execute([] {}, [&] { done = true; }, 0);
  // The worker is counted as soon as execute() returns, before the loop has run at all.
  EXPECT_EQ(pool.getThreadNum(), 1);
  EXPECT_TRUE(runUntil([&] { return done; }));
}

TEST_F(PoolTest, InvalidBoundsAndNotReady) {
  std::string log = captureLog([&] {
    EXPECT_EQ(pool.execute([] {}, 0), -1);
    // Rejected bounds leave the pool uninitialized, so the valid call after them still succeeds. A
    // minimum above the maximum, a maximum of zero and a negative minimum are refused.
    EXPECT_FALSE(pool.initialize(3, 2));
    EXPECT_FALSE(pool.initialize(0, 0));
    EXPECT_FALSE(pool.initialize(-1, 1));
    EXPECT_TRUE(pool.initialize(1, 1));
    // Even identical bounds are refused while the pool is ready; cleanup() has to come first.
    EXPECT_FALSE(pool.initialize(1, 1));
  });
  EXPECT_NE(log.find("execute: need initialize() first"), std::string::npos);
  EXPECT_NE(log.find("max_thread_num or min_thread_num invalid, max:2, min:3"), std::string::npos);
  EXPECT_NE(log.find("max_thread_num or min_thread_num invalid, max:0, min:0"), std::string::npos);
  EXPECT_NE(log.find("it has ready, cleanup() first"), std::string::npos);
}

TEST_F(PoolTest, PrioritiesClampedAndOrdered) {
  ASSERT_TRUE(pool.initialize(1, 1));
  Gate gate;
  std::atomic<bool> busy{false};
  pool.execute([&] {
    busy = true;
    gate.wait();
  }, 0);
  // The only worker must be inside the blocking task before anything else is queued. Otherwise it
  // could take the first entries before the rest arrive, and the order would depend on timing.
  ASSERT_TRUE(runUntil([&] { return busy.load(); }));
  std::vector<int> order;  // written by the one worker only
  std::mutex m;
  auto record = [&](int tag) {
    // tag is copied because record() has returned by the time the task runs; order and m belong to
    // the test and are held by reference.
    return [&, tag] {
      std::lock_guard<std::mutex> lk(m);
      order.push_back(tag);
    };
  };
  pool.execute(record(0), 0);
  pool.execute(record(-2), -2);
  pool.execute(record(1), 1);
  pool.execute(record(5), 5);    // as 2
  pool.execute(record(-7), -7);  // as -2, after the earlier -2
  pool.execute(record(2), 2);
  int done = 0;
  // Queued last at the highest number, so it runs after every recorded task and its callback marks
  // the list as complete.
  pool.execute([] {}, [&] { ++done; }, 2);
  gate.open();
  ASSERT_TRUE(runUntil([&] { return done == 1; }));
  std::lock_guard<std::mutex> lk(m);
  // Lower numbers run first and equal ones keep their arrival order. Clamping to -2..2 turns 5
  // into 2 and -7 into -2, so -7 follows the earlier -2, and 5 precedes the later 2.
  EXPECT_EQ(order, (std::vector<int>{-2, -7, 0, 1, 5, 2}));
}

TEST_F(PoolTest, CancelQueuedRunningAndUnknown) {
  ASSERT_TRUE(pool.initialize(1, 1));
  Gate gate;
  std::atomic<bool> busy{false};
  int running = pool.execute([&] {
    busy = true;
    gate.wait();
  }, 0);
  ASSERT_TRUE(runUntil([&] { return busy.load(); }));
  bool cancelled_ran = false;
  bool cancelled_done = false;
  int queued = pool.execute([&] { cancelled_ran = true; }, [&] { cancelled_done = true; }, 0);
  // The results are 0 for a task removed from the queue, 1 for an id that is not there (already
  // cancelled or never given) and 2 for a task already running, which carries on.
  EXPECT_EQ(pool.cancel(queued), 0);
  EXPECT_EQ(pool.cancel(queued), 1);
  EXPECT_EQ(pool.cancel(running), 2);
  EXPECT_EQ(pool.cancel(12345), 1);
  bool last = false;
  // Queued behind the cancelled entry on a single worker, so once its callback arrives the
  // cancelled task would already have had its turn.
  pool.execute([] {}, [&] { last = true; }, 0);
  gate.open();
  ASSERT_TRUE(runUntil([&] { return last; }));
  EXPECT_FALSE(cancelled_ran);
  EXPECT_FALSE(cancelled_done);
}

TEST_F(PoolTest, IdsGrowAcrossCleanupAndCleanupWaitsForRunningTask) {
  ASSERT_TRUE(pool.initialize(1, 1));
  EXPECT_EQ(pool.execute([] {}, 0), 1);
  EXPECT_EQ(pool.execute([] {}, 0), 2);
  Gate gate;
  std::atomic<bool> busy{false};
  std::atomic<bool> finished{false};
  pool.execute([&] {
    busy = true;
    gate.wait();
    // Keeps the task busy after the gate opens, so a cleanup() that did not wait would return
    // before finished is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }, 0);
  ASSERT_TRUE(runUntil([&] { return busy.load(); }));
  bool dropped_ran = false;
  bool dropped_done = false;
  pool.execute([&] { dropped_ran = true; }, [&] { dropped_done = true; }, 0);
  // cleanup() blocks the test thread, so another thread has to open the gate.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
  pool.cleanup();
  EXPECT_TRUE(finished);  // cleanup waited for the running task
  opener.join();
  EXPECT_EQ(pool.getThreadNum(), 0);
  EXPECT_EQ(pool.execute([] {}, 0), -1);
  ASSERT_TRUE(pool.initialize(1, 2));
  // Ids continue over a cleanup: 1 and 2 were the quick tasks, 3 the blocked one, 4 the dropped
  // one. The refused call just above used none, so the next is 5.
  EXPECT_EQ(pool.execute([] {}, 0), 5);
  bool flushed = false;
  pool.execute([] {}, [&] { flushed = true; }, 0);
  ASSERT_TRUE(runUntil([&] { return flushed; }));
  EXPECT_FALSE(dropped_ran);
  EXPECT_FALSE(dropped_done);
}

TEST_F(PoolTest, ThrowingTaskDoesNotEndTheProcess) {
  ASSERT_TRUE(pool.initialize(1, 1));
  bool done = false;
  std::string log = captureLog([&] {
    // The completion callback still runs after the task throws, and the exception text goes to the
    // log.
    pool.execute([] { throw std::runtime_error("bad task"); }, [&] { done = true; }, 0);
    EXPECT_TRUE(runUntil([&] { return done; }));
  });
  EXPECT_NE(log.find("Exception:bad task"), std::string::npos);
}

}  // namespace
