// The download task's handling of libcurl's socket and timer requests, driven as libcurl would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "components/event_cpp/loop.h"
#include "ota/https_task.h"
#include "support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

// Feeds the download task the socket and timer requests that libcurl's multi interface would make,
// and reads back the watch flags and the timer it keeps. Each fixture test gets a socketpair, so
// the loop watches descriptors that really exist, and the task is destroyed before they are
// closed, so it holds no watch on a closed number. The tests outside the fixture cover the mapping
// of results to error codes and a request whose output file cannot be opened.
struct HttpsTaskTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    task.reset();
    close(fds[0]);
    close(fds[1]);
  }
  std::shared_ptr<event_cpp::Loop> loop{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::unique_ptr<HttpsTask> task{new HttpsTask(loop, 2)};
  int fds[2];
  int marker = 0;
};

TEST_F(HttpsTaskTest, SocketDirectionsOnlyGrowUntilRemoved) {
  // Flag 1 is reading and 2 is writing. OUT gives 2, a following IN adds to it for 3 instead of
  // replacing it, and only REMOVE returns to 0, after which IN alone gives 1.
  struct Step {
    int what;
    int flags;
  } steps[] = {{CURL_POLL_OUT, 2}, {CURL_POLL_IN, 3}, {CURL_POLL_IN, 3}, {CURL_POLL_REMOVE, 0}, {CURL_POLL_IN, 1},
               {CURL_POLL_INOUT, 3}, {CURL_POLL_REMOVE, 0}};
  for (const Step& s : steps) {
    EXPECT_EQ(task->handleSocket(nullptr, fds[0], s.what, &marker), 0);
    EXPECT_EQ(task->watchedFlags(fds[0]), s.flags) << "after " << s.what;
  }
  // A socket that was never attached is left alone; an unknown action is logged.
  EXPECT_EQ(task->handleSocket(nullptr, fds[1], CURL_POLL_REMOVE, nullptr), 0);
  test::CapturedLog log;
  EXPECT_EQ(task->handleSocket(nullptr, fds[1], 99, &marker), 0);
  EXPECT_TRUE(log.contains("Unsupported action: 99!!"));
  EXPECT_EQ(task->watchedFlags(fds[1]), 0);
}

TEST_F(HttpsTaskTest, WakeUpTimer) {
  // A timeout of 0 is armed as 1 ms, while -1, libcurl's request to delete the timer, leaves it
  // unarmed.
  struct Step {
    long timeout;
    long armed;
  } steps[] = {{0, 1}, {250, 250}, {-1, -1}, {1500, 1500}, {-1, -1}};
  for (const Step& s : steps) {
    EXPECT_EQ(task->handleTimer(s.timeout), 0);
    EXPECT_EQ(task->timerMillis(), s.armed) << s.timeout;
  }
}

TEST(HttpsTaskResult, CodesOfLibcurlResults) {
  EXPECT_EQ(HttpsTask::mapResult(CURLE_OK), 0);
  EXPECT_EQ(HttpsTask::mapResult(CURLE_COULDNT_RESOLVE_HOST), -33002);
  EXPECT_EQ(HttpsTask::mapResult(CURLE_COULDNT_CONNECT), -33003);
  EXPECT_EQ(HttpsTask::mapResult(CURLE_PEER_FAILED_VERIFICATION), -33001);
  EXPECT_EQ(HttpsTask::mapResult(CURLE_WRITE_ERROR), -33001);
}

TEST(HttpsTaskPerform, UncreatableFileIsRefused) {
  std::shared_ptr<event_cpp::Loop> loop(event_cpp::Loop::New(event_cpp::kLibeventLoop));
  HttpsTask task(loop, 2);
  bool finished = false;
  task.setFinishCallback([&](int) { finished = true; });
  test_support::TempDir dir("ota-https");
  test::CapturedLog log;
  // The name is a folder: fopen fails.
  EXPECT_FALSE(task.perform("https://localhost/x", dir.path() + "/", ""));
  EXPECT_TRUE(log.contains("Error opening:"));
  // The caller learns of the refusal from the return value: the finish callback has not run when
  // perform returns.
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace velk
