// The sub-device update's install step on a real loop and worker pool, with a device model
// stand-in that plays the Zigbee controller's progress and result reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "ota/subdev_dfu.h"
#include "support/log_capture.h"
#include "support/ota_fakes.h"
#include "support/ota_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Runs a sub-device update from the end of its download to the idle report, with the download
// replaced by an image planted on disk and a direct call of onDownloadFinished. The fake device
// model records the writes and plays back progress and results, and the fake sender's hook ends
// the loop once enough idle reports are in. Images are built by hand with a version at byte 14 and
// a size at byte 52, both little-endian, so a file needs at least 56 bytes. One more test lets a
// real download fail while a second request arrives.
std::string zigbeeImage(uint32_t declared, size_t fileSize) {
  std::string s(fileSize, '\x22');
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 03 02 01 00, which the update passes on as version 66051, or 0x00010203.
    s[14 + i] = static_cast<char>((0x00010203u >> (8 * i)) & 0xFF);
    s[52 + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
  }
  return s;
}

class SubdevDfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool->initialize(1, 2);
    SubdevDfuOptions o;
    o.pool = pool;
    o.devices = devices;
    o.paths.root = root.path();
    o.secondMillis = 10;
    o.pollMillis = 5;
    dfu = std::make_shared<SubdevDfu>(sender, loop, o);
    // mkdir makes one level only, so the path is built from the top.
    mkdir((root.path() + "/data").c_str(), 0755);
    mkdir((root.path() + "/data/silicon_zigbee_host").c_str(), 0755);
    mkdir((root.path() + "/data/silicon_zigbee_host/ota-files").c_str(), 0755);
    guard.reset(loop->newTimerEvent());
    // Set once per test: all runs of the loop within it share these five seconds, after which the
    // test fails instead of hanging.
    guard->initialize({5, 0}, true);
    guard->setCallback([this] {
      ADD_FAILURE() << "guard timer fired";
      loop->exit({0, 0});
    });
    guard->enable();
  }
  void TearDown() override {
    dfu.reset();
    pool->cleanup();
  }
  Strings states() { return sender->states("_sync.subdev_ota_info"); }
  // Runs until the idle report that ends the update.
  void runToIdle(size_t idleReports = 1) {
    // Idle reports are counted over everything this sender has kept, and only when a message goes
    // out. An idle left from an earlier update would therefore end the run too soon.
    sender->onSend = [this, idleReports](const json&) {
      size_t n = 0;
      for (const auto& s : states()) n += s == "idle";
      if (n >= idleReports) loop->exit({0, 0});
    };
    loop->run(true);
    sender->onSend = nullptr;
  }
  void plantImage(const std::string& bytes) { test::WriteFile(dfu->imagePath(), bytes); }

  test_support::TempDir root{"ota-sub"};
  std::shared_ptr<event_cpp::Loop> loop{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::shared_ptr<thread_pool::ThreadPool> pool = std::make_shared<thread_pool::ThreadPool>(loop.get());
  std::shared_ptr<test::OtaSender> sender = std::make_shared<test::OtaSender>();
  std::shared_ptr<test::FakeOtaDevices> devices = std::make_shared<test::FakeOtaDevices>();
  std::shared_ptr<SubdevDfu> dfu;
  std::unique_ptr<event_cpp::TimerEvent> guard;
};

TEST_F(SubdevDfuTest, RepairedImageIsServedAndEveryStateReported) {
  ASSERT_EQ(dfu->initialize(9, "1234567"), 1);
  // The request names the device by its cloud id; the write must use the mapped id, while the
  // reports keep the one from the request.
  devices->cloudDids["1234567"] = "velk.00158d0001a2b3c4";
  // The file has 300 bytes but its size field says 200: surplus bytes are accepted, unlike a file
  // that is too short.
  plantImage(zigbeeImage(200, 300));
  // The controller reports 50 %, then success (the result comes after the poll saw 50).
  auto toldCloud = [&](int overall) {
    for (const auto& m : sender->cloud()) {
      if (m["params"].value("ota_progress", -1) == overall) return true;
    }
    return false;
  };
  std::unique_ptr<event_cpp::TimerEvent> later(loop->newTimerEvent());
  devices->onWrite = [&] {
    loop->runInLoop([&] { devices->progress(50); });
    later->initialize({0, 100000}, true);
    // The poll runs on a worker: on a loaded machine it may see the 50 % only after this timer.
    later->setCallback([&] {
      if (toldCloud(60)) {
        devices->result(0);
      } else {
        later->enable();
      }
    });
    later->enable();
  };
  dfu->onDownloadFinished(0);
  runToIdle(2);
  ASSERT_EQ(devices->writes.size(), 1u);
  EXPECT_EQ(devices->writes[0]["did"], "velk.00158d0001a2b3c4");
  EXPECT_EQ(devices->writes[0]["res"], "8.0.2089");
  EXPECT_EQ(devices->writes[0]["value"], (json{{"file_name", dfu->imagePath()}, {"version", "66051"}}));
  // The target was set for the update and cleared at its end.
  EXPECT_EQ(devices->targets, (Strings{"1234567", ""}));
  EXPECT_FALSE(devices->progress);
  const Strings s = states();
  const Strings expect = {"downloading", "downloaded", "installing", "installed", "idle"};
  // Repeats in a row are folded, since a state can be reported many times; only the first five
  // entries are compared.
  Strings firstOfEach;
  for (const auto& x : s) {
    if (firstOfEach.empty() || firstOfEach.back() != x) firstOfEach.push_back(x);
  }
  ASSERT_GE(firstOfEach.size(), expect.size()) << json(s).dump();
  EXPECT_EQ(std::vector<std::string>(firstOfEach.begin(), firstOfEach.begin() + 5), expect) << json(s).dump();
  for (const auto& m : sender->cloud()) {
    if (m.value("method", "") != "_sync.subdev_ota_info") continue;
    EXPECT_EQ(m["params"]["did"], "1234567");
    if (m["params"]["ota_state"] == "idle") {
      EXPECT_EQ(m["params"]["ota_progress"], 101);
    }
  }
  // 50 % on the device is 60 % overall.
  EXPECT_TRUE(toldCloud(60));
  struct stat st;
  EXPECT_NE(stat(dfu->imagePath().c_str(), &st), 0);
  EXPECT_EQ(dfu->state(), kStateIdle);
}

TEST_F(SubdevDfuTest, InstallFailuresEndInFailedThenIdle) {
  struct Case {
    const char* name;
    std::string did;
    std::string image;
    int writeCode;
    int deviceResult = 0;  // the controller's result once the write is taken; 0 sends none
    // Even with a second cut to 10 ms, 2400 of them last 24 s, longer than the 5 s guard, so only
    // the case that sets 0 can run into the limit.
    unsigned stallLimitSeconds = 2400;
    bool imageMissing = false;
  } cases[] = {
      {"device not found", "7654321", zigbeeImage(300, 300), 0},
      {"not a device id", "lamp", zigbeeImage(300, 300), 0},
      {"image shorter than its size field", "velk.abcdef", zigbeeImage(500, 300), 0},
      {"write refused", "velk.abcdef", zigbeeImage(300, 300), -5033},
      {"device reports failure", "velk.abcdef", zigbeeImage(300, 300), 0, 3},
      {"device silent past the stall limit", "velk.abcdef", zigbeeImage(300, 300), 0, 0, 0},
      {"image missing", "velk.abcdef", "", 0, 0, 2400, true},
  };
  int id = 20;
  for (const Case& c : cases) {
    // A new sender starts with no states; with the old one, the idle of the previous case would
    // end this run at its first message.
    sender = std::make_shared<test::OtaSender>();
    SubdevDfuOptions o;
    o.pool = pool;
    o.devices = devices;
    o.paths.root = root.path();
    o.secondMillis = 10;
    o.pollMillis = 5;
    o.stallLimitSeconds = c.stallLimitSeconds;
    dfu = std::make_shared<SubdevDfu>(sender, loop, o);
    devices->writeCode = c.writeCode;
    const int deviceResult = c.deviceResult;
    devices->onWrite = [this, deviceResult] {
      if (deviceResult != 0 && devices->result) devices->result(deviceResult);
    };
    ASSERT_EQ(dfu->initialize(++id, c.did), 1) << c.name;
    if (c.imageMissing) {
      remove(dfu->imagePath().c_str());
    } else {
      plantImage(c.image);
    }
    dfu->onDownloadFinished(0);
    runToIdle();
    // (the download was skipped, so a first device value of 0 may still be reported as 20 %)
    const Strings s = states();
    ASSERT_GE(s.size(), 2u) << c.name;
    // Only the last two are compared, as the cases differ in how far they get before failing.
    EXPECT_EQ(Strings(s.end() - 2, s.end()), (Strings{"failed|-33005|install error", "idle"})) << c.name;
    struct stat st;
    EXPECT_NE(stat(dfu->imagePath().c_str(), &st), 0) << c.name;
    EXPECT_EQ(dfu->state(), kStateIdle) << c.name;
  }
}

TEST_F(SubdevDfuTest, BusyAndDownloadFailure) {
  ASSERT_EQ(dfu->initialize(1, "velk.abc"), 1);
  dfu->start("https://127.0.0.1:1/img.ota");
  EXPECT_EQ(sender->replies(1).at(0)["result"], "ok");
  // The refusal shows up twice: as an error reply under id 2 and as a failed state for the second
  // device, without a progress value. The first update is left running.
  EXPECT_EQ(dfu->initialize(2, "velk.def"), 0);
  const json refusal = sender->replies(2).at(0);
  EXPECT_EQ(refusal["error"], (json{{"code", -300}, {"message", "busy"}}));
  bool cancelReport = false;
  for (const auto& m : sender->cloud()) {
    if (m.value("method", "") == "_sync.subdev_ota_info" && m["params"]["did"] == "velk.def") {
      cancelReport = m["params"]["ota_state"] == "failed|-33006|cancel" && !m["params"].contains("ota_progress");
    }
  }
  EXPECT_TRUE(cancelReport);
  runToIdle();
  // The unreachable address ends in -33001 here, while the gateway update reports -33003 for the
  // same one.
  EXPECT_EQ(states().at(states().size() - 2), "failed|-33001|down error");
}

}  // namespace
}  // namespace velk
