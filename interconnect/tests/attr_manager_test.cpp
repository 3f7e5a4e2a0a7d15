// The attribute manager with recording governors and app objects: the catalogue, the value
// format, publication and withdrawal, the peer-side operations' checks, the handling of peers'
// requests and notifications, and the shared utilities.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attribute/attribute_manager.h"
#include "base/utils/uuid_utils.h"
#include "common/app_base.h"
#include "common/conn_msg_utils.h"
#include "identity/endpoint.h"
#include "testing/support/last_of.h"
#include "log_sink.h"
#include "stub_governor.h"

namespace {

using rux::AttributeManager;
using rux::Endpoint;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A governor that records the calls the manager makes and answers with scripted results.
class RecordingGovernor : public StubGovernor {
 public:
  bool IsAvailable() override { return available; }
  int Init() override { return log("Init"); }
  int DeInit() override { return log("DeInit"); }
  // Attaching and detaching are recorded under different names, so a test can tell one from the
  // other in calls.
  void SetAttributeCallback(rux::IAttributeCallback* cb) override {
    callback = cb;
    log(cb ? "SetCallback" : "ClearCallback");
  }
  int AddService() override { return log("AddService"); }
  int RemoveService() override { return log("RemoveService"); }
  // Counted and not logged, so calls holds only the service steps while added is compared with
  // totals such as 8 + 14.
  int AddAttribute(std::shared_ptr<rux::Attribute> a) override {
    ++added;
    last = a;
    return 0;
  }
  int NotifyAttribute(std::shared_ptr<rux::Attribute> a, std::shared_ptr<Endpoint>) override {
    last = a;
    return log("Notify");
  }
  int ConnectService(uint16_t, std::shared_ptr<Endpoint>) override { return log("Connect"); }
  // The value is filled in even when readResult reports a failure, so a test can see that the
  // manager discards the bytes of a failed read.
  int ReadAttribute(std::shared_ptr<rux::Attribute> a, std::shared_ptr<Endpoint>) override {
    a->value = readValue;
    return log("Read") + readResult;
  }
  int WriteAttribute(std::shared_ptr<rux::Attribute> a, std::shared_ptr<Endpoint>) override {
    last = a;
    return log("Write");
  }
  // The list size becomes part of the recorded name: RemoveList14 is one app's attributes and
  // RemoveList8 the common ones.
  int RemoveAttributeList(rux::AttributeList l) override {
    log("RemoveList" + std::to_string(l.size()));
    return 0;
  }
  int DisconnectService(uint16_t, std::shared_ptr<Endpoint>) override { return log("Disconnect"); }
  int SetAttributeNotification(std::shared_ptr<rux::Attribute>, std::shared_ptr<Endpoint>) override {
    return log("SetNotification");
  }

  // Returns 0 so that an override can record its call and answer success in one expression.
  int log(const std::string& call) {
    calls.push_back(call);
    return 0;
  }
  bool available = true;
  int added = 0;
  int readResult = 0;
  Bytes readValue;
  std::vector<std::string> calls;
  std::shared_ptr<rux::Attribute> last;
  rux::IAttributeCallback* callback = nullptr;
};

// Plays the peer's app as the server side sees it. Writes land in got under the kind of message,
// and the two reads answer PR and AR, so a test can tell which callback the manager chose.
class RemoteClient : public rux::AppBase, public rux::IRemoteAppClientCallback {
 public:
  void OnPairMsgWritten(const Bytes& b) override { got["pair"] = b; }
  Bytes OnPairMsgRead() override { return B("PR"); }
  Bytes onAuthRead(int) override { return B("AR"); }
  void onAuthWritten(const Bytes& b) override { got["auth"] = b; }
  void OnConnectMsgReceived(const Bytes& b, std::shared_ptr<Endpoint>) override { got["conn"] = b; }
  void OnPayloadReceived(const Bytes& b) override { got["payload"] = b; }
  void deviceInfo(const Bytes& b, std::shared_ptr<Endpoint>) override { got["info"] = b; }
  std::map<std::string, Bytes> got;
};

// Holds at most one remote client and ignores which peer is asked for. Until addRemoteAppClient
// has run, both lookups answer null, which is the state the manager sees before a peer has sent
// its device information.
class Server : public rux::AppBase, public rux::ILocalAppServerCallback {
 public:
  std::shared_ptr<rux::AppBase> getRemoteAppClient(const std::shared_ptr<Endpoint>&) override { return remote; }
  // The new client takes the peer's endpoint, from which the manager later takes the key and
  // version for this client.
  void addRemoteAppClient(const std::shared_ptr<Endpoint>& peer) override {
    remote = std::make_shared<RemoteClient>();
    remote->setEndPoint(peer);
    ++adds;
  }
  std::shared_ptr<Endpoint> findConnectedEndpoint(const std::shared_ptr<Endpoint>&) override {
    return remote ? remote->endPoint_ : nullptr;
  }
  void onConnectServiceResult(int result, int, std::shared_ptr<Endpoint>) override { results.push_back(result); }
  std::shared_ptr<RemoteClient> remote;
  int adds = 0;
  std::vector<int> results;
};

// Records the notification values the manager hands over. A test sets server itself, and a null
// server plays an app whose remote side is not known.
class Client : public rux::AppBase, public rux::ILocalAppClientCallback {
 public:
  std::shared_ptr<rux::AppBase> getRemoteAppServer(const std::shared_ptr<Endpoint>&) override { return server; }
  void AttrNotification(std::shared_ptr<rux::Attribute> a, std::shared_ptr<Endpoint>) override {
    notified.push_back(a->value);
  }
  void onConnectServiceResult(int, int, std::shared_ptr<Endpoint>) override {
    // Called under the manager's lock: the reaction runs elsewhere and may use the manager.
    posted = std::async(std::launch::async, [this] { return manager->getAppServer(1) != nullptr; });
  }
  std::shared_ptr<rux::AppBase> server;
  std::vector<Bytes> notified;
  // Has to be set before a connection result arrives, since the posted task uses it without a
  // check.
  AttributeManager* manager = nullptr;
  std::future<bool> posted;
};

class Manager : public ::testing::Test {
 protected:
  // The manager works through these pointers, so the governors are declared before it and outlive
  // it. The argument order is BLE, Bluetooth, CoAP.
  Manager() : m(&ble, &bt, &coap) {}
  void SetUp() override {
    m.Init();
    m.SetLocalDevice("gw", "HASH-OF-GW");
    server = std::make_shared<Server>();
    server->appId_ = 1;
    server->appUuid_ = rux::MakeAppUuid(1);
    server->appText_ = "text";
    server->advData_ = {9, 8};
    // App 1 is registered for every test of this fixture, with the text and advert bytes that the
    // read tests expect back.
    m.AddAppServer(1, server);
    peer = std::make_shared<Endpoint>();
    // Sends the peer-side operations to the CoAP fake, which is why those tests look at coap.calls
    // and coap.last.
    peer->foundByGovernor = &coap;
    rux::BonjourServiceInfo record;
    record.texts[3] = "10.0.0.9";
    // With this record the peer is recognised as link kind 2 in the RMI test; an endpoint without
    // any link data gives 0.
    peer->setBonjourService(record);
  }
  // Builds an attribute of app 1 with a plain value behind its length prefix. An empty value
  // leaves the attribute without even the prefix, which is not the same as a frame of length 0.
  std::shared_ptr<rux::Attribute> App(uint16_t number, const Bytes& value = {}) {
    auto a = std::make_shared<rux::Attribute>(rux::MakeAttrUuid(1, number));
    if (!value.empty()) AttributeManager::setRawAttributeValue(a, value);
    return a;
  }
  LogSink log;
  RecordingGovernor ble, bt, coap;
  AttributeManager m;
  std::shared_ptr<Server> server;
  std::shared_ptr<Endpoint> peer;
};

TEST(AttributeCatalogue, HandlesUuidsAndBitsInOrder) {
  uint32_t next = 0;
  // next goes in as the first free handle and comes back as the one after the last handle given
  // out.
  rux::AttributeCatalogue c = rux::BuildAttributeCatalogue(&next);
  ASSERT_EQ(c.common.size(), 8u);
  // Listed by handle and not by number: 00000008 comes before 00000007, and 00000002 does not
  // occur. Handle 7 is thus the attribute with prefix 00000007, the only common one with wider
  // properties.
  const char* prefixes[] = {"00000000", "00000001", "00000003", "00000004",
                            "00000005", "00000006", "00000008", "00000007"};
  uint32_t h = 0;
  for (const auto& a : c.common) {
    EXPECT_EQ(a->uuid, std::string(prefixes[h]) + "-09da-4bed-9652-f507366fcfc5");
    EXPECT_EQ(a->handle, h);
    EXPECT_EQ(a->properties, h == 7 ? 0x1A : 0x02);
    EXPECT_EQ(a->permissions, h == 7 ? 0x11 : 0x01);
    ++h;
  }
  ASSERT_EQ(c.apps.size(), 17u);
  // The same fourteen rows hold for every app. The last row, 0xBEEF, is built with the RMI form of
  // the UUID and the others with the attribute form.
  struct {
    uint16_t number;
    int props;
    int perms;
  } table[] = {
      {1, 0x02, 0x01},  {2, 0x02, 0x01},  {3, 0x02, 0x01},  {4, 0x02, 0x01},      {5, 0x02, 0x01},
      {6, 0x1A, 0x11},  {7, 0x08, 0x10},  {8, 0x0A, 0x11},  {9, 0x18, 0x10},      {10, 0x12, 0x01},
      {11, 0x18, 0x10}, {12, 0x08, 0x10}, {13, 0x0A, 0x11}, {0xBEEF, 0x18, 0x10},
  };
  // The handle counter runs on from the common list: app 1 takes 8 to 21 and the next app starts
  // at 22.
  for (const auto& app : c.apps) {  // ascending ids, consecutive handles
    size_t i = 0;
    for (const auto& a : app.second) {
      EXPECT_EQ(a->handle, h++);
      EXPECT_EQ(a->properties, table[i].props) << app.first << " " << table[i].number;
      EXPECT_EQ(a->permissions, table[i].perms);
      EXPECT_EQ(a->uuid, table[i].number == 0xBEEF ? rux::MakeRmiUuid(app.first, 0xBEEF)
                                                   : rux::MakeAttrUuid(app.first, table[i].number));
      ++i;
    }
  }
  ASSERT_FALSE(c.apps.at(1).empty());
  EXPECT_EQ(c.apps.at(1).front()->handle, 8u);
  EXPECT_EQ(c.apps.at(1).back()->handle, 21u);
  EXPECT_EQ(c.apps.rbegin()->first, 16382);
  // 8 common and 17 times 14 app attributes make 246, one past the last handle, 245.
  EXPECT_EQ(next, 8u + 17 * 14);
}

TEST(AttributeValue, FormatTable) {
  auto peer = std::make_shared<Endpoint>();
  // A key and the enabled flag are both set, so the numbers that need encryption really are
  // encrypted further down.
  peer->setLtk(std::string(32, 'k'));
  peer->transEncryptEnabled = true;
  // Number 3 travels plain, so these cases test the framing alone: a two-byte little-endian
  // length, then that many bytes. In the last case 00 01 means 256 while one byte follows, so the
  // result is empty.
  struct {
    Bytes raw;
    uint32_t number;
    Bytes plain;
    bool raw_ok;
  } cases[] = {
      {{}, 3, {}, false},
      {{0x02}, 3, {}, false},
      {{0x05, 0x00, 1, 2, 3}, 3, {}, false},     // length above what follows
      {{0x02, 0x00, 1, 2, 3}, 3, {1, 2}, true},  // trailing bytes ignored
      {{0x00, 0x00}, 3, {}, true},
      {{0x00, 0x01, 7}, 3, {}, false},  // 256, little-endian
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<rux::Attribute>("x");
    a->value = c.raw;
    EXPECT_EQ(AttributeManager::getAttributeValue(a, c.number, peer), c.plain);
    // The raw reader answers empty both for a malformed frame and for a valid one of length 0, so
    // its result cannot tell the two apart.
    EXPECT_EQ(AttributeManager::getRawAttributeValue(a).empty(), !c.raw_ok || c.plain.empty());
  }
  // Numbers 5, 6, 7, 10 and 11 travel encrypted with the peer's key; the others plain.
  for (uint32_t n = 1; n <= 13; ++n) {
    const bool enc = n == 5 || n == 6 || n == 7 || n == 10 || n == 11;
    EXPECT_EQ(AttributeManager::isEncryptNeeded(n), enc) << n;
    auto a = AttributeManager::makeAttribute(1, static_cast<uint16_t>(n), B("hello"), peer);
    EXPECT_EQ(a->uuid, rux::MakeAttrUuid(1, n));
    const Bytes framed = AttributeManager::getRawAttributeValue(a);
    // For the encrypted numbers the framed bytes must differ from the text; otherwise the value
    // would have gone out in the clear unnoticed, since the round trip below would still succeed.
    EXPECT_EQ(framed == B("hello"), !enc) << n;
    EXPECT_EQ(AttributeManager::getAttributeValue(a, n, peer), B("hello")) << n;
  }
}

TEST_F(Manager, InitAttachesUnInitDetachesAndForgetsApps) {
  EXPECT_EQ(coap.calls, (std::vector<std::string>{"Init", "SetCallback"}));
  EXPECT_EQ(coap.callback, &m);
  // SetUp has already added app 1, so this second registration is refused with a line.
  m.AddAppServer(1, server);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "AddAppServer: Error: app was already added! appId 1"));
  m.UnInit();
  // DeInit is the governor's last call, so detaching the callback has to come before it.
  EXPECT_EQ(test::LastOf(ble.calls), "DeInit");
  EXPECT_EQ(coap.callback, nullptr);
  EXPECT_EQ(m.getAppServer(1), nullptr);
  EXPECT_TRUE(m.getAppServerIds().empty());
}

TEST_F(Manager, UpdatePublishesPerDiscTypeAndRemoveWithdraws) {
  auto other = std::make_shared<Server>();
  m.AddAppServer(2, other);
  // Bit 0x40 selects BLE and 0x02 CoAP. App 1 goes to both and app 2 to CoAP only, so BLE receives
  // the 8 common attributes and one set of 14, and CoAP the 8 and two sets.
  m.Update({{1, 0x40 | 0x02}, {2, 0x02}});
  EXPECT_EQ(ble.added, 8 + 14);
  EXPECT_EQ(coap.added, 8 + 28);
  EXPECT_EQ(bt.added, 0);
  EXPECT_TRUE(m.blePublished());
  EXPECT_TRUE(log.has(rux::log::kInfo, "AttrMngr", "AttributeManager coap AddService"));
  EXPECT_EQ(m.serverDiscBits(1), 0x42u);
  // BLE only now: BLE is withdrawn and republished; Bluetooth and CoAP are not touched.
  coap.calls.clear();
  m.Update({{1, 0x40}});
  EXPECT_EQ(test::LastOf(ble.calls), "AddService");
  EXPECT_TRUE(coap.calls.empty());
  // Still only the two calls from Init, because no update carried a bit for Bluetooth.
  EXPECT_EQ(bt.calls, (std::vector<std::string>{"Init", "SetCallback"}));
  // App 1 leaves BLE with the common list too (no other app there); app 2 has no bits now.
  m.Update({{1, 0x42}, {2, 0x02}});
  ble.calls.clear();
  coap.calls.clear();
  m.RemoveAppServer(1);
  // The common list goes only with the last app on a governor. BLE has no other app left, so both
  // lists are withdrawn; on CoAP the common list stays for app 2.
  EXPECT_EQ(ble.calls, (std::vector<std::string>{"RemoveList14", "RemoveList8"}));
  EXPECT_EQ(coap.calls, (std::vector<std::string>{"RemoveList14"}));  // app 2 still uses CoAP
  EXPECT_FALSE(m.blePublished());
  m.RemoveAppServer(1);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "RemoveAppServer: Error: app is not found! appId 1"));
  // An unavailable governor is skipped.
  coap.available = false;
  coap.calls.clear();
  m.RemoveAppServer(2);
  EXPECT_TRUE(coap.calls.empty());
}

TEST_F(Manager, PeerSideOperationsCheckBeforeTheGovernor) {
  // The calls run while the table is being built, before any line is counted. Each one breaks a
  // single precondition: a null endpoint, an empty value, an app or attribute number that is not
  // accepted, or a level that selects no governor.
  struct {
    const char* name;
    int result;
    int expected;
    const char* line;
  } cases[] = {
      {"connect null", m.connectService(1, nullptr), -1, "ConnectService: endPoint is nullptr!!"},
      {"write empty", m.writeAttribute(1, 8, {}, peer), -1, "writeAttribute: value is empty!!"},
      {"write app", m.writeAttribute(7, 8, {1}, peer), -1, "writeAttribute: appId is not valid!!"},
      {"write number", m.writeAttribute(1, 14, {1}, peer), -1, "writeAttribute: attrId is not valid!!"},
      {"notify app", m.notifyAttribute(64, 8, {}, peer), -1, "notifyAttribute: appId is not valid!!: 64"},
      {"notify number", m.notifyAttribute(1, 0, {}, peer), -1, "notifyAttribute: attrId is not valid!!"},
      {"sub level", m.setAttributeNotification(1, 8, peer, 3), -1, "setAttributeNotification: governor is invalid!!"},
      {"disconnect level", m.disconnectService(1, peer, 2), -1, "DisconnectService: governor is nullptr!!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name;
    EXPECT_GE(log.count(rux::log::kError, "AttrMngr", c.line), 1) << c.name;
  }
  EXPECT_TRUE(m.readAttribute(1, static_cast<uint16_t>(0), peer).empty());
  // The accepted numbers are 1 to 13, so 0 and 14 are the nearest ones outside. Each writes the
  // line once, which makes the 2 below.
  EXPECT_TRUE(m.readAttribute(1, static_cast<uint16_t>(14), peer).empty());
  EXPECT_EQ(log.count(rux::log::kError, "AttrMngr", "readAttribute: attrId is not valid!!"), 2);
  // A UUID that belongs to no known attribute is refused by the overload that takes a string,
  // before any read is sent.
  EXPECT_TRUE(m.readAttribute(1, std::string("ffff0000-09da-4bed-9652-f507366fcfc5"), peer).empty());
  EXPECT_TRUE(std::none_of(coap.calls.begin(), coap.calls.end(), [](const std::string& c) { return c == "Read"; }));
  // Through the governor: a notify with an empty value sends the two bytes 00 00; reads unframe.
  EXPECT_EQ(m.notifyAttribute(1, 8, {}, peer), 0);
  EXPECT_EQ(coap.last->value, (Bytes{0, 0}));
  // The length says 3, so the read returns abc and drops the trailing z.
  coap.readValue = {3, 0, 'a', 'b', 'c', 'z'};
  EXPECT_EQ(m.readAttribute(1, static_cast<uint16_t>(2), peer), B("abc"));
  // Common attributes are read by UUID and with app id 0, and are unframed the same way.
  EXPECT_EQ(m.readAttribute(0, std::string(rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_NAME), peer), B("abc"));
  // With a result other than 0 the bytes are discarded, although the fake has filled them in.
  coap.readResult = 5;
  EXPECT_TRUE(m.readAttribute(1, static_cast<uint16_t>(2), peer).empty());
  EXPECT_EQ(m.writeAttribute(1, 9, B("msg"), peer), 0);
  // Number 9 is not encrypted, so the governor sees the length 3 followed by the plain text.
  EXPECT_EQ(coap.last->value, (Bytes{3, 0, 'm', 's', 'g'}));
}

TEST_F(Manager, CommonAttributesAreReadOnly) {
  // Each expected value is a complete frame. The name is the one given to SetLocalDevice, and the
  // four-byte 1 for the apps follows from app 1 being the one registered.
  struct {
    const char* uuid;
    Bytes value;
  } reads[] = {
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_VERSION, {2, 0, 6, 1}},
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_APPS, {4, 0, 1, 0, 0, 0}},
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_NAME, {2, 0, 'g', 'w'}},
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_DEVICE_TYPE, {4, 0, 3, 0, 0, 0}},
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_ATTR6, {1, 0, 2}},
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_ACCEPT_INVITATION_APPS, {7, 7}},  // untouched
      {rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_ATTR7, {7, 7}},
  };
  for (const auto& r : reads) {
    auto a = std::make_shared<rux::Attribute>(r.uuid);
    // A starting value that no handler would produce shows whether the read filled the attribute
    // or left it alone.
    a->value = {7, 7};
    // The second argument is the operation: 1 reads and 2 writes.
    EXPECT_EQ(m.handleAttributeRequest(a, 1, peer), 0);
    EXPECT_EQ(a->value, r.value) << r.uuid;
  }
  auto name = std::make_shared<rux::Attribute>(rux::AttributeDefs::ZEB_ATTR_UUID_LOCAL_NAME);
  name->value = {1, 0, 'x'};
  // A refused write still answers 0. Only the log line and the unchanged value show that it had no
  // effect.
  EXPECT_EQ(m.handleAttributeRequest(name, 2, peer), 0);
  EXPECT_EQ(name->value, (Bytes{1, 0, 'x'}));
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "operation not supported"));
  EXPECT_EQ(m.handleAttributeRequest(nullptr, 1, peer), -1);
}

TEST_F(Manager, DeviceInformationMakesTheRemoteClientAndWritesReachIt) {
  // Without a remote client: even a read of the app's text fails with -22.
  EXPECT_EQ(m.handleAttributeRequest(App(2), 1, peer), -22);
  EXPECT_EQ(m.handleAttributeRequest(App(12, B("")), 2, peer), -22);  // empty: no device-info step
  // Text cut short, a hash of the wrong type and a word that is not JSON all answer -4.
  struct {
    std::string text;
    int result;
  } bad[] = {{"{", -4}, {"{\"idHash\":[1]}", -4}, {"nul", -4}};
  for (const auto& c : bad) EXPECT_EQ(m.handleAttributeRequest(App(12, B(c.text)), 2, peer), c.result) << c.text;
  // A text that fails to parse must not leave a remote client behind.
  EXPECT_EQ(server->adds, 0);
  // This write is what introduces a peer: the text is parsed, name and idHash are stored in the
  // endpoint, the server is asked to add the client, and the client then receives the text
  // unchanged. Until it has succeeded, the other requests of the app answer -22.
  EXPECT_EQ(m.handleAttributeRequest(App(12, B("{\"name\":\"ph\",\"idHash\":\"abcdef\"}")), 2, peer), 0);
  EXPECT_EQ(server->adds, 1);
  EXPECT_EQ(peer->name, "ph");
  EXPECT_EQ(peer->getIdHash(), "abcdef");
  EXPECT_EQ(server->remote->got["info"], B("{\"name\":\"ph\",\"idHash\":\"abcdef\"}"));
  // Neither field is required, so an empty object is accepted as well.
  EXPECT_EQ(m.handleAttributeRequest(App(12, B("{}")), 2, peer), 0);
  EXPECT_EQ(server->adds, 1);  // found, not added again
  // The app's own attributes, and the client's reads.
  struct {
    uint16_t number;
    Bytes value;
  } reads[] = {
      {1, Bytes{16, 0, 0xff, 0xff, 0, 1, 0x09, 0xda, 0x4b, 0xed, 0x96, 0x52, 0xf5, 0x07, 0x36, 0x6f, 0xcf, 0xc5}},
      {2, {4, 0, 't', 'e', 'x', 't'}},
      {3, {2, 0, 1, 0}},
      {4, {2, 0, 9, 8}},
      {8, {2, 0, 'P', 'R'}},
      {13, {2, 0, 'A', 'R'}},
      {10, {1, 0, 0}},
  };
  for (const auto& r : reads) {
    auto a = App(r.number);
    EXPECT_EQ(m.handleAttributeRequest(a, 1, peer), 0);
    EXPECT_EQ(a->value, r.value) << r.number;
  }
  // Writes: plain for 8, 9, 13; decrypted with the client's key for 11.
  server->remote->endPoint_->setLtk(std::string(32, 'k'));
  server->remote->endPoint_->transEncryptEnabled = true;
  m.handleAttributeRequest(App(8, B("p")), 2, peer);
  m.handleAttributeRequest(App(9, B("c")), 2, peer);
  m.handleAttributeRequest(App(13, B("a")), 2, peer);
  // Number 11 is built with the same key; the client must receive the text and not the encrypted
  // bytes.
  m.handleAttributeRequest(AttributeManager::makeAttribute(1, 11, B("secret"), server->remote->endPoint_), 2, peer);
  EXPECT_EQ(server->remote->got["pair"], B("p"));
  EXPECT_EQ(server->remote->got["conn"], B("c"));
  EXPECT_EQ(server->remote->got["auth"], B("a"));
  EXPECT_EQ(server->remote->got["payload"], B("secret"));
  // Unsupported directions and numbers are handled (0) with their lines.
  auto status = App(10, B("z"));
  EXPECT_EQ(m.handleAttributeRequest(status, 2, peer), 0);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "operation not supported "));
  // 48879 in the line below is 0xBEEF in decimal. RMI attributes are not served by this path, yet
  // the answer is 0.
  EXPECT_EQ(m.handleAttributeRequest(std::make_shared<rux::Attribute>(rux::MakeRmiUuid(1, 0xBEEF)), 1, peer), 0);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "attr 48879 was not handled"));
  // A current setting not built yet leaves the read's value as it was.
  auto curr = App(6, B("old"));
  EXPECT_EQ(m.handleAttributeRequest(curr, 1, peer), 0);
  EXPECT_EQ(curr->value, (Bytes{3, 0, 'o', 'l', 'd'}));
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "CurrSetting is null"));
  // An unregistered app.
  auto unknown = std::make_shared<rux::Attribute>(rux::MakeAttrUuid(2, 8));
  // An unregistered app answers -19, which keeps it distinct from the -22 of a registered app
  // without a remote client.
  EXPECT_EQ(m.handleAttributeRequest(unknown, 1, peer), -19);
}

TEST_F(Manager, SettingsTravelEncryptedWithTheClientsKeyInTheFormOfItsVersion) {
  // Introduces the peer first; without it every request below would answer -22.
  ASSERT_EQ(m.handleAttributeRequest(App(12, B("{}")), 2, peer), 0);
  auto client_peer = server->remote->endPoint_;
  client_peer->setLtk(std::string(32, 's'));
  client_peer->transEncryptEnabled = true;
  server->suppSetting_ = std::make_shared<rux::AppSuppSetting>("priv", std::map<uint32_t, rux::SettingItems>{});
  server->currSetting_ = std::make_shared<rux::AppCurrSetting>("cur", 0, rux::SettingItems{});
  for (int version_minor : {3, 4}) {  // 1.3 reads JSON, 1.4 protobuf
    // The version is changed between requests on the same endpoint, so the manager has to look at
    // it on each read and not only when the client is added.
    client_peer->verMajor = 1;
    client_peer->verMinor = version_minor;
    const bool proto = version_minor == 4;
    auto supp = App(5);
    ASSERT_EQ(m.handleAttributeRequest(supp, 1, peer), 0);
    EXPECT_EQ(AttributeManager::getAttributeValue(supp, 5, client_peer), B(server->suppSetting_->Serialize(proto)));
    // The framed bytes must not equal the serialised setting, which shows that it was not sent in
    // the clear.
    EXPECT_NE(AttributeManager::getRawAttributeValue(supp), B(server->suppSetting_->Serialize(proto)));
    auto curr = App(6);
    ASSERT_EQ(m.handleAttributeRequest(curr, 1, peer), 0);
    EXPECT_EQ(AttributeManager::getAttributeValue(curr, 6, client_peer), B(server->currSetting_->Serialize(proto)));
  }
  // Writes: 6 replaces the app's current setting, 7 the remote client's.
  rux::AppCurrSetting written("new", 0, {});
  // Protobuf, because the loop above left the client at version 1.4.
  const Bytes text = B(written.Serialize(true));
  ASSERT_EQ(m.handleAttributeRequest(AttributeManager::makeAttribute(1, 6, text, client_peer), 2, peer), 0);
  ASSERT_TRUE(server->currSetting_);
  EXPECT_EQ(server->currSetting_->appPrivSetting, "new");
  // The same text written to number 7 goes to the remote client's setting and leaves the app's own
  // alone.
  ASSERT_EQ(m.handleAttributeRequest(AttributeManager::makeAttribute(1, 7, text, client_peer), 2, peer), 0);
  ASSERT_TRUE(server->remote->currSetting_);
  EXPECT_EQ(server->remote->currSetting_->appPrivSetting, "new");
}

struct Interceptor : rux::IRmiInceptor {
  void intercept(uint8_t kind, int flag, std::shared_ptr<const Bytes> payload) override {
    kinds.push_back(kind);
    flags.push_back(flag);
    // Copies the bytes, so they can be compared after the call has returned.
    last = *payload;
  }
  std::vector<int> kinds, flags;
  Bytes last;
};

TEST_F(Manager, RmiTrafficGoesToTheInterceptorWithTheLinkKind) {
  Interceptor interceptor;
  m.setRmiInterceptor(&interceptor);
  auto rmi = std::make_shared<rux::Attribute>(rux::MakeRmiUuid(9, 0xBEEF));
  // The length says 2 but three bytes follow. The interceptor has to get all five bytes, because
  // RMI values are passed on without unframing.
  rmi->value = {2, 0, 'h', 'i', 'x'};
  EXPECT_EQ(m.OnAttributeWriteRequest(rmi, peer), 0);  // no app 9 registered: still delivered
  auto bt_peer = std::make_shared<Endpoint>();
  // A Bluetooth address makes the link kind 1.
  bt_peer->linkAddr.btAddr = "11:22";
  m.OnAttributeNotification(rmi, bt_peer);
  auto bare = std::make_shared<Endpoint>();
  // An endpoint without link data is delivered too, as kind 0 and with the warning checked below.
  m.OnAttributeWriteRequest(rmi, bare);
  EXPECT_EQ(interceptor.kinds, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(interceptor.flags, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(interceptor.last, rmi->value);  // unchanged, length prefix included
  EXPECT_TRUE(log.has(rux::log::kWarning, "AttrMngr", "operator(), unRecognized endpoint, not supported yet."));
  // A null endpoint is refused with -1 before the interceptor is reached, so it adds nothing to
  // the recorded kinds.
  EXPECT_EQ(m.OnAttributeWriteRequest(rmi, nullptr), -1);
  m.setRmiInterceptor(nullptr);
  // With no interceptor set the traffic is dropped but still answered with 0, so the count stays
  // at 3.
  EXPECT_EQ(m.OnAttributeWriteRequest(rmi, peer), 0);
  EXPECT_EQ(interceptor.kinds.size(), 3u);
}

TEST_F(Manager, NotificationsReachTheAppClientDecrypted) {
  auto client = std::make_shared<Client>();
  client->manager = &m;
  auto remote_server = std::make_shared<rux::AppBase>();
  remote_server->setEndPoint(peer);
  peer->setLtk(std::string(32, 'n'));
  peer->transEncryptEnabled = true;
  client->server = remote_server;
  // No client is registered yet, so the notification is dropped with a line. This is the first of
  // the two counted at the end.
  m.handleAttributeNotification(App(11, B("x")), peer);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "handleAttributeNotification: cannot find client, appId 0x1"));
  m.AddAppClient(1, client);
  // The value is encrypted on its way in, and the client must be handed the plain text.
  m.OnAttributeNotification(AttributeManager::makeAttribute(1, 11, B("news"), peer), peer);
  ASSERT_EQ(client->notified.size(), 1u);
  EXPECT_EQ(client->notified[0], B("news"));
  // The client is registered but does not know its remote server, so the notification ends with a
  // different line that the final count does not include.
  client->server = nullptr;
  m.OnAttributeNotification(App(8, B("x")), peer);
  EXPECT_TRUE(log.has(rux::log::kError, "AttrMngr", "handleAttributeNotification: server is nullptr!!"));
  // Connection results reach every app under the lock; an app that posts work using the
  // manager gets it done once the call returns.
  m.OnConnectServiceResult(-3, 32, peer);
  ASSERT_TRUE(client->posted.valid());
  // get() waits for the posted task, which can finish once the manager has released its lock.
  EXPECT_TRUE(client->posted.get());
  EXPECT_EQ(server->results, std::vector<int>{-3});
  EXPECT_TRUE(log.wait(rux::log::kInfo, "AttrMngr", "OnConnectServiceResult communication Error, result -3"));
  m.RemoveAppClient(1);
  client.reset();
  m.handleAttributeNotification(App(8, B("x")), peer);
  // One line from before the client was added and one from after its removal.
  EXPECT_EQ(log.count(rux::log::kError, "AttrMngr", "cannot find client"), 2);
}

TEST(ConnMsgUtils, NamesWordsRandomAndClock) {
  // Both ends of the range and a gap inside it: 0, 15 and 40 have no name, while 1 and 39 have
  // one.
  struct {
    uint32_t code;
    const char* name;
  } names[] = {
      {0, "unknown message"},       {15, "unknown message"},
      {40, "unknown message"},      {1, "MSG_CON_REQUEST_CONNECTION"},
      {9, "MSG_APP_DATA_RECEIVED"}, {39, "MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT"},
  };
  for (const auto& n : names) EXPECT_STREQ(rux::MsgTypeToString(n.code), n.name);
  // The lookup matches the exact text, so lower case, a trailing space and an empty string all
  // answer -1. The two soft access point names answer -1 as well, although they look like the
  // others.
  struct {
    const char* text;
    int code;
  } back[] = {
      {"MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT", 39},
      {"MSG_CON_REQUEST_CONNECTION", 1},
      {"MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS", -1},
      {"MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE", -1},
      {"msg_con_request_connection", -1},
      {"MSG_CON_REQUEST_CONNECTION ", -1},
      {"", -1},
  };
  for (const auto& b : back) EXPECT_EQ(rux::MsgTypeFromString(b.text), b.code) << b.text;
  for (uint32_t code = 1; code <= 39; ++code) {
    const std::string name = rux::MsgTypeToString(code);
    // Codes without a name cannot be looked up, and 35 and 36 are left out of the round trip.
    if (name == "unknown message" || code == 35 || code == 36) continue;
    EXPECT_EQ(rux::MsgTypeFromString(name), static_cast<int>(code));
  }
  // Words are filled from the lowest byte up, and a short last word is padded with zeros. Five
  // bytes become two words and come back as eight bytes, so the caller has to keep the original
  // length itself.
  EXPECT_EQ(rux::BytesToWords({1, 2, 3, 4, 5}), (std::vector<uint32_t>{0x04030201, 0x00000005}));
  EXPECT_EQ(rux::WordsToBytes({0x04030201, 0x00000005}), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_TRUE(rux::WordsToBytes({}).empty());
  EXPECT_TRUE(rux::BytesToWords({}).empty());
  const std::string a = rux::GenRandomString(16), b = rux::GenRandomString(16);
  EXPECT_EQ(a.size(), 16u);
  // Sixteen random characters make an accidental match negligible.
  EXPECT_NE(a, b);
  EXPECT_TRUE(rux::GenRandomString(0).empty());
  const int64_t t0 = rux::GetSteadyTimeMs();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_GE(rux::GetSteadyTimeMs(), t0);
}

}  // namespace
