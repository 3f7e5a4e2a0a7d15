// BASIC over the classic Bluetooth governor: the real governor and attribute manager over a fake
// platform object that plays the advertising side's attributes, driven by the remote app server
// through the runtime port.
#include <gtest/gtest.h>

#include "appmanager/remote_server_runtime_port.h"
#include "governor/bt/bt_governor.h"
#include "log_sink.h"
#include "remserver_fakes.h"

namespace {

using rux::Attribute;
using rux::Endpoint;

// A Basic connection is taken from request to accept to disconnect, with the server's attribute
// traffic passing through BtPort, the real runtime port and the real attribute manager to the
// Bluetooth governor. The governor ends in FakeBtPlatform, which answers reads from two settings
// strings and keeps what is written. Identity, names and key calls do not take that path: BtPort
// inherits them from the fake port. Work posted to the two workers waits until the test drains
// them, so checks made after a drain see settled state.
constexpr uint16_t kBtApp = 62;  // an allowed app id

// The peer's side of the link: frames answers as the attribute manager expects (16-bit length,
// low byte first) and records what was written, by attribute id.
class FakeBtPlatform : public StubGovernorOf<rux::BtPlatformGovernor> {
 public:
  // ReadAttribute and WriteAttribute must both follow the two-byte length frame, since the real
  // attribute manager sits directly above them.
  FakeBtPlatform() : StubGovernorOf(rux::QUV_DISC_TYPE_BT, 4) {}
  int ConnectService(uint16_t, std::shared_ptr<Endpoint>) override {
    ++connects;
    return 0;
  }
  int DisconnectService(uint16_t, std::shared_ptr<Endpoint>) override {
    ++disconnects;
    return 0;
  }
  // Ids other than the two settings leave v empty, so the answer is the bare frame 00 00 and the
  // read still succeeds.
  int ReadAttribute(std::shared_ptr<Attribute> a, std::shared_ptr<Endpoint>) override {
    const uint16_t id = rux::GetUuidLow16(a->uuid);
    std::string v;
    if (id == rux::APP_ATTRIBUTE_ID_SUPP_SETTING) v = supp;
    if (id == rux::APP_ATTRIBUTE_ID_CURR_SETTING) v = curr;
    // The braces build a two-character string holding the length: a 300-byte value (0x012C) starts
    // with 2C 01.
    std::string framed{static_cast<char>(v.size() & 0xFF), static_cast<char>(v.size() >> 8)};
    framed += v;
    a->value.assign(framed.begin(), framed.end());
    return 0;
  }
  int WriteAttribute(std::shared_ptr<Attribute> a, std::shared_ptr<Endpoint>) override {
    const uint16_t id = rux::GetUuidLow16(a->uuid);
    // A value shorter than the length prefix is refused, which also keeps begin() + 2 below from
    // passing the end.
    if (a->value.size() < 2) return -1;
    written[id].push_back(std::string(a->value.begin() + 2, a->value.end()));
    return 0;
  }
  int SetAttributeNotification(std::shared_ptr<Attribute> a, std::shared_ptr<Endpoint>) override {
    notified.push_back(rux::GetUuidLow16(a->uuid));
    return 0;
  }
  void SetGovernorCallback(rux::IBtGovernorCallback*) override {}
  void GetLocalBtAddress(uint8_t* buffer, size_t length) override { std::fill(buffer, buffer + length, 0xA0); }

  std::string supp, curr;
  int connects = 0;
  int disconnects = 0;
  std::map<uint16_t, std::vector<std::string>> written;
  std::vector<uint16_t> notified;
};

// Attribute operations go through the real port; the identity stays the fake's.
class BtPort : public remtest::FakePort {
 public:
  // Holds a reference, so the real port must outlive this one; the test declares it first.
  explicit BtPort(rux::RuntimeRemoteServerPort& real) : real_(real) {}
  int ConnectService(uint16_t a, const rux::EndpointPtr& ep, uint32_t level) override {
    return real_.ConnectService(a, ep, level);
  }
  int DisconnectService(uint16_t a, const rux::EndpointPtr& ep, uint32_t level) override {
    return real_.DisconnectService(a, ep, level);
  }
  int SetNotification(uint16_t a, uint16_t attr, const rux::EndpointPtr& ep, uint32_t level) override {
    return real_.SetNotification(a, attr, ep, level);
  }
  int Write(uint16_t a, uint16_t attr, const rux::Bytes& v, const rux::EndpointPtr& ep, int level) override {
    return real_.Write(a, attr, v, ep, level);
  }
  rux::Bytes Read(uint16_t a, uint16_t attr, const rux::EndpointPtr& ep, int level) override {
    return real_.Read(a, attr, ep, level);
  }
  rux::IGovernor* Coap() override { return real_.Coap(); }
  rux::IGovernor* Bt() override { return real_.Bt(); }
  void SetBtEpConnected(const std::string& key, bool on) override { real_.SetBtEpConnected(key, on); }

 private:
  rux::RuntimeRemoteServerPort& real_;
};

TEST(ServerOverBluetooth, BasicConnectsAndDisconnectsThroughTheGovernor) {
  LogSink log;
  ManualWorkers workers;
  // The attribute manager and the runtime port below keep pointers to this governor, so it is
  // declared before them and destroyed after them.
  rux::BtGovernor bt;
  auto platformOwned = std::make_unique<FakeBtPlatform>();
  // SetPlatform takes the ownership; the raw pointer stays usable for the checks because bt lives
  // to the end of the test.
  FakeBtPlatform* platform = platformOwned.get();
  bt.SetPlatform(std::move(platformOwned));
  rux::AttributeManager attrs(nullptr, &bt, nullptr);
  // FakeGov(0) is an address to compare, not an object to call, so the connection has to stay on
  // Bluetooth.
  rux::RuntimeRemoteServerPort real(&attrs, remtest::FakeGov(0), &bt);
  BtPort port(real);
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  RecordingCallback cb;
  platform->supp = remtest::Supp({{kBt, {}}})->Serialize(true);
  platform->curr = remtest::Curr(kBt)->Serialize(true);

  auto ep = std::make_shared<Endpoint>();
  ep->setIdHash("PQRSTUVWXYZ0123456789");
  // The endpoint id comes from the first three characters of the id hash set just above, so the
  // two describe one device.
  ep->endpointId = Endpoint::ShortIdHashToEndPointId("PQR");
  ep->verMajor = 1;
  ep->verMinor = 6;
  ep->discType = 1;
  ep->secMode = 0;
  owner.app.basicCurrSetting_ = remtest::Curr(kBt);
  auto server = std::make_shared<rux::RemoteAppServer>(kBtApp, &port, &owner, &wifi);
  server->setCallback(&cb);
  server->setEndPoint(ep);
  auto drain = [&] {
    // A task on one worker may post to the other, so rounds repeat until both report nothing run;
    // one pass could leave work behind.
    while (workers.Drain(base::threading::kBasicConnThread) + workers.Drain(base::threading::kAppThread) > 0) {
    }
  };

  server->RequestBasicConnection(kBt, 0, 0);
  // Checked before the drain: the governor's status is switched within the request call itself,
  // not by a queued task.
  EXPECT_TRUE(log.has(rux::log::kInfo, "RemoteAppServer", "setBasicStatusToGovernor BASIC true"));
  drain();
  // Without an accept the connection rests at this state, which lets the test look at what the
  // setup wrote.
  ASSERT_EQ(server->GetCurrentState(1), rux::kStateConnectionInitiated);
  EXPECT_EQ(platform->connects, 1);
  // Comparing the whole vector fixes the order of the subscriptions as well as their number.
  EXPECT_EQ(platform->notified, (std::vector<uint16_t>{6, 11, 9}));
  // The size is asserted before the element is used: operator[] on the map makes an empty list for
  // an id that was not written. The stored text has lost its length prefix and parses as JSON
  // directly.
  ASSERT_EQ(platform->written[rux::APP_ATTRIBUTE_ID_DEVICE_INFO].size(), 1u);
  auto info = nlohmann::json::parse(platform->written[rux::APP_ATTRIBUTE_ID_DEVICE_INFO][0]);
  EXPECT_EQ(info["connLevel"], "Basic");
  EXPECT_EQ(info["commType"], 1);
  ASSERT_EQ(platform->written[rux::APP_ATTRIBUTE_ID_CONNECT_MSG].size(), 1u);
  ConnectionProto::ConnectionMsg request;
  ASSERT_TRUE(request.ParseFromString(platform->written[rux::APP_ATTRIBUTE_ID_CONNECT_MSG][0]));
  EXPECT_EQ(request.msg(), "MSG_CON_REQUEST_CONNECTION");
  EXPECT_EQ(nlohmann::json::parse(request.payload())["connLevel"], "Basic");

  // The fake platform ignores the governor callback and cannot push a notification, so the peer's
  // accept is handed to the server directly.
  server->attrNotification(
      remtest::Notification(kBtApp, rux::APP_ATTRIBUTE_ID_CONNECT_MSG,
                            remtest::ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", 1, R"({"connLevel":"Basic"})")));
  // Connected needs the local accept as well as the peer's; both are in before the workers run.
  server->acceptConnection(true, 1);
  drain();
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateConnected);
  // The "level1" prefix shows that the result came through ConnectionResultCallback; the owner's
  // other report would read "auto 0".
  EXPECT_EQ(owner.results, std::vector<std::string>{"level1 0"});

  // The app's disconnect tells the peer and lets the link go.
  server->RequestDisconnectBasicConnection(0);
  drain();
  EXPECT_EQ(server->GetCurrentState(1), rux::kStateDisconnected);
  ConnectionProto::ConnectionMsg bye;
  // Connect messages pile up in one list with the request at index 0, so the farewell is taken
  // from the back.
  ASSERT_TRUE(bye.ParseFromString(platform->written[rux::APP_ATTRIBUTE_ID_CONNECT_MSG].back()));
  EXPECT_EQ(bye.msg(), "MSG_CON_REMOTE_DISCONNECT");
  EXPECT_EQ(platform->disconnects, 1);
  EXPECT_TRUE(log.has(rux::log::kInfo, "RemoteAppServer", "setBasicStatusToGovernor BASIC false"));
}

}  // namespace
