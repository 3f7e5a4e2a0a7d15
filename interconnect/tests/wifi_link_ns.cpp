// Wi-Fi links through the connection manager, down the whole chain (Wi-Fi governor, system
// governor, helpers, bridge, command client) to the wpa_supplicant emulator at the control
// directory the bridge picks (/run/wpa_supplicant, a tmpfs of this test's own mount namespace:
// ctest starts it through testing/nsrun). The runtime timers run on a manual clock, so the watch
// time-outs are driven, and the soft buses' owner records every callback it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "wifi_road_env.h"

namespace {

using rux::ConnectionInfo;
using rux::ConnectionManager;
using rux::ConnectionReason;
using rux::LinkCreateOption;
using rux::SoftBusObject;

const char kGroupStarted[] =
    "P2P-GROUP-STARTED p2p-wlan0-0 GO ssid=\"DIRECT-0abcff\" freq=2437 passphrase=\"pass1234\" "
    "go_dev_addr=02:11:22:33:44:55";
const std::string kIv("0123456789abcdef", 16);
const std::string kBlock("fedcba9876543210", 16);

// The owner of the soft buses: one line per callback, "<event> <soft-bus id> <detail>".
class Owner : public rux::IConnectionCallback, public LineRecorder {
 public:
  int onLinkCreate(const ConnectionInfo& info, unsigned id) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_info_ = info;
    }
    Add("create " + std::to_string(id) + " " + info.wifi.wifisys_info.ssid + " " + info.wifi.wifisys_info.local_ip);
    return 0;
  }
  int onLinkDestory(const ConnectionReason& r, unsigned id) override { return Reason("destroy", r, id); }
  int onLinkConnect(const ConnectionInfo& info, unsigned id) override {
    Add("connect " + std::to_string(id) + " " + info.wifi.wifisys_info.ssid);
    return 0;
  }
  int onLinkDisconnect(const ConnectionReason& r, unsigned id) override { return Reason("disconnect", r, id); }
  int onLinkExcepted(const ConnectionReason& r, unsigned id) override { return Reason("excepted", r, id); }
  int onLinkTimeout(const ConnectionReason& r, unsigned id) override { return Reason("timeout", r, id); }

  int Reason(const char* what, const ConnectionReason& r, unsigned id) {
    Add(std::string(what) + " " + std::to_string(id) + " " + std::to_string(r.reason));
    return 0;
  }
  ConnectionInfo LastInfo() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_info_;
  }

 private:
  std::mutex mu_;
  ConnectionInfo last_info_;
};

class WifiLink : public WifiRoadTest {
 protected:
  static void SetUpTestSuite() {
    StartChain("wifi-link-root", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
               {"wlan0", "p2p-dev-wlan0"});
    rux::WifiEncrypt::GetInstance().SetDerivationInputs(kIv, kBlock);
  }
  static void TearDownTestSuite() { StopChain(); }
  void SetUp() override {
    ResetChain();
    owner_.Clear();
  }
  void TearDown() override {
    for (SoftBusObject* h : handles_) ConnectionManager::GetInstance().Unregister(h);
    handles_.clear();
    EndLinks();
  }

  static std::vector<std::string> Commands() {
    json r = Ask({{"op", "records"}});
    std::vector<std::string> out;
    for (const auto& c : r["records"]) {
      if (c != "PING") out.push_back(c.get<std::string>());
    }
    return out;
  }
  static void Script(const std::string& cmd, const std::vector<std::vector<std::string>>& events,
                     const std::vector<std::string>& add = {}, const std::vector<std::string>& remove = {}) {
    Ask({{"op", "script"}, {"cmd", cmd}, {"events", events}, {"add", add}, {"remove", remove}, {"times", 1}});
  }
  static void Event(const std::string& iface, const std::string& text) {
    Ask({{"op", "event"}, {"iface", iface}, {"text", text}});
  }
  SoftBusObject* NewSoftBus() {
    SoftBusObject* h = ConnectionManager::GetInstance().Register(&owner_);
    handles_.push_back(h);
    return h;
  }
  static LinkCreateOption Options(int role, const std::string& ssid = "", const std::string& pwd = "") {
    LinkCreateOption o;
    o.link_type = 1;
    o.wifi.config.role = role;
    o.wifi.config.ssid = ssid;
    o.wifi.config.pwd = pwd;
    o.wifi.config.channel = 6;
    return o;
  }
  static std::string Id(SoftBusObject* h) { return std::to_string(h->softBusId); }

  Owner owner_;
  std::vector<SoftBusObject*> handles_;
};

TEST_F(WifiLink, GroupOwnerCreateShareAndDestroy) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  SoftBusObject* a = NewSoftBus();
  SoftBusObject* b = NewSoftBus();
  EXPECT_NE(a->softBusId, b->softBusId);
  EXPECT_FALSE(cm.IsValidSoftBusId(a, a->softBusId));
  Script("P2P_GROUP_ADD", {{"p2p-dev-wlan0", kGroupStarted}}, {"p2p-wlan0-0"});
  testing::internal::CaptureStdout();
  ASSERT_EQ(cm.Create(a, Options(0)), 0);
  EXPECT_EQ(owner_.Wait(1), "create " + Id(a) + " DIRECT-0abcff 192.168.49.1");
  const std::string printed = testing::internal::GetCapturedStdout();
  const ConnectionInfo info = owner_.LastInfo();
  EXPECT_EQ(info.link_type, 1);
  EXPECT_EQ(info.wifi.link_state, 2);
  EXPECT_EQ(info.wifi.options.config.ssid, "DIRECT-0abcff");
  EXPECT_EQ(info.wifi.options.flag, a->softBusId);
  EXPECT_EQ(info.wifi.wifisys_info.state, 1);
  const std::string pwd = info.wifi.options.config.pwd;
  ASSERT_EQ(pwd.size(), 16u);
  std::vector<std::string> cmds = Commands();
  ASSERT_GE(cmds.size(), 8u);
  EXPECT_EQ(cmds[0], "LIST_NETWORKS");
  // The network the group runs on is the one given the generated SSID and passphrase.
  const std::string add = "P2P_GROUP_ADD vht persistent=";
  ASSERT_EQ(cmds.back().substr(0, add.size()), add);
  const std::string net = cmds.back().substr(add.size(), cmds.back().find(' ', add.size()) - add.size());
  EXPECT_EQ(cmds.back(), add + net + " freq=2437");
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "SET_NETWORK " + net + " ssid \"DIRECT-0abcff\""), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "SET_NETWORK " + net + " psk \"" + pwd + "\""), cmds.end());
  // The group came up: no time-out follows.
  Advance(10000);
  EXPECT_EQ(owner_.Lines().size(), 1u);

  // A second soft bus on the same link is answered at once from the stored record.
  Ask({{"op", "clear"}});
  ASSERT_EQ(cm.Create(b, Options(0)), 0);
  EXPECT_EQ(owner_.Wait(2), "create " + Id(b) + " DIRECT-0abcff 192.168.49.1");
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  EXPECT_NE(cm.Dump(b).find("connectionInfo: {"), std::string::npos);

  // Destroying one of two leaves the link; the last one asks for the stop, which the removal
  // event confirms to every soft bus still on it; then Wi-Fi is off.
  ASSERT_EQ(cm.Destory(b), 0);
  EXPECT_EQ(owner_.Wait(3), "destroy " + Id(b) + " 0");
  Script("P2P_GROUP_REMOVE", {{"p2p-dev-wlan0", "P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"}}, {},
         {"p2p-wlan0-0"});
  ASSERT_EQ(cm.Destory(a), 0);
  EXPECT_EQ(owner_.Wait(4), "destroy " + Id(a) + " 103");
  EXPECT_TRUE(log_->wait(rux::log::kInfo, "connection_mgr", "Disable, link type:1"));
  Drain();
  EXPECT_EQ(cm.PhyBusCount(), 0u);
  EXPECT_EQ(cm.SoftBusCount(), 0u);
  Advance(5000);  // the destroy watch was ended by the event
  EXPECT_EQ(owner_.Lines().size(), 4u);
  for (const auto& l : log_->lines()) EXPECT_EQ(l.text.find(pwd), std::string::npos) << l.text;
  EXPECT_EQ(printed.find(pwd), std::string::npos);
}

TEST_F(WifiLink, CreateWithoutEventTimesOutOnceAndBusyAnswersMinusTwo) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  SoftBusObject* a = NewSoftBus();
  SoftBusObject* b = NewSoftBus();
  ASSERT_EQ(cm.Create(a, Options(0)), 0);
  ASSERT_EQ(cm.Create(b, Options(0)), 0);
  EXPECT_EQ(owner_.Wait(1), "excepted " + Id(b) + " -2");
  Advance(9999);
  EXPECT_EQ(owner_.Lines().size(), 1u);
  Advance(1);
  EXPECT_EQ(owner_.Wait(2), "timeout " + Id(a) + " 401");
  EXPECT_EQ(cm.SoftBusCount(), 0u);
  EXPECT_FALSE(rux::WifiGovernor::GetInstance().IsBusy());
  Advance(20000);
  EXPECT_EQ(owner_.Lines().size(), 2u);
  Ask({{"op", "remove"}, {"iface", "p2p-wlan0-0"}});
}

// A group start that wpa_supplicant refuses is reported to its soft bus, which leaves the table
// with it: its id is no longer valid, so the owner's next Create starts afresh. The half-started
// group is stopped first.
TEST_F(WifiLink, RefusedGroupStartLeavesNoSoftBus) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  SoftBusObject* a = NewSoftBus();
  Ask({{"op", "script"}, {"cmd", "P2P_GROUP_ADD"}, {"reply", "FAIL\n"}, {"times", 2}});
  ASSERT_EQ(cm.Create(a, Options(0)), 0);
  EXPECT_EQ(owner_.Wait(1).rfind("excepted " + Id(a) + " ", 0), 0u) << owner_.Wait(1);
  Drain();
  const std::vector<std::string> cmds = Commands();
  const auto last_add = std::find_if(cmds.rbegin(), cmds.rend(),
                                     [](const std::string& c) { return c.rfind("P2P_GROUP_ADD ", 0) == 0; });
  ASSERT_NE(last_add, cmds.rend());
  EXPECT_NE(std::find(cmds.rbegin(), last_add, "P2P_GROUP_REMOVE p2p-dev-wlan0"), last_add)
      << testing::PrintToString(cmds);
  EXPECT_EQ(cm.SoftBusCount(), 0u);
  EXPECT_FALSE(cm.IsValidSoftBusId(a, a->softBusId));
  EXPECT_FALSE(rux::WifiGovernor::GetInstance().IsBusy());
}

TEST_F(WifiLink, GroupClientCreateCompletesAtOnceAndStationConnects) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  SoftBusObject* a = NewSoftBus();
  ASSERT_EQ(cm.Create(a, Options(1, "DIRECT-peer", "peerpass1")), 0);
  EXPECT_EQ(owner_.Wait(1), "create " + Id(a) + " DIRECT-peer 192.168.137.1");
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  Advance(10000);
  EXPECT_EQ(owner_.Lines().size(), 1u);  // no spurious time-out

  // Station: the attach options are kept (-1, as this version answers), then used.
  EXPECT_EQ(cm.Connect(a, Options(3, "HomeNet", "homepass1")), -1);
  Script("RECONNECT", {{"wlan0", "CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed [id=0 id_str=]"}});
  ASSERT_EQ(cm.Connect(a), 0);
  EXPECT_EQ(owner_.Wait(2), "connect " + Id(a) + " HomeNet");
  Script("DISABLE_NETWORK", {{"wlan0", "CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:00 reason=3"}});
  ASSERT_EQ(cm.Disconnect(a), 0);
  EXPECT_EQ(owner_.Wait(3), "disconnect " + Id(a) + " 102");
  Advance(5000);
  EXPECT_EQ(owner_.Lines().size(), 3u);
  for (const auto& l : log_->lines()) EXPECT_EQ(l.text.find("homepass1"), std::string::npos) << l.text;
}

TEST_F(WifiLink, StrayExceptionEndsOnlyMatchingSoftBuses) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  SoftBusObject* a = NewSoftBus();
  ASSERT_EQ(cm.Create(a, Options(1, "DIRECT-peer", "peerpass1")), 0);
  EXPECT_EQ(owner_.Wait(1), "create " + Id(a) + " DIRECT-peer 192.168.137.1");
  // The status query through the Connection Thread, and the ping, whose answer comes once from a
  // thread of its own.
  ConnectionInfo info;
  EXPECT_EQ(ConnectionManager::GetConnectionInfoAsyncAndWait(&cm, a, &info), 0);
  EXPECT_EQ(info.link_type, 1);
  EXPECT_EQ(info.wifi.options.config.ssid, "DIRECT-peer");
  std::promise<bool> pinged;
  std::future<bool> answer = pinged.get_future();
  EXPECT_EQ(cm.IcmpPingAsync(a, [&](bool ok) { pinged.set_value(ok); return 0; }, 1000, 0), 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const unsigned link = rux::WifiGovernor::GenPhyBusId(Options(1, "DIRECT-peer").wifi);
  // An event for another link: logged, and this link keeps its soft bus.
  cm.onExcepted(ConnectionReason(106), link ^ 0x100);
  Drain();
  EXPECT_EQ(owner_.Lines().size(), 1u);
  EXPECT_EQ(cm.SoftBusCount(), 1u);
  EXPECT_EQ(log_->count(rux::log::kWarning, "connection_mgr", "was empty"), 1);
  cm.onExcepted(ConnectionReason(106), link);
  EXPECT_EQ(owner_.Wait(2), "excepted " + Id(a) + " 106");
  Drain();
  EXPECT_EQ(cm.SoftBusCount(), 0u);
  EXPECT_EQ(cm.PhyBusCount(), 0u);
  EXPECT_FALSE(cm.IsValidSoftBusId(a, a->softBusId));
}

TEST_F(WifiLink, SystemEventsBecomeLinkEventsWithMappedStates) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  rux::WifiSysGovernor& sys = rux::WifiSysGovernor::GetInstance();
  SoftBusObject* a = NewSoftBus();
  ASSERT_EQ(cm.Create(a, Options(1, "DIRECT-peer", "peerpass1")), 0);
  EXPECT_EQ(owner_.Wait(1), "create " + Id(a) + " DIRECT-peer 192.168.137.1");
  // Each step as the helpers report it on the WIFI Thread: the owner's line (empty: none) and the
  // link record's system state afterwards.
  struct Step {
    const char* what;
    std::function<void()> event;
    std::string line;
    int state;
  } steps[] = {
      {"disconnect before any peer", [&] { sys.OnDeviceDisconnected("192.168.49.9"); }, "", 1},
      {"joined without a peer address", [&] { sys.OnDeviceConnected("", "192.168.49.20", ""); },
       "disconnect " + Id(a) + " 102", 5},
      {"peer joined", [&] { sys.OnDeviceConnected("192.168.49.1", "192.168.49.20", ""); },
       "connect " + Id(a) + " DIRECT-peer", 4},
      {"peer left", [&] { sys.OnDeviceDisconnected("192.168.49.1"); }, "disconnect " + Id(a) + " 102", 5},
  };
  size_t n = 1;
  for (const Step& st : steps) {
    st.event();
    if (!st.line.empty()) {
      EXPECT_EQ(owner_.Wait(++n), st.line) << st.what;
    }
    Drain();
    EXPECT_EQ(owner_.Lines().size(), n) << st.what;
    ConnectionInfo info;
    ASSERT_EQ(cm.GetConnectionInfo(a, &info), 0) << st.what;
    EXPECT_EQ(info.wifi.wifisys_info.state, st.state) << st.what;
    EXPECT_EQ(info.wifi.wifi_status, 11) << st.what;  // group roles keep it
  }
  // A group that had a peer ends as destroyed.
  sys.OnAdvertisementStopped("p2p-wlan0-0");
  EXPECT_EQ(owner_.Wait(++n), "destroy " + Id(a) + " 103");
  Drain();
  EXPECT_EQ(cm.SoftBusCount(), 0u);

  // A rejected passphrase is kept quiet and surfaces with the stop that follows, once.
  sys.Reset();
  rux::WifiGovernor::GetInstance().Reset();
  ASSERT_EQ(cm.Create(a, Options(4, "DIRECT-peer", "peerpass1")), 0);
  EXPECT_EQ(owner_.Wait(++n), "create " + Id(a) + " DIRECT-peer 192.168.137.1");
  sys.OnDevicePskIncorrect();
  Drain();
  EXPECT_EQ(owner_.Lines().size(), n);
  sys.OnAdvertisementStopped("p2p-wlan0-0");
  EXPECT_EQ(owner_.Wait(++n), "excepted " + Id(a) + " 106");
  Drain();
  EXPECT_EQ(owner_.Lines().size(), n);
  EXPECT_EQ(cm.SoftBusCount(), 0u);
  EXPECT_EQ(rux::WifiGovernor::GetInstance().GetConnectionInfo().link_state, 1);
}

// A group-client join that wpa_supplicant refuses, or that never completes, ends the link: no soft
// bus or link record stays behind, and the next Create of the same soft bus makes a fresh link
// (not the old one's record) and joins again.
TEST_F(WifiLink, FailedGroupClientJoinLeavesNothingForTheNextCreate) {
  ConnectionManager& cm = ConnectionManager::GetInstance();
  rux::WifiGovernor& gov = rux::WifiGovernor::GetInstance();
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "never completed");
    SetUp();
    SoftBusObject* a = NewSoftBus();
    ASSERT_EQ(cm.Create(a, Options(1)), 0);
    EXPECT_EQ(owner_.Wait(1).rfind("create " + Id(a), 0), 0u);
    if (refused) Ask({{"op", "script"}, {"cmd", "P2P_QUICK_CONNECT"}, {"reply", "FAIL\n"}, {"times", 1}});
    a->attachOpt = Options(1, "DIRECT-peer", "peerpass1");
    ASSERT_EQ(cm.Connect(a), 0);
    Drain();  // the join was asked for and is watched
    if (refused) {
      EXPECT_EQ(owner_.Wait(2).rfind("excepted " + Id(a) + " ", 0), 0u) << owner_.Wait(2);
    } else {
      Advance(5000);
      EXPECT_EQ(owner_.Wait(2), "timeout " + Id(a) + " 403");
    }
    // A join that timed out is cancelled at wpa_supplicant before it is reported; a refused one
    // left nothing under way there.
    const std::vector<std::string> asked = Commands();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "P2P_CANCEL"), refused ? 0 : 1);
    Drain();
    EXPECT_EQ(cm.SoftBusCount(), 0u);
    EXPECT_EQ(cm.PhyBusCount(), 0u);
    EXPECT_EQ(gov.GetConnectionInfo().link_state, 1);

    ASSERT_EQ(cm.Create(a, Options(1)), 0);
    EXPECT_EQ(owner_.Wait(3).rfind("create " + Id(a), 0), 0u) << owner_.Wait(3);
    EXPECT_EQ(owner_.LastInfo().wifi.options.flag, a->softBusId);
    Ask({{"op", "clear"}});
    a->attachOpt = Options(1, "DIRECT-peer", "peerpass1");
    ASSERT_EQ(cm.Connect(a), 0);
    Drain();
    std::vector<std::string> cmds = Commands();
    EXPECT_NE(std::find_if(cmds.begin(), cmds.end(),
                           [](const std::string& c) { return c.rfind("P2P_QUICK_CONNECT", 0) == 0; }),
              cmds.end());
    TearDown();
    EXPECT_EQ(owner_.Lines().size(), 3u);
  }
}

}  // namespace
