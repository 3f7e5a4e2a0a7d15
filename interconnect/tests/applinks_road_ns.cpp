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

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "appdisc_fakes.h"
#include "applinks_fakes.h"
#include "appmanager/local_app_client.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"
#include "wifi_road_env.h"

namespace {

using rux::ConnectionManager;
using Lines = std::vector<std::string>;

const char kPhoneMac[] = "02:99:88:77:66:55";
const char kPhoneIp[] = "192.168.49.23";
constexpr uint16_t kApp = 7;
constexpr uint32_t kP2p = 4;

class Road : public WifiRoadTest {
 protected:
  static void SetUpTestSuite() { StartChain("applinks-road-root", "", {"p2p-dev-wlan0"}); }
  static void TearDownTestSuite() { StopChain(); }
  void SetUp() override {
    ResetChain();
    Arp("");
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
    EndLinks();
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
  std::shared_ptr<rux::RemoteAppServer> AddPeer() {
    return applinks_test::AddBonjourPhone(*client_, "PH9", kApp);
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

  TestIdentity identity_;
  SilentInnerCallback inner_;
  RecordingAppCallback cb_;
  std::shared_ptr<rux::LocalAppClient> client_;
  std::shared_ptr<rux::RemoteAppServer> server_;
  int ep_ = 0;
};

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
