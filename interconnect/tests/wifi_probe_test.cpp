// The bridge's probes over a fake root: the route and ARP tables, the DHCP client choice, the MAC
// file, and the interface-name rule that keeps odd names out of paths and argument vectors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "governor/wifi/wpa_helper.h"
#include "testing/support/temp_dir.h"

namespace {

using WIFI::CWpaHelper;

// CWpaHelper is one shared object for the process, so what SetUp changes in it would carry into
// later tests if TearDown did not put it back. The directory belongs to the fixture object, which
// outlives TearDown, so the helper lets go of the root before the directory object is destroyed.
class WifiProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents stand before their children because mkdir makes one level at a time and its result
    // is not looked at here.
    for (const char* d : {"/proc", "/proc/net", "/sbin", "/sys", "/sys/class", "/sys/class/net",
                          "/sys/class/net/wlan0"}) {
      mkdir((dir_.path() + d).c_str(), 0755);
    }
    wpa_.SetRoot(dir_.path());
    // Smaller values than TearDown's 200 and 50 keep failing lookups short, but the polling they
    // allow must outlast the 60 ms after which the ARP test writes its new table.
    wpa_.SetArpWait(20, 10);
    setenv("WIFI_STUB_LOG", (dir_.path() + "/stub.log").c_str(), 1);
  }
  void TearDown() override {
    wpa_.SetRoot("");
    wpa_.SetArpWait(200, 50);
    unsetenv("DHCP_STUB_STATUS");
  }
  void Write(const std::string& rel, const std::string& text) {
    std::string tmp = dir_.path() + rel + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the rename. The rename swaps the file in one step, and a reader polling it
    // sees the old table or the new one, not half of one.
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), (dir_.path() + rel).c_str());
  }
  void Stub(const char* name) {
    symlink((std::string(TESTING_DIR) + "/wifi_stubs/" + name).c_str(), (dir_.path() + "/sbin/" + name).c_str());
  }
  // A missing log reads as an empty string, which serves as the sign that no stub ran. Just the
  // first line is returned, so the DHCP test deletes the log between clients.
  std::string StubLog() {
    std::ifstream in(dir_.path() + "/stub.log");
    std::string line;
    std::getline(in, line);
    return line;
  }

  test_support::TempDir dir_{"wifi-probe"};
  CWpaHelper& wpa_ = CWpaHelper::GetInstance();
};

const char kRouteHead[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(WifiProbes, GatewayOfTheFirstRouteOnly) {
  struct Case {
    std::string table;
    std::string ifname;
    // The table holds the address as hex with its last byte first: 0131A8C0 is 01 31 A8 C0, read
    // backwards as 192.168.49.1.
    std::string gateway;
  } cases[] = {
      {"p2p-wlan0-0\t0031A8C0\t0131A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "p2p-wlan0-0", "192.168.49.1"},
      // The first line of the interface has no gateway: nothing, whatever follows.
      {"wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "wlan0", ""},
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "wlan0", ""},
      {"wlan0\tshort\n", "wlan0", ""},
      {"", "wlan0", ""},
  };
  for (const Case& c : cases) {
    Write("/proc/net/route", kRouteHead + c.table);
    EXPECT_EQ(wpa_.FindGOIPFromRoute(c.ifname), c.gateway) << c.table;
  }
  unlink((dir_.path() + "/proc/net/route").c_str());
  EXPECT_EQ(wpa_.FindGOIPFromRoute("wlan0"), "");
}

TEST_F(WifiProbes, ArpTablePolledUntilTheClientShowsUp) {
  const char head[] = "IP address       HW type     Flags       HW address            Mask     Device\n";
  Write("/proc/net/arp", std::string(head) + "192.168.49.9     0x1  0x2  02:00:00:00:00:09  *  p2p-wlan0-0\n");
  EXPECT_EQ(wpa_.CheckGCIP("p2p-wlan0-0", "02:00:00:00:00:09"), "192.168.49.9");
  // Same MAC on another interface does not count.
  EXPECT_EQ(wpa_.CheckGCIP("p2p-wlan0-1", "02:00:00:00:00:09"), "");
  // The main thread is already polling when this write lands; until then the table lists only the
  // client ending in 09, so a lookup that gave up at the first miss would return nothing.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Write("/proc/net/arp", std::string(head) + "192.168.49.7     0x1  0x2  02:00:00:00:00:07  *  p2p-wlan0-0\n" +
                               "192.168.49.8     0x1  0x2  02:00:00:00:00:07  *  p2p-wlan0-0\n");
  });
  EXPECT_EQ(wpa_.CheckGCIP("p2p-wlan0-0", "02:00:00:00:00:07"), "192.168.49.8");  // the last line wins
  // Joining before the unlink keeps a late write from bringing the table back for the last check.
  later.join();
  unlink((dir_.path() + "/proc/net/arp").c_str());
  EXPECT_EQ(wpa_.CheckGCIP("p2p-wlan0-0", "02:00:00:00:00:07"), "");
}

// The stubs pile up in /sbin, so each step shows the newly added client being preferred to those
// already there: udhcpc before dhclient before dhcpcd.
TEST_F(WifiProbes, DhcpClientChoiceAndExitStatus) {
  EXPECT_EQ(wpa_.TriggerDhcp("wlan0"), -1);  // none installed
  Stub("dhcpcd");
  EXPECT_EQ(wpa_.TriggerDhcp("wlan0"), 0);
  EXPECT_EQ(StubLog(), "dhcpcd wlan0");
  unlink((dir_.path() + "/stub.log").c_str());
  Stub("dhclient");
  EXPECT_EQ(wpa_.TriggerDhcp("wlan0"), 0);
  EXPECT_EQ(StubLog(), "dhclient wlan0");
  unlink((dir_.path() + "/stub.log").c_str());
  Stub("udhcpc");
  EXPECT_EQ(wpa_.TriggerDhcp("p2p-wlan0-0"), 0);
  EXPECT_EQ(StubLog(), "udhcpc -q -T 1 -t 4 -n -i p2p-wlan0-0");
  setenv("DHCP_STUB_STATUS", "1", 1);
  EXPECT_EQ(wpa_.TriggerDhcp("wlan0"), -1);
}

TEST_F(WifiProbes, OddInterfaceNamesNeverReachAPathOrAProgram) {
  Stub("udhcpc");
  // The table does have a row with a gateway for "x;y", so the empty answer cannot be put down to
  // a missing row.
  Write("/proc/net/route", std::string(kRouteHead) + "x;y\t00000000\t0101A8C0\t0003\t0\t0\t0\t0\t0\t0\t0\n");
  // The last name has 16 characters, one more than Linux allows, since its 16-byte name field
  // includes the closing zero.
  for (const char* name : {"x;y", "../../etc", "wlan0 -x", "", "abcdefghijklmnop"}) {
    EXPECT_EQ(wpa_.TriggerDhcp(name), -1) << name;
    EXPECT_EQ(wpa_.FindGOIPFromRoute(name), "") << name;
    EXPECT_EQ(wpa_.CheckLocalMac(name), "") << name;
    EXPECT_EQ(wpa_.GetInterfaceIp(name), "") << name;
    EXPECT_EQ(wpa_.CheckGCIP(name, "02:00:00:00:00:01"), "") << name;
  }
  EXPECT_EQ(StubLog(), "");
}

TEST_F(WifiProbes, MacAndAddressOfAnInterface) {
  Write("/sys/class/net/wlan0/address", "02:11:22:33:44:55\n");
  EXPECT_EQ(wpa_.CheckLocalMac("wlan0"), "02:11:22:33:44:55");
  EXPECT_EQ(wpa_.CheckLocalMac("wlan1"), "");
  // The fake root has no lo entry, so this address comes from the system the test runs on.
  EXPECT_EQ(wpa_.GetInterfaceIp("lo"), "127.0.0.1");
  EXPECT_EQ(wpa_.GetInterfaceIp("nosuch0"), "");
}

// Without a control directory the bridge never becomes ready: a command waits about a second.
TEST(WifiBridge, CommandWithoutWpaSupplicantTimesOut) {
  test_support::TempDir empty("wifi-noctrl");
  CWpaHelper& wpa = CWpaHelper::GetInstance();
  wpa.SetControlRoot(empty.path());
  wpa.Init();
  char reply[4096];
  // The wait is the whole second, so a client that connects within it is still served.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(wpa.SendCommand(0, "status", reply), WIFI::kCmdNotReady);
  // The limit is 100 ms short of the second, which leaves room for timer rounding yet still fails
  // if the call returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  EXPECT_EQ(wpa.SendCommandExpectOk(0, "status", reply), WIFI::kCmdNotReady);
  wpa.Deinit();
  wpa.SetControlRoot("");
}

}  // namespace
