// The Wi-Fi side joined to a real local app client: the app's invitations reach the link through
// the client and the results reach the app; the connection requests and the link work on one
// request record (a request continued after its soft access point waits for the peer, and the
// peer's join reaches the endpoint's real remote app server); an ADVANCED disconnect ends a
// designated invitation that has not started; a link event queued before the client went away
// keeps the client until it has run. The connection manager is faked; the App and Connection
// Threads run by hand.
#include <gtest/gtest.h>

#include "appdisc_fakes.h"
#include "applinks_fakes.h"
#include "appmanager/app_conn_request.h"
#include "appmanager/local_app_client.h"
#include "base/threading/thread_manager.h"
#include "connection/connection_manager.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"

namespace {

using base::threading::CThreadManager;

constexpr uint16_t kApp = 7;
constexpr int kLevelAdvancedBit = 4;

class AppCallback : public RecordingAppCallback {
 public:
  void onInviteConnection(int app, int code, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    invites.push_back(std::to_string(app) + " " + std::to_string(code) + (text.empty() ? "" : " letter"));
  }
  Lines TakeInvites() {
    std::lock_guard<std::mutex> lock(mutex_);
    Lines out;
    out.swap(invites);
    return out;
  }

 private:
  std::mutex mutex_;
  Lines invites;
};

RUXServiceProto::InviteParam Invite(int type, int connect, int disc) {
  RUXServiceProto::InviteParam p;
  p.set_invitetype(type);
  p.set_connecttype(connect);
  p.set_disctype(disc);
  return p;
}

class Join : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& threads = CThreadManager::GetInstance();
    threads.SetManualThreads({base::threading::kAppThread, base::threading::kConnectionThread,
                              base::threading::kDiscoveryThread, base::threading::kBasicConnThread});
    threads.Init();
  }
  Join() { client->setCallback(&cb); }
  static std::shared_ptr<rux::LocalAppClient> MakeClient(SilentInnerCallback* inner,
                                                         applinks_test::FakeConnection* conn) {
    rux::LocalAppClient::SetLinkConnection(conn);
    auto made = std::make_shared<rux::LocalAppClient>(kApp, inner);
    rux::LocalAppClient::SetLinkConnection(nullptr);
    return made;
  }
  ~Join() override {
    client.reset();
    Drain();
  }
  // Runs the Connection Thread's and then the App Thread's tasks until both are idle.
  static void Drain() {
    auto& threads = CThreadManager::GetInstance();
    size_t ran = 0;
    do {
      ran = threads.RunPending(base::threading::kConnectionThread);
      ran += threads.RunPending(base::threading::kAppThread);
    } while (ran > 0);
  }
  // A peer found over Bonjour, with its server in the client's table.
  std::shared_ptr<rux::RemoteAppServer> AddPeer(const std::string& idHash) {
    return applinks_test::AddBonjourPhone(*client, idHash, kApp);
  }

  LogSink log;
  TestIdentity identity;
  SilentInnerCallback inner;
  AppCallback cb;
  applinks_test::FakeConnection conn;
  std::shared_ptr<rux::LocalAppClient> client = MakeClient(&inner, &conn);
};

TEST_F(Join, InvitationsGoThroughTheLinkAndTheirResultsReachTheApp) {
  // A soft-access-point invitation: the link is asked for, the connection manager cannot give it,
  // and the app hears the soft access point's failure; nothing is left running.
  client->inviteConnection(Invite(1, 2, 0));
  EXPECT_EQ(conn.calls, (Lines{"create role 2 channel 0"}));
  EXPECT_EQ(client->links().wlan_purpose_, rux::AppWifiLinks::kWlanPurposeInitialInvite);
  EXPECT_EQ(client->links().invite_info.initial.invite_status, rux::AppWifiLinks::INVITE_STARTING);
  ASSERT_EQ(client->links().onLinkExcepted(rux::ConnectionReason(-1), 7), 0);
  Drain();
  EXPECT_EQ(cb.TakeInvites(), (Lines{"7 -132"}));
  EXPECT_EQ(client->links().invite_info.initial.invite_status, rux::AppWifiLinks::INVITE_IDLE);
  EXPECT_TRUE(client->wlanStopped());

  // Nothing to abort: the app hears nothing.
  client->abortInvitation(Invite(1, 2, 0));
  Drain();
  EXPECT_TRUE(cb.TakeInvites().empty());
  EXPECT_EQ(log.count(rux::log::kInfo, "LocalAppClient", "there is no situation"), 1);
}

TEST_F(Join, RequestsAndTheLinkShareOneRecordAndThePeersJoinReachesItsServer) {
  auto server = AddPeer("PH1");
  ASSERT_TRUE(server);
  const int ep = server->endpointId();
  // The connection requests of this client see what the link writes, and the reverse.
  {
    struct Host : rux::IConnRequestHost {
      explicit Host(rux::LocalAppClient& c) : c(c) {}
      std::shared_ptr<rux::RemoteAppServer> GetRemoteAppServerByEndpointId(int id) override {
        return c.GetRemoteAppServerByEndpointId(id, true);
      }
      std::shared_ptr<rux::RemoteAppServer> LoadServerFromStorage(int) override { return nullptr; }
      void reportConnectionResultOfLevel(int, int, uint32_t, int, const rux::EndpointPtr&) override {}
      void reportConnectionResult(const std::shared_ptr<rux::RemoteAppServer>&, int) override {}
      void ConnectionResultCallback(int, int, int) override {}
      rux::AppBase& ClientApp() override { return c; }
      rux::IGovernor* BtGovernor() override { return nullptr; }
      rux::IGovernor* CoapGovernor() override { return nullptr; }
      int initialInviteStatus() override { return 0; }
      int designatedInviteStatus() override { return 0; }
      rux::LocalAppClient& c;
    } host(*client);
    rux::ConnRequestRouter router(kApp, &host, client.get());
    client->links().initial_invite_pending_ = true;
    client->links().requested_endpoint_id_ = ep;
    EXPECT_TRUE(router.initial_invite_pending_);
    EXPECT_EQ(router.requested_endpoint_id_, ep);
    router.link_role_ = 1;
    router.req_station_ep_id_ = ep;
    EXPECT_EQ(client->links().linkRole(), 1);
    EXPECT_EQ(client->links().req_station_ep_id_, ep);
    router.initial_invite_pending_ = false;
    router.req_station_ep_id_ = -1;
  }

  // A request's soft access point came up: the request goes on and now waits for the peer.
  client->links().wlan_purpose_ = rux::AppWifiLinks::kWlanPurposeRequestSoftAp;
  server->setIdle(false);
  client->links().onWlanStarted(true, 0);
  EXPECT_TRUE(client->links().waiting_client_);

  // The peer joins and leaves the soft access point: its server hears the station's address.
  rux::ConnectionInfo info;
  info.link_type = 1;
  info.wifi.wifisys_info.local_ip = "192.168.49.1";
  info.wifi.wifisys_info.peer_ip = "192.168.49.20";
  info.wifi.wifisys_info.peer_mac = "02:00:00:00:00:20";
  client->links().onWlanConnected(true, info);
  EXPECT_FALSE(client->links().waiting_client_);
  client->links().onWlanConnected(false, info);
  Drain();
  EXPECT_EQ(log.count(rux::log::kInfo, "RemoteAppServer", "client ip:192.168.49.20 disconnected and enter"), 1);
}

TEST_F(Join, AdvancedDisconnectEndsADesignatedInvitationNotYetStarted) {
  auto server = AddPeer("PH2");
  ASSERT_TRUE(server);
  rux::AppWifiLinks& links = client->links();
  links.wlan_purpose_ = rux::AppWifiLinks::kWlanPurposeDesignatedInvite;
  links.invite_info.invite_type = rux::AppWifiLinks::INVITE_TYPE_DESIGNATED;
  links.invite_info.designated.invite_status = rux::AppWifiLinks::INVITE_STARTING;
  client->disconnectFromEndPoint(static_cast<uint32_t>(server->endpointId()), kLevelAdvancedBit, 0);
  EXPECT_EQ(links.invite_info.designated.invite_status, rux::AppWifiLinks::INVITE_IDLE);
  EXPECT_EQ(links.invite_info.invite_type, rux::AppWifiLinks::INVITE_TYPE_NONE);
  EXPECT_EQ(log.count(rux::log::kInfo, "LocalAppClient", "designated invite statemachine not started"), 1);
  // A BASIC-only disconnect leaves the Wi-Fi side alone.
  links.invite_info.designated.invite_status = rux::AppWifiLinks::INVITE_STARTING;
  client->disconnectFromEndPoint(static_cast<uint32_t>(server->endpointId()), 2, 0);
  EXPECT_EQ(links.invite_info.designated.invite_status, rux::AppWifiLinks::INVITE_STARTING);
}

TEST_F(Join, ALinkEventQueuedBeforeTheClientWentAwayKeepsItUntilItRan) {
  ASSERT_EQ(client->links().onLinkTimeout(rux::ConnectionReason(401), 7), 0);
  std::weak_ptr<rux::LocalAppClient> weak = client;
  client.reset();
  EXPECT_FALSE(weak.expired());  // the queued event holds it
  Drain();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
