// The gateway update's requests, states and reports on a real loop, with a short "second" for its
// fixed delays and a recording command runner.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "ota/system_dfu.h"
#include "support/log_capture.h"
#include "support/ota_fakes.h"
#include "support/ota_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

class SystemDfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDfuOptions o;
    o.install.paths.root = root.path();
    o.secondMillis = 10;
    dfu = std::make_shared<SystemDfu>(sender, loop, o);
    guard.reset(loop->newTimerEvent());
    guard->initialize({5, 0}, true);
    guard->setCallback([this] {
      ADD_FAILURE() << "guard timer fired";
      loop->exit({0, 0});
    });
    guard->enable();
  }
  // Runs the loop until `done` holds after a message was sent (or the guard fires).
  void runUntil(std::function<bool()> done) {
    sender->onSend = [this, done](const json&) {
      if (done()) loop->exit({0, 0});
    };
    if (!done()) loop->run(true);
    sender->onSend = nullptr;
  }
  bool lastStateIs(const std::string& s) { return !sender->states().empty() && sender->states().back() == s; }

  test_support::TempDir root{"ota-sys"};
  test::RecordingRunner runner;
  std::shared_ptr<event_cpp::Loop> loop{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::shared_ptr<test::OtaSender> sender = std::make_shared<test::OtaSender>();
  std::shared_ptr<SystemDfu> dfu;
  std::unique_ptr<event_cpp::TimerEvent> guard;
};

TEST_F(SystemDfuTest, InstallProgressLeadsToTheReboot) {
  ASSERT_TRUE(dfu->initialize(7, "md5", 0));
  runner.onRun = [this](const Strings& argv) {
    if (argv[0] == "reboot") loop->exit({0, 0});
    return 0;
  };
  // Download values are halved and only multiples of 5 are reported; install values pass.
  for (int p : {55, 60, 65, 70, 75, 80, 85, 90, 95, 100}) dfu->onInstallProgress(static_cast<uint8_t>(p), true);
  test::CapturedLog log;
  loop->run(true);
  EXPECT_EQ(sender->progress(), (std::vector<int>{55, 60, 65, 70, 75, 80, 85, 90, 95, 100}));
  EXPECT_EQ(sender->states(), (Strings{"downloaded", "installing", "installed"}));
  EXPECT_EQ(runner.commandsOf("reboot").size(), 1u);
  EXPECT_TRUE(log.contains("upgrade success, then will reboot... bye~"));
  for (const auto& m : sender->cloud()) EXPECT_EQ(m["id"], 7);
  dfu->respOTAProgress(30);
  dfu->respOTAState(31);
  EXPECT_EQ(sender->replies(30).at(0)["result"], json::array({100}));
  EXPECT_EQ(sender->replies(31).at(0)["result"], json::array({"installed"}));
}

TEST_F(SystemDfuTest, NothingIsInstalledAfterAFailure) {
  ASSERT_TRUE(dfu->initialize(7, "", 0));
  for (int p : {55, 60, 65, 70}) dfu->onInstallProgress(static_cast<uint8_t>(p), true);
  dfu->onInstallProgress(0, false);
  // The installer goes on after a coordinator failure; none of it may reach the cloud.
  for (int p : {90, 95, 100}) dfu->onInstallProgress(static_cast<uint8_t>(p), true);
  runUntil([this] { return lastStateIs("idle"); });
  EXPECT_EQ(sender->progress(), (std::vector<int>{55, 60, 65, 70}));
  const Strings states = sender->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "failed|-33005|install error");
  for (const auto& s : states) EXPECT_NE(s, "installed");
  bool event = false;
  for (const auto& m : sender->cloud()) event |= m.value("method", "") == "event.ota_install_err";
  EXPECT_TRUE(event);
  std::vector<json> notices;
  for (const auto& m : sender->local()) notices.push_back(m["params"]);
  EXPECT_EQ(notices, std::vector<json>({"ota_failed"}));
  EXPECT_EQ(dfu->state(), kStateIdle);
  EXPECT_TRUE(runner.commandsOf("reboot").empty());

  // The failure put the last progress back to 0: the next download's 0 is not reported, its 5 is.
  ASSERT_TRUE(dfu->initialize(8, "", 0));
  for (int percent : {0, 10, 20}) dfu->onDownloadProgress(static_cast<uint8_t>(percent));
  EXPECT_EQ(sender->progress(), (std::vector<int>{55, 60, 65, 70, 5, 10}));
}

TEST_F(SystemDfuTest, BusyAndForcedRequests) {
  // A download that cannot connect: downloading, then failed with its code, then idle.
  ASSERT_TRUE(dfu->initialize(1, "", 0));
  dfu->start("https://127.0.0.1:1/fw.bin");
  EXPECT_EQ(sender->replies(1).at(0)["result"], json::array({"ok"}));
  EXPECT_EQ(sender->local().at(0)["params"], "state_ota");
  EXPECT_EQ(sender->local().at(0)["_to"], 1);
  EXPECT_EQ(runner.commandsOf("touch").at(0), (Strings{"touch", root.path() + "/tmp/is_doing_ota"}));
  // Not idle: refused busy under the new request's id; the running download goes on.
  EXPECT_FALSE(dfu->initialize(2, "", 1));
  EXPECT_EQ(sender->replies(2).at(0)["result"], json::array({"busy"}));
  EXPECT_EQ(sender->states(), (Strings{"downloading", "failed|-33008|busy"}));
  runUntil([this] { return lastStateIs("idle"); });
  EXPECT_EQ(sender->states(), (Strings{"downloading", "failed|-33008|busy", "failed|-33003|connect error", "idle"}));

  // Forced during the installation phase: refused.
  ASSERT_TRUE(dfu->initialize(3, "", 2));
  dfu->onInstallProgress(50, true);
  loop->runInLoop([this] { loop->exit({0, 0}); });
  loop->run(true);
  test::CapturedLog log;
  EXPECT_FALSE(dfu->initialize(4, "", 2));
  EXPECT_TRUE(log.contains("installing, don't support force dfu"));
  EXPECT_EQ(sender->replies(4).at(0)["result"], json::array({"busy"}));
}

TEST_F(SystemDfuTest, SilentRequestLeavesTheMarker) {
  ASSERT_TRUE(dfu->initialize(1, "", 2));
  dfu->start("https://127.0.0.1:1/fw.bin");
  EXPECT_EQ(runner.commandsOf("touch").at(0), (Strings{"touch", root.path() + "/data/hovo/silent_dfu"}));
  EXPECT_TRUE(sender->local().empty());
  runUntil([this] { return lastStateIs("idle"); });
}

TEST_F(SystemDfuTest, UncreatablePackageFileFailsTheRequest) {
  // The firmware folder's parent is a file: the package cannot be created.
  test::WriteFile(root.path() + "/data", "not a folder");
  ASSERT_TRUE(dfu->initialize(5, "", 0));
  dfu->start("https://127.0.0.1:1/fw.bin");
  ASSERT_EQ(sender->replies(5).size(), 1u);
  EXPECT_EQ(sender->replies(5)[0]["error"]["code"], -33001);
  runUntil([this] { return lastStateIs("idle"); });
  EXPECT_EQ(sender->states(), (Strings{"downloading", "failed|-33001|down error", "idle"}));
  // Idle again: the next request is accepted.
  EXPECT_TRUE(dfu->initialize(6, "", 0));
}

TEST_F(SystemDfuTest, ProgressIsTakenOnlyUpwards) {
  ASSERT_TRUE(dfu->initialize(1, "", 0));
  test::CapturedLog log;
  for (int p : {60, 60, 55, 101, 65}) dfu->onInstallProgress(static_cast<uint8_t>(p), true);
  loop->runInLoop([this] { loop->exit({0, 0}); });
  loop->run(true);
  EXPECT_EQ(sender->progress(), (std::vector<int>{60, 65}));
  EXPECT_TRUE(log.contains("invalid percentage: 55"));
  EXPECT_TRUE(log.contains("invalid percentage: 101"));
}

// The downloaded package is checked against the request's MD5 before the installer sees it: a
// mismatch fails the update with the download error and removes the package without stopping
// anything; a matching digest (in either case) or no digest at all reaches the installer, which
// here refuses the unsigned bytes.
TEST_F(SystemDfuTest, PackageIsCheckedAgainstTheRequestsMd5) {
  const std::string body = "not really a firmware package";
  struct Case {
    const char* name;
    std::string digest;
    const char* failure;
    bool packageKept;
  };
  const std::string good = "3e795b3e2d700d53c641a38a25544cb3";  // md5sum of the body
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"other digest", "0123456789abcdef0123456789abcdef", "failed|-33001|down error", false},
      {"truncated digest", good.substr(0, 31), "failed|-33001|down error", false},
      {"upper-case digest", upper, "failed|-33005|install error", true},
      {"no digest", "", "failed|-33005|install error", true},
  };
  auto pool = std::make_shared<thread_pool::ThreadPool>(loop.get());
  pool->initialize(1, 1);
  SystemDfuOptions o;
  o.install.paths.root = root.path();
  o.install.pauseMillis = 0;
  o.secondMillis = 10;
  o.pool = pool;
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender = std::make_shared<test::OtaSender>();
    auto d = std::make_shared<SystemDfu>(sender, loop, o);
    const std::string package = o.install.paths.firmwareDir() + SystemDfu::kPackageName;
    ASSERT_EQ(test::RunProcess({"/bin/mkdir", "-p", o.install.paths.firmwareDir()}), 0);
    test::WriteFile(package, body);
    ASSERT_TRUE(d->initialize(++id, c.digest, 1));
    d->onDownloadFinished(0);
    runUntil([this] { return lastStateIs("idle"); });
    ASSERT_FALSE(sender->states().empty());
    EXPECT_EQ(sender->states().front(), c.failure);
    struct stat st;
    EXPECT_EQ(stat(package.c_str(), &st) == 0, c.packageKept);
    EXPECT_TRUE(runner.commandsOf("killall").empty());
  }
}

// A failed update leaves nothing of itself behind: the progress answers 0 and a forced request is
// not taken for one in its installation phase.
TEST_F(SystemDfuTest, FailureResetsProgressAndPhaseForTheNextUpdate) {
  ASSERT_TRUE(dfu->initialize(1, "", 0));
  dfu->onInstallProgress(50, true);  // the installation phase
  dfu->start("https://127.0.0.1:1/fw.bin");
  runUntil([this] { return lastStateIs("idle"); });
  ASSERT_FALSE(sender->states().empty());
  ASSERT_EQ(sender->states().back(), "idle");
  dfu->respOTAProgress(8);
  ASSERT_EQ(sender->replies(8).size(), 1u);
  EXPECT_EQ(sender->replies(8)[0]["result"], json::array({0}));
  EXPECT_TRUE(dfu->initialize(2, "", 2));
}

// A forced request during the download cancels it and starts from nothing: state idle until the
// new download, progress 0, and the next values taken from the beginning.
TEST_F(SystemDfuTest, ForcedRequestDuringTheDownloadStartsFromNothing) {
  // A server that takes the connection and never answers keeps the download running.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(in);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&in), &len), 0);
  ASSERT_TRUE(dfu->initialize(1, "", 0));
  dfu->start("https://127.0.0.1:" + std::to_string(ntohs(in.sin_port)) + "/fw.bin");
  dfu->onInstallProgress(20, true);
  loop->runInLoop([this] { loop->exit({0, 0}); });
  loop->run(true);
  ASSERT_EQ(dfu->progress(), 20);

  test::CapturedLog log;
  ASSERT_TRUE(dfu->initialize(2, "", 2));
  EXPECT_TRUE(log.contains("force cancel download!!!"));
  dfu->respOTAState(8);
  dfu->respOTAProgress(9);
  ASSERT_EQ(sender->replies(8).size(), 1u);
  ASSERT_EQ(sender->replies(9).size(), 1u);
  EXPECT_EQ(sender->replies(8)[0]["result"], json::array({"idle"}));
  EXPECT_EQ(sender->replies(9)[0]["result"], json::array({0}));
  for (int p : {0, 5}) dfu->onInstallProgress(static_cast<uint8_t>(p), true);
  loop->runInLoop([this] { loop->exit({0, 0}); });
  loop->run(true);
  EXPECT_EQ(sender->progress(), (std::vector<int>{20, 0, 5}));
  ::close(server);
}

}  // namespace
}  // namespace velk
