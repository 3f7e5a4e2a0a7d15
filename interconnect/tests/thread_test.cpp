#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/base_thread.h"
#include "base/threading/thread_manager.h"
#include "log_sink.h"

using base::threading::CBaseThread;
using base::threading::CThreadManager;

namespace {

std::string CurrentThreadName() {
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// A worker held inside a task until the test lets it go, so that later posts wait in the queue.
struct Gate {
  Waiter w;
  bool entered = false;
  bool open = false;
  std::function<void()> Task() {
    return [this] {
      w.Notify([this] { entered = true; });
      w.WaitFor([this] { return open; });
    };
  }
  void WaitEntered() { ASSERT_TRUE(w.WaitFor([this] { return entered; })); }
  void Open() { w.Notify([this] { open = true; }); }
};

}  // namespace

TEST(BaseThread, NamedPostsSupersedeWaitingOnesButNotTheRunningOne) {
  CBaseThread worker(0, "supersede");
  Gate gate;
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](const std::string& s) {
    return [&, s] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back(s);
    };
  };
  worker.Start();
  worker.PostTask(gate.Task(), "refresh");  // running when the next posts arrive
  gate.WaitEntered();
  worker.PostTask(record("a1"), "a");
  worker.PostTask(record("u1"), "");
  worker.PostTask(record("a2"), "a");
  worker.PostTask(record("u2"), "");
  worker.PostTask(record("a3"), "a");
  worker.PostTask(record("r2"), "refresh");  // does not touch the running "refresh"
  gate.Open();
  worker.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"u1", "u2", "a3", "r2"}));
}

TEST(BaseThread, StopMarkerEndsAfterTasksAheadAndDropsThoseBehind) {
  CBaseThread worker(0, "marker");
  std::atomic<int> ahead{0}, behind{0};
  // Queued before the start: the marker is reached in order.
  worker.PostTask([&] { ++ahead; }, "");
  worker.PostTask([&] { ++ahead; }, "");
  worker.PostTask(std::function<void()>(), "");
  worker.PostTask([&] { ++behind; }, "");
  worker.Start();
  worker.Stop();
  EXPECT_EQ(ahead, 2);
  EXPECT_EQ(behind, 0);
}

TEST(BaseThread, StopOfNeverStartedWorkerReturnsAndTaskExceptionsAreLogged) {
  LogSink sink;
  {
    CBaseThread idle(0, "idle");
    idle.Stop();
  }
  CBaseThread worker(3, "thrower");
  std::string name;
  std::atomic<int> after{0};
  worker.Start();
  worker.PostTask([] { throw std::runtime_error("boom"); }, "bad");
  worker.PostTask([] { throw 7; }, "");
  worker.PostTask([&] {
    name = CurrentThreadName();
    ++after;
  }, "");
  worker.Stop();
  EXPECT_EQ(after, 1);
  EXPECT_EQ(name, "thrower");
  EXPECT_EQ(sink.count(rux::log::kError, "CBaseThread", "task 'bad' on thrower threw: boom"), 1);
  EXPECT_EQ(sink.count(rux::log::kError, "CBaseThread", "threw"), 2);
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { CThreadManager::GetInstance().DeInit(); }
  CThreadManager& reg_ = CThreadManager::GetInstance();
};

TEST_F(RegistryTest, RefusalsBeforeInitAndDynamicIdsNeverReused) {
  reg_.DeInit();
  EXPECT_EQ(reg_.CreateThread("early"), -1);
  EXPECT_FALSE(reg_.PostTask(0, [] {}));
  reg_.Init();
  int first = reg_.CreateThread("dyn");
  EXPECT_GE(first, 10);
  reg_.DestroyThread(first);
  EXPECT_EQ(reg_.CreateThread("dyn"), first + 1);
  {
    std::lock_guard<std::mutex> lock(reg_.GetMutex());
    EXPECT_EQ(reg_.GetThread(first), nullptr);  // destroyed, not re-created
    EXPECT_EQ(reg_.GetThread(-1), nullptr);
    EXPECT_EQ(reg_.GetThread(first + 50), nullptr);
  }
  EXPECT_FALSE(reg_.PostTask(first, [] {}));
  reg_.DeInit();
  reg_.Init();
  EXPECT_EQ(reg_.CreateThread("dyn"), first + 2);  // the counter survives DeInit
}

TEST_F(RegistryTest, WellKnownWorkersComeOnFirstPostWithTheirNames) {
  reg_.Init();
  struct Case {
    int id;
    const char* name;  // as the kernel keeps it: 15 bytes
  } cases[] = {{0, "IO Thread"},         {3, "Discovery Threa"}, {5, "Interface secur"},
               {8, "RMI RECEIVE Thr"}, {9, "BasicConn Threa"}};
  for (const auto& c : cases) {
    Waiter w;
    std::string got;
    bool done = false;
    ASSERT_TRUE(reg_.PostTask(c.id, [&] { w.Notify([&] {
      got = CurrentThreadName();
      done = true;
    }); }));
    ASSERT_TRUE(w.WaitFor([&] { return done; }));
    EXPECT_EQ(got, c.name);
  }
}

TEST_F(RegistryTest, PostBindsMemberFunctionsAndArguments) {
  reg_.Init();
  struct Acc {
    std::atomic<int> sum{0};
    void Add(int a, int b) { sum += a + b; }
  } acc;
  ASSERT_TRUE(reg_.PostTask(base::threading::kIoThread, &Acc::Add, &acc, 2, 3));
  ASSERT_TRUE(reg_.PostTask(base::threading::kIoThread, [&acc](int x) { acc.sum += x; }, 10));
  reg_.DeInit();  // runs what is queued, then joins
  EXPECT_EQ(acc.sum, 15);
}

// Every post through the registry takes its lock: a task still running while its worker is shut
// down posts again (refused at once), and the shutdown, which joins outside the lock, finishes after
// the tasks queued ahead of the stop marker.
TEST_F(RegistryTest, ShutdownWithWorkPendingJoinsOutsideTheLock) {
  struct Case {
    const char* name;
    bool whole_registry;  // DeInit, else DestroyThread of a dynamic worker
  } cases[] = {{"DeInit", true}, {"DestroyThread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.Init();
    const int id = c.whole_registry ? base::threading::kServiceThread : reg_.CreateThread("shutdown");
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<bool> repost_result{true};
    ASSERT_TRUE(reg_.PostTask(id, [&] {
      gate.Task()();
      repost_result = reg_.PostTask(id, [&] { ++ran; });
      ++ran;
    }));
    gate.WaitEntered();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reg_.PostTask(id, [&] { ++ran; }));
    std::thread shutdown([&] { c.whole_registry ? reg_.DeInit() : reg_.DestroyThread(id); });
    // The worker is out of the registry once posts to it are refused; the registry lock is free
    // while the shutdown waits for the gated task.
    while (reg_.PostTask(id, [] {})) std::this_thread::yield();
    EXPECT_EQ(reg_.IsInited(), !c.whole_registry);
    gate.Open();
    shutdown.join();
    EXPECT_FALSE(repost_result);
    EXPECT_EQ(ran, 6);  // the running task and the five queued ones
    reg_.DeInit();
  }
}

TEST_F(RegistryTest, WorkerDestroyingItselfDoesNotJoinItself) {
  reg_.Init();
  int id = reg_.CreateThread("selfdestroy");
  Waiter w;
  bool done = false;
  ASSERT_TRUE(reg_.PostTask(id, [&] {
    reg_.DestroyThread(id);
    w.Notify([&] { done = true; });
  }));
  ASSERT_TRUE(w.WaitFor([&] { return done; }));
  EXPECT_FALSE(reg_.PostTask(id, [] {}));
}

TEST_F(RegistryTest, ManualWorkersRunOnTheDrainersThreadAndCaughtTasksLogTheirException) {
  LogSink sink;
  reg_.SetManualThreads({base::threading::kAppThread});
  reg_.Init();
  std::vector<std::string> ran;
  const std::thread::id me = std::this_thread::get_id();
  EXPECT_TRUE(reg_.PostCaught(base::threading::kAppThread, "Test", [&] {
    ran.push_back(std::this_thread::get_id() == me ? "on drainer" : "elsewhere");
    // Posted from a running task: runs in the same drain.
    reg_.PostTask(base::threading::kAppThread, [&] { ran.push_back("posted inside"); });
    throw std::invalid_argument("stoi");
  }));
  reg_.PostTask(base::threading::kAppThread, [&] { ran.push_back("next"); });
  EXPECT_TRUE(ran.empty());  // nothing runs until drained
  EXPECT_EQ(reg_.RunPending(base::threading::kAppThread), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"on drainer", "next", "posted inside"}));
  EXPECT_EQ(sink.count(rux::log::kError, "Test", "Exception stoi"), 1);
  EXPECT_EQ(sink.count(rux::log::kError, "CBaseThread", "threw"), 0);
  EXPECT_EQ(reg_.RunPending(base::threading::kDiscoveryThread), 0u);  // never made
  reg_.DeInit();
  reg_.SetManualThreads({});
}
