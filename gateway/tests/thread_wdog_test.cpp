#include "components/thread_pool/thread_wdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/base/command_runner.h"
#include "components/base/logger.h"
#include "support/log_capture.h"
#include "components/base/sys_util.h"

namespace wd = velk::thread_wdog;

namespace {

struct Death {
  int tid;
  std::string name;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wd::SetDieCallback([this](int tid, const std::string& name) {
      std::lock_guard<std::mutex> lk(m_);
      deaths_.push_back({tid, name});
    });
  }
  void TearDown() override {
    wd::Stop();
    wd::SetDieCallback(wd::OnThreadDie);
  }
  size_t deaths() {
    std::lock_guard<std::mutex> lk(m_);
    return deaths_.size();
  }

  std::mutex m_;
  std::vector<Death> deaths_;
};

std::string captureWdogLog(const std::function<void()>& fn) {
  velk::test::CapturedLog log;
  fn();
  return log.text();
}

TEST_F(WatchdogTest, UnfedThreadDiesAfterLimitPlusOneTicksAndEverySecondAfter) {
  wd::Register("worker", 3);
  for (int i = 0; i < 3; ++i) wd::CheckOnce();
  EXPECT_EQ(deaths(), 0u);
  wd::CheckOnce();
  ASSERT_EQ(deaths(), 1u);
  EXPECT_EQ(deaths_[0].tid, velk::util::GetThreadId());
  EXPECT_EQ(deaths_[0].name, "worker");
  wd::CheckOnce();
  wd::CheckOnce();
  EXPECT_EQ(deaths(), 3u);
  wd::FeedDog();  // feeding again revives it
  for (int i = 0; i < 3; ++i) wd::CheckOnce();
  EXPECT_EQ(deaths(), 3u);
}

TEST_F(WatchdogTest, FedThreadNeverDies) {
  wd::Register("main", 3);
  for (int i = 0; i < 20; ++i) {
    wd::CheckOnce();
    wd::FeedDog();
  }
  EXPECT_EQ(deaths(), 0u);
}

TEST_F(WatchdogTest, RegisterTwiceUpdatesAndUnregisterOnlyLogs) {
  std::string log = captureWdogLog([] {
    wd::Register("first", 1);
    wd::CheckOnce();  // left 0
    wd::Register("second", 2);  // resets the count, renames
  });
  EXPECT_NE(log.find("new thread \"first\""), std::string::npos);
  EXPECT_NE(log.find("update thread"), std::string::npos);
  EXPECT_EQ(wd::Size(), 1u);
  wd::CheckOnce();
  wd::CheckOnce();
  EXPECT_EQ(deaths(), 0u);
  wd::CheckOnce();
  ASSERT_EQ(deaths(), 1u);
  EXPECT_EQ(deaths_[0].name, "second");

  wd::Unregister();
  EXPECT_EQ(wd::Size(), 0u);
  log = captureWdogLog([] {
    wd::Unregister();
    wd::FeedDog();
  });
  EXPECT_NE(log.find("delete thread"), std::string::npos);
  EXPECT_NE(log.find("FeedDog: no current thread"), std::string::npos);
}

TEST_F(WatchdogTest, CheckerThreadFiresInjectedActionForStuckThread) {
  wd::Start();
  std::thread stuck([] {
    wd::Register("stuck", 1);
    // Never feeds: the checker reports it on its second check, about 2 seconds from now. The
    // entry stays after the thread ends, so the test waits for the report, not for this sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  wd::Register("healthy", 3);  // fed every 100 ms; a wide limit keeps a slow machine from failing it
  auto t0 = std::chrono::steady_clock::now();
  // Generous: a loaded machine may delay the checker; the report ends the wait as soon as it comes.
  while (deaths() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
    wd::FeedDog();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(deaths(), 1u);
  {
    std::lock_guard<std::mutex> lk(m_);
    for (const auto& d : deaths_) EXPECT_EQ(d.name, "stuck");
  }
  wd::Stop();
  EXPECT_EQ(wd::Size(), 0u);
  size_t after_stop = deaths();
  wd::CheckOnce();  // table emptied: nothing left to report
  EXPECT_EQ(deaths(), after_stop);
  stuck.join();
}

// The default action asks the runner to kill the program by name; nothing really runs here.
class RecordingRunner : public velk::util::CommandRunner {
 public:
  int run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return 0;
  }
  std::vector<std::vector<std::string>> calls;
};

TEST(WatchdogDefault, OnThreadDieKillsProgramByNameThroughRunner) {
  RecordingRunner runner;
  velk::util::CommandRunner::set(&runner);
  std::string log = captureWdogLog([] { wd::OnThreadDie(42, "main"); });
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"killall", "tirrow"}));
  EXPECT_NE(log.find("thread 42 \"main\" didn't feed dog in time!"), std::string::npos);
  EXPECT_NE(log.find("restart progress..."), std::string::npos);

  // A loop that stays blocked never serves SIGTERM: ten seconds later SIGKILL follows, once.
  for (int i = 0; i < 9; ++i) wd::OnThreadDie(42, "main");
  EXPECT_EQ(runner.calls.size(), 1u);
  wd::OnThreadDie(42, "main");
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"killall", "-9", "tirrow"}));
  for (int i = 0; i < 5; ++i) wd::OnThreadDie(42, "main");
  EXPECT_EQ(runner.calls.size(), 2u);
  velk::util::CommandRunner::set(nullptr);
}

TEST(ProcessRunner, RunsArgvWithoutShell) {
  velk::util::ProcessRunner runner;
  EXPECT_EQ(runner.run({"true"}), 0);
  EXPECT_EQ(runner.run({"sh", "-c", "exit 3"}), 3);
  // One argument stays one argument: no shell splits or expands it.
  EXPECT_EQ(runner.run({"test", "a b", "=", "a b"}), 0);
  EXPECT_EQ(runner.run({"test", "$HOME", "=", "$HOME"}), 0);
  EXPECT_EQ(runner.run({"/nonexistent/command"}), -1);
  EXPECT_EQ(runner.run({}), -1);
}

}  // namespace
