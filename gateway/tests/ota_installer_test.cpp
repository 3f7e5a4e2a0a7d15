// The package installer with a recording command runner and a scratch device root: the checks
// that come before anything is stopped, the order of the steps, the stored images, progress and
// failure reports, and the process guard that is always started again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"
#include "ota/installer.h"
#include "support/log_capture.h"
#include "support/ota_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using Commands = std::vector<std::vector<std::string>>;

struct Reports : InstallEvent {
  void onInstallProgress(uint8_t progress, bool ok) override {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(ok ? progress : -1);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<int> seen;  // progress, or -1 for a failure
};

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkiDir_ = new test_support::TempDir("ota-inst-pki");
    ASSERT_TRUE(test::MakePki(pkiDir_->path()));
  }
  static void TearDownTestSuite() {
    delete pkiDir_;
    pkiDir_ = nullptr;
  }

  void SetUp() override {
    paths.root = root.path();
    for (const char* d : {"/data/firmware", "/data/silicon_zigbee_host/ota-files", "/data/zigbee", "/data/hovo"}) {
      std::string p = root.path();
      std::string rest = d;
      for (size_t i = 1; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/') mkdir((p + rest.substr(0, i)).c_str(), 0755);
      }
    }
    // The BLE script takes the image (removes it) and writes its result, as on the device.
    runner.onRun = [this](const std::vector<std::string>& argv) {
      if (argv[0].find("ble_fw_flash.sh") != std::string::npos) {
        remove(argv[2].c_str());
        test::WriteFile(paths.bleInfo(), "ota=" + bleResult + "\n");
      }
      return 0;
    };
  }

  void TearDown() override {
    // An install that stopped the services starts the guard again on a detached thread, which
    // must have reached the recording runner before the test's members go.
    size_t stops = 0;
    for (const auto& c : runner.commands()) stops += c == std::vector<std::string>{"killall", "procguard.sh"};
    if (stops) runner.waitFor("procguard.sh", stops);
  }

  InstallerOptions options() {
    InstallerOptions o;
    o.paths = paths;
    o.sign.rootCertPath = pkiDir_->path() + "/root.pem";
    o.bleScriptDir = "/opt/ble";
    o.pauseMillis = 0;
    o.bleGuardSeconds = 300;
    o.delayed = delayed;
    o.updateZigbee = [this](const std::string& image, int version) {
      zigbeeCalls.push_back(image + "@" + std::to_string(version));
      return zigbeeOk;
    };
    return o;
  }

  void install(const std::string& body, const std::string& dev = "dev") {
    ASSERT_TRUE(test::SignPackage(pkiDir_->path(), body, package, dev));
    Installer installer(package, reports, options());
    installer.start();
  }

  static test_support::TempDir* pkiDir_;
  test_support::TempDir root{"ota-inst"};
  OtaPaths paths;
  std::string package = root.path() + "/firmware_ota.bin";
  test::RecordingRunner runner;
  std::shared_ptr<event_cpp::Loop> loop{event_cpp::Loop::New(event_cpp::kLibeventLoop)};
  std::shared_ptr<DelayedCalls> delayed = std::make_shared<DelayedCalls>(loop);
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::string bleResult = "0";
  bool zigbeeOk = true;
  std::vector<std::string> zigbeeCalls;
};

test_support::TempDir* InstallerTest::pkiDir_ = nullptr;

const std::string kLinux(5000, 'L');
const std::string kRoot = "rootfs-image";

TEST_F(InstallerTest, FullPackageInOrder) {
  test::WriteFile(paths.bleInfo(), "bootloader=1.0.7\ntarget=2.0.0\n");
  install(test::PackageBody({{1, 0, 11, "ble-boot"},
                             {1, 1, 12, "ble-app"},
                             {2, 0, 655, "zigbee-image"},
                             {0, 0, 3, kLinux},
                             {0, 5, 4, kRoot}}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, 75, 80, 85, 90, 95, 100}));
  ASSERT_TRUE(runner.waitFor("procguard.sh"));
  const Commands expect = {
      {"killall", "procguard.sh"},
      {"killall", "ncp_bt_host"},
      {"/opt/ble/ble_fw_flash.sh", "/dev/ttyS1", paths.bleBootImage(), "11", "0"},
      {"/opt/ble/ble_fw_flash.sh", "/dev/ttyS1", paths.bleAppImage(), "12", "1"},
      {"fw_update", paths.linuxImage()},
      {"fw_update", paths.rootFsImage()},
      {"procguard.sh"},
  };
  EXPECT_EQ(runner.commands(), expect);
  EXPECT_EQ(test::ReadFile(paths.linuxImage()), kLinux);
  EXPECT_EQ(test::ReadFile(paths.rootFsImage()), kRoot);
  EXPECT_EQ(zigbeeCalls, (std::vector<std::string>{paths.zigbeeImage() + "@655"}));
  EXPECT_FALSE(exists(paths.zigbeeImage()));  // taken by the coordinator, then deleted
}

TEST_F(InstallerTest, NothingIsStoppedOrRemovedBeforeTheChecksPass) {
  std::string tampered;
  struct Case {
    const char* name;
    std::string body;
    const char* dev;
    bool tamper;
    const char* log;
  } cases[] = {
      {"bad signature", test::PackageBody({{0, 0, 3, kLinux}}), "dev", true, "ota sign verify failed!!!"},
      {"expired certificate", test::PackageBody({{0, 0, 3, kLinux}}), "dev_expired", false, "sigin verify failed!"},
      {"entry longer than the package", test::PackageBody({{0, 0, 3, kLinux}}).substr(0, 2000), "dev", false,
       "firmware entry runs past the signed data"},
      {"unknown firmware kind", test::PackageBody({{0, 0, 3, "x"}, {1, 2, 1, "y"}}), "dev", false,
       "unknown firmware_type."},
  };
  for (const Case& c : cases) {
    test::WriteFile(paths.linuxImage(), "old image");
    ASSERT_TRUE(test::SignPackage(pkiDir_->path(), c.body, package, c.dev));
    if (c.tamper) {
      std::string bytes = test::ReadFile(package);
      bytes[30] ^= 0x40;
      test::WriteFile(package, bytes);
    }
    auto r = std::make_shared<Reports>();
    test::CapturedLog log;
    Installer installer(package, r, options());
    installer.start();
    EXPECT_EQ(r->get(), (std::vector<int>{55, -1})) << c.name;
    EXPECT_TRUE(runner.commands().empty()) << c.name;
    EXPECT_EQ(test::ReadFile(paths.linuxImage()), "old image") << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
  }
  // A package that cannot be opened fails before the header.
  auto r = std::make_shared<Reports>();
  Installer missing(root.path() + "/none.bin", r, options());
  missing.start();
  EXPECT_EQ(r->get(), (std::vector<int>{-1}));
  EXPECT_TRUE(runner.commands().empty());
}

TEST_F(InstallerTest, EmptyPackageStillRunsTheFlashTool) {
  test::WriteFile(paths.linuxImage(), "old image");
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  install(test::PackageBody({}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, 75, 80, 85, 90, 95, 100}));
  EXPECT_FALSE(exists(paths.linuxImage()));  // old images are removed once the package is accepted
  EXPECT_EQ(runner.commandsOf("fw_update").size(), 2u);
  EXPECT_TRUE(runner.commandsOf("ble_fw_flash.sh").empty());
}

TEST_F(InstallerTest, BleFailureIsReportedAndRestartsTheGuard) {
  bleResult = "1";
  install(test::PackageBody({{1, 1, 12, "ble-app"}, {0, 0, 3, kLinux}}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, 75, 80, -1}));
  ASSERT_TRUE(runner.waitFor("procguard.sh"));
  EXPECT_TRUE(runner.commandsOf("fw_update").empty());
  EXPECT_EQ(runner.commands().back(), (std::vector<std::string>{"procguard.sh"}));
  // The reboot (and the BLE guard) wait on the loop.
  loop->run(false);
  EXPECT_EQ(delayed->pending(), 2u);
}

TEST_F(InstallerTest, NoBleResultFileStopsAfterTheBleSteps) {
  install(test::PackageBody({{0, 0, 3, kLinux}}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, 75, 80, -1}));
  EXPECT_TRUE(runner.commandsOf("fw_update").empty());
}

TEST_F(InstallerTest, CoordinatorFailureIsReportedAndTheRestGoesOn) {
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  zigbeeOk = false;
  install(test::PackageBody({{2, 0, 700, "zigbee-image"}, {0, 0, 3, kLinux}}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, 75, 80, 85, -1, 90, 95, 100}));
  EXPECT_EQ(runner.commandsOf("fw_update").size(), 2u);
  EXPECT_TRUE(exists(paths.zigbeeImage()));
  ASSERT_TRUE(runner.waitFor("procguard.sh"));
}

TEST_F(InstallerTest, BleGuardReportsAHungChipUpdate) {
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  // This BLE script leaves its image behind.
  runner.onRun = nullptr;
  InstallerOptions o = options();
  o.bleGuardSeconds = 0;
  o.rebootDelaySeconds = 0;
  ASSERT_TRUE(test::SignPackage(pkiDir_->path(), test::PackageBody({{1, 0, 1, "boot"}}), package));
  {
    Installer installer(package, reports, o);
    installer.start();
  }
  ASSERT_FALSE(reports->get().empty());
  EXPECT_EQ(reports->get().back(), 100);
  std::unique_ptr<event_cpp::TimerEvent> stop(loop->newTimerEvent());
  stop->initialize({5, 0}, true);
  stop->setCallback([this] { loop->exit({0, 0}); });
  stop->enable();
  runner.onRun = [this](const std::vector<std::string>& argv) {
    if (argv[0] == "reboot") loop->exit({0, 0});
    return 0;
  };
  test::CapturedLog log;
  loop->run(true);
  EXPECT_EQ(reports->get().back(), -1);
  EXPECT_TRUE(log.contains("after 5 min, the BT update failed, then reboot."));
  EXPECT_EQ(runner.commandsOf("reboot").size(), 1u);
}

TEST_F(InstallerTest, ImagesAreCopiedWhole) {
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  std::string image(5000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  test::CapturedLog log;
  install(test::PackageBody({{0, 0, 3, image}, {0, 9, 4, ""}}));
  EXPECT_EQ(test::ReadFile(paths.linuxImage()), image);
  EXPECT_FALSE(exists(paths.rootFsImage()));  // an empty image writes no file
  EXPECT_TRUE(log.contains("total_page_count = 3"));
  EXPECT_TRUE(log.contains("last_page_size= 904"));
}

// An image that cannot be stored stops the installation before any tool runs: what was stored is
// not installed half, and the stopped guard is started again.
TEST_F(InstallerTest, StoreFailureEndsBeforeAnyToolAndRestartsTheGuard) {
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  // A folder that is not empty where the root image goes: neither removed nor opened for writing.
  ASSERT_EQ(mkdir(paths.rootFsImage().c_str(), 0755), 0);
  test::WriteFile(paths.rootFsImage() + "/keep", "x");
  install(test::PackageBody({{0, 0, 3, kLinux}, {0, 5, 4, kRoot}}));
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, -1}));
  ASSERT_TRUE(runner.waitFor("procguard.sh"));
  EXPECT_TRUE(runner.commandsOf("fw_update").empty());
  EXPECT_TRUE(runner.commandsOf("ble_fw_flash.sh").empty());
  EXPECT_EQ(runner.commands().back(), (std::vector<std::string>{"procguard.sh"}));
}

// Without a loop for its guard and reboot timers nothing is installed; the update is reported
// failed rather than left at 70, and the stopped guard is started again.
TEST_F(InstallerTest, WithoutALoopNothingIsInstalledAndTheFailureIsReported) {
  test::WriteFile(paths.bleInfo(), "ota=0\n");
  InstallerOptions o = options();
  o.delayed = nullptr;
  ASSERT_TRUE(test::SignPackage(pkiDir_->path(), test::PackageBody({{1, 0, 1, "boot"}, {0, 0, 3, kLinux}}), package));
  Installer installer(package, reports, o);
  installer.start();
  EXPECT_EQ(reports->get(), (std::vector<int>{55, 60, 65, 70, -1}));
  ASSERT_TRUE(runner.waitFor("procguard.sh"));
  EXPECT_TRUE(runner.commandsOf("fw_update").empty());
  EXPECT_TRUE(runner.commandsOf("ble_fw_flash.sh").empty());
}

}  // namespace
}  // namespace velk
