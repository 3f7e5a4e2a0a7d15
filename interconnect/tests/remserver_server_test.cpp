// The remote app server driven alone: its App and BasicConn workers run by hand, its peer is the
// fake advertising side of remserver_fakes.h. Covers the AUTO and BASIC paths end to end, the
// security exchanges with their faults, the result codes that need no radio, the retransmission
// and time-stamp rules, the wait timer and heartbeat loss, the default-governor rules and the
// setting selection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/timer/clock.h"
#include "testing/support/last_of.h"
#include "log_sink.h"
#include "loop_thread.h"
#include "remserver_fakes.h"

namespace {

using remtest::ConnMsg;
using remtest::Curr;
using remtest::FakeGov;
using remtest::Notification;
using remtest::Supp;
using rux::RemoteAppServer;

constexpr uint16_t kApp = 0x20;

// Records the compare number and the private setting of every initiated callback.
class Callback : public RecordingCallback {
 public:
  void onConnectionInitiated(int a, int e, const rux::AppEndPointInfo* i, int level, const rux::AppConnectionInfo* c,
                             std::string number, const std::string& p) override {
    numbers.push_back(number);
    RecordingCallback::onConnectionInitiated(a, e, i, level, c, number, p);
  }
  std::vector<std::string> numbers;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash("PQRSTUVWXYZ0123456789");
    ep->endpointId = rux::Endpoint::ShortIdHashToEndPointId("PQR");
    ep->verMajor = 1;
    ep->verMinor = 6;
    ep->discType = 2;
    ep->secMode = 2;
    ep->name = "tv";
    rux::BonjourServiceInfo record;
    record.texts[3] = "10.9.0.2";
    record.texts[4] = "56666";
    ep->setBonjourService(record);
    owner.app.appId_ = kApp;
    owner.app.commDataType_ = 4;
    owner.app.suppSetting_ = Supp({{kIp, {}}, {kBt, {}}});
    owner.app.currSetting_ = Curr(kIp);
    port.remoteSupp = Supp({{kIp, {{rux::IP_IPV4_ADDR, "10.9.0.2"}}}});
    port.remoteCurr = Curr(kIp);
    server = std::make_shared<RemoteAppServer>(kApp, &port, &owner, &wifi);
    server->setCallback(&cb);
    server->setEndPoint(ep);
  }
  void Drain() {
    while (workers.Drain(base::threading::kBasicConnThread) + workers.Drain(base::threading::kAppThread) > 0) {
    }
  }
  // The account change as the app manager's task makes it for each client's servers.
  void ChangeAccount() {
    server->clearAccountTrust();
    server->disconnectAdvancedSync();
    server->disconnect();
    server->DisconnectBasicConnection(true, 0);
  }
  // The peer's connection message arrives as a notification of attribute 9.
  void PeerSends(const std::string& name, const std::string& payload = "") {
    server->attrNotification(Notification(kApp, rux::APP_ATTRIBUTE_ID_CONNECT_MSG, ConnMsg(name, ++peerTs, payload)));
    Drain();
  }
  std::vector<std::string> SentNames() {
    std::vector<std::string> names;
    for (const auto& m : port.sentMsgs) names.push_back(m.msg());
    return names;
  }
  // An AUTO request to CONNECTED with both accepts.
  void ConnectAuto() {
    server->RequestConnection(kIp, 4, 0);
    Drain();
    ASSERT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
    server->acceptConnection(true, 0);
    Drain();
    PeerSends("MSG_CON_REMOTE_ACCEPT_CONNECTION");
    ASSERT_EQ(server->GetCurrentState(0), rux::kStateConnected);
  }

  ManualWorkers workers;
  LogSink log;
  remtest::FakePort port;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  Callback cb;
  std::shared_ptr<rux::Endpoint> ep;
  std::shared_ptr<RemoteAppServer> server;
  int64_t peerTs = 1000;
};

// The whole AUTO life: pairing, one compare number on both sides, accepts, payloads both ways,
// disconnect, and a second connection with the stored key.
TEST_F(ServerTest, AutoConnectsPairsExchangesAndReconnectsWithStoredKey) {
  ConnectAuto();
  ASSERT_EQ(cb.numbers.size(), 1u);
  EXPECT_EQ(cb.numbers[0].size(), 6u);
  EXPECT_EQ(cb.numbers[0], port.peer.CompareNumber());
  EXPECT_EQ(ep->getLtk(), port.peer.ltk);
  EXPECT_EQ(SentNames(), (std::vector<std::string>{"MSG_CON_REQUEST_CONNECTION", "MSG_CON_REMOTE_ACCEPT_CONNECTION"}));
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto 0"});
  EXPECT_EQ(port.Count("heartbeat on 10.9.0.2"), 1u);
  EXPECT_TRUE(ep->transEncryptEnabled);

  // Two sends in one millisecond keep distinct time stamps, so the peer keeps both.
  server->sendPayload({'a'});
  server->sendPayload({'b'});
  ASSERT_EQ(port.payloads.size(), 2u);
  EXPECT_LT(port.payloads[0].ts(), port.payloads[1].ts());
  // A write the governor refuses is reported as not sent.
  port.payloadWriteResult = -1;
  server->sendPayload({'c'});
  port.payloadWriteResult = 0;
  // A payload from the peer is delivered once; its retransmission is dropped.
  ConnectionProto::AppPayloadMsg in;
  in.set_ver(262);
  in.set_ts(77);
  in.set_payload(base64::encode("hi"));
  for (int i = 0; i < 2; ++i) {
    server->attrNotification(Notification(kApp, rux::APP_ATTRIBUTE_ID_PAYLOAD, in.SerializeAsString()));
    Drain();
  }
  auto calls = cb.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cb onPayloadSentResult 32 9"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cb onPayloadSentResult 32 -11"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cb onPayloadReceived 32 " + std::to_string(ep->endpointId)), 1);

  server->disconnect();
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
  EXPECT_EQ(test::LastOf(port.sentMsgs).msg(), "MSG_CON_REMOTE_DISCONNECT");
  EXPECT_EQ(port.Count("heartbeat off 10.9.0.2"), 1u);
  EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Idle);

  // With the stored key only authentication runs, and no pairing means no compare number.
  const size_t pairWrites = port.Count("write 8");
  ConnectAuto();
  EXPECT_EQ(port.Count("write 8"), pairWrites);
  EXPECT_EQ(port.Count("write 13"), 2u);
  EXPECT_EQ(cb.numbers.back(), "");
}

// The peer's settings travel under the channel key once authentication passed: the service
// connection reads them with the endpoint's encryption already on, once, and the App Thread has
// no reads left to make.
TEST_F(ServerTest, SettingsAreReadOnceUnderTheChannelKey) {
  std::vector<bool> encrypted;
  port.readHook = [&](uint16_t attr) {
    if (attr == rux::APP_ATTRIBUTE_ID_SUPP_SETTING || attr == rux::APP_ATTRIBUTE_ID_CURR_SETTING)
      encrypted.push_back(ep->transEncryptEnabled);
  };
  ep->transEncryptEnabled = false;
  ConnectAuto();
  EXPECT_EQ(encrypted, (std::vector<bool>{true, true}));
}

// Every pairing draws its own nonce, so re-pairing the same two devices gives a new key.
TEST_F(ServerTest, EveryPairingUsesAFreshNonce) {
  ConnectAuto();
  const std::string first = ep->getLtk();
  server->disconnect();
  Drain();
  ep->setLtk(std::string(32, 'x'));  // a key the peer does not hold: authentication fails, pairing runs
  ConnectAuto();
  ASSERT_EQ(port.peer.nonces.size(), 2u);
  EXPECT_NE(port.peer.nonces[0], port.peer.nonces[1]);
  EXPECT_NE(ep->getLtk(), first);
  EXPECT_EQ(ep->getLtk(), port.peer.ltk);
}

// A re-pairing that replaces a stored key withdraws the trust the app gave the old one.
TEST_F(ServerTest, NewPairingOverAStoredKeyClearsTrust) {
  ep->setLtk(std::string(32, 'k'));
  ep->trusted = true;
  server->RequestConnection(kIp, 4, 0);
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
  EXPECT_EQ(ep->getLtk(), port.peer.ltk);
  EXPECT_FALSE(ep->trusted);
  EXPECT_EQ(test::LastOf(cb.numbers), port.peer.CompareNumber());
}

// A peer that answers pairing wrongly ends the attempt with the code and leaves no half state.
TEST_F(ServerTest, FailedPairingKeepsTheStoredKeyAndLeavesNoHalfState) {
  struct Case {
    const char* name;
    std::function<void(remtest::FakePeer&)> fault;
  };
  const Case cases[] = {
      {"wrong confirmation", [](remtest::FakePeer& p) { p.wrongCb = true; }},
      {"empty read", [](remtest::FakePeer& p) { p.emptyPairRead = true; }},
      {"write fails", [](remtest::FakePeer& p) { p.pairWriteResult = -7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port.peer = remtest::FakePeer();
    c.fault(port.peer);
    ep->setLtk(std::string(32, 'k'));
    ep->trusted = true;
    owner.results.clear();
    server->RequestConnection(kIp, 4, 0);
    Drain();
    EXPECT_EQ(owner.results, std::vector<std::string>{"auto -21"});
    EXPECT_EQ(ep->getLtk(), std::string(32, 'k'));
    EXPECT_TRUE(ep->trusted);
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
    EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Idle);
    EXPECT_TRUE(port.sentMsgs.empty());
    EXPECT_EQ(test::LastOf(port.calls), "disconnect 0");
  }
}

// The request object goes out with the app's settings, passwords included (the peer needs
// them), but its log line carries the settings without any password item.
TEST_F(ServerTest, RequestLogCarriesNoPassword) {
  ep->secMode = 0;
  // The local current setting takes the items of the local supported entry that is selected.
  owner.app.suppSetting_ = Supp({{kIp, {{rux::IP_AP_PWD, "s3cret-pass"}, {rux::IP_AP_SSID, "home"}}}});
  server->RequestConnection(kIp, 4, 0);
  Drain();
  ASSERT_EQ(port.sentMsgs.size(), 1u);
  auto decodeCurr = [](const std::string& object) {
    auto j = nlohmann::json::parse(object);
    return base64::decode(j["currSetting"].get<std::string>(), false);
  };
  EXPECT_NE(decodeCurr(port.sentMsgs[0].payload()).find("s3cret-pass"), std::string::npos);
  int logged = 0;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.text.find("s3cret-pass"), std::string::npos) << l.text;
    const std::string prefix = "targetCurrSetting json_str = ";
    if (l.text.rfind(prefix, 0) == 0) {
      ++logged;
      const std::string curr = decodeCurr(l.text.substr(prefix.size()));
      EXPECT_EQ(curr.find("s3cret-pass"), std::string::npos);
      EXPECT_NE(curr.find("home"), std::string::npos);
    }
  }
  EXPECT_EQ(logged, 1);
}

// The account path: the handshake's failures end the request with their codes and the stored
// key unchanged; a completed handshake stores its key and authenticates with it.
TEST_F(ServerTest, AccountHandshakeOutcomes) {
  struct Case {
    const char* name;
    bool loggedIn;
    std::function<void(remtest::FakeHandshake&, remtest::FakePort&)> setup;
    std::string result;
  };
  const Case cases[] = {
      {"not logged in", false, nullptr, "auto -148"},
      {"no session", true, [](remtest::FakeHandshake&, remtest::FakePort& p) { p.handshake.reset(); }, "auto -149"},
      {"session not prepared", true, [](remtest::FakeHandshake& h, remtest::FakePort&) { h.prepared = false; },
       "auto -149"},
      {"hello not written", true, [](remtest::FakeHandshake&, remtest::FakePort& p) { p.peer.pairWriteResult = -5; },
       "auto -21"},
      {"server check fails", true, [](remtest::FakeHandshake& h, remtest::FakePort&) { h.serverResult = -149; },
       "auto -149"},
      {"no certificate", true, [](remtest::FakeHandshake& h, remtest::FakePort&) { h.cert = false; }, "auto -1"},
      {"empty key", true, [](remtest::FakeHandshake& h, remtest::FakePort&) { h.key.clear(); }, "auto -21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = std::make_shared<remtest::FakeHandshake>();
    port.handshake = hs;
    port.loggedIn = c.loggedIn;
    port.peer = remtest::FakePeer();
    port.calls.clear();
    if (c.setup) c.setup(*hs, port);
    ep->setLtk(std::string(32, 'k'));
    ep->setSrvSecType(0);  // a transport key does not count for the account path
    owner.results.clear();
    server->RequestConnection(kIp, 4, 1);
    Drain();
    EXPECT_EQ(owner.results, std::vector<std::string>{c.result});
    EXPECT_EQ(ep->getLtk(), std::string(32, 'k'));
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
  }
  EXPECT_TRUE(log.has(rux::log::kError, "RemoteAppServer", "negotiationWithAccount, SA_ERROR_NOT_LOGGED, return"));
  EXPECT_TRUE(log.has(rux::log::kError, "RemoteAppServer", "Auth server fail with ret = -149"));

  // Completed: the key and security type are stored, the peer is verified, authentication with
  // the new key passes, and the request goes out.
  auto hs = std::make_shared<remtest::FakeHandshake>();
  port.handshake = hs;
  port.peer = remtest::FakePeer();
  port.peer.ltk = hs->key;
  owner.results.clear();
  server->RequestConnection(kIp, 4, 2);
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
  EXPECT_EQ(ep->getLtk(), hs->key);
  EXPECT_EQ(ep->getSrvSecType(), 2);
  EXPECT_EQ(ep->getCertInfo().commonName, "peer");
  EXPECT_TRUE(hs->verified);
  EXPECT_EQ(port.Count("handshake 3"), 1u);
}

// The account changes (on the App Thread, here the test's) while an AUTO request under the account
// runs its service connection and security step on the BasicConn Thread (here a thread of the
// test's). That work is held at one of its reads until the change is done; the flags that hold it
// are relaxed atomics, which order nothing, so ThreadSanitizer sees every access of the two threads
// to the endpoint that no lock orders. Whatever step the change meets, the previous account's key
// and the key agreed during the change are both gone, the security type is reset, the app heard
// once that the request ended, and the late result of the BasicConn work decides nothing.
TEST_F(ServerTest, AccountChangeDuringTheAccountStepWithdrawsItsTrustAtEveryStep) {
  const std::string oldKey(32, 'o');
  struct Case {
    const char* name;
    bool peerKnowsOldKey;  // else authentication with it fails and the handshake runs
    uint16_t heldAt;       // the read the BasicConn work is held at
  };
  const Case cases[] = {
      {"authenticating with the stored key", true, rux::APP_ATTRIBUTE_ID_APP_AUTH},
      {"reading the settings after authentication", true, rux::APP_ATTRIBUTE_ID_SUPP_SETTING},
      {"waiting for the handshake's server answer", false, rux::APP_ATTRIBUTE_ID_APP_PAIR},
      {"authenticating with the key just agreed", false, rux::APP_ATTRIBUTE_ID_APP_AUTH},
      {"reading the settings after the handshake", false, rux::APP_ATTRIBUTE_ID_SUPP_SETTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = std::make_shared<remtest::FakeHandshake>();
    port.handshake = hs;
    port.loggedIn = true;
    port.peer = remtest::FakePeer();
    port.peer.ltk = c.peerKnowsOldKey ? oldKey : hs->key;
    ep->setTrust({oldKey, 2, rux::CertInfo{"old", "1|2"}});
    owner.results.clear();
    std::atomic<bool> held{false}, release{false};
    bool holding = true;  // only the first such read of the round (BasicConn work only)
    int reads = 0;        // of the held attribute (an authentication reads once per attempt)
    const int heldRead = !c.peerKnowsOldKey && c.heldAt == rux::APP_ATTRIBUTE_ID_APP_AUTH ? 2 : 1;
    port.readHook = [&](uint16_t attr) {
      if (!holding || attr != c.heldAt || ++reads < heldRead) return;
      holding = false;
      held.store(true, std::memory_order_relaxed);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!release.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    };
    server->RequestConnection(kIp, 4, 2);
    std::thread basicConn([&] { workers.Drain(base::threading::kBasicConnThread); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    const bool wasHeld = held.load(std::memory_order_relaxed);
    ChangeAccount();
    release.store(true, std::memory_order_relaxed);
    basicConn.join();
    port.readHook = nullptr;
    Drain();
    ASSERT_TRUE(wasHeld);
    const rux::Endpoint::Trust trust = ep->getTrust();
    EXPECT_EQ(trust.ltk, "");
    EXPECT_EQ(trust.srvSecType, 0);
    EXPECT_EQ(trust.certInfo.commonName, "");
    EXPECT_EQ(owner.results, std::vector<std::string>{"auto -145"});
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
    EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Idle);
  }
}

// The app made a request under the account, and the account changed before the request's work ran
// on the BasicConn Thread (the test runs that thread's tasks only after the change). The change
// ended the request; when its work runs after it, it neither pairs nor stores a key: the key of
// the account that came is agreed only by a request made under it.
TEST_F(ServerTest, RequestWorkThatRunsAfterAnAccountChangeStoresNoKey) {
  struct Case {
    const char* name;
    std::function<void(RemoteAppServer&)> request;
    std::string result;  // the change ended AUTO; BASIC ends with its refused account step
  };
  const Case cases[] = {
      {"AUTO", [](RemoteAppServer& s) { s.RequestConnection(kIp, 4, 2); }, "auto -145"},
      {"BASIC", [](RemoteAppServer& s) { s.RequestBasicConnection(kBt, 0, 2); }, "level1 -149"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = std::make_shared<remtest::FakeHandshake>();
    port.handshake = hs;
    port.loggedIn = true;
    port.peer = remtest::FakePeer();
    port.peer.ltk = hs->key;  // the peer would complete the handshake
    ep->setTrust({std::string(32, 'o'), 2, rux::CertInfo{"old", "1|2"}});
    port.calls.clear();
    owner.results.clear();
    c.request(*server);
    ChangeAccount();  // while the work waits in its queue
    Drain();
    const rux::Endpoint::Trust trust = ep->getTrust();
    EXPECT_EQ(trust.ltk, "");
    EXPECT_EQ(trust.srvSecType, 0);
    EXPECT_EQ(trust.certInfo.commonName, "");
    EXPECT_EQ(port.Count("handshake 3"), 0u);
    EXPECT_FALSE(hs->verified);
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
    EXPECT_EQ(server->GetCurrentState(1), rux::kStateDisconnected);
    EXPECT_EQ(owner.results, std::vector<std::string>{c.result});
  }
  EXPECT_TRUE(log.has(rux::log::kWarning, "RemoteAppServer",
                      "appId:0x20, ep:" + std::to_string(ep->endpointId) +
                          ", the account changed since the request was made: cancelled"));
}

// Result codes that need no radio.
TEST_F(ServerTest, RequestRefusalsReportTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(RemoteAppServer&)> request;
    std::string result;
  };
  const Case cases[] = {
      {"AUTO without a known comm type", [](RemoteAppServer& s) { s.RequestConnection(0x10, 4, 0); }, "auto -4"},
      {"BASIC for IP", [](RemoteAppServer& s) { s.RequestBasicConnection(kIp, 0, 0); }, "level1 -27"},
      {"BASIC for Wi-Fi Direct", [](RemoteAppServer& s) { s.RequestBasicConnection(kP2p, 0, 0); }, "level1 -4"},
      {"ADVANCED for IP", [](RemoteAppServer& s) { s.RequestAdvancedConnection(kIp, 0, 0); }, "level2 -4"},
      {"ADVANCED without the BASIC channel", [](RemoteAppServer& s) { s.RequestAdvancedConnection(kSoftAp, 2, 0); },
       "level2 -21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner.results.clear();
    c.request(*server);
    Drain();
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.front(), c.result);
  }
}

TEST_F(ServerTest, AutoFailuresEndTheRequest) {
  port.connectResult = -3;  // the service cannot be connected
  server->RequestConnection(kIp, 4, 0);
  Drain();
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto -21"});

  // Both remote settings present but nothing in common.
  port.connectResult = 0;
  ep->secMode = 0;
  owner.results.clear();
  port.remoteSupp = Supp({{kSoftAp, {}}});
  server->RequestConnection(kIp, 4, 0);
  Drain();
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto -2"});
}

TEST_F(ServerTest, PayloadsNeedAConnection) {
  server->sendPayload({});
  server->sendPayload({'x'});
  EXPECT_EQ(cb.Take(), std::vector<std::string>{"cb onPayloadSentResult 32 -11"});
  EXPECT_TRUE(port.payloads.empty());
}

// BASIC over the Bluetooth governor: service connection on the BasicConn Thread, the rest on the
// App Thread, the level-1 governor becomes the default, and the peer's disconnect ends it.
TEST_F(ServerTest, BasicConnectsOverBluetoothAndEndsOnPeerDisconnect) {
  ep->secMode = 0;
  ep->discType = 1;
  owner.app.basicCurrSetting_ = Curr(kBt);
  server->RequestBasicConnection(kBt, 0, 0);
  EXPECT_EQ(test::LastOf(port.calls), "bt on");
  Drain();
  ASSERT_EQ(server->GetCurrentState(1), rux::kStateConnectionInitiated);
  EXPECT_EQ(ep->foundByGovernor, FakeGov(1));
  EXPECT_TRUE(server->basicControlUp());
  EXPECT_NE(port.deviceInfo.find("\"basicSupportPair\":true"), std::string::npos);
  PeerSends("MSG_CON_REMOTE_ACCEPT_CONNECTION", R"({"connLevel":"Basic"})");
  server->acceptConnection(true, 1);
  Drain();
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateConnected);
  EXPECT_EQ(owner.results, std::vector<std::string>{"level1 0"});
  EXPECT_EQ(test::LastOf(port.sentMsgs).payload(), R"({"connLevel":"Basic"})");

  PeerSends("MSG_CON_REMOTE_DISCONNECT", R"({"connLevel":"Basic","mode":"Active"})");
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateDisconnected);
  EXPECT_FALSE(server->basicControlUp());
  EXPECT_EQ(ep->GetGovernor(1), nullptr);
  auto calls = cb.Take();
  EXPECT_EQ(test::LastOf(calls), "cb onDisconnection/3 32 " + std::to_string(ep->endpointId));
}

// ADVANCED over the BASIC channel: the request waits in both-accepted for the Wi-Fi link, the
// link's coming up connects it (an old peer's CoAP port is the old one), its loss ends it.
TEST_F(ServerTest, AdvancedWaitsForTheLinkAndEndsWhenItIsLost) {
  ep->secMode = 0;
  ep->discType = 1;
  ep->verMinor = 4;
  owner.app.basicCurrSetting_ = Curr(kBt);
  // Read once with the BASIC request and kept for the session.
  port.remoteSupp = Supp({{kSoftAp, {}}, {kBt, {}}});
  port.remoteCurr = Curr(kSoftAp);
  server->RequestBasicConnection(kBt, 0, 0);
  Drain();
  PeerSends("MSG_CON_REMOTE_ACCEPT_CONNECTION", R"({"connLevel":"Basic"})");
  server->acceptConnection(true, 1);
  Drain();
  ASSERT_EQ(server->GetCurrentState(1), rux::kStateConnected);

  owner.app.commDataType_ = 2;
  owner.app.suppSetting_ = Supp({{kSoftAp, {{rux::WIFI_SOFTAP_SSID, "ours"}}}});
  owner.app.currSetting_ = Curr(kSoftAp);
  owner.results.clear();
  server->RequestAdvancedConnection(kSoftAp, 2, 0);
  Drain();
  ASSERT_EQ(server->GetCurrentState(2), rux::kStateConnectionInitiated);
  EXPECT_EQ(nlohmann::json::parse(test::LastOf(port.sentMsgs).payload())["connLevel"], "Advanced");
  server->acceptConnection(true, 2);
  PeerSends("MSG_CON_REMOTE_ACCEPT_CONNECTION", R"({"connLevel":"Advanced"})");
  EXPECT_EQ(server->GetCurrentState(2), rux::kStateConnectionBothAccepted);
  EXPECT_TRUE(server->waitTimerRunning());

  server->HandleWifiConnectResultForAdvancedConnection(true, "192.168.43.1", "192.168.43.2", false);
  Drain();
  EXPECT_EQ(server->GetCurrentState(2), rux::kStateConnected);
  EXPECT_FALSE(server->waitTimerRunning());
  EXPECT_EQ(ep->getBonjourService().port(), "57777");
  EXPECT_EQ(ep->getBonjourService().ip(), "192.168.43.2");
  EXPECT_EQ(owner.results, std::vector<std::string>{"level2 0"});
  EXPECT_TRUE(server->advancedControlUp());  // added over the link for a 1.4 peer

  server->OnAdvancedWifiLinkDown(rux::kResLinkFailed);
  Drain();
  EXPECT_EQ(server->GetCurrentState(2), rux::kStateDisconnected);
  EXPECT_EQ(test::LastOf(owner.results), "level2 -129");
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateConnected);  // BASIC stays
  EXPECT_EQ(ep->foundByGovernor, FakeGov(1));                   // and takes the default back
}

// An old peer's soft-AP link reports the ADVANCED result straight away; only the same peer's
// leave ends it.
TEST_F(ServerTest, OldPeerSoftApLink) {
  server->OnV1SoftApClientStatusChanged(true, "192.168.43.1", "192.168.43.7", false, kSoftAp);
  EXPECT_TRUE(server->IsAdvancedConnected());
  EXPECT_EQ(ep->getBonjourService().ip(), "192.168.43.7");
  server->OnV1SoftApClientStatusChanged(false, "192.168.43.1", "192.168.43.9", false, kSoftAp);
  EXPECT_TRUE(server->IsAdvancedConnected());
  server->OnV1SoftApClientStatusChanged(false, "192.168.43.1", "192.168.43.7", false, kSoftAp);
  EXPECT_FALSE(server->IsAdvancedConnected());
  EXPECT_EQ(owner.results, (std::vector<std::string>{"level2 0", "level2 8"}));
  EXPECT_TRUE(ep->getBonjourService().empty());
}

TEST_F(ServerTest, BasicBusyAndQueuedDisconnect) {
  server->RequestBasicConnection(kBt, 0, 0);
  server->RequestBasicConnection(kBt, 0, 0);  // still waiting for its service connection
  EXPECT_EQ(owner.results, std::vector<std::string>{"level1 -17"});
  // A disconnect before the service connection started is queued and cancels it.
  server->RequestDisconnectBasicConnection(0);
  Drain();
  EXPECT_EQ(test::LastOf(owner.results), "level1 -21");
  EXPECT_EQ(port.Count("connect 1"), 0u);
  EXPECT_EQ(server->basicPhysicalState(), 0);
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateDisconnected);
}

// An AUTO request that arrives while the service connection runs waits for it; a service result
// after a cancel is dropped.
TEST_F(ServerTest, ServiceConnectionResultsContinueOrAreDropped) {
  ep->secMode = 0;
  wifi.softApOk = true;
  server->RequestConnection(kSoftAp | kIp, 4, 0);  // soft AP first: the service connection starts
  EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Connecting);
  server->RequestAutoConnection(0);  // the soft AP came up before the service connection ended
  Drain();
  EXPECT_TRUE(log.wait(rux::log::kInfo, "RemoteAppServer", "continue request connection"));
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);

  server->disconnect();
  Drain();
  server->RequestConnection(kSoftAp, 4, 0);
  server->DisconnectRequestService();  // cancelled before the result came
  Drain();
  EXPECT_TRUE(log.wait(rux::log::kWarning, "RemoteAppServer", "ignore continue request connection as canceled"));
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
}

// The client's disconnect of every endpoint (an account change) while an AUTO request waits for its
// service connection: the app hears at once that the request ended, and its retry at once is
// decided by its own service connection, not by the late result of the ended one.
TEST_F(ServerTest, RequestEndedWhileItsServiceConnectsReportsAndItsRetryStandsAlone) {
  ep->secMode = 0;
  server->RequestConnection(kIp, 4, 0);
  EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Connecting);
  // What the client's disconnect of every endpoint asks of each server.
  server->disconnectAdvancedSync();
  server->disconnect();
  server->DisconnectBasicConnection(true, 0);
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto -145"});
  EXPECT_EQ(server->serviceConnectState(), rux::ServiceConnectState::Idle);

  port.connectResult = -1;  // the ended connection fails, cut under it
  workers.Drain(base::threading::kBasicConnThread);
  port.connectResult = 0;
  server->RequestConnection(kIp, 4, 0);
  Drain();
  EXPECT_TRUE(log.wait(rux::log::kWarning, "RemoteAppServer", "ignore continue request connection as canceled"));
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto -145"});
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
}

TEST_F(ServerTest, ConnectionMessagesAreHandledOncePerTimeStamp) {
  ConnectAuto();
  // A payload's original delayed past its resend and past the next payload is still a repeat.
  cb.Take();
  ConnectionProto::AppPayloadMsg in;
  in.set_ver(262);
  in.set_payload(base64::encode("hi"));
  for (int64_t ts : {90, 91, 90}) {
    in.set_ts(ts);
    server->attrNotification(Notification(kApp, rux::APP_ATTRIBUTE_ID_PAYLOAD, in.SerializeAsString()));
    Drain();
  }
  auto calls = cb.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cb onPayloadReceived 32 " + std::to_string(ep->endpointId)), 2);
  // A retransmitted disconnect (same name, same stamp) is handled once.
  const std::string msg = ConnMsg("MSG_CON_REMOTE_DISCONNECT", 5000, R"({"mode":"Passive"})");
  server->attrNotification(Notification(kApp, rux::APP_ATTRIBUTE_ID_CONNECT_MSG, msg));
  server->attrNotification(Notification(kApp, rux::APP_ATTRIBUTE_ID_CONNECT_MSG, msg));
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
  EXPECT_EQ(log.count(rux::log::kDebug, "RemoteAppServer", "Receive the same message retransmitted"), 1);
}

TEST_F(ServerTest, HeartbeatLossEndsOnlyAConnectedLevel) {
  auto lost = std::make_shared<rux::HeartbeatContxet>(0, "10.9.0.2");
  server->OnConnectionLost(lost);
  Drain();
  EXPECT_TRUE(log.has(rux::log::kInfo, "RemoteAppServer", "current status is not connected, no need reset"));

  ConnectAuto();
  cb.Take();
  server->OnConnectionLost(lost);
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
  EXPECT_EQ(cb.Take(), std::vector<std::string>{"cb onDisconnection/2 32 " + std::to_string(ep->endpointId)});
  EXPECT_EQ(port.Count("heartbeat off 10.9.0.2"), 1u);
  server->OnConnectionLost(std::make_shared<rux::HeartbeatContxet>(3, ""));
  EXPECT_TRUE(log.has(rux::log::kWarning, "RemoteAppServer", "invalid smType(3)"));
}

// The wait for the soft-AP station runs on the runtime's timer, here on a driven clock.
TEST(ServerTimer, WaitForTheStationEndsTheConnectionAfter22Seconds) {
  LogSink log;
  rux::ManualClock clock;
  ManualWorkers workers;
  LoopThread loop;
  loop.Run([&loop] { rux::Timer::InitLoop(loop.loop()); });
  remtest::FakePort port;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  Callback cb;
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash("PQRSTUVWXYZ0123456789");
  ep->verMajor = 1;
  ep->verMinor = 6;
  ep->discType = 2;
  owner.app.commDataType_ = 0;  // the peer's current setting is taken as it is
  owner.app.suppSetting_ = Supp({{kSoftAp, {}}});
  owner.app.currSetting_ = Curr(kSoftAp);
  port.remoteSupp = Supp({{kSoftAp, {}}});
  port.remoteCurr = Curr(kSoftAp);
  {
    auto server = std::make_shared<RemoteAppServer>(kApp, &port, &owner, &wifi);
    server->setCallback(&cb);
    server->setEndPoint(ep);
    auto drain = [&] {
      while (workers.Drain(base::threading::kBasicConnThread) + workers.Drain(base::threading::kAppThread) > 0) {
      }
    };
    server->RequestConnection(kIp, 0, 0);
    drain();
    server->acceptConnection(true, 0);
    server->attrNotification(
        Notification(kApp, rux::APP_ATTRIBUTE_ID_CONNECT_MSG, ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", 9)));
    drain();
    ASSERT_EQ(server->GetCurrentState(0), rux::kStateConnectionBothAccepted);
    EXPECT_TRUE(server->waitTimerRunning());
    clock.Advance(21999);
    drain();
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnectionBothAccepted);
    clock.Advance(1);
    ASSERT_TRUE(
        log.wait(rux::log::kInfo, "RemoteAppServer", "timeout and enter disconnected status, context Timer.Auto"));
    drain();
    EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
    EXPECT_FALSE(server->waitTimerRunning());
  }
  loop.Stop([] { rux::Timer::DeinitLoop(); });
}

// Which governor is the endpoint's default after control channels come and go.
TEST_F(ServerTest, DefaultGovernorFollowsTheControlChannels) {
  rux::IGovernor* const g1 = FakeGov(1);
  rux::IGovernor* const g2 = FakeGov(0);
  struct Case {
    const char* name;
    rux::IGovernor* start;
    std::vector<int> ops;  // +level brings up, -level tears down
    rux::IGovernor* wantDefault;
    rux::IGovernor* wantG1;
    rux::IGovernor* wantG2;
  };
  const Case cases[] = {
      {"basic up takes an empty default", nullptr, {1}, g1, g1, g2},
      {"basic up leaves the advanced default", g2, {1}, g2, g1, g2},
      {"advanced up wins over basic", nullptr, {1, 2}, g2, g1, g2},
      {"advanced down falls back to basic", nullptr, {1, 2, -2}, g1, g1, nullptr},
      {"advanced down with nothing else", nullptr, {2, -2}, nullptr, g1, nullptr},
      {"basic down clears its governor", nullptr, {1, -1}, nullptr, nullptr, g2},
      {"advanced down while another is default keeps it", g1, {-2}, g1, g1, g2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ep->SetGovernor(1, g1);
    ep->SetGovernor(2, g2);
    ep->foundByGovernor = c.start;
    for (int op : c.ops) op > 0 ? server->OnControlChannelBringUp(op) : server->OnControlChannelTearDown(-op);
    EXPECT_EQ(ep->foundByGovernor, c.wantDefault);
    EXPECT_EQ(ep->GetGovernor(1), c.wantG1);
    EXPECT_EQ(ep->GetGovernor(2), c.wantG2);
    server->OnControlChannelTearDown(1);
    server->OnControlChannelTearDown(2);
  }
}

TEST_F(ServerTest, SessionQueriesAndAnswersByState) {
  EXPECT_EQ(server->GetCurrentState(3), -1);
  EXPECT_EQ(server->GetCurrentState(1), 0);
  EXPECT_EQ(server->getCommTypeForLevel(0), 0);
  EXPECT_EQ(server->getCommTypeForLevel(7), 0);
  server->acceptConnection(true, 1);  // DISCONNECTED: only the trust is stored
  EXPECT_TRUE(ep->trusted);
  EXPECT_EQ(workers.Drain(), 0u);
  server->rejectConnection(5);
  EXPECT_EQ(workers.Drain(), 0u);
}

// The choice of the connection's communication type, as a table.
TEST_F(ServerTest, CommSettingChoice) {
  using rux::SettingItems;
  const SettingItems tdls{{rux::IP_TDLS, "true"}};
  const SettingItems noTdls{{rux::IP_TDLS, "false"}};
  struct Case {
    const char* name;
    uint32_t dataType;
    std::map<uint32_t, SettingItems> remote, local;
    uint32_t want;  // 0: nothing selected
  };
  const Case cases[] = {
      {"short prefers IP over BT", 4, {{kIp, {}}, {kBt, {}}}, {{kIp, {}}, {kBt, {}}}, kIp},
      {"short takes BT, then soft AP", 4, {{kBt, {}}, {kSoftAp, {}}}, {{kBt, {}}, {kSoftAp, {}}}, kBt},
      {"long prefers IP with TDLS on both", 1, {{kIp, tdls}, {kSoftAp, {}}}, {{kIp, tdls}, {kSoftAp, {}}}, kIp},
      {"long takes soft AP over IP without TDLS",
       2,
       {{kIp, noTdls}, {kSoftAp, {}}},
       {{kIp, tdls}, {kSoftAp, {}}},
       kSoftAp},
      {"long takes IP over BT", 1, {{kIp, {}}, {kBt, {}}}, {{kIp, {}}, {kBt, {}}}, kIp},
      {"long takes Wi-Fi Direct over IP", 1, {{kIp, {}}, {kP2p, {}}}, {{kIp, {}}, {kP2p, {}}}, kP2p},
      {"nothing in common", 4, {{kBt, {}}}, {{kIp, {}}}, 0},
      {"unknown data type", 3, {{kIp, {}}}, {{kIp, {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rc = Curr(0);
    auto lc = Curr(0);
    auto got = server->selectCommSetting(Supp(c.remote), rc, Supp(c.local), lc, c.dataType);
    EXPECT_EQ(got ? got->commType : 0u, c.want);
    if (got) {
      EXPECT_EQ(lc->commType, c.want);
    }
  }
  EXPECT_EQ(server->selectCommSetting(nullptr, Curr(0), Supp({}), Curr(0), 4), nullptr);

  // Soft AP: the link values are the local side's, 5 GHz only when both sides say so.
  auto rc = Curr(0);
  auto lc = Curr(0);
  server->selectCommSetting(
      Supp({{kSoftAp, {{rux::WIFI_SOFTAP_5G, "true"}, {rux::WIFI_SOFTAP_SSID, "theirs"}}}}), rc,
      Supp(
          {{kSoftAp, {{rux::WIFI_SOFTAP_5G, "false"}, {rux::WIFI_SOFTAP_SSID, "ours"}, {rux::WIFI_SOFTAP_PWD, "pw"}}}}),
      lc, 1);
  EXPECT_EQ(rc->setting[rux::WIFI_SOFTAP_5G], "false");
  EXPECT_EQ(lc->setting[rux::WIFI_SOFTAP_5G], "false");
  EXPECT_EQ(rc->setting[rux::WIFI_SOFTAP_SSID], "ours");
  EXPECT_EQ(rc->setting[rux::WIFI_SOFTAP_PWD], "pw");
}

TEST_F(ServerTest, EndpointInfoAddressChoice) {
  struct Case {
    const char* v4;
    const char* v6;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.5", "fe80::1", "10.0.0.5"},
      {"", "fe80::1", "fe80::1"},
      {"0.0.0.0", "fe80::1", "0.0.0.0"},
      {"", "", "10.9.0.2"},  // the Bonjour record's
  };
  for (const auto& c : cases) EXPECT_EQ(server->BuildEndpointInfo(c.v4, c.v6).bonjourIp, c.want) << c.v4 << "/" << c.v6;
}

}  // namespace
