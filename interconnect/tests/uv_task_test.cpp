/*
 * Exercises a runner that executes posted closures on a libuv loop: order, delays, repeats,
 * unbinding, exceptions and posting from several threads. The runner is one process-wide instance,
 * so each test binds it to its own loop with Init, and Deinit has to come before that loop is run
 * out and closed. Tasks append names to a list or bump counters while the test itself turns the
 * loop, so those results need no lock; posting alone happens on other threads.
 */
#include <gtest/gtest.h>

#include <uv.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/uv_task_thread.h"
#include "log_sink.h"

using base::threading::UvTaskThread;

// These tests drive the loop on the test thread: uv_run with UV_RUN_NOWAIT is exactly one drain.
class UvTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uv_loop_init(&loop_);
    runner_.Init(&loop_);
  }
  void TearDown() override {
    // Two tests have already called Deinit by now, so a repeated call has to be harmless.
    runner_.Deinit();
    uv_run(&loop_, UV_RUN_DEFAULT);  // close callbacks free the records
    // uv_loop_close returns UV_EBUSY while a handle is still open, so 0 shows that the runner left
    // none behind.
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  std::function<void()> Record(const std::string& s) {
    return [this, s] { ran_.push_back(s); };
  }
  // UV_RUN_ONCE sleeps until something is due instead of spinning. There is no timeout: a count
  // the posted tasks cannot reach never returns.
  void RunUntil(size_t count) {
    while (ran_.size() < count) uv_run(&loop_, UV_RUN_ONCE);
  }

  uv_loop_t loop_{};
  UvTaskThread& runner_ = UvTaskThread::GetInstance();
  std::vector<std::string> ran_;
};

TEST(UvTaskRunner, PostWhileUnboundIsRefused) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  EXPECT_FALSE(UvTaskThread::GetInstance().PostTask([] {}));
  UvTaskThread::GetInstance().Init(&loop);
  EXPECT_EQ(UvTaskThread::GetInstance().GetNativeLoop(), &loop);
  UvTaskThread::GetInstance().Deinit();
  EXPECT_FALSE(UvTaskThread::GetInstance().PostTask([] {}));
  EXPECT_EQ(UvTaskThread::GetInstance().GetNativeLoop(), &loop);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(UvTaskTest, OneDrainRunsInPostingOrderWithPostsMadeDuringIt) {
  runner_.PostTask(Record("a"));
  runner_.PostTask([this] {
    ran_.push_back("b");
    runner_.PostTask(Record("from-b"));  // picked up by the same drain
  });
  runner_.PostTask(Record("c"));
  uv_run(&loop_, UV_RUN_NOWAIT);
  // "from-b" comes after "c" because "c" was queued before the loop ran "b".
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "c", "from-b"}));
}

TEST_F(UvTaskTest, DelayedTasksRunByDueTimeThenPostingOrder) {
  runner_.PostTask(Record("late-1"), 30);
  runner_.PostTask(Record("early"), 10);
  runner_.PostTask(Record("late-2"), 30);
  runner_.PostTask(Record("now"));
  RunUntil(4);
  EXPECT_EQ(ran_, (std::vector<std::string>{"now", "early", "late-1", "late-2"}));
}

TEST_F(UvTaskTest, OneShotDelayedTaskHasItsTimerClosedBeforeItRuns) {
  // Starting at -1 tells a task that never ran from one that found no open timer. The walk skips
  // closing handles because libuv still lists them until their close callback.
  int open_timers = -1;
  runner_.PostTask([&] {
    open_timers = 0;
    uv_walk(&loop_, [](uv_handle_t* h, void* arg) {
      if (h->type == UV_TIMER && !uv_is_closing(h)) ++*static_cast<int*>(arg);
    }, &open_timers);
    ran_.push_back("delayed");
  }, 5);
  RunUntil(1);
  EXPECT_EQ(open_timers, 0);
}

TEST_F(UvTaskTest, RepeatingTasksRunUntilDeinit) {
  int immediate = 0, delayed = 0;
  runner_.PostTask([&] { ++immediate; }, 0, 5);  // first run in the drain, then every 5 ms
  runner_.PostTask([&] { ++delayed; }, 5, 5);
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(delayed, 0);
  while (immediate < 3 || delayed < 3) uv_run(&loop_, UV_RUN_ONCE);
  runner_.Deinit();
  int i = immediate, d = delayed;
  uv_run(&loop_, UV_RUN_DEFAULT);  // returns once the closed timers are gone
  EXPECT_EQ(immediate, i);
  EXPECT_EQ(delayed, d);
}

TEST_F(UvTaskTest, DeinitFreesPendingTasksWithoutRunningThem) {
  runner_.PostTask(Record("pending"));
  runner_.PostTask(Record("pending-delayed"), 5);
  runner_.PostTask([this] {
    runner_.PostTask(Record("armed"), 1000);
    runner_.Deinit();  // a task may unbind the runner; the rest of the drain is dropped
  });
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(ran_, (std::vector<std::string>{"pending"}));
  // "pending-delayed" was armed before the unbinding task ran: its timer is closed with it.
  uv_run(&loop_, UV_RUN_DEFAULT);
  EXPECT_EQ(ran_, (std::vector<std::string>{"pending"}));
}

TEST_F(UvTaskTest, ThrowingTaskIsLoggedAndTheLoopGoesOn) {
  LogSink sink;
  runner_.PostTask([] { throw std::runtime_error("bad input"); }, 0, 0, "parse");
  // An int is no std::exception, so the expected line has the task's name but no message.
  runner_.PostTask([] { throw 1; }, 1, 0, "timer");
  runner_.PostTask(Record("after"), 2);
  // "after" is due at 2 ms, behind the timer task at 1 ms, so both throws are over once it is
  // recorded.
  RunUntil(1);
  EXPECT_EQ(sink.count(rux::log::kError, "UvTaskThread", "loop task 'parse' threw: bad input"), 1);
  EXPECT_EQ(sink.count(rux::log::kError, "UvTaskThread", "loop task 'timer' threw"), 1);
}

TEST_F(UvTaskTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4, kPosts = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> posters;
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) runner_.PostTask([&, t, i] { seen[t].push_back(i); });
      ++done;
    });
  }
  size_t total = 0;
  // Both conditions matter: all four posters must have finished and all 8000 tasks must have run.
  while (done < kThreads || total < size_t(kThreads * kPosts)) {
    uv_run(&loop_, UV_RUN_NOWAIT);
    total = 0;
    for (auto& s : seen) total += s.size();
  }
  for (auto& p : posters) p.join();
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kPosts));
    // Only the order within one thread is checked; how the threads interleave is left open.
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(s[i], i);
  }
}
