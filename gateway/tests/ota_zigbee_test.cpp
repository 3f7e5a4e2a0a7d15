// The coordinator update: the command it writes, how reports set its progress, and how the
// blocking form ends; the loop runs on a thread of its own as in the program.
#include <gtest/gtest.h>

#include <memory>
#include <future>
#include <thread>

#include "components/event_cpp/loop.h"
#include "ota/zigbee_ota.h"
#include "support/ota_fakes.h"

namespace velk {
namespace {

using json = nlohmann::json;

struct ZigbeeOtaTest : ::testing::Test {
  void SetUp() override {
    keepAlive.reset(loop->newTimerEvent());
    keepAlive->initialize({3600, 0}, true);
    keepAlive->setCallback([] {});
    keepAlive->enable();
    runner = std::thread([this] { loop->run(true); });
  }
  void TearDown() override {
    loop->runInLoop([this] {
      keepAlive.reset();
      loop->exit({0, 0});
    });
    runner.join();
  }
  // Runs fn on the loop and waits for it.
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    loop->runInLoop([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::shared_ptr<event_cpp::Loop> loop{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::shared_ptr<test::FakeOtaDevices> devices = std::make_shared<test::FakeOtaDevices>();
  std::unique_ptr<event_cpp::TimerEvent> keepAlive;
  std::thread runner;
};

TEST_F(ZigbeeOtaTest, ReportsSetTheProgress) {
  ZigbeeOta ota("velk.0", loop, devices);
  ota.initialize("/data/x.ota", 655);
  EXPECT_EQ(ota.commandValue(), (json{{"file_name", "/data/x.ota"}, {"version", "655"}}));
  struct Step {
    bool result;
    int value;
    int progress;
  } steps[] = {{false, 150, 100}, {false, -5, 0}, {false, 80, 80}, {true, 0, 101}, {true, 12, -1}};
  for (const Step& s : steps) {
    onLoop([&] { s.result ? devices->result(s.value) : devices->progress(s.value); });
    EXPECT_EQ(ota.progress(), s.progress) << s.value;
  }
  ota.clearCallbacks();
  onLoop([] {});
  EXPECT_FALSE(devices->progress);
  EXPECT_FALSE(devices->result);
  EXPECT_EQ(devices->targets, (std::vector<std::string>{"velk.0", ""}));
}

TEST_F(ZigbeeOtaTest, BlockingFormEndsOnResultFailureOrPollLimit) {
  {
    // Progress 80, then success.
    devices->onWrite = [this] {
      devices->progress(80);
      loop->runInLoop([this] { devices->result(0); });
    };
    ZigbeeOta ota("velk.0", loop, devices);
    ota.initialize("/data/x.ota", 1);
    EXPECT_TRUE(ota.startOta(5, 1000));
    onLoop([] {});
    const json write{
        {"did", "velk.0"}, {"res", "8.0.2089"}, {"value", {{"file_name", "/data/x.ota"}, {"version", "1"}}}};
    EXPECT_EQ(devices->writes, std::vector<json>{write});
    ota.clearCallbacks();
  }
  {
    // The write is answered with a time-out.
    devices->onWrite = nullptr;
    devices->writeCode = -5033;
    ZigbeeOta ota("velk.0", loop, devices);
    ota.initialize("/data/x.ota", 1);
    EXPECT_FALSE(ota.startOta(5, 1000));
    ota.clearCallbacks();
  }
  {
    // No report at all: the poll limit ends it with the progress as it was.
    devices->writeCode = 0;
    ZigbeeOta ota("velk.0", loop, devices);
    ota.initialize("/data/x.ota", 1);
    EXPECT_FALSE(ota.startOta(1, 20));
    EXPECT_EQ(ota.progress(), 0);
    ota.clearCallbacks();
  }
  {
    // Without a device model nothing can carry the command.
    ZigbeeOta ota("velk.0", loop, std::weak_ptr<OtaDeviceLink>());
    ota.initialize("/data/x.ota", 1);
    EXPECT_FALSE(ota.startOta(1000, 300));
  }
  onLoop([] {});
}

}  // namespace
}  // namespace velk
