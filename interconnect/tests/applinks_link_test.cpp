// The Wi-Fi link of a local app client with the connection manager faked: start and stop rules,
// the six link callbacks and their hop onto the App Thread, the result codes of failed starts,
// the reachability check's wait, station and group-client joins (the settling wait on the
// Connection Thread), the channel choice and the settings written from a link.
#include <gtest/gtest.h>

#include "applinks_fixture.h"
#include "governor/ble/ble_governor.h"
#include "testing/support/last_of.h"

namespace {

using applinks_test::FakeConnection;
using applinks_test::FakeOwner;
using applinks_test::FakeServer;
using applinks_test::kPeer;
using applinks_test::NoInvites;
using rux::AppWifiLinks;
using rux::ConnectionInfo;
using rux::ConnectionReason;
using rux::CreateOption;
using rux::WifiLinkConfig;

// Each test drives links_ by hand: it calls a start, stop or link callback, then Run() to let the
// App Thread do the work that the callback posted. Callbacks pass 7, the registration id that is
// accepted; an event with another id is refused. The fakes keep their calls as lines of text, so a
// test compares whole sequences.
class Links : public applinks_test::LinksFixture {
 protected:
  void SetUp() override {
    LinksFixture::SetUp();
    secret_ = "secretPw99";
  }
  // Gives back the number of tasks that ran, so a test can show that a refused callback posted
  // nothing.
  static size_t Run() { return RunAppThread(); }
  // The connection manager reports the link created, with this role and channel.
  void Created(int role, int channel = 6) {
    conn_.info.wifi.wifisys_info.role = role;
    conn_.info.wifi.wifisys_info.channel = channel;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(links_->onLinkCreate(conn_.info, 7), 0);
    Run();
  }
};

// A start made while a link is starting or started returns 1 and reports a failure code. The link
// that is already there must keep its state and role.
TEST_F(Links, StartWhileBusyRefusesByRoleAndLeavesTheLinkAlone) {
  ASSERT_TRUE(links_->StartSoftApBeforeRequest(kPeer));
  ASSERT_EQ(conn_.calls, std::vector<std::string>{"create role 2 channel 0"});
  // The code depends on the role asked for: the hosting roles, group owner (0) and soft access
  // point (2), give -132. The joining roles 1 and 3, and the unknown role 4, give -150.
  struct Case {
    int role;
    int code;
  } cases[] = {{0, -132}, {2, -132}, {1, -150}, {3, -150}, {4, -150}};
  for (int state : {AppWifiLinks::kWlanStateStartEnd, AppWifiLinks::kWlanStateStarted}) {
    // The state is written directly, so both busy states are covered without bringing a link up.
    links_->wlan_state_ = state;
    for (const Case& c : cases) {
      // Cleared in each round, or a line from an earlier role with the same code would satisfy the
      // check.
      log_.clear();
      links_->wlan_purpose_ = AppWifiLinks::kWlanPurposeNone;
      EXPECT_EQ(links_->DostartWlan(CreateOption(false, "id", WifiLinkConfig{c.role, 0})), 1);
      EXPECT_TRUE(log_.has(rux::log::kDebug, "LocalAppClient",
                           "onWlanStarted, started:0, result_code:" + std::to_string(c.code)))
          << c.role;
      EXPECT_EQ(links_->wlan_state_, state);
    }
  }
  // The one call is the create from the start of the test; the ten refused starts (two states by
  // five roles) added none.
  EXPECT_EQ(conn_.calls.size(), 1u);
  EXPECT_EQ(links_->startedRole(), 2);
}

// When the manager refuses the create, the failure is reported inside the call itself: the results
// are there without Run(). The request is then forgotten, its endpoint id back at -1.
TEST_F(Links, RefusedCreateReportsTheRequestAndStops) {
  conn_.createResult = -1;
  EXPECT_FALSE(links_->StartSoftApBeforeRequest(kPeer));
  EXPECT_EQ(links_->wlan_state_, AppWifiLinks::kWlanStateStopped);
  EXPECT_EQ(owner_.results, std::vector<std::string>{std::to_string(kPeer) + " level 0 comm 0 code -132"});
  EXPECT_EQ(server_->calls, std::vector<std::string>{"disconnect service"});
  EXPECT_EQ(links_->requested_endpoint_id_, -1);
}

TEST_F(Links, SoftApStartFailuresAreMapped) {
  // A creation time-out and the link's exceptions, for a request that found BASIC connected.
  const std::pair<int, int> cases[] = {{401, -132}, {-4, -146}, {-3, -143}, {-2, -141}, {-5, -153}, {7, -132}};
  // 401 comes in through the time-out callback, the other reasons as exceptions. A reason with no
  // code of its own, here 7, falls back to -132, the same code as the time-out.
  for (const auto& c : cases) {
    owner_.results.clear();
    links_->request_advanced_with_basic_ = true;
    links_->StartSoftApBeforeAdvancedRequest(kPeer);
    if (c.first == 401) {
      EXPECT_EQ(links_->onLinkTimeout(ConnectionReason(401), 7), 0);
    } else {
      EXPECT_EQ(links_->onLinkExcepted(ConnectionReason(c.first), 7), 0);
    }
    EXPECT_EQ(owner_.results.size(), 0u);  // nothing before the App Thread runs
    Run();
    EXPECT_EQ(owner_.results,
              std::vector<std::string>{std::to_string(kPeer) + " level 2 comm 0 code " + std::to_string(c.second)})
        << c.first;
    // The next round relies on this: a start is refused unless the link is back in the stopped
    // state.
    EXPECT_EQ(links_->wlan_state_, AppWifiLinks::kWlanStateStopped);
  }
}

TEST_F(Links, GroupClientStartFailuresAreMappedAndReleased) {
  // 403: the join's own time-out (the manager drops the link), ended as an exception is.
  const std::pair<int, int> cases[] = {{-3, -143}, {-2, -141}, {106, -156}, {401, -150}, {403, -150}, {5, -150}};
  // Only -3, -2 and 106 have codes of their own; both time-outs and the unlisted 5 end as -150.
  // Reason 106, for example, gives -156 and then 23.
  for (const auto& c : cases) {
    owner_.results.clear();
    server_->calls.clear();
    links_->RequestAdvancedAsGroupClient(kPeer, 4, 2, 2);
    EXPECT_EQ(links_->wlan_purpose_, AppWifiLinks::kWlanPurposeAdvancedAsClient);
    if (c.first == 401 || c.first == 403) {
      links_->onLinkTimeout(ConnectionReason(c.first), 7);
    } else {
      links_->onLinkExcepted(ConnectionReason(c.first), 7);
    }
    Run();
    const std::string ep = std::to_string(kPeer);
    // The order matters: the failure of the request comes first, then code 23, which says the
    // link's resources are released.
    EXPECT_EQ(owner_.results, (std::vector<std::string>{ep + " level 2 comm 0 code " + std::to_string(c.second),
                                                         ep + " level 2 comm 0 code 23"}));
    EXPECT_EQ(server_->calls, std::vector<std::string>{"local disconnect 0"});
    EXPECT_EQ(links_->req_station_ep_id_, -1);
  }
  // Without a server for the endpoint nothing starts.
  owner_.results.clear();
  // 0x99 is the 153 in the expected line. The refusal is reported at once, without Run(), and
  // carries the comm value 4 that was passed in.
  links_->RequestAdvancedAsGroupClient(0x99, 4, 2, 2);
  EXPECT_EQ(owner_.results, std::vector<std::string>{"153 level 2 comm 4 code -14"});
}

TEST_F(Links, CallbacksOfAnotherRegistrationOrAfterShutdownChangeNothing) {
  const ConnectionReason r(0);
  // The registration id is 7, so 8 stands for an event meant for some other registration.
  EXPECT_EQ(links_->onLinkCreate(conn_.info, 8), -1);
  EXPECT_EQ(links_->onLinkDestory(r, 8), -1);
  EXPECT_EQ(links_->onLinkConnect(conn_.info, 8), -1);
  EXPECT_EQ(links_->onLinkDisconnect(r, 8), -1);
  EXPECT_EQ(links_->onLinkExcepted(r, 8), -1);
  EXPECT_EQ(links_->onLinkTimeout(r, 8), -1);
  // Zero tasks shows that the id is checked before anything is posted, not later on the App
  // Thread.
  EXPECT_EQ(Run(), 0u);
  // An event already on its way keeps the client alive until it has run.
  ASSERT_TRUE(links_->StartSoftApBeforeRequest(kPeer));
  EXPECT_EQ(links_->onLinkDestory(r, 7), 0);
  // A weak pointer does not keep the client alive, so once links_ is reset only the posted event
  // can still hold it.
  std::weak_ptr<AppWifiLinks> weak = links_;
  links_.reset();
  EXPECT_FALSE(weak.expired());
  // Running the event releases the last reference. The client is destroyed here, and its
  // registration with the manager goes with it.
  EXPECT_EQ(Run(), 1u);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(conn_.registered);
  // After the registration is gone every callback is refused.
  links_ = std::make_shared<AppWifiLinks>(&owner_, &conn_, &invites_);
  links_->Shutdown();
  // 7 was accepted earlier in this test; after Shutdown the same id is refused as well.
  EXPECT_EQ(links_->onLinkConnect(conn_.info, 7), -1);
  EXPECT_EQ(links_->onLinkTimeout(r, 7), -1);
  EXPECT_EQ(Run(), 0u);
}

TEST_F(Links, BluetoothAndUnknownLinkTypesAreRefused) {
  conn_.info.link_type = 2;
  EXPECT_EQ(links_->onLinkConnect(conn_.info, 7), -1);
  EXPECT_TRUE(log_.has(rux::log::kError, "LocalAppClient", "not implement bt"));
  conn_.info.link_type = 5;
  EXPECT_EQ(links_->onLinkConnect(conn_.info, 7), -1);
  EXPECT_TRUE(log_.has(rux::log::kError, "LocalAppClient", "not implement type:5"));
  // Disconnect and exception events carry only a reason, so the link type is taken from the
  // connection manager instead of from the event.
  conn_.linkType = 2;
  EXPECT_EQ(links_->onLinkDisconnect(ConnectionReason(0), 7), -1);
  EXPECT_EQ(links_->onLinkExcepted(ConnectionReason(0), 7), -1);
  EXPECT_EQ(log_.count(rux::log::kError, "LocalAppClient", "not impl type:2"), 2);
  EXPECT_EQ(Run(), 0u);
}

// A stop that arrives during a start is remembered and carried out once the creation is reported.
// The App Thread is never blocked to wait for it.
TEST_F(Links, StopWhileStartingWaitsForTheOutcomeNotTheThread) {
  links_->DostopWlan();
  EXPECT_TRUE(log_.has(rux::log::kWarning, "LocalAppClient", "stopWlan wlan_state 0 is not started, skip stop softAp"));
  links_->StartSoftApBeforeAdvancedRequest(kPeer);
  ASSERT_EQ(links_->wlan_state_, AppWifiLinks::kWlanStateStartEnd);
  links_->DostopWlan();  // returns at once: no sleep, no destroy yet
  EXPECT_TRUE(slept_.empty());
  EXPECT_EQ(conn_.calls, std::vector<std::string>{"create role 2 channel 0"});
  // The creation's outcome releases the held stop: the link is destroyed and the waiting request
  // is not continued.
  Created(2);
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(owner_.continued, 0);  // the request does not go on over a link being stopped
  EXPECT_EQ(links_->wlan_state_, AppWifiLinks::kWlanStateStopping);
  // The state stays at stopping until the manager reports the link gone; only then are the server
  // and the app told.
  links_->onLinkDestory(ConnectionReason(0), 7);
  Run();
  EXPECT_EQ(links_->wlan_state_, AppWifiLinks::kWlanStateStopped);
  // The two spaces at the end frame two empty addresses, since no peer had joined.
  EXPECT_EQ(test::FirstOf(server_->calls), "advanced down  ");
  EXPECT_EQ(test::LastOf(owner_.results), std::to_string(kPeer) + " level 2 comm 0 code 23");
}

TEST_F(Links, RequestSoftApContinuesAndHandsThePeerOver) {
  owner_.app.commSetting_ = 8;
  ASSERT_TRUE(links_->StartSoftApBeforeRequest(kPeer));
  Created(2);
  EXPECT_EQ(owner_.continued, 1);
  links_->waiting_client_ = true;  // set by the request that went on
  conn_.info.wifi.wifisys_info.peer_ip = "192.168.137.9";
  links_->onLinkConnect(conn_.info, 7);
  Run();
  // The first join cleared waiting_client_, so this one must add no second joined line.
  links_->onLinkConnect(conn_.info, 7);  // a second join while not waiting is ignored
  Run();
  // This event carries no address, yet the left line names the same peer address as the join did.
  links_->onLinkDisconnect(ConnectionReason(0), 7);
  Run();
  EXPECT_EQ(server_->calls,
            (std::vector<std::string>{"softap client joined 192.168.137.9", "softap client left 192.168.137.9"}));
}

TEST_F(Links, MirrorAppChecksReachabilityWithTheRightWait) {
  // With this app id a join is first checked with a ping, and the server hears of the link only
  // when the echo is back.
  owner_.app.appId_ = 3;
  conn_.info.wifi.wifisys_info.peer_ip = "192.168.49.7";
  struct Case {
    int channel;
    int role;
    int delay;
  } cases[] = {{149, 0, 500}, {149, 2, 500}, {149, 1, 0}, {149, 3, 0}, {6, 0, 0}};
  // The ping waits 500 ms only when both conditions hold: channel 149 and a hosting role (0 or 2).
  // A joining role on 149, or channel 6 with role 0, pings at once.
  for (const Case& c : cases) {
    conn_.calls.clear();
    conn_.info.wifi.wifisys_info.channel = c.channel;
    conn_.info.wifi.wifisys_info.role = c.role;
    EXPECT_EQ(links_->onLinkConnect(conn_.info, 7), 0);
    EXPECT_EQ(conn_.calls, std::vector<std::string>{"ping delay " + std::to_string(c.delay)}) << c.channel << c.role;
  }
  // The echo arrives on another thread and is handed to the App Thread.
  links_->wlan_purpose_ = AppWifiLinks::kWlanPurposeAdvancedRequestSoftAp;
  links_->requested_endpoint_id_ = kPeer;
  links_->waiting_client_ = true;
  // Ends the check as the pinging thread would. The server's list must still be empty right after
  // it, as the result is only posted.
  conn_.pingDone(true);
  EXPECT_TRUE(server_->calls.empty());
  Run();
  EXPECT_EQ(server_->calls, std::vector<std::string>{"advanced up 192.168.137.1 192.168.49.7"});
  // A check that cannot start reports the link down.
  conn_.pingResult = -1;
  // When the ping cannot be started, the callback itself returns -1, and the link counts as not
  // connected after the App Thread has run.
  EXPECT_EQ(links_->onLinkConnect(conn_.info, 7), -1);
  Run();
  EXPECT_FALSE(links_->wlan_connected_);
}

TEST_F(Links, StationJoinSettlesOnTheConnectionThreadOnChannelOne) {
  struct Case {
    std::string channel;
    std::string connect;
    bool settles;
  } cases[] = {{"1", "connect role 3 channel 1 ssid PeerAP", true},
               {"11", "connect role 3 channel 11 ssid PeerAP", false},
               {"abc", "connect role 3 channel 0 ssid PeerAP", false}};
  // Only channel 1 puts the one-second wait before the join. Channel 11 joins straight from the
  // App Thread, and the unreadable "abc" is logged and joined as channel 0.
  for (const Case& c : cases) {
    conn_.calls.clear();
    slept_.clear();
    server_->curr = std::make_shared<rux::AppCurrSetting>(
        "", 8, rux::SettingItems{{rux::WIFI_SOFTAP_SSID, "PeerAP"}, {rux::WIFI_SOFTAP_PWD, "secretPw99"},
                                 {rux::WIFI_SOFTAP_CHANNEL, c.channel}});
    links_->req_station_ep_id_ = kPeer;
    links_->wlan_purpose_ = AppWifiLinks::kWlanPurposeAdvancedAsClient;
    ASSERT_EQ(links_->DostartWlan(3, "id"), 0);
    Created(3);
    EXPECT_TRUE(slept_.empty());
    if (c.settles) {
      EXPECT_EQ(conn_.calls.size(), 1u);  // only the create: the join waits on the Connection Thread
      // The sleep belongs to this thread, so the App Thread stays free during the wait.
      EXPECT_EQ(RunConnectionThread(), 1u);
      EXPECT_EQ(slept_, std::vector<int>{1000});
    }
    EXPECT_EQ(test::LastOf(conn_.calls), c.connect);
    EXPECT_EQ(conn_.bus.attachOpt.wifi.config.pwd, "secretPw99");
    EXPECT_EQ(server_->curr->setting.size(), 3u);  // the peer's setting is read, not filled in
    // Brings the link back to stopped; otherwise the next round's DostartWlan would be refused as
    // busy.
    links_->onLinkDestory(ConnectionReason(0), 7);
    Run();
  }
  // The log is kept across the rounds, so a count of one means that only "abc" was rejected and
  // neither "1" nor "11" was.
  EXPECT_EQ(log_.count(rux::log::kError, "LocalAppClient", "invalid wifi channel"), 1);
}

TEST_F(Links, GroupClientJoinTakesThePeersGroupSettings) {
  auto supp = std::make_shared<rux::AppSuppSetting>(
      "", std::map<uint32_t, rux::SettingItems>{
              {4, {{rux::WIFI_P2P_SSID, "DIRECT-xy"}, {rux::WIFI_P2P_PWD, "secretPw99"}, {rux::WIFI_P2P_CHANNEL, "149"}}}});
  server_->supp = supp;
  links_->RequestAdvancedAsGroupClient(kPeer, 4, 2, 2);
  Created(1);
  // The group is joined only after the create is reported, with the name and channel from entry 4
  // of the peer's settings.
  EXPECT_EQ(test::LastOf(conn_.calls), "connect role 1 channel 149 ssid DIRECT-xy");
  // Joined: the server hears it, and the link's addresses are the ones reported.
  conn_.info.wifi.wifisys_info.local_ip = "192.168.49.20";
  conn_.info.wifi.wifisys_info.peer_ip = "192.168.49.1";
  links_->onLinkConnect(conn_.info, 7);
  Run();
  // The local address comes first, then the peer's.
  EXPECT_EQ(server_->calls, std::vector<std::string>{"advanced up 192.168.49.20 192.168.49.1"});
  ASSERT_TRUE(owner_.app.suppSetting_);
  EXPECT_EQ(owner_.app.suppSetting_->settings[4][rux::WIFI_P2P_IPV4_ADDR], "192.168.49.20");
  // Without the peer's settings and without a stored group record nothing is joined.
  server_->supp.reset();
  links_->onLinkDestory(ConnectionReason(0), 7);
  Run();
  conn_.calls.clear();
  links_->RequestAdvancedAsGroupClient(kPeer, 4, 2, 2);
  Created(1);
  // The role is still created, but no connect follows, because there is no group name or password
  // to join with.
  EXPECT_EQ(conn_.calls, std::vector<std::string>{"create role 1 channel 0"});
}

TEST_F(Links, GroupOwnerChannelFollowsThePeer) {
  using Items = rux::SettingItems;
  // Without a group entry (key 4) from the peer the channel is 48. Once there is an entry, 48
  // needs its 5 GHz item to be "true"; a missing item counts as 2.4 GHz and gives channel 1.
  struct Case {
    const char* what;
    bool server;
    std::shared_ptr<rux::AppSuppSetting> supp;
    int channel;
  } cases[] = {
      {"no server", false, nullptr, 48},
      {"no settings", true, nullptr, 48},
      {"no group entry", true, std::make_shared<rux::AppSuppSetting>("", std::map<uint32_t, Items>{{8, {}}}), 48},
      {"5 GHz", true,
       std::make_shared<rux::AppSuppSetting>("", std::map<uint32_t, Items>{{4, {{rux::WIFI_P2P_5G, "true"}}}}), 48},
      {"2.4 GHz", true,
       std::make_shared<rux::AppSuppSetting>("", std::map<uint32_t, Items>{{4, {{rux::WIFI_P2P_5G, "false"}}}}), 1},
      {"no band item", true, std::make_shared<rux::AppSuppSetting>("", std::map<uint32_t, Items>{{4, {}}}), 1},
  };
  for (const Case& c : cases) {
    server_->supp = c.supp;
    // 0x42 is an endpoint without a server, which covers the first case.
    EXPECT_EQ(links_->ChooseGoChannel(c.server ? kPeer : 0x42), c.channel) << c.what;
  }
  // A Wi-Fi Direct app starts a group owner on that channel.
  owner_.app.commSetting_ = 4;
  links_->StartSoftApBeforeAdvancedRequest(kPeer);
  // Channel 1 follows from the last case of the table, whose settings are still on the server: an
  // entry 4 without a band item.
  EXPECT_EQ(test::LastOf(conn_.calls), "create role 0 channel 1");
}

TEST_F(Links, SettingsTakeTheLinkByRole) {
  rux::WifiSysInfo info;
  info.ssid = "net";
  info.pwd = "secretPw99";
  info.local_mac = "02:00:00:00:00:01";
  info.local_ip = "192.168.49.1";
  info.channel = 149;
  info.role = 0;
  links_->UpdateSettingsWithLinkInfo(info);
  auto p2p = owner_.app.suppSetting_->settings.at(4);
  // The group's channel is written as a frequency in MHz: 5000 + 5 * 149 = 5745. The soft access
  // point's channel further down stays a plain number.
  EXPECT_EQ(p2p[rux::WIFI_P2P_CHANNEL], "5745");
  EXPECT_EQ(p2p[rux::WIFI_P2P_GO_MAC_ADDR], "02:00:00:00:00:01");
  EXPECT_EQ(p2p[rux::WIFI_P2P_IS_GO], "true");
  EXPECT_EQ(p2p[rux::WIFI_P2P_PWD], "secretPw99");
  EXPECT_EQ(owner_.app.currSetting_, nullptr);  // no current setting is made
  owner_.app.currSetting_ = std::make_shared<rux::AppCurrSetting>("", 8, rux::SettingItems{});
  // The access point flag is not taken from info.role: with role 2 reported there but link_role_
  // at 1, it is written as "false".
  links_->link_role_ = 1;
  info.role = 2;
  info.channel = 6;
  links_->UpdateSettingsWithLinkInfo(info);
  EXPECT_EQ(owner_.app.currSetting_->setting[rux::WIFI_SOFTAP_CHANNEL], "6");
  EXPECT_EQ(owner_.app.currSetting_->setting[rux::WIFI_IS_AP], "false");
  EXPECT_EQ(owner_.app.suppSetting_->settings.at(8)[rux::WIFI_SOFTAP_SSID], "net");
  info.role = 1;
  info.local_ip = "192.168.49.33";
  links_->UpdateSettingsWithLinkInfo(info);
  // p2p is a copy of the entry, so it has to be read again to see the update for role 1.
  p2p = owner_.app.suppSetting_->settings.at(4);
  EXPECT_EQ(p2p[rux::WIFI_P2P_IPV4_ADDR], "192.168.49.33");
  EXPECT_EQ(p2p[rux::WIFI_P2P_IS_GO], "false");
  const auto before = owner_.app.suppSetting_;
  info.role = 3;
  links_->UpdateSettingsWithLinkInfo(info);
  // Compares the pointers: a station link (role 3) puts no new supplementary settings in place.
  EXPECT_EQ(owner_.app.suppSetting_, before);
}

TEST_F(Links, ResourcesReleasedNamesTheEndpointThatWasChecked) {
  links_->HandleWlanStopped();
  EXPECT_TRUE(owner_.results.empty());
  EXPECT_TRUE(log_.has(rux::log::kInfo, "LocalAppClient",
                       "last endpoint id is invalid, skip reporting CONNECTION_RESOURCES_RELEASED"));
  // A valid last endpoint id lets the report go ahead, but the endpoint it names is that of
  // wifi_client_app_: the result shows kPeer, not 0x555.
  links_->last_endpoint_id_ = 0x555;
  links_->wifi_client_app_ = server_;
  links_->HandleWlanStopped();
  EXPECT_EQ(owner_.results, std::vector<std::string>{std::to_string(kPeer) + " level 2 comm 0 code 23"});
}

}  // namespace

namespace {

TEST_F(Links, InvitationAdvertsReachTheInvitationManager) {
  // An invitation advert (flag bit 0) that the BLE scan found goes to the invitation manager, and
  // only there.
  auto adv = std::make_shared<rux::ZebConnectAdvData>(1, 0, std::vector<uint32_t>{7}, std::string("\x01", 1),
                                                      "phone", "peer-id", 0, 0, std::vector<std::string>{"x"},
                                                      std::vector<uint32_t>{});
  auto peer = std::make_shared<rux::Endpoint>();
  rux::AdvDataPtr a = adv;
  rux::BleGovernor::GetInstance()->OnEndpointFound(peer, a);
  EXPECT_TRUE(log_.has(rux::log::kInfo, "InviteManager", "HandleInvitationFound"));
  // The advert must not be entered as a found endpoint. The governor is a singleton, so this also
  // needs its table to be empty before the test.
  EXPECT_EQ(rux::BleGovernor::GetInstance()->TableSize(), 0u);
}

}  // namespace
