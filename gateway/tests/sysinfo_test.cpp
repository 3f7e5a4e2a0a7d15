// The status readers of the gateway heartbeat over fixture files and a command runner that plays
// wpa_cli: each value read from its source, each falling back on its own, and the heartbeat
// message filled in its shape.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "components/base/command_runner.h"
#include "main/sysinfo.h"
#include "main/sysinfo_heartbeat.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;

// Answers every command with a fixed output, or cannot run anything.
class OutputRunner : public util::CommandRunner {
 public:
  // Installs itself as the process-wide runner for as long as it lives, and the destructor puts
  // null back. Keep just one alive at a time: with two, destroying either one would clear the slot
  // for the other.
  explicit OutputRunner(const char* output) : output_(output) { util::CommandRunner::set(this); }
  ~OutputRunner() override { util::CommandRunner::set(nullptr); }
  int run(const std::vector<std::string>&) override { return 0; }
  // Records the arguments before deciding the outcome, so seen is filled even when the run fails.
  // A null output_ plays a tool that cannot start: -1 comes back and *output stays untouched.
  int runOutput(const std::vector<std::string>& argv, std::string* output, size_t) override {
    seen = argv;
    if (output_ == nullptr) return -1;
    *output = output_;
    return 0;
  }
  std::vector<std::string> seen;

 private:
  const char* output_;
};

class SysInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_sysinfo");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  // Writes a fixture file and returns its path. The stream is a temporary, so it is flushed and
  // closed by the end of that statement, before a reader opens the file.
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + name) << text;
    return dir_ + name;
  }
  std::string dir_;
};

TEST_F(SysInfoTest, ReadersTakeTheirFiguresAndFallBackAlone) {
  // The fraction is cut, not rounded: 12345.67 gives 12345, and the second figure is ignored.
  EXPECT_EQ(SysInfo::getRunTime(file("uptime", "12345.67 54321.00\n")), 12345u);
  // All five fields are kept, joined by a bar in place of each space, and the line end is dropped.
  EXPECT_EQ(SysInfo::getLoadAvg(file("loadavg", "0.15 0.10 0.05 1/123 4567\n")), "0.15|0.10|0.05|1/123|4567");
  EXPECT_EQ(SysInfo::getFreeHeap(file("meminfo", "MemTotal:  1000 kB\nMemFree:     123456 kB\nBuffers: 1 kB\n")),
            123456);
  EXPECT_EQ(SysInfo::getFreeHeap(file("meminfo2", "MemFree: 1 kB\nMemTotal: 5 kB\nMemFree: 22 kB\n")), 22);  // the last
  LogCapture log;
  EXPECT_EQ(SysInfo::getRunTime(dir_ + "none"), SysInfo::kNoRunTime);
  EXPECT_EQ(SysInfo::getRunTime(file("bad", "1234\n")), SysInfo::kNoRunTime);  // never a separator
  EXPECT_EQ(SysInfo::getLoadAvg(dir_ + "none"), "");
  EXPECT_EQ(SysInfo::getFreeHeap(dir_ + "none"), -1);
  // A readable file without a MemFree line gives the same -1 as a missing file.
  EXPECT_EQ(SysInfo::getFreeHeap(file("nomem", "MemTotal: 5 kB\n")), -1);
  EXPECT_TRUE(log.contains("can not open file: " + dir_ + "none"));
}

TEST_F(SysInfoTest, SignalStrengthComesFromTheRssiLineOfWpaCli) {
  {
    // AVG_RSSI comes first and contains the text RSSI=, so a plain substring search would return
    // -70 instead of -52.
    OutputRunner runner("AVG_RSSI=-70\nRSSI=-52\nLINKSPEED=65\nNOISE=9999\nFREQUENCY=2437\n");
    EXPECT_EQ(SysInfo::getRssi(), -52);
    EXPECT_EQ(runner.seen, (std::vector<std::string>{"wpa_cli", "signal_poll"}));
  }
  LogCapture log;
  {
    OutputRunner runner("FAIL\n");
    EXPECT_EQ(SysInfo::getRssi(), -1);
  }
  {
    OutputRunner runner(nullptr);  // the tool cannot be started
    EXPECT_EQ(SysInfo::getRssi(), -1);
  }
  // One message for each failure: the output without an RSSI line and the command that did not
  // start.
  EXPECT_EQ(log.count("Exception: "), 2u);
}

TEST_F(SysInfoTest, TheSsidIsTheValueOfTheSsidKeyOnly) {
  // The first three lines are decoys: bssid= ends in ssid=, scan_ssid ends in the key, and the psk
  // value contains it. The quotes around the real value are stripped.
  const std::string conf = file("wifi.conf", "bssid=aa:bb\nscan_ssid=1\npsk=\"myssidpass\"\nssid=\"Home Net\"\n");
  EXPECT_EQ(SysInfo::getSSID(conf), "Home Net");
  EXPECT_EQ(SysInfo::getSSID(dir_ + "none"), "wifi.conf not exist");
}

TEST_F(SysInfoTest, SetupCodeIsReadButNeverLogged) {
  LogCapture log;
  EXPECT_EQ(GetSetupCode(file("setupcode.json", R"({"setupcode":"123-45-678"})")), "123-45-678");
  EXPECT_EQ(GetSetupCode(dir_ + "none"), "");
  EXPECT_TRUE(log.contains("open:" + dir_ + "none failed."));
  // This list and the cut-off object below both contain the code yet fail to yield it, so they
  // exercise the error paths whose messages might otherwise quote the input.
  EXPECT_EQ(GetSetupCode(file("list.json", R"(["123-45-678"])")), "");
  EXPECT_EQ(GetSetupCode(file("broken.json", R"({"setupcode":"123-45-678")")), "");
  EXPECT_EQ(log.text().find("123-45-678"), std::string::npos);
}

TEST_F(SysInfoTest, TheTimeZoneIsWholeHoursFromUtc) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. Later, saved serves only to
  // tell an unset variable from an empty one.
  const std::string keep = saved ? saved : "";
  // POSIX TZ strings count hours west of UTC, so the sign flips: CST-8 is eight hours ahead and
  // reads GMT8, while EST5 is five behind and reads GMT-5.
  for (auto c : std::vector<std::pair<const char*, const char*>>{{"CST-8", "GMT8"}, {"EST5", "GMT-5"}, {"UTC0", "GMT0"}}) {
    setenv("TZ", c.first, 1);
    tzset();
    EXPECT_EQ(SysInfo::getTimeZoneText(), c.second);
  }
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(SysInfoTest, TheHeartbeatHoldsEveryFieldInOneParamsObject) {
  OutputRunner runner("RSSI=-40\n");
  json msg = json::object();
  FillUpGwHeartbeat(msg, 77);
  EXPECT_EQ(msg["id"], 77);
  EXPECT_EQ(msg["method"], "event.gw.heartbeat");
  ASSERT_EQ(msg["params"].size(), 1u);
  const json& p = msg["params"][0];
  // Only the signal strength is supplied by the test. The other values depend on the machine, so
  // these keys are checked for presence, not content.
  for (const char* key : {"rssi", "ip", "setupcode", "run_time", "ssid", "free_mem", "load_avg", "tz"}) {
    EXPECT_TRUE(p.contains(key)) << key;
  }
  EXPECT_EQ(p["rssi"], -40);
  EXPECT_TRUE(p["run_time"].is_number_unsigned());
}

}  // namespace
}  // namespace velk
