// The ADVANCED link road of a local app client down the whole Wi-Fi chain: the real client (its
// Wi-Fi links registered with the real connection manager), a real remote app server for the
// peer, and the wpa_supplicant emulator at the control directory in this test's own /run
// (testing/nsrun). The link operations are called as the connection requests call them when the
// BASIC level is up. A group owner comes up and the request goes on waiting for the peer; the
// peer's join reaches the server with the addresses the link reports; its leave stops the group
// and the app hears the resources released. A group that never comes up times out, and a group
// that wpa_supplicant refuses is an exception: both end with the soft access point's failure code
// for the request, and no link is left. The runtime timers run on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "appdisc_fakes.h"
#include "appmanager/local_app_client.h"
#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "base/timer/timer.h"
#include "connection/connection_manager.h"
#include "discovery/zeb_connect_adv_data.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_encrypt.h"
#include "governor/wifi/wifi_governor.h"
#include "governor/wifi/wifi_station_helper.h"
#include "governor/wifi/wifi_sys_governor.h"
#include "governor/wifi/wpa_helper.h"
#include "identity/endpoint.h"
#include "log_sink.h"
#include "loop_thread.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

namespace {

using nlohmann::json;
using rux::ConnectionManager;
using Lines = std::vector<std::string>;

const char kCtrlDir[] = "/run/wpa_supplicant";
const char kPhoneMac[] = "02:99:88:77:66:55";
const char kPhoneIp[] = "192.168.49.23";
constexpr uint16_t kApp = 7;
constexpr uint32_t kP2p = 4;

struct Inner : rux::IAppManagerInnerCallback {
  void OnAdvertisingRequestUpdated(uint16_t, uint32_t, uint32_t) override {}
  void OnDiscoveringRequestUpdated(uint16_t, uint32_t) override {}
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test_support::TempDir("applinks-road-root");
    const std::string& r = root_->path();
    for (const char* d : {"/proc", "/proc/net", "/sys", "/sys/class", "/sys/class/net", "/sys/class/net/p2p-wlan0-0",
                          "/sys/class/net/wlan0", "/sbin", "/usr", "/usr/sbin"}) {
      mkdir((r + d).c_str(), 0755);
    }
    const std::string stubs = std::string(TESTING_DIR) + "/wifi_stubs";
    symlink((stubs + "/dhclient").c_str(), (r + "/sbin/dhclient").c_str());
    symlink((stubs + "/iw").c_str(), (r + "/usr/sbin/iw").c_str());
    Arp("");
    WriteFile(r + "/proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    WriteFile(r + "/sys/class/net/p2p-wlan0-0/address", "02:aa:bb:cc:dd:ee\n");
    WriteFile(r + "/sys/class/net/wlan0/address", "02:aa:bb:cc:dd:01\n");
    setenv("WIFI_STUB_LOG", (r + "/stub.log").c_str(), 1);
    log_ = new LogSink();
    clock_ = new rux::ManualClock();
    base::threading::CThreadManager::GetInstance().Init();
    loop_ = new LoopThread();
    loop_->Run([] { rux::Timer::InitLoop(loop_->loop()); });
    emu_ = new test_support::PeerProcess();
    ASSERT_EQ(emu_->Start({"/usr/bin/python3", std::string(TESTING_DIR) + "/wpa_ctrl_emulator.py", "--ctrl-dir",
                           kCtrlDir, "--iface", "p2p-dev-wlan0", "--iface", "wlan0"}),
              "ready");
    WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
    wpa.SetRoot(r);
    wpa.SetArpWait(20, 10);
    WIFI::WifiDirectHelper::GetInstance().SetSameSsidPauseMs(100);
    ConnectionManager::GetInstance().Init();
    rux::WifiEncrypt::GetInstance().SetShortIdHashSource([] { return std::string("\x0a\xbc\xff", 3); });
    rux::WifiSysGovernor::GetInstance();  // starts the command client
    ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", "p2p-dev-wlan0"}})["count"] == 1);
  }
  static void TearDownTestSuite() {
    ConnectionManager::GetInstance().Deinit();
    rux::WifiGovernor::GetInstance().Disable();
    WIFI::CWpaHelper::GetInstance().Deinit();
    loop_->Stop([] { rux::Timer::DeinitLoop(); });
    base::threading::CThreadManager::GetInstance().DeInit();
    emu_->Finish();
    delete emu_;
    delete loop_;
    delete clock_;
    delete log_;
    delete root_;
  }
  void SetUp() override {
    Ask({{"op", "clear"}});
    Arp("");
    WIFI::WifiDirectHelper::GetInstance().Reset();
    WIFI::WifiStationHelper::GetInstance().Reset();
    rux::WifiSysGovernor::GetInstance().Reset();
    rux::WifiGovernor::GetInstance().Reset();
    log_->clear();
    OnApp([this] {
      client_ = std::make_shared<rux::LocalAppClient>(kApp, &inner_);
      client_->setCallback(&cb_);
      client_->commSetting_ = kP2p;
      server_ = AddPeer();
    });
    ASSERT_TRUE(server_);
    ep_ = server_->endpointId();
  }
  void TearDown() override {
    OnApp([this] {
      server_.reset();
      client_.reset();
    });
    Drain();
    EXPECT_EQ(ConnectionManager::GetInstance().SoftBusCount(), 0u);
    ConnectionManager::GetInstance().DropIdlePhyBuses();
    for (const auto& l : log_->lines()) EXPECT_EQ(l.text.find("pass1234"), std::string::npos) << l.text;
  }

  // Runs fn on the App Thread and waits for it.
  static void OnApp(std::function<void()> fn) {
    std::promise<void> done;
    base::threading::CThreadManager::GetInstance().PostTask(base::threading::kAppThread, [&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  static void Drain() {
    for (int id : {base::threading::kConnectionThread, base::threading::kAppThread}) {
      std::promise<void> done;
      base::threading::CThreadManager::GetInstance().PostTask(id, [&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  }
  static json Ask(const json& req) {
    std::string line = emu_->Ask(req.dump());
    return line.empty() ? json::object() : json::parse(line);
  }
  // Waits until wpa_supplicant was asked a command starting with prefix.
  static bool Asked(const std::string& prefix) {
    for (int i = 0; i < 2000; ++i) {
      const json records = Ask({{"op", "records"}});
      for (const auto& c : records["records"])
        if (c.get<std::string>().rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static void Arp(const std::string& line) {
    WriteFile(root_->path() + "/proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n" + line);
  }
  // Moves the runtime clock and waits until what came due has run and posted its tasks.
  static void Advance(uint64_t ms) {
    clock_->Advance(ms);
    struct Sentinel : rux::ITimerCallback {
      std::promise<void> fired;
      void OnTimer(const std::string&) override { fired.set_value(); }
    } s;
    rux::Timer t(&s, "sentinel");
    t.StartOnce(0);
    ASSERT_EQ(s.fired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    t.Stop();
    Drain();
  }
  std::shared_ptr<rux::RemoteAppServer> AddPeer() {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash("PH9");
    ep->name = "phone";
    ep->discType = 2;
    rux::BonjourServiceInfo record;
    record.texts[3] = "10.9.0.2";
    record.texts[4] = "56666";
    ep->setBonjourService(record);
    auto adv =
        std::make_shared<rux::ZebConnectAdvData>(1, 6, std::vector<uint32_t>{kApp}, std::string(1, '\0'), "phone",
                                                 "PH9", 3, 0, std::vector<std::string>{""}, std::vector<uint32_t>{});
    client_->handleRemoteAppServerFound(ep, adv, false);
    return client_->FindServer(ep);
  }
  // The request as the connection requests hand it to the link when BASIC is up.
  void AskGroupOwnerForAdvancedRequest() {
    OnApp([this] {
      client_->links().request_advanced_with_basic_ = true;
      client_->StartSoftApBeforeAdvancedRequest(ep_);
    });
  }
  template <class T>
  T OnAppRead(std::function<T()> fn) {
    T out{};
    OnApp([&] { out = fn(); });
    return out;
  }

  static test_support::TempDir* root_;
  static test_support::PeerProcess* emu_;
  static LogSink* log_;
  static rux::ManualClock* clock_;
  static LoopThread* loop_;
  TestIdentity identity_;
  Inner inner_;
  RecordingAppCallback cb_;
  std::shared_ptr<rux::LocalAppClient> client_;
  std::shared_ptr<rux::RemoteAppServer> server_;
  int ep_ = 0;
};

test_support::TempDir* Road::root_ = nullptr;
test_support::PeerProcess* Road::emu_ = nullptr;
LogSink* Road::log_ = nullptr;
rux::ManualClock* Road::clock_ = nullptr;
LoopThread* Road::loop_ = nullptr;

TEST_F(Road, GroupOwnerCarriesThePeerAndStopsWhenItLeaves) {
  AskGroupOwnerForAdvancedRequest();
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "wifi_governor", "wifi start finish"));
  ASSERT_TRUE(Asked("P2P_GROUP_ADD"));
  Ask({{"op", "group_started"}});
  // The group is up: the request goes on and waits for the peer.
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "LocalAppClient", "request connection of phone"));
  Drain();
  EXPECT_TRUE(OnAppRead<bool>([this] { return client_->links().waiting_client_; }));
  EXPECT_EQ(OnAppRead<int>([this] { return client_->startedRole(); }), 0);

  // The peer joins with the address the link reports: the server hears both addresses.
  Arp(std::string(kPhoneIp) + "    0x1         0x2         " + kPhoneMac + "     *        p2p-wlan0-0\n");
  Ask({{"op", "station_joined"}, {"mac", kPhoneMac}});
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "RemoteAppServer",
                         std::string("connected 1 remote ip ") + kPhoneIp + " local ip 192.168.49.1"));
  Drain();
  EXPECT_FALSE(OnAppRead<bool>([this] { return client_->links().waiting_client_; }));

  // It leaves: the server hears it, the group is stopped, and once it is down the app hears the
  // link's resources released for the endpoint.
  Ask({{"op", "station_left"}, {"mac", kPhoneMac}});
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "RemoteAppServer", "connected 0 remote ip"));
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "LocalAppClient", "DostopWlan begin"));
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "WifiDirectHelper", "handle Stop"));
  Ask({{"op", "group_removed"}});
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "LocalAppClient", "reporting CONNECTION_RESOURCES_RELEASED"));
  Drain();
  // The request reached the server once the group was up; with no BASIC channel under it the
  // server refuses the ADVANCED level (-21) while the link itself carries the peer until it leaves.
  EXPECT_EQ(cb_.Take(), (Lines{"result 7 " + std::to_string(ep_) + " -21 level 2",
                               "result 7 " + std::to_string(ep_) + " 23 level 2"}));
  EXPECT_TRUE(OnAppRead<bool>([this] { return client_->wlanStopped(); }));
  EXPECT_EQ(ConnectionManager::GetInstance().PhyBusCount(), 0u);
}

TEST_F(Road, GroupThatNeverComesUpTimesOutWithTheSoftApCode) {
  AskGroupOwnerForAdvancedRequest();
  // The creation's watch is armed on the timer loop: flush the loop before moving the clock.
  ASSERT_TRUE(log_->wait(rux::log::kDebug, "Timer", "StartOnce 10000ms"));
  Advance(0);
  Advance(9999);
  EXPECT_TRUE(cb_.Take().empty());
  Advance(1);
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "LocalAppClient", "request_advanced_with_basic_ 1"));
  Drain();
  EXPECT_EQ(cb_.Take(), (Lines{"result 7 " + std::to_string(ep_) + " -132 level 2"}));
  EXPECT_TRUE(OnAppRead<bool>([this] { return client_->wlanStopped(); }));
  EXPECT_EQ(ConnectionManager::GetInstance().SoftBusCount(), 0u);
  Ask({{"op", "remove"}, {"iface", "p2p-wlan0-0"}});
}

TEST_F(Road, GroupRefusedByWpaSupplicantIsAnExceptionWithTheSoftApCode) {
  Ask({{"op", "script"}, {"cmd", "P2P_GROUP_ADD"}, {"reply", "FAIL\n"}, {"times", 2}});
  AskGroupOwnerForAdvancedRequest();
  ASSERT_TRUE(log_->wait(rux::log::kInfo, "LocalAppClient", "request_advanced_with_basic_ 1"));
  Drain();
  EXPECT_EQ(cb_.Take(), (Lines{"result 7 " + std::to_string(ep_) + " -132 level 2"}));
  EXPECT_TRUE(OnAppRead<bool>([this] { return client_->wlanStopped(); }));
  EXPECT_EQ(ConnectionManager::GetInstance().SoftBusCount(), 0u);
  // Nothing is pending: a later clock finds no time-out to report.
  Advance(20000);
  EXPECT_TRUE(cb_.Take().empty());
}

}  // namespace
