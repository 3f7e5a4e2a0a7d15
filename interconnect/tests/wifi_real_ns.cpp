// The command client and bridge against Debian's wpa_supplicant, run with the wired driver on one
// end of a veth pair in this test's own network namespace (ctest starts it through testing/nsrun
// with a tmpfs over /run): discovery and kinds, the PING check, commands, events reaching the
// station helper, and after a kill and restart the reconnection and events flowing again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "base/utils/shell_util.h"
#include "common/net_common_api.h"
#include "governor/wifi/wifi_station_helper.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_helper.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace {

using namespace WIFI;

const char kDaemon[] = "/usr/sbin/wpa_supplicant";

struct StationRecorder : IWifiStationListener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void OnWifiNativeConnectResult(WifiStationInfo info, bool ok) override {
    Add(std::string(ok ? "up " : "failed ") + info.ssid + " " + info.peer_ip);
  }
  void OnWifiNativeDisconnected(WifiStationInfo info) override { Add("down " + info.ssid); }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(s);
    cv.notify_all();
  }
  // Waits until the line has come n times in all.
  bool WaitFor(const std::string& line, long n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return std::count(lines.begin(), lines.end(), line) >= n; });
  }
};

pid_t StartDaemon(const std::string& conf, const std::string& log) {
  std::vector<std::string> args = {kDaemon, "-D", "wired", "-i", "veth0", "-c", conf, "-f", log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kDaemon, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void StopDaemon(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends the command until it succeeds or the deadline passes; the reply of the last try.
bool CommandEventually(const char* cmd, char* reply, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (CWpaHelper::GetInstance().SendCommand(kKindStation, cmd, reply) == kCmdOk) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Adds an open network (the wired driver "associates" with it at once) and enables it.
void ConnectOpenNetwork(char* reply) {
  CWpaHelper& wpa = CWpaHelper::GetInstance();
  ASSERT_EQ(wpa.SendCommand(kKindStation, "add_network", reply), kCmdOk);
  std::string id = std::to_string(atoi(reply));
  ASSERT_EQ(wpa.SendCommandExpectOk(kKindStation, ("set_network " + id + " key_mgmt NONE").c_str(), reply), kCmdOk);
  ASSERT_EQ(wpa.SendCommandExpectOk(kKindStation, ("enable_network " + id).c_str(), reply), kCmdOk);
}

TEST(WifiRealWpaSupplicant, DiscoveryCommandsEventsAndReconnection) {
  if (access(kDaemon, X_OK) != 0) GTEST_SKIP() << "wpasupplicant is not installed (scripts/setup.sh adds it)";
  EXPECT_EQ(rux::NetCommonAPI::getLocalIpAddress(), "");
  ASSERT_EQ(rux::ShellUtil::Execute({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}), 0);
  ASSERT_EQ(rux::ShellUtil::Execute({"ip", "link", "set", "veth0", "up"}), 0);
  ASSERT_EQ(rux::ShellUtil::Execute({"ip", "link", "set", "veth1", "up"}), 0);
  // The namespace has only its loopback interface: no local address. With an IPv4 address on
  // the veth end (next to its IPv6 link-local one) that address is the local one.
  ASSERT_EQ(rux::ShellUtil::Execute({"ip", "addr", "add", "10.0.0.2/24", "dev", "veth0"}), 0);
  EXPECT_EQ(rux::NetCommonAPI::getLocalIpAddress(), "10.0.0.2");
  EXPECT_EQ(CWpaHelper::GetInstance().GetInterfaceIp("veth0"), "10.0.0.2");
  mkdir("/run/wpa_supplicant", 0755);
  test_support::TempDir dir("wifi-real");
  std::string conf = dir.path() + "/wpa.conf";
  std::ofstream(conf) << "ctrl_interface=/run/wpa_supplicant\n";
  for (const char* d : {"/sbin", "/proc", "/proc/net"}) mkdir((dir.path() + d).c_str(), 0755);
  symlink((std::string(TESTING_DIR) + "/wifi_stubs/dhclient").c_str(), (dir.path() + "/sbin/dhclient").c_str());
  std::ofstream(dir.path() + "/proc/net/route")
      << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      << "veth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  rux::log::SetSink([](int, const std::string&, const std::string&) {});

  pid_t daemon = StartDaemon(conf, dir.path() + "/wpa1.log");
  ASSERT_TRUE(WaitForPath("/run/wpa_supplicant/veth0"));

  testing::internal::CaptureStdout();
  CWpaHelper& wpa = CWpaHelper::GetInstance();
  wpa.SetRoot(dir.path());
  StationRecorder rec;
  WifiStationHelper& station = WifiStationHelper::GetInstance();
  station.SetListener(&rec);
  wpa.Init();
  char reply[kWpaReplySize];
  ASSERT_TRUE(CommandEventually("status", reply, 5));
  EXPECT_NE(strstr(reply, "wpa_state="), nullptr);
  EXPECT_EQ(station.GetStatus(), 0);  // DISCONNECTED: no network yet

  // The station helper's role decides whether the connected event is reported.
  rux::WifiLinkConfig config;
  config.role = 3;
  config.ssid = "wired";
  config.pwd = "wiredpass";
  ASSERT_EQ(station.Connect(config), 0);
  // A wired port has no SSID or WPA handshake: the helper's network is set aside for an open one
  // without SSID, which the wired driver joins at once.
  ASSERT_EQ(wpa.SendCommandExpectOk(kKindStation, "disable_network 0", reply), kCmdOk);
  ConnectOpenNetwork(reply);
  EXPECT_TRUE(rec.WaitFor("up wired 10.0.0.1", 1));
  EXPECT_EQ(station.GetStatus(), 1);

  // wpa_supplicant is killed and started again: the link check finds the loss, the client
  // reconnects by itself, and events reach the same helper.
  StopDaemon(daemon);
  daemon = StartDaemon(conf, dir.path() + "/wpa2.log");
  ASSERT_TRUE(WaitForPath("/run/wpa_supplicant/veth0"));
  ASSERT_TRUE(CommandEventually("ping", reply, 20));
  EXPECT_STREQ(reply, "PONG\n");
  ConnectOpenNetwork(reply);
  bool up = rec.WaitFor("up wired 10.0.0.1", 2);
  wpa.Deinit();
  station.SetListener(nullptr);
  StopDaemon(daemon);
  std::string out = testing::internal::GetCapturedStdout();
  rux::log::SetSink(nullptr);
  EXPECT_TRUE(up) << out;
  EXPECT_NE(out.find("find interface veth0(0)"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection to wpa_supplicant lost - trying to reconnect"), std::string::npos) << out;
  EXPECT_EQ(wpa.state(), 0);
}

}  // namespace
