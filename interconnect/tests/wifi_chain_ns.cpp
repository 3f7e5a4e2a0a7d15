// The Wi-Fi chain against the wpa_supplicant emulator: command client, bridge and helpers run as
// the runtime runs them, with the emulator's sockets in the control directory the bridge picks
// (/run/wpa_supplicant, a tmpfs of this test's own mount namespace: ctest starts it through
// testing/nsrun). The kernel tables and the DHCP client and iw come from a fake root of stubs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_station_helper.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_helper.h"
#include "log_sink.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace WIFI;

const char kCtrlDir[] = "/run/wpa_supplicant";
const char kGroupStarted[] =
    "P2P-GROUP-STARTED p2p-wlan0-0 GO ssid=\"DIRECT-ab\" freq=2412 passphrase=\"pass1234\" "
    "go_dev_addr=02:11:22:33:44:55";
// 2437 MHz is channel 6 (2407 + 5 * 6), the channel the client test configures, so this event
// agrees with its configuration while the owner's event above does not.
const char kClientStarted[] =
    "P2P-GROUP-STARTED p2p-wlan0-0 client ssid=\"DIRECT-ab\" freq=2437 passphrase=\"pass1234\" "
    "go_dev_addr=02:11:22:33:44:55";

// Everything the helpers report, as one line per call, with a wait for a line.
class Recorder : public IWifiDirectListener, public IWifiStationListener, public LineRecorder {
 public:
  // An empty local address still leaves both its separators, which is why the expected "connected"
  // lines have two spaces before the MAC.
  void OnDeviceConnected(std::string peer, std::string local, std::string mac) override {
    Add("connected " + peer + " " + local + " " + mac);
  }
  void OnDeviceDisconnected(std::string peer) override { Add("disconnected " + peer); }
  void OnDevicePskIncorrect() override { Add("psk incorrect"); }
  void OnAdvertisementStarted(std::string ssid, std::string mac, std::string pwd, int role, int channel) override {
    Add("started " + ssid + " " + mac + " " + pwd + " " + std::to_string(role) + " " + std::to_string(channel));
  }
  void OnAdvertisementStopped(std::string group) override { Add("stopped " + group); }
  void OnWifiNativeConnectResult(WifiStationInfo info, bool ok) override {
    Add("station " + std::string(ok ? "up " : "failed ") + info.ssid + " " + info.peer_ip);
  }
  void OnWifiNativeDisconnected(WifiStationInfo info) override { Add("station down " + info.ssid); }
};

// Log lines of the whole suite, added by the sink on whatever thread logs and read by the tests,
// with mu held on both sides. The list is not cleared between tests: a search also sees what
// earlier tests logged, so a check that a text is absent covers everything since the suite began.
struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until n lines in all hold part.
  bool WaitFor(const std::string& part, long n = 1, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      long count = 0;
      // Adds 0 or 1 for each line, so a line that holds the text twice counts once. Lines logged
      // before the call count too.
      for (const auto& l : lines) count += l.find(part) != std::string::npos;
      return count >= n;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Replaces a file in one step: the temporary stream is flushed and closed at the end of its
// statement, and rename then swaps the file in. A helper polling the path sees the old table or
// the new one, not half of it.
void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  rename(tmp.c_str(), path.c_str());
}

class WifiChain : public ::testing::Test {
 protected:
  // Builds the one environment that all tests share, in an order that matters: the fake root, log
  // sink and emulator exist before the client starts, and the listeners are set before Init so
  // that no early event goes unreported. The client and helpers are singletons, so what one test
  // leaves in them or in the emulator is there for the next.
  static void SetUpTestSuite() {
    root_ = new test_support::TempDir("wifi-root");
    const std::string& r = root_->path();
    for (const char* d : {"/proc", "/proc/net", "/sys", "/sys/class", "/sys/class/net", "/sys/class/net/p2p-wlan0-0",
                          "/sbin", "/usr", "/usr/sbin"}) {
      // mkdir creates one level only, so the list names each parent ahead of its children.
      mkdir((r + d).c_str(), 0755);
    }
    std::string stubs = std::string(TESTING_DIR) + "/wifi_stubs";
    symlink((stubs + "/dhclient").c_str(), (r + "/sbin/dhclient").c_str());
    symlink((stubs + "/iw").c_str(), (r + "/usr/sbin/iw").c_str());
    WriteFile(r + "/proc/net/arp", "IP address       HW type     Flags       HW address            Mask     Device\n");
    // Addresses in this table are little-endian hex, read from the last byte: the gateway 0131A8C0
    // ends in C0, which is the first octet, 192. The p2p row's gateway equals the peer that the
    // group client test expects, and the wlan0 default route's gateway the one in the station
    // test.
    WriteFile(r + "/proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "p2p-wlan0-0\t0031A8C0\t0131A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    // This is the MAC at the end of the "connected" lines: the group interface's own, not that of
    // the device which joined.
    WriteFile(r + "/sys/class/net/p2p-wlan0-0/address", "02:aa:bb:cc:dd:ee\n");
    // The stubs run as child processes and inherit the variable, so it is set before any helper
    // can start one. The group client test reads the log back to see how dhclient was called.
    setenv("WIFI_STUB_LOG", (r + "/stub.log").c_str(), 1);
    log_ = new LogLines();
    rux::log::SetSink([](int, const std::string& tag, const std::string& text) {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->lines.push_back(tag + ": " + text);
      log_->cv.notify_all();
    });
    emu_ = new test_support::PeerProcess();
    ASSERT_EQ(emu_->Start({"/usr/bin/python3", std::string(TESTING_DIR) + "/wpa_ctrl_emulator.py", "--ctrl-dir",
                           kCtrlDir, "--iface", "p2p-dev-wlan0", "--iface", "wlan0"}),
              "ready");
    CWpaHelper& wpa = CWpaHelper::GetInstance();
    wpa.SetRoot(r);
    wpa.SetArpWait(100, 20);
    rec_ = new Recorder();
    WifiDirectHelper::GetInstance().SetListener(rec_);
    WifiStationHelper::GetInstance().SetListener(rec_);
    WifiDirectHelper::GetInstance().SetSameSsidPauseMs(1000);
    wpa.Init();
    // Waits until the event connections of both interfaces are attached. An event sent earlier
    // would have no receiver, and the test waiting for its report would fail.
    ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", "wlan0"}})["count"] == 1);
    ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", "p2p-dev-wlan0"}})["count"] == 1);
  }
  static void TearDownTestSuite() {
    // The listeners are unhooked and the client shut down before the recorder is deleted, so no
    // late event can call into freed memory. The log sink goes after them, which keeps the
    // shutdown's own log lines.
    WifiDirectHelper::GetInstance().SetListener(nullptr);
    WifiStationHelper::GetInstance().SetListener(nullptr);
    CWpaHelper::GetInstance().Deinit();
    emu_->Finish();
    rux::log::SetSink(nullptr);
    delete emu_;
    delete rec_;
    delete root_;
  }
  void SetUp() override {
    // Empties the emulator's command record but keeps its networks and scripted reactions: the
    // group owner test adds a network, clears, and still expects to see that network removed.
    Ask({{"op", "clear"}});
    rec_->Clear();
    WifiDirectHelper::GetInstance().Reset();
    WifiStationHelper::GetInstance().Reset();
  }

  // Sends one JSON line and reads one back. An empty answer becomes an empty object, since
  // json::parse would throw on it; a key looked up in that object is null, so a comparison such as
  // count == 1 fails as an ordinary assertion.
  static json Ask(const json& req) {
    std::string line = emu_->Ask(req.dump());
    return line.empty() ? json::object() : json::parse(line);
  }
  static std::vector<std::string> Commands() {
    json r = Ask({{"op", "records"}});
    std::vector<std::string> out;
    for (const auto& c : r["records"]) {
      std::string s = c.get<std::string>();
      // PING is left out because the client sends it on its own schedule; counted in, it would
      // make the exact command lists below depend on timing.
      if (s != "PING") out.push_back(s);
    }
    return out;
  }
  // Prepares the emulator's reaction to the next cmd, so it has to be called before the action
  // that sends that command. Each event is an interface and a text, add and remove change the set
  // of control sockets, and events_first sends the events ahead of the command's reply. With times
  // at 1, a test that needs the reaction twice must script it twice.
  static void Script(const std::string& cmd, const std::vector<std::vector<std::string>>& events,
                     const std::vector<std::string>& add = {}, const std::vector<std::string>& remove = {},
                     bool events_first = false) {
    Ask({{"op", "script"}, {"cmd", cmd}, {"events", events}, {"add", add}, {"remove", remove}, {"times", 1},
         {"events_first", events_first}});
  }
  // Sends an event that no command asked for. The helpers handle it on their own time, so a test
  // follows it with a wait on the recorder or the log before it checks anything.
  static void Event(const std::string& iface, const std::string& text) {
    Ask({{"op", "event"}, {"iface", iface}, {"text", text}});
  }
  // Creates a network through the real command path and returns the id from the reply, where atoi
  // stops at the line end. Both commands land in the emulator's record, so callers that compare
  // command lists clear it afterwards.
  static int AddNetwork(const std::string& ssid) {
    char reply[kWpaReplySize];
    EXPECT_EQ(CWpaHelper::GetInstance().SendCommand(kKindStation, "add_network", reply), kCmdOk);
    int id = atoi(reply);
    std::string cmd = "set_network " + std::to_string(id) + " ssid \"" + ssid + "\"";
    EXPECT_EQ(CWpaHelper::GetInstance().SendCommandExpectOk(kKindStation, cmd.c_str(), reply), kCmdOk);
    return id;
  }

  static test_support::TempDir* root_;
  static test_support::PeerProcess* emu_;
  static Recorder* rec_;
  static LogLines* log_;
};

test_support::TempDir* WifiChain::root_ = nullptr;
test_support::PeerProcess* WifiChain::emu_ = nullptr;
Recorder* WifiChain::rec_ = nullptr;
LogLines* WifiChain::log_ = nullptr;

// Follows commands from the text a caller writes to the request on the socket. Command words
// become upper case, "Stat" is completed to STATUS, the double space before ssid= collapses,
// "status verbose" turns into STATUS-VERBOSE and an IFNAME= prefix stays in front, while the space
// inside the quoted SSID survives.
TEST_F(WifiChain, CommandTextsReachWpaSupplicantByteForByte) {
  CWpaHelper& wpa = CWpaHelper::GetInstance();
  char reply[kWpaReplySize];
  EXPECT_EQ(wpa.SendCommand(kKindP2p, "set_network 0 ssid \"my net\"", reply), kCmdOk);
  EXPECT_EQ(wpa.SendCommand(kKindP2p, "p2p_quick_connect  ssid=DIRECT-x passphrase=abcdefgh freq=2437", reply),
            kCmdOk);
  EXPECT_STREQ(reply, "OK\n");
  EXPECT_EQ(wpa.SendCommand(kKindStation, "Stat", reply), kCmdOk);
  EXPECT_NE(strstr(reply, "wpa_state=DISCONNECTED"), nullptr);
  EXPECT_EQ(wpa.SendCommand(kKindStation, "IFNAME=wlan0 status verbose", reply), kCmdOk);
  json r = Ask({{"op", "records"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < r["records"].size(); i++) {
    // records and ifaces are parallel arrays, so the same index pairs a command with the interface
    // it arrived on. That also shows that the P2P kind and the station kind go to different
    // sockets.
    if (r["records"][i] != "PING") got.emplace_back(r["ifaces"][i], r["records"][i]);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"p2p-dev-wlan0", "SET_NETWORK 0 ssid \"my net\""},
      {"p2p-dev-wlan0", "P2P_QUICK_CONNECT ssid=DIRECT-x passphrase=abcdefgh freq=2437"},
      {"wlan0", "STATUS"},
      {"wlan0", "IFNAME=wlan0 STATUS-VERBOSE"},
  };
  EXPECT_EQ(got, want);
  // No interface of the access-point kind: refused without a word on standard output.
  char text[] = "status";
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_send_to_kind(kKindAp, text, reply), kSendNoInterface);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Two kinds of refusal with different results: -1 for a known word with the wrong number of
// arguments, 1 for a word that matches no command or several. LostWpaSupplicantIsFoundAgain and
// QuitEndsTheLoop use that 1 as a probe.
TEST_F(WifiChain, ArgumentCountsAndUnknownWords) {
  struct Case {
    const char* text;
    int result;
    const char* printed;
  } cases[] = {
      {"enable_network", -1, "Invalid ENABLE_NETWORK command - at least 1 argument is required.\n"},
      {"bssid 1", -1, "Invalid BSSID command - at least 2 arguments are required.\n"},
      {"set_network 1 ssid", -1, "Invalid SET_NETWORK command: needs three arguments\n"},
      {"p2p_group", 1, "Ambiguous command 'p2p_group'; possible commands: p2p_group_remove p2p_group_add "
                       "p2p_group_member\n"},
      {"frobnicate", 1, "Unknown command 'frobnicate'\n"},
      {"get_network 1 ssid extra", -1, "Invalid GET_NETWORK command - at most 2 arguments allowed.\n"},
  };
  for (const Case& c : cases) {
    char text[128];
    snprintf(text, sizeof(text), "%s", c.text);
    char reply[kWpaReplySize];
    testing::internal::CaptureStdout();
    int r = cli_send_to_kind(kKindStation, text, reply);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result) << c.text;
    // Compares only as much output as the expected text is long, so anything printed after it does
    // not matter.
    EXPECT_EQ(out.substr(0, strlen(c.printed)), c.printed) << c.text;
  }
  // The empty record shows that the refusals happen in the client, before a request is sent.
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(WifiChain, GroupOwnerCycle) {
  // A leftover network gives Start something to remove; the clear that follows takes these set-up
  // commands out of the record.
  int old_id = AddNetwork("DIRECT-old");
  Ask({{"op", "clear"}});
  Script("P2P_GROUP_ADD", {{"p2p-dev-wlan0", kGroupStarted}}, {"p2p-wlan0-0"});
  rux::WifiLinkConfig c;
  c.role = 0;
  c.ssid = "DIRECT-ab";
  c.pwd = "pass1234";
  c.channel = 6;
  ASSERT_EQ(WifiDirectHelper::GetInstance().Start(c, true), 0);
  // The event's frequency (2412, channel 1) differs from the configured channel 6 (2437).
  EXPECT_EQ(rec_->Wait(1), "started DIRECT-ab 02:11:22:33:44:55 pass1234 0 1");
  EXPECT_TRUE(log_->WaitFor("info mismath config"));
  // Searches everything logged so far, so neither the commands nor the event text may have brought
  // the passphrase into the log.
  EXPECT_EQ(log_->All().find("pass1234"), std::string::npos);
  std::vector<std::string> cmds = Commands();
  ASSERT_GE(cmds.size(), 10u);
  // The emulator does not hand out a removed id again: if the old network was 0, the new one is 1
  // although 0 has been deleted by then.
  std::string id = std::to_string(old_id + 1);
  std::vector<std::string> want = {
      "LIST_NETWORKS", "REMOVE_NETWORK " + std::to_string(old_id), "LIST_NETWORKS", "STATUS", "ADD_NETWORK",
      "SET_NETWORK " + id + " ssid \"DIRECT-ab\"", "SET_NETWORK " + id + " psk \"pass1234\"",
      "SET_NETWORK " + id + " mode 3", "SET_NETWORK " + id + " disabled 2",
      "P2P_GROUP_ADD vht persistent=" + id + " freq=2437"};
  // Only the first ten commands are compared, as more may follow once the group is up. Channel 6
  // appears in the last of them as freq=2437.
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 10), want);

  // A client joins: its address shows up in the ARP table a little later; a second join of the
  // same MAC is not reported again.
  const std::string mac = "02:99:88:77:66:55";
  // When the join event arrives the ARP table holds only its header. The entry follows 300 ms
  // later, so the helper has to look more than once before it can report an address.
  std::thread arp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteFile(root_->path() + "/proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.49.23    0x1         0x2         " + mac + "     *        p2p-wlan0-0\n");
  });
  Event("p2p-dev-wlan0", "AP-STA-CONNECTED " + mac + " p2p_dev_addr=02:99:88:77:66:56");
  EXPECT_EQ(rec_->Wait(2), "connected 192.168.49.23  02:aa:bb:cc:dd:ee");
  arp.join();
  Event("p2p-dev-wlan0", "AP-STA-CONNECTED " + mac);
  Event("p2p-dev-wlan0", "AP-STA-CONNECTED 02:99:88");  // not a MAC: logged, ignored
  Event("p2p-dev-wlan0", "AP-STA-DISCONNECTED " + mac);
  // That the third line is already the disconnect proves that neither the repeated join nor the
  // malformed MAC produced a report.
  EXPECT_EQ(rec_->Wait(3), "disconnected 192.168.49.23");
  EXPECT_TRUE(log_->WaitFor("Invalid client MAC 02:99:88"));
  // Having left, the MAC is forgotten: its next join is reported again.
  Event("p2p-dev-wlan0", "AP-STA-CONNECTED " + mac);
  EXPECT_EQ(rec_->Wait(4), "connected 192.168.49.23  02:aa:bb:cc:dd:ee");
  Event("p2p-dev-wlan0", "AP-STA-DISCONNECTED " + mac);
  EXPECT_EQ(rec_->Wait(5), "disconnected 192.168.49.23");

  // Stop removes the group by name; the removal event is reported and the networks go again.
  Script("P2P_GROUP_REMOVE", {{"p2p-dev-wlan0", "P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"}}, {},
         {"p2p-wlan0-0"});
  // Drops the commands of the start so that the record holds only those of Stop. The reaction
  // scripted just above survives the clear and supplies the removal event.
  Ask({{"op", "clear"}});
  EXPECT_EQ(WifiDirectHelper::GetInstance().Stop(), 0);
  EXPECT_EQ(rec_->Wait(6), "stopped p2p-wlan0-0");
  Ask({{"op", "wait_attached"}, {"iface", "p2p-dev-wlan0"}});
  std::vector<std::string> after;
  // The networks are removed after the group's end has been reported, so the record is polled, for
  // up to 1000 * 10 ms = 10 s.
  for (int i = 0; i < 1000; i++) {
    after = Commands();
    if (after.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], "P2P_GROUP_REMOVE p2p-wlan0-0");
  EXPECT_EQ(after[1], "LIST_NETWORKS");
  EXPECT_EQ(after[2], "REMOVE_NETWORK " + id);
  // Six reports in all: one start, two joins, two leaves and one stop. A duplicate or a late one
  // would show up here.
  EXPECT_EQ(rec_->Lines().size(), 6u);
}

TEST_F(WifiChain, GroupClientCycleWithSameSsidPause) {
  // An old log would put another run's call on the first line, which is the line checked below.
  unlink((root_->path() + "/stub.log").c_str());
  Script("P2P_QUICK_CONNECT", {{"p2p-dev-wlan0", kClientStarted}}, {"p2p-wlan0-0"});
  rux::WifiLinkConfig c;
  c.role = 1;
  c.ssid = "DIRECT-ab";
  c.pwd = "pass1234";
  c.channel = 6;
  ASSERT_EQ(WifiDirectHelper::GetInstance().Start(c, false), 0);
  EXPECT_EQ(rec_->Wait(1), "connected 192.168.49.1  02:aa:bb:cc:dd:ee");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"STATUS",
                                                  "P2P_QUICK_CONNECT ssid=DIRECT-ab passphrase=pass1234 freq=2437"}));
  std::ifstream stub(root_->path() + "/stub.log");
  std::string first;
  std::getline(stub, first);
  EXPECT_EQ(first, "dhclient p2p-wlan0-0");

  // Joining the same SSID again: the running group is torn down (its events dropped), then the
  // join follows the pause.
  setenv("IW_STUB_SSID", "DIRECT-ab", 1);
  Ask({{"op", "clear"}});
  // With events_first set, the removal event goes out before the reply to the removal command, so
  // it arrives while the helper is still tearing the group down and counts as part of its own
  // stop.
  Script("P2P_GROUP_REMOVE", {{"p2p-dev-wlan0", "P2P-GROUP-REMOVED p2p-wlan0-0 client reason=REQUESTED"}}, {},
         {"p2p-wlan0-0"}, true);
  Script("P2P_QUICK_CONNECT", {{"p2p-dev-wlan0", kClientStarted}}, {"p2p-wlan0-0"});
  ASSERT_EQ(WifiDirectHelper::GetInstance().Start(c, false), 0);
  EXPECT_EQ(rec_->Wait(2), "connected 192.168.49.1  02:aa:bb:cc:dd:ee");
  EXPECT_TRUE(log_->WaitFor("Manual stop, skip callback"));
  // Every control socket whose name holds "p2p" gets a group removal, in directory order.
  std::vector<std::string> cmds = Commands();
  ASSERT_EQ(cmds.size(), 4u);
  // Directory order is not fixed, so only positions 1 and 2, the two group removals, are sorted.
  // DISCONNECT must still come first and the new join last.
  std::sort(cmds.begin() + 1, cmds.begin() + 3);
  std::vector<std::string> want = {"DISCONNECT", "P2P_GROUP_REMOVE p2p-dev-wlan0", "P2P_GROUP_REMOVE p2p-wlan0-0",
                                   "P2P_QUICK_CONNECT ssid=DIRECT-ab passphrase=pass1234 freq=2437"};
  EXPECT_EQ(cmds, want);
  EXPECT_EQ(rec_->Lines().size(), 2u);  // the removal during the re-join was not reported
  unsetenv("IW_STUB_SSID");
  // The second join left its group socket in the control directory. It is removed here, as the
  // variable is above, so that later tests do not find a running group.
  Ask({{"op", "remove"}, {"iface", "p2p-wlan0-0"}});
}

TEST_F(WifiChain, PassphraseFailureReportedOncePerStart) {
  rux::WifiLinkConfig c;
  c.role = 1;
  c.ssid = "DIRECT-ab";
  c.pwd = "pass1234";
  // Each start gets two events for the same failure. The first is reported and the second only
  // logged as skipped, while a new start makes the helper ready to report again, so the count is 1
  // and then 2.
  for (int round = 1; round <= 2; round++) {
    ASSERT_EQ(WifiDirectHelper::GetInstance().Start(c, false), 0);
    Event("p2p-dev-wlan0", "P2P-GROUP-REMOVED p2p-wlan0-0 client reason=PSK_FAILURE");
    Event("p2p-dev-wlan0", "P2P-PERSISTENT-PSK-FAIL 3");
    // The log keeps the first round's line, so round 2 waits for two of them. The skip is logged
    // for the later event, so by then both have been handled and the count below is final.
    EXPECT_TRUE(log_->WaitFor("Skip same psk incorrect event", round));
    std::vector<std::string> lines = rec_->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "psk incorrect"), round);
  }
}

TEST_F(WifiChain, PeerValuesUnfitForACommandAreRefusedBeforeAnyCommand) {
  // A space in an unquoted value would smuggle a further argument such as freq=1 into the command,
  // and a quote would end a quoted value early. "short" has 5 characters, below the 8 that a WPA
  // passphrase needs.
  struct Case {
    int role;
    std::string ssid;
    std::string pwd;
  } cases[] = {
      {1, "DIRECT-ab freq=1", "pass1234"},
      {1, "DIRECT-ab", "pass1234 freq=1"},
      {4, "DIRECT\"x", "pass1234"},
      {0, "DIRECT-ab", "short"},
      {1, "DIRECT-ab", "pa\"ss1234"},
  };
  for (const Case& c : cases) {
    rux::WifiLinkConfig config;
    config.role = c.role;
    config.ssid = c.ssid;
    config.pwd = c.pwd;
    EXPECT_EQ(WifiDirectHelper::GetInstance().Start(config, true), -1) << c.ssid;
  }
  // "pass word1" has 10 characters, long enough for WPA, so it is the space that gets it refused.
  rux::WifiLinkConfig station;
  station.role = 3;
  station.ssid = "home";
  station.pwd = "pass word1";
  EXPECT_EQ(WifiStationHelper::GetInstance().Connect(station), -1);
  // Nothing at all was sent, not even the STATUS or LIST_NETWORKS that normally open a start.
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  EXPECT_FALSE(log_->Has("pass1234 freq"));
  EXPECT_FALSE(log_->Has("pass word1"));
  EXPECT_TRUE(log_->Has("refused passphrase"));
}

TEST_F(WifiChain, StationCycle) {
  rux::WifiLinkConfig c;
  c.role = 3;
  c.ssid = "first";
  c.pwd = "firstpass";
  WifiStationHelper& st = WifiStationHelper::GetInstance();
  ASSERT_EQ(st.Connect(c), 0);
  // Connect to "second" now finds an existing network and reuses it: the six commands below
  // contain no ADD_NETWORK and set no SSID, only the passphrase and key management.
  int second = AddNetwork("second");
  Ask({{"op", "clear"}});
  c.ssid = "second";
  c.pwd = "secondpass";
  ASSERT_EQ(st.Connect(c), 0);
  std::string s = std::to_string(second);
  std::vector<std::string> cmds = Commands();
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[0], "LIST_NETWORKS");
  EXPECT_EQ(cmds[1], "SET_NETWORK " + s + " psk \"secondpass\"");
  EXPECT_EQ(cmds[2], "SET_NETWORK " + s + " key_mgmt WPA-PSK");
  // Only the 16 characters of the command word and its space are compared, because the test does
  // not know the id that the first Connect was given.
  EXPECT_EQ(cmds[3].substr(0, 16), "DISABLE_NETWORK ");
  EXPECT_EQ(cmds[4], "ENABLE_NETWORK " + s);
  EXPECT_EQ(cmds[5], "RECONNECT");

  // The event names no SSID, so "second" in the report comes from what the helper remembers of its
  // last Connect. The peer address is the gateway of the wlan0 default route in the fake table.
  Event("wlan0", "CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed [id=1 id_str=]");
  EXPECT_EQ(rec_->Wait(1), "station up second 192.168.1.1");
  Event("wlan0", "CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:00 reason=3");
  EXPECT_EQ(rec_->Wait(2), "station down second");
  Ask({{"op", "clear"}});
  EXPECT_EQ(st.Disconnect(), 0);
  EXPECT_EQ(Commands(), std::vector<std::string>{"DISABLE_NETWORK " + s});
  // No enabled network left: wpa_supplicant refuses network -1.
  EXPECT_EQ(st.Disconnect(), kCmdNotOk);
  // The logged commands carry no passphrase.
  EXPECT_TRUE(log_->Has("Send msg: set_network " + s + " psk ***"));
  EXPECT_FALSE(log_->Has("secondpass"));
}

// Last: wpa_supplicant goes away and comes back; the client finds it again by itself and events
// reach the same helpers.
TEST_F(WifiChain, LostWpaSupplicantIsFoundAgain) {
  // Capturing starts before the stop so that the message about the lost connection is included.
  // gtest allows one stdout capture at a time, so nothing may start another until this one is read
  // below.
  testing::internal::CaptureStdout();
  Ask({{"op", "stop"}});
  char reply[kWpaReplySize];
  // Until the next link check, commands go out on the old connections and fail.
  char text[] = "set_network 0 psk \"hidden99\"";
  EXPECT_NE(cli_send_to_kind(kKindStation, text, reply), 0);
  // The next link check finds the loss and lets the interfaces go: commands then find none. An
  // unknown word tells the two apart without a request: 1 with an interface, -1 without.
  int r = 0;
  // Gives the link check up to 400 * 50 ms = 20 s to notice. The unknown word is answered locally,
  // so probing adds no traffic and no failed requests.
  for (int i = 0; i < 400 && r != kSendNoInterface; i++) {
    char probe[] = "frobnicate";
    r = cli_send_to_kind(kKindStation, probe, reply);
    if (r != kSendNoInterface) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r, kSendNoInterface);
  Ask({{"op", "start"}, {"ifaces", {"p2p-dev-wlan0", "wlan0"}}});
  // Both event connections must be attached again before the disconnect event below is sent, or it
  // would reach nobody.
  ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", "wlan0"}, {"timeout", 10}})["count"] == 1);
  ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", "p2p-dev-wlan0"}, {"timeout", 10}})["count"] == 1);
  rux::WifiLinkConfig c;
  c.role = 3;
  c.ssid = "back";
  c.pwd = "backpass";
  // Gives the helper the SSID that the "station down back" report has to carry, since the event
  // itself holds only a BSSID and a reason.
  WifiStationHelper::GetInstance().Connect(c);
  Event("wlan0", "CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:00 reason=3");
  EXPECT_EQ(rec_->Wait(1), "station down back");
  std::string out = testing::internal::GetCapturedStdout();
  // The command that failed after the stop is printed with its passphrase masked, and the next
  // check makes sure that the real one is nowhere in the output.
  EXPECT_NE(out.find("'SET_NETWORK 0 psk ***' command failed."), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden99"), std::string::npos);
  EXPECT_NE(out.find("Connection to wpa_supplicant lost - trying to reconnect"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection established."), std::string::npos) << out;
  EXPECT_EQ(CWpaHelper::GetInstance().state(), 1);
}

// "quit" ends the loop while it waits for events: the interfaces are let go and every later
// command finds none.
TEST_F(WifiChain, QuitEndsTheLoop) {
  // Nothing here starts the client again, so a test that sends commands cannot come after this
  // one.
  char text[] = "quit";
  EXPECT_EQ(cli_send_to_kind(kKindStation, text, nullptr), 0);
  int r = 0;
  // The call returns before the loop has ended, so the probe repeats for up to 500 * 10 ms = 5 s
  // until the interfaces are gone.
  for (int i = 0; i < 500 && r != kSendNoInterface; i++) {
    char probe[] = "frobnicate";
    char reply[kWpaReplySize];
    r = cli_send_to_kind(kKindStation, probe, reply);
    if (r != kSendNoInterface) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, kSendNoInterface);
  json attached = Ask({{"op", "attached"}, {"iface", "wlan0"}});
  EXPECT_EQ(attached["count"], 0);  // the event connection detached on the way out
}

}  // namespace
