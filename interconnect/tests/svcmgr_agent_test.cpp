// The local service agent: remote clients reported through the app manager's server-role delegate
// (called from a worker thread, as the app layer does), by connection level and result code; what
// requests, responses and blocks do by peer state; and the local handshake's state table.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "testing/support/last_of.h"
#include "log_sink.h"
#include "service_manager/service_text.h"
#include "svcmgr_env.h"

namespace {

// Taken lowest first, its three low bytes are 0x56, 0x34 and 0x12. They become the client id's
// prefix when a peer comes without a description, which the lookup test at the end relies on.
constexpr int kClientEp = 0x123456;

// Builds the serialized payload a remote peer sends along when it connects. The client id in it
// becomes the part after the colon in the full id, and the private data comes back in the server's
// report.
std::string Comm(const std::string& clientId, const std::string& priv = "pd") {
  RUXServiceProto::CommunicationData d;
  d.set_clientid(clientId);
  d.set_privatedata(priv);
  return d.SerializeAsString();
}

// The description of a remote peer. Client ids and reports carry just the first three characters
// of idHash, so "xyz1234" with client "cli12345" gives "xyz:cli12345". The bonjourIp is the
// address that v1 requests are matched against and responses are sent to.
rux::AppEndPointInfo ClientPeer() {
  rux::AppEndPointInfo d;
  d.idHash = "xyz1234";
  d.name = "phone";
  d.bonjourIp = "10.0.0.7";
  d.version = 0x00010005;
  d.verifyStatus = 1;
  d.connType = 32;
  return d;
}

// Advertises one hub service, which has two names: the server application knows it as "u-1", while
// the manager files its agent under "abc6", the identity "abc" followed by app id 6. Tests use one
// or the other depending on which side is calling.
struct AgentFixture : ManagerFixture {
  AgentFixture() {
    server = Server("srvA");
    Advertise("srvA", "u-1", kHubType, 1);
    agent = mgr.findServiceAgent("abc6");
  }
  // Runs one delegate call on a worker thread, as the app layer's threads do.
  template <class Fn>
  void FromAppLayer(Fn&& fn) {
    // Joining at once makes the call synchronous: the references captured by the lambda stay
    // valid, and what the call changed is visible to the checks that follow.
    std::thread t([&] { fn(apps.delegate(1)); });
    t.join();
  }
  std::shared_ptr<ServerCb> server;
  std::shared_ptr<rux::ByoServiceAgent> agent;
};

TEST(ByoServiceAgentRemote, ConnectionInitiatedByLevel) {
  struct Case {
    int appId;
    int level;
    // Whether the server gets a report. For the agent's own app 6, level 1 is recorded silently,
    // while the same level for app 4 is reported.
    bool reported;
  } cases[] = {{6, 0, true}, {6, 2, true}, {6, 1, false}, {4, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.appId) + "/" + std::to_string(c.level));
    // A new fixture per row, so that neither a recorded peer nor a report carries over into the
    // next case.
    AgentFixture f;
    const rux::AppEndPointInfo d = ClientPeer();
    rux::AppConnectionInfo params;
    params.connType = 3;
    params.ssid = "net";
    params.peerIp = "10.0.0.8";
    // app 4 is not this agent's app: call the agent itself for it.
    if (c.appId == 6)
      f.FromAppLayer([&](rux::IAppManagerCallback& cb) {
        cb.onConnectionInitiated(6, kClientEp, &d, c.level, c.level ? &params : nullptr, "4711", Comm("cli12345"));
      });
    else
      f.agent->onConnectionInitiated(c.appId, kClientEp, &d, c.level, &params, "4711", Comm("cli12345"));
    // The peer is recorded whatever the level.
    auto rc = f.agent->findRemoteClient("xyz:cli12345");
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->getInfo().app_endpoint_id, kClientEp);
    EXPECT_EQ(f.agent->findRemoteClientByPureId("cli12345"), rc);
    const auto reports = f.server->Reports();
    if (!c.reported) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    // 13 is what the server sees for an initiated connection. Codes passed later to
    // onConnectionResult are reported as they came, as the sequence 13, 0, 5, 8, -3 in the results
    // test shows.
    EXPECT_EQ(r.connresult(), 13);
    EXPECT_EQ(r.serviceid(), "u-1");
    EXPECT_EQ(r.clientid(), "xyz:cli12345");
    EXPECT_EQ(r.endpoint().comparenum(), "4711");
    EXPECT_EQ(r.endpoint().idhash(), "xyz");
    EXPECT_EQ(r.endpoint().quvversion(), 0x00010005);
    EXPECT_EQ(r.connparam().connlevel(), c.level);
    EXPECT_EQ(r.connparam().privatedata(), "pd");
    if (c.level == 0) {
      EXPECT_EQ(r.connparam().conntype(), 32);  // from the description: no configuration
      EXPECT_TRUE(r.connparam().config().empty());
    } else {
      RUXServiceProto::WifiConfig wifi;
      ASSERT_TRUE(wifi.ParseFromString(r.connparam().config()));
      EXPECT_EQ(wifi.ssid(), "net");
      EXPECT_EQ(wifi.remoteip(), "10.0.0.8");
    }
  }
}

TEST(ByoServiceAgentRemote, CommunicationDataThatDoesNotServeIsDropped) {
  AgentFixture f;
  const rux::AppEndPointInfo d = ClientPeer();
  f.FromAppLayer([&](rux::IAppManagerCallback& cb) {
    cb.onConnectionInitiated(6, kClientEp, &d, 0, nullptr, "1", std::string("\xff\xff", 2));
    cb.onConnectionInitiated(6, kClientEp, &d, 0, nullptr, "1", Comm(""));
    // Without a description the prefix is the endpoint id's three low bytes.
    cb.onConnectionInitiated(6, 0x434241, nullptr, 0, nullptr, "1", Comm("cli00001"));
  });
  // 0x434241 read lowest byte first is 0x41, 0x42, 0x43, hence "ABC". The single 13 below belongs
  // to this peer: the unparsable payload and the one with an empty client id produced no report.
  EXPECT_TRUE(f.agent->findRemoteClient("ABC:cli00001"));
  EXPECT_EQ(f.server->Codes(), std::vector<int>{13});
}

// One long scenario in which each part needs the peer state left by the part before: connected by
// result 0, unchanged by 5, disconnected by 8, and finally the service itself stopped. Moving a
// block changes the expected journals and codes.
TEST(ByoServiceAgentRemote, ResultsByCodeThenRequestsResponsesAndBlocks) {
  AgentFixture f;
  const rux::AppEndPointInfo d = ClientPeer();
  f.FromAppLayer([&](rux::IAppManagerCallback& cb) {
    cb.onConnectionInitiated(6, kClientEp, &d, 0, nullptr, "1", Comm("cli12345"));
    cb.onConnectionResult(6, kClientEp, &d, 0, nullptr, 0);
  });
  auto rc = f.agent->findRemoteClient("xyz:cli12345");
  EXPECT_TRUE(rc->getLevelInfo(0).connected);
  EXPECT_EQ(rc->getLevelInfo(0).verified, 1);
  ASSERT_EQ(f.rmi.governor.size(), 1u);
  EXPECT_EQ(f.rmi.governor[0].connStat, 1);
  // The client id and the service id are joined without a separator: "xyz:cli12345" followed by
  // "abc6".
  EXPECT_EQ(f.rmi.governor[0].communication_Identification_, "xyz:cli12345abc6");

  // Requests: a connected v2 peer reaches the server; a v1 request only from a connected address.
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("abc6");
  req.set_clientid("xyz:cli12345");
  EXPECT_EQ(f.mgr.request(req), 1);
  req.set_clientid("qqq:other000");
  EXPECT_EQ(f.mgr.request(req), 0);
  req.set_ip("10.0.0.9");
  EXPECT_EQ(f.mgr.request(req), 0);
  req.set_ip("10.0.0.7");
  EXPECT_EQ(f.mgr.request(req), 1);
  // Four requests were made but two arrive: those answered 0 do not reach the server. The request
  // named "abc6", yet the server sees its own id "u-1".
  EXPECT_EQ(f.server->Take(), (std::vector<std::string>{"request u-1 xyz:cli12345", "request u-1 qqq:other000"}));

  // Responses to a known peer go out as type 3; blocks by the controller's answer.
  RUXServiceProto::RUXResponse resp;
  resp.set_clientid("xyz:cli12345");
  resp.set_serviceid("u-1");
  f.mgr.response("srvA", resp);
  EXPECT_EQ(f.rmi.j.Take(), std::vector<std::string>{"send 3 10.0.0.7 xyz"});
  RUXServiceProto::RUXBlock blk;
  blk.set_clientid("xyz:cli12345");
  blk.set_serviceid("u-1");
  blk.set_sn(5);
  f.mgr.sendBlock("srvA", blk);
  ASSERT_TRUE(f.rmi.last_done);
  // The recording controller keeps the completion callback without running it, so the test
  // finishes the block itself; this call produces the "5 0" entry. With message_result -1 the
  // server is told -14 without any completion, and an unknown client gives -15.
  f.rmi.last_done(0);
  f.rmi.message_result = -1;
  f.mgr.sendBlock("srvA", blk);
  blk.set_clientid("nobody");
  f.mgr.sendBlock("srvA", blk);
  EXPECT_EQ(f.server->Take(), (std::vector<std::string>{"block u-1 xyz:cli12345 5 0", "block u-1 xyz:cli12345 5 -14",
                                                        "block u-1 nobody 5 -15"}));

  // 5 changes nothing but is reported; 8 disconnects, the peer is lost to the event station.
  f.FromAppLayer([&](rux::IAppManagerCallback& cb) {
    cb.onConnectionResult(6, kClientEp, &d, 0, nullptr, 5);
    ASSERT_TRUE(f.agent->findRemoteClient("xyz:cli12345"));
    EXPECT_TRUE(f.agent->findRemoteClient("xyz:cli12345")->isConnected());
    cb.onConnectionResult(6, kClientEp, &d, 0, nullptr, 8);
    cb.onConnectionResult(6, 0x777, &d, 0, nullptr, -3);  // an endpoint nobody initiated
    cb.onDisconnection(6, kClientEp);
  });
  EXPECT_FALSE(rc->isConnected());
  // The last 8 comes from onDisconnection, although result 8 had already disconnected the peer.
  // The server thus hears of the loss twice, while the event station is told just once, as checked
  // below. The entry at index 4 is the -3 for endpoint 0x777, which has no client to name.
  ASSERT_EQ(f.server->Codes(), (std::vector<int>{13, 0, 5, 8, -3, 8}));
  EXPECT_EQ(f.server->Reports()[4].clientid(), "");
  const auto station = f.station.j.Take();
  EXPECT_EQ(std::count(station.begin(), station.end(), "clientUnregister xyz:cli12345"), 1);
  EXPECT_EQ(f.rmi.governor.back().connStat, 2);
  // The address is cleared so that the request is judged by its client id alone; the peer is still
  // on record but disconnected, so the answer is 0.
  req.set_ip("");
  req.set_clientid("xyz:cli12345");
  EXPECT_EQ(f.mgr.request(req), 0);

  // Stopping the service tells the governor the peer is gone and keeps the record.
  f.rmi.governor.clear();
  f.mgr.stopAdvertising("srvA", "u-1");
  ASSERT_EQ(f.rmi.governor.size(), 1u);
  EXPECT_EQ(f.rmi.governor[0].connStat, 2);
  EXPECT_TRUE(f.agent->findRemoteClient("xyz:cli12345"));
}

// The pure id must match whole, so "cli1234" does not find "cli12345", and findRemoteClient wants
// the prefix as well.
TEST(ByoServiceAgentRemote, PeerLookups) {
  AgentFixture f;
  const rux::AppEndPointInfo d = ClientPeer();
  f.agent->onConnectionInitiated(6, kClientEp, &d, 0, nullptr, "1", Comm("cli12345"));
  EXPECT_TRUE(f.agent->findRemoteClientByPureId("cli12345"));
  EXPECT_FALSE(f.agent->findRemoteClientByPureId("cli1234"));
  EXPECT_FALSE(f.agent->findRemoteClient("cli12345"));
}

// The local handshake, one case per row: who posts which code, the reports the server sees, the end state.
TEST(ByoServiceAgentLocal, HandshakeStateTable) {
  enum Who { kClient, kService };
  // For the client, 1 asks for a connection, 2 accepts, 3 rejects and 0 disconnects, all through
  // onClientConnectStatus. For the service, 4, 5 and 0 select the manager's accept, reject or
  // disconnect call.
  struct Step {
    Who who;
    int code;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> reports;
    // Final status of the state manager: 6 is connected, 0 is back at the start.
    int end;
  } cases[] = {
      {"service accepts first", {{kClient, 1}, {kService, 4}, {kClient, 2}}, {13, 0}, 6},
      {"client accepts first", {{kClient, 1}, {kClient, 2}, {kService, 4}}, {13, 0}, 6},
      {"client rejects", {{kClient, 1}, {kClient, 3}}, {13, 8}, 0},
      {"service rejects after accepting", {{kClient, 1}, {kService, 4}, {kService, 5}}, {13, 8}, 0},
      {"client rejects after service accepted", {{kClient, 1}, {kService, 4}, {kClient, 3}}, {13, 8}, 0},
      {"a connect request in Connected is ignored", {{kClient, 1}, {kService, 4}, {kClient, 2}, {kClient, 1}},
       {13, 0}, 6},
      {"accept without a request is ignored", {{kService, 4}, {kClient, 2}}, {}, 0},
      {"client disconnects when connected: reported twice",
       {{kClient, 1}, {kService, 4}, {kClient, 2}, {kClient, 0}}, {13, 0, 8, 8}, 0},
      {"service disconnects when connected", {{kClient, 1}, {kService, 4}, {kClient, 2}, {kService, 0}},
       {13, 0, 8}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture f;
    auto local = std::make_shared<LocalClient>(&f.mgr, "loc00001");
    ASSERT_EQ(f.mgr.fileClientAgent(local), 0);
    for (const auto& s : c.steps) {
      if (s.who == kClient) {
        f.agent->onClientConnectStatus("loc00001", s.code);
      } else if (s.code == 4) {
        f.mgr.acceptClientConnection("srvA", "u-1", "loc00001", 0);
      } else if (s.code == 5) {
        f.mgr.rejectClientConnection("srvA", "u-1", "loc00001", 0);
      } else {
        f.mgr.disconnectClient("srvA", "u-1", "loc00001", 0);
      }
      // The service worker runs by hand, so a posted step takes effect here. Draining after every
      // step has each code handled in the state the previous one produced.
      f.Drain(base::threading::kServiceThread);
    }
    EXPECT_EQ(f.server->Codes(), c.reports);
    ASSERT_TRUE(f.agent->getServiceConnectStateMgr("loc00001"));
    EXPECT_EQ(f.agent->getServiceConnectStateMgr("loc00001")->status(), c.end);
    for (const auto& r : f.server->Reports()) {
      EXPECT_EQ(r.clientid(), "loc00001");
      EXPECT_EQ(r.endpoint().idhash(), "abc");
    }
  }
}

TEST(ByoServiceAgentLocal, ServiceSideStepsReachTheClientAndStopTellsItZero) {
  AgentFixture f;
  auto local = std::make_shared<LocalClient>(&f.mgr, "loc00001");
  f.mgr.fileClientAgent(local);
  f.agent->onClientConnectStatus("loc00001", 1);
  f.mgr.acceptClientConnection("srvA", "u-1", "loc00001", 0);
  f.Drain(base::threading::kServiceThread);
  auto mgr = f.agent->getServiceConnectStateMgr("loc00001");
  f.mgr.stopAdvertising("srvA", "u-1");
  // The client is told of the service's accept (4) and of the stop (0); its own request (1) is not
  // echoed back to it.
  EXPECT_EQ(local->j.Take(), (std::vector<std::string>{"sync abc6 4", "sync abc6 0"}));
  // The manager is dropped: messages still queued for it run no code.
  mgr->sendMessage(1, nullptr);
  // This was the reference keeping the state manager alive after the stop. The drain still counts
  // the queued message although its target is gone.
  mgr.reset();
  EXPECT_EQ(f.Drain(base::threading::kServiceThread), 1u);
}

TEST(ByoServiceAgentLocal, AppTaskRunnerDropsMessagesOfAGoneRunner) {
  ManagerFixture f;
  struct Runner : rux::AppTaskRunner {
    Runner() : AppTaskRunner(base::threading::kServiceThread) {}
    void processMessage(int msg, const std::shared_ptr<rux::FlexMap>& data) override {
      // Throws before recording, so 3 does not appear in seen and the 4 sent after it shows that
      // the worker carried on.
      if (msg == 3) throw std::out_of_range("stoi");
      seen.push_back(msg);
      empty.push_back(data == nullptr);
    }
    std::vector<int> seen;
    std::vector<bool> empty;
  };
  auto r = std::make_shared<Runner>();
  std::thread a([&] { r->sendMessage(1, nullptr); });
  std::thread b([&] { r->sendMessage(2, std::make_shared<rux::FlexMap>()); });
  a.join();
  b.join();
  f.Drain(base::threading::kServiceThread);
  std::vector<int> seen = r->seen;
  // The two threads post in no fixed order, so the copy is sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // A message whose handling throws is logged and the next one still runs.
  LogSink log;
  r->sendMessage(3, nullptr);
  r->sendMessage(4, nullptr);
  f.Drain(base::threading::kServiceThread);
  EXPECT_EQ(test::LastOf(r->seen), 4);
  EXPECT_TRUE(log.has(rux::log::kError, "AppTaskRunner", "Exception stoi"));
  // A runner let go while its message waits: the queued message does not keep it alive, so it
  // runs none of the runner's code.
  auto gone = std::make_shared<Runner>();
  // Watches without owning: if the queued message held a strong reference, the runner would not be
  // expired after the reset.
  const std::weak_ptr<Runner> watch = gone;
  gone->sendMessage(5, nullptr);
  gone.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(f.Drain(base::threading::kServiceThread), 1u);
  // Sending needs a shared_ptr owner to take a weak reference from, so a runner on the stack
  // throws instead of queueing.
  Runner unowned;
  EXPECT_THROW(unowned.sendMessage(1, nullptr), std::bad_weak_ptr);
  rux::RUXServiceAgent fresh;
  // Defaults of an agent nobody has configured: -1 marks values not yet known, and the port is the
  // agent's own 55683, not the 55723 (0xD9AB) of the recording controller.
  const rux::AgentEndpointInfo info = fresh.getInfo();
  EXPECT_EQ(info.rmi_port, 55683);
  EXPECT_EQ(info.app_endpoint_id, -1);
  EXPECT_EQ(info.verify_status, -1);
  EXPECT_EQ(info.aux_int_4, 2147483647);
}

TEST(ByoServiceAgentLookups, RemoteClientForServiceByFullOrPureId) {
  // The lookup functions take no manager argument, so this test works on the process-wide instance
  // instead of a fixture. That instance outlives the test, hence the separate ids and the
  // unregistering at the end.
  auto& mgr = rux::ServiceManagerV2::GetInstance();
  mgr.setIdentity("abc", "dev");
  auto server = std::make_shared<ServerCb>("lookupSrv");
  mgr.registerRuxServerProc(server);
  RUXServiceProto::RUXService s;
  s.set_serviceid("u-look");
  s.set_type("urn:lookup");
  mgr.startAdvertising("lookupSrv", s, 0, 4, 0);
  auto agent = mgr.findServiceAgent("u-look");
  ASSERT_TRUE(agent);
  agent->onConnectionInitiated(6, kClientEp, nullptr, 1, nullptr, "1", Comm("cli12345"));
  // No description was passed, so the prefix is made of kClientEp's three low bytes.
  const std::string full = std::string("\x56\x34\x12") + ":cli12345";
  EXPECT_TRUE(rux::getRemoteClientForService(full, "u-look"));
  EXPECT_TRUE(rux::getRemoteClientForService("cli12345", "u-look"));
  EXPECT_FALSE(rux::getRemoteClientForService("cli:12345", "u-look"));  // 9 characters with ':' : full, unknown
  EXPECT_FALSE(rux::getRemoteClientForService("cli12345", "u-none"));
  EXPECT_FALSE(rux::getRemoteServiceForClient("nobody", "u-look"));
  mgr.unRegisterRuxServerProc("lookupSrv");
}

}  // namespace
