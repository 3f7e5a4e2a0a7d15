// The remote app server against the advertising side's remote app client, both real, in one
// process: every attribute write and read of the server reaches the client's entry points, every
// notification of the client reaches the server. A connection must end with both sides holding
// one key and showing one compare number.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "appmanager/remote_app_client.h"
#include "remote_client_link.h"
#include "remserver_fakes.h"
#include "testing/support/temp_dir.h"

namespace {

// Server and client call each other directly: CrossPort turns the server's writes and reads into
// client calls, and the link's onNotify turns client notifications into server attributes. The two
// sides need different identities in one process, so the client's device is described by the
// process-wide ZebIdentity while the server takes its id hash and key pair from the fake port. The
// fixture builds both endpoint records, then the client, then the server. The workers move when
// Drain is called, so a test acts first, drains, and then compares the sides.
constexpr uint16_t kCrossApp = 1;

// The advertising side's app: records the compare number it is shown.
class PeerApp : public RecordingCallback {
 public:
  // The number is kept before the base class handles the call, so numbers holds one entry for each
  // time the app is asked, empty ones included.
  void onConnectionInitiated(int a, int e, const rux::AppEndPointInfo* i, std::string number,
                             const std::string& p) override {
    numbers.push_back(number);
    RecordingCallback::onConnectionInitiated(a, e, i, number, p);
  }
  void onPayloadReceived(int, int, const std::vector<uint8_t>& p) override {
    payloads.emplace_back(p.begin(), p.end());
  }
  std::vector<std::string> numbers;
  std::vector<std::string> payloads;
};

// The server's callback has its own signature with a level and connection info, so it needs a
// recorder separate from PeerApp; the lists have the same form and can be compared directly.
class ServerCallback : public RecordingCallback {
 public:
  void onConnectionInitiated(int a, int e, const rux::AppEndPointInfo* i, int level, const rux::AppConnectionInfo* c,
                             std::string number, const std::string& p) override {
    numbers.push_back(number);
    RecordingCallback::onConnectionInitiated(a, e, i, level, c, number, p);
  }
  void onPayloadReceived(int, int, const std::vector<uint8_t>& p) override {
    payloads.emplace_back(p.begin(), p.end());
  }
  std::vector<std::string> numbers;
  std::vector<std::string> payloads;
};

// Writes and reads of the server go to the client as the attribute manager would hand them.
class CrossPort : public remtest::FakePort {
 public:
  // The client runs inside the server's write call, on the same thread, so a notification it sends
  // at once reaches the server before Write returns. The result is 0 whatever the client made of
  // the value; a refusal shows in later reads or messages. client must be set before the first
  // call.
  int Write(uint16_t, uint16_t attr, const rux::Bytes& v, const rux::EndpointPtr&, int) override {
    switch (attr) {
      case rux::APP_ATTRIBUTE_ID_DEVICE_INFO:
        client->deviceInfo(v, me);
        break;
      case rux::APP_ATTRIBUTE_ID_APP_PAIR:
        client->OnPairMsgWritten(v);
        break;
      case rux::APP_ATTRIBUTE_ID_APP_AUTH:
        client->onAuthWritten(v);
        break;
      case rux::APP_ATTRIBUTE_ID_CONNECT_MSG:
        client->OnConnectMsgReceived(v, me);
        break;
      case rux::APP_ATTRIBUTE_ID_PAYLOAD:
        client->OnPayloadReceived(v);
        break;
      default:
        break;
    }
    return 0;
  }
  // Pairing and authentication answers come from the client's own state. Settings come from the
  // advertising app, and one that is not set reads as empty bytes, as does an attribute not named
  // here.
  rux::Bytes Read(uint16_t, uint16_t attr, const rux::EndpointPtr&, int) override {
    if (attr == rux::APP_ATTRIBUTE_ID_APP_PAIR) return client->OnPairMsgRead();
    if (attr == rux::APP_ATTRIBUTE_ID_APP_AUTH) return client->onAuthRead(0);
    std::string s;
    if (attr == rux::APP_ATTRIBUTE_ID_SUPP_SETTING && parent->suppSetting_) s = parent->suppSetting_->Serialize(true);
    if (attr == rux::APP_ATTRIBUTE_ID_CURR_SETTING && parent->currSetting_) s = parent->currSetting_->Serialize(true);
    return rux::Bytes(s.begin(), s.end());
  }
  std::shared_ptr<rux::RemoteAppClient> client;
  std::shared_ptr<rux::Endpoint> me;  // the advertising side's record of this device
  rux::AppBase* parent = nullptr;
};

class Cross : public ::testing::Test {
 protected:
  // The environment is prepared once for the suite, before SetUp first asks for the identity
  // singleton. Putting the stub directory first in PATH makes its programs win over installed ones
  // of the same name, and child processes inherit both variables.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ruxcross");
    std::ofstream(dir_->path() + "/rvget_uid") << "4242\n";
    std::ofstream(dir_->path() + "/rvget_did") << "device-1\n";
    setenv("PATH", (std::string(TESTING_DIR) + "/rux_stubs:" + getenv("PATH")).c_str(), 1);
    setenv("RUX_STUB_CONTROL", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto& identity = rux::ZebIdentity::getInstance();
    // Both endpoint records and the pairing depend on this identity, so a missing key ends the
    // setup here instead of showing later as a failed handshake.
    ASSERT_FALSE(identity.getPublicKey().empty());
    // The advertising device's record on this side, and this device's record on that side.
    ep = std::make_shared<rux::Endpoint>();
    // The hash, the endpoint id and the port's longIdHash must name the same device, so all three
    // are taken from the identity.
    ep->setIdHash(identity.getIdHash());
    ep->endpointId = rux::Endpoint::ShortIdHashToEndPointId(identity.getShortIdHash());
    ep->verMajor = 1;
    ep->verMinor = 6;
    ep->discType = 2;
    ep->secMode = 2;
    port.longIdHash = identity.getIdHash();
    port.me = std::make_shared<rux::Endpoint>();
    port.me->setIdHash(port.LocalIdHash());
    // LocalIdHash starts with "ABC", and those three characters give the endpoint id, as the short
    // hash does for the other record.
    port.me->endpointId = rux::Endpoint::ShortIdHashToEndPointId(port.LocalIdHash().substr(0, 3));
    // The link's isCoapGovernor compares addresses, so this must be the same object that link.coap
    // is given below.
    port.me->foundByGovernor = &coap;  // this device reached it over CoAP
    parent.suppSetting_ = remtest::Supp({{kIp, {}}});
    parent.currSetting_ = remtest::Curr(kIp);
    // The lambda looks up server when it is called, so it can be installed before the server
    // exists; a notification sent before the server is made would find a null pointer.
    link.onNotify = [this](uint16_t number, const rux::Bytes& value, const std::shared_ptr<rux::Endpoint>&) {
      server->attrNotification(remtest::Notification(kCrossApp, number, std::string(value.begin(), value.end())));
      return 0;
    };
    link.coap = &coap;
    port.client = rux::RemoteAppClient::Create(kCrossApp, &parent, port.me, &peerApp, link.Link());
    port.parent = &parent;
    owner.app.commDataType_ = 4;
    owner.app.suppSetting_ = remtest::Supp({{kIp, {}}});
    owner.app.currSetting_ = remtest::Curr(kIp);
    server = std::make_shared<rux::RemoteAppServer>(kCrossApp, &port, &owner, &wifi);
    server->setCallback(&serverApp);
    server->setEndPoint(ep);
  }
  // Both sides are released first, then the workers are drained, so tasks still queued run while
  // the port, link and owner they may use exist.
  void TearDown() override {
    server.reset();
    port.client.reset();
    Drain();
  }
  void Drain() {
    // Both workers are drained in each round because a task on one can queue work for the other.
    while (workers.Drain(base::threading::kBasicConnThread) + workers.Drain(base::threading::kAppThread) > 0) {
    }
  }

  static test_support::TempDir* dir_;
  StubGovernor coap{rux::QUV_DISC_TYPE_IP_BONJOUR, 32};
  ManualWorkers workers;
  // Declared before port, which holds the client: members are destroyed in reverse order, and the
  // link's lambdas point into this object.
  RemoteClientLinkStandIn link;  // the advertising side's client notifies the server through it
  CrossPort port;
  rux::AppBase parent;
  PeerApp peerApp;
  ServerCallback serverApp;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  std::shared_ptr<rux::Endpoint> ep;
  std::shared_ptr<rux::RemoteAppServer> server;
};
test_support::TempDir* Cross::dir_ = nullptr;

TEST_F(Cross, BothSidesHoldOneKeyShowOneNumberAndExchangePayloads) {
  // The first connection has no stored key, so it goes through pairing as well as authentication.
  server->RequestConnection(kIp, 4, 0);
  Drain();
  ASSERT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
  ASSERT_EQ(serverApp.numbers.size(), 1u);
  ASSERT_EQ(peerApp.numbers.size(), 1u);
  EXPECT_EQ(serverApp.numbers[0].size(), 6u);
  // Each side works out the number on its own; equal text shows that both saw the same keys and
  // nonces.
  EXPECT_EQ(serverApp.numbers[0], peerApp.numbers[0]);
  EXPECT_EQ(ep->getLtk().size(), 32u);
  // The key is kept in each side's endpoint record, not in the server or client alone, which is
  // what the second connection below relies on.
  EXPECT_EQ(ep->getLtk(), port.me->getLtk());

  // Both apps have to accept; the drain then carries the two answers across.
  server->acceptConnection(true, 0);
  port.client->acceptConnection(true);
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateConnected);
  EXPECT_EQ(owner.results, std::vector<std::string>{"auto 0"});

  // Two messages in a row check that order is kept and that they arrive as separate payloads.
  server->sendPayload({'p', 'i', 'n', 'g'});
  server->sendPayload({'p', 'i', 'n', 'g', '2'});
  port.client->sendPayload({'p', 'o', 'n', 'g'});
  Drain();
  EXPECT_EQ(peerApp.payloads, (std::vector<std::string>{"ping", "ping2"}));
  EXPECT_EQ(serverApp.payloads, std::vector<std::string>{"pong"});

  server->disconnect();
  Drain();
  EXPECT_EQ(server->GetCurrentState(0), rux::kStateDisconnected);
  EXPECT_EQ(port.client->GetCurrentState(), 0);

  // Again with the stored key: authentication only, no number on either side.
  server->RequestConnection(kIp, 4, 0);
  Drain();
  ASSERT_EQ(server->GetCurrentState(0), rux::kStateConnectionInitiated);
  EXPECT_EQ(serverApp.numbers.back(), "");
  // A count of two shows that the peer app was asked again; the empty last entry then belongs to
  // this attempt and is not a missing callback.
  ASSERT_EQ(peerApp.numbers.size(), 2u);
  EXPECT_EQ(peerApp.numbers.back(), "");
}

}  // namespace
