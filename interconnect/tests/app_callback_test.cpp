// The callback delegate's routing and warnings, the legacy bridge's conversions and JSON texts,
// and the legacy facade's bridge tables over a recording app manager.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app_env.h"
#include "appmanager/quv_app_manager.h"
#include "log_sink.h"

namespace {

using rux::log::kError;
using rux::log::kInfo;
using rux::log::kWarning;

// The JSON helpers, the bridge and the facade log under this one tag, so the tests tell their
// lines apart by text and level.
constexpr const char* kLegacyTag = "rux-tag";

// Each operation of the callback interface, called with app id a.
struct Op {
  // The number after the slash is the parameter count of the overload, which separates forms that
  // share a name.
  const char* name;  // as the recording callback names it
  // A printf format with one %x, so the app id appears in hexadecimal in the log while the
  // recording callback writes it in decimal.
  const char* warning;
  std::function<void(rux::IAppManagerCallback&, int a)> call;
};

// The table is built on first use and drives both the delegate and the bridge tests. The bridge
// test expects the arguments in its log texts, for example result 3 for advertising and 9 for a
// sent payload, so changing one here breaks an expectation there. The null pointers stand for
// absent endpoint and connection data, which the receivers must accept.
const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"onAdvertisingResult", "onAdvertisingResult, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onAdvertisingResult(a, 3); }},
      {"onDiscoveryResult", "onDiscoveryResult, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onDiscoveryResult(a, 1); }},
      {"onEndpointFound", "onEndpointFound, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onEndpointFound(a, 7, nullptr, {}); }},
      {"onConnectionInitiated/5", "onConnectionInitiated(5 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onConnectionInitiated(a, 7, nullptr, "123456", ""); }},
      {"onConnectionInitiated/7", "onConnectionInitiated(7 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onConnectionInitiated(a, 7, nullptr, 1, nullptr, "", ""); }},
      {"onConnectionResult/4", "onConnectionResult(4 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onConnectionResult(a, 7, nullptr, 0); }},
      {"onConnectionResult/6", "onConnectionResult(6 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onConnectionResult(a, 7, nullptr, 2, nullptr, 0); }},
      {"onDisconnection/2", "onDisconnection(2 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onDisconnection(a, 7); }},
      {"onDisconnection/3", "onDisconnection(3 params), appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onDisconnection(a, 7, 1); }},
      {"onPayloadSentResult", "onPayloadSentResult, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onPayloadSentResult(a, 7, 9); }},
      {"onPayloadReceived", "onPayloadReceived, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onPayloadReceived(a, 7, {1, 2}); }},
      {"onEndpointLost", "onEndpointLost, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onEndpointLost(a, 7, nullptr); }},
      {"onInviteConnection", "onInviteConnection, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onInviteConnection(a, -135, "letter"); }},
      {"onInvitationAccepted", "onInvitationAccepted, appId:%x callback is unregistered",
       [](rux::IAppManagerCallback& c, int a) { c.onInvitationAccepted(a, 7, nullptr, {}); }},
  };
  return ops;
}

// Fills the id into one of the warning formats: 0x3f gives "appId:3f". The format must take
// exactly one integer, and text beyond 159 characters is cut off.
std::string WithId(const char* format, int id) {
  char text[160];
  snprintf(text, sizeof text, format, id);
  return text;
}

TEST(AppManagerCallbackDelegate, ForwardsEveryOperationToTheAppsCallbackAndWarnsForOthers) {
  LogSink log;
  rux::AppManagerCallbackDelegate delegate;
  RecordingCallback cb;
  // Only 0x3e is registered; 0x3f is the unknown app whose calls must end in a warning.
  delegate.registerCallback(0x3e, &cb);
  for (const Op& op : Ops()) {
    op.call(delegate, 0x3e);
    // Take also empties the record, so each round sees its own calls. A call for 0x3f that wrongly
    // reached cb would show up in the next round as a second entry.
    std::vector<std::string> got = cb.Take();
    ASSERT_EQ(got.size(), 1u) << op.name;
    // Searching from index 3 skips the space in "cb " and finds the one after the operation name.
    // "cb onDiscoveryResult 62 1" is cut at index 20, leaving "cb onDiscoveryResult".
    EXPECT_EQ(got[0].substr(0, got[0].find(' ', 3)), std::string("cb ") + op.name);
    op.call(delegate, 0x3f);
    EXPECT_TRUE(log.has(kWarning, kDelegateTag, WithId(op.warning, 0x3f))) << op.warning;
  }
  // The loop can't notice a stray call made in its last round, so that one is checked here.
  EXPECT_TRUE(cb.Take().empty());
  delegate.onOobInfoCreatedResult(1, 0, "");  // routed nowhere
  EXPECT_TRUE(cb.Take().empty());

  delegate.unregisterCallback(0x3e);
  // Repeated on purpose: exactly one error line means that the first call removed the entry
  // without complaint and the second found nothing.
  delegate.unregisterCallback(0x3e);
  EXPECT_EQ(log.count(kError, kDelegateTag, "appId:3e callback already unregistered"), 1);
  delegate.registerCallback(0x3e, nullptr);
  EXPECT_TRUE(log.has(kWarning, kDelegateTag, "appId:3e callback:(nil) register ignored!!"));
  // A null callback must not occupy the id, otherwise later calls for the app would find an entry
  // with nothing to call.
  EXPECT_FALSE(delegate.hasCallback(0x3e));
}

// One thread reports without pause while another unregisters. Once unregisterCallback has
// returned, an app may destroy its callback object, so a call still running or starting after that
// point would touch freed memory. The test looks for both kinds.
TEST(AppManagerCallbackDelegate, NoCallbackRunsOnceUnregisterReturned) {
  rux::AppManagerCallbackDelegate delegate;
  std::atomic<bool> unregistered{false};
  std::atomic<int> late{0}, ran{0};
  // A local class can't use the local variables of the function around it, so the flag and the
  // counters are handed in as pointers.
  struct Watch : RecordingCallback {
    std::atomic<bool>* unregistered;
    std::atomic<int>* late;
    std::atomic<int>* ran;
    void onPayloadReceived(int, int, const std::vector<uint8_t>&) override {
      // Counts a call that begins after unregistering was complete.
      if (unregistered->load()) ++*late;
      ++*ran;
      // Gives up the processor inside the callback, which makes it likelier that unregistering
      // falls in the middle of a running call.
      std::this_thread::yield();
    }
  } watch;
  watch.unregistered = &unregistered;
  watch.late = &late;
  watch.ran = &ran;
  // The pointers must be set before this, because a report may use them as soon as the callback is
  // registered.
  delegate.registerCallback(1, &watch);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) delegate.onPayloadReceived(1, 2, {});
  });
  while (ran.load() < 100) std::this_thread::yield();
  // At least 100 callbacks have run by now, so the reporter is known to be in full flow when the
  // entry is removed.
  delegate.unregisterCallback(1);
  // Set only after unregisterCallback returned; set earlier, it would count permitted calls as
  // late.
  unregistered = true;
  const int at_unregister = ran.load();
  // Gives the reporter, which keeps calling for the removed id, time to expose a callback that
  // still gets through.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  stop = true;
  // The reporter uses delegate and stop, and through the callback watch and the counters, so it
  // has to end before they go out of scope.
  reporter.join();
  EXPECT_EQ(late.load(), 0);
  // Catches what late can't: a call that read the flag while it was still false but raised the
  // counter after unregistering had returned.
  EXPECT_EQ(ran.load(), at_unregister);
}

// ---------------------------------------------------------------------------------------------

class RecordingQuv : public ::IQuvAppCallback {
 public:
  void onAdvertisingResult(uint32_t a, int32_t r) override { Rec("adv " + S(a) + " " + S(r)); }
  void onDiscoveryResult(uint32_t a, int32_t r) override { Rec("disc " + S(a) + " " + S(r)); }
  void onEndpointFound(uint32_t a, uint32_t e, const std::string& ep, const std::vector<uint8_t>& d) override {
    Rec("found " + S(a) + " " + S(e) + " " + ep + " " + S(d.size()));
  }
  // The brackets keep an empty endpoint or connection text visible as [], so a missing text can't
  // be confused with a missing argument.
  void onConnectionInitiated(uint32_t a, uint32_t e, const std::string& ep, const std::string& conn,
                             const std::string& num, const std::string& priv) override {
    Rec("initiated " + S(a) + " " + S(e) + " [" + ep + "] [" + conn + "] " + num + " " + priv);
  }
  void onConnectionResult(uint32_t a, uint32_t e, const std::string& ep, int32_t r) override {
    Rec("result " + S(a) + " " + S(e) + " [" + ep + "] " + S(r));
  }
  void onDisconnection(uint32_t a, uint32_t e) override { Rec("disconnected " + S(a) + " " + S(e)); }
  // Ids are unsigned but the result is signed, so a failure such as -4 is recorded with its sign.
  void onPayloadSentResult(uint32_t a, uint32_t e, int32_t r) override {
    Rec("sent " + S(a) + " " + S(e) + " " + S(r));
  }
  void onPayloadReceived(uint32_t a, uint32_t e, const std::vector<uint8_t>& p) override {
    Rec("received " + S(a) + " " + S(e) + " " + S(p.size()));
  }
  void onEndpointLost(uint32_t a, uint32_t e, const std::string& ep) override {
    Rec("lost " + S(a) + " " + S(e) + " [" + ep + "]");
  }
  template <class T>
  static std::string S(T v) {
    return std::to_string(v);
  }
  // There is no lock here, unlike in RecordingCallback: the bridge and facade tests make their
  // calls on the test's own thread.
  void Rec(const std::string& s) { calls.push_back(s); }
  std::vector<std::string> calls;
};

TEST(LegacyJson, EndpointAndConnectionTexts) {
  LogSink log;
  rux::AppEndPointInfo empty;
  empty.commType = 2;
  rux::AppEndPointInfo full;
  full.name = "Lamp \xc3\xa9";  // valid UTF-8 passes as it is
  full.commType = 8;
  full.bonjourIp = "10.0.0.2";
  full.mac = "aa:bb";
  full.btAddr = "cc:dd";
  full.shortIdHash = "abc";
  // Differs from full in the id hash alone, so the empty text expected for it can only be due to
  // those bytes.
  rux::AppEndPointInfo bad = full;
  bad.shortIdHash = std::string("\xff\x01\x80", 3);  // raw id-hash bytes that are not UTF-8
  rux::AppConnectionInfo conn;
  conn.connType = 2;
  conn.commType = 8;
  conn.localIp = "192.168.4.1";
  conn.peerIp = "192.168.4.2";
  conn.mac = "ee:ff";
  // The SSID and the channel are filled in but absent from the expected text, which shows that the
  // converter leaves them out.
  conn.ssid = "not written";
  conn.channel = 6;
  conn.btAddr = "00:00:00:00:00:00";
  rux::AppConnectionInfo unknown;  // connection type -1, comm type 0
  // All texts are produced while this array is initialised, before the loop runs. They are
  // compared as whole strings, so the alphabetical order of the keys is part of the expectation.
  struct {
    std::string got, want;
  } cases[] = {
      {rux::EndpointInfoJson(nullptr), ""},
      {rux::EndpointInfoJson(&empty),
       R"({"bdAddr":"","commType":"COMM_TYPE_IP","idhash":"","ip":"","name":"","wifiMac":""})"},
      {rux::EndpointInfoJson(&full),
       "{\"bdAddr\":\"cc:dd\",\"commType\":\"COMM_TYPE_WIFI_SOFTAP\",\"idhash\":\"abc\",\"ip\":\"10.0.0.2\","
       "\"name\":\"Lamp \xc3\xa9\",\"wifiMac\":\"aa:bb\"}"},
      {rux::EndpointInfoJson(&bad), ""},
      {rux::ConnectionInfoJson(nullptr), ""},
      {rux::ConnectionInfoJson(&conn),
       R"({"btConfig":{"bdAddr":"00:00:00:00:00:00"},"commType":"COMM_TYPE_WIFI_SOFTAP","connType":"WIFI_SOFTAP",)"
       R"("wifiConfig":{"localIP":"192.168.4.1","mac":"ee:ff","remoteIP":"192.168.4.2"}})"},
      {rux::ConnectionInfoJson(&unknown),
       R"({"btConfig":{"bdAddr":""},"commType":"COMM_TYPE_NONE","connType":"UNKNOWN",)"
       R"("wifiConfig":{"localIP":"","mac":"","remoteIP":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // One error for the whole table: the invalid id hash is logged, while null pointers give an
  // empty text silently.
  EXPECT_EQ(log.count(kError, kLegacyTag, "Exception "), 1);
  EXPECT_EQ(log.count(kError, kLegacyTag, "invalid UTF-8"), 1);
}

TEST(AppMgrToQuvCbBridge, FoldsLevelFormsAndDropsWhatTheLegacyInterfaceLacks) {
  LogSink log;
  RecordingQuv quv;
  rux::AppMgrToQuvCbBridge bridge(&quv);
  rux::AppEndPointInfo ep;
  ep.name = "n";
  rux::AppConnectionInfo conn;
  // The short form has no connection data and yields [] in that place. The long form below adds
  // the connection's JSON, but its level, 2, doesn't appear in the recorded call.
  bridge.onConnectionInitiated(1, 9, &ep, "c0ffee", "priv");
  bridge.onConnectionInitiated(1, 9, &ep, 2, &conn, "c0ffee", "priv");
  // Level 0 is the automatic level and passes without a warning. Level 1 below is still forwarded,
  // but warned about, since the legacy call can't express it.
  bridge.onConnectionResult(1, 9, nullptr, 0, &conn, -4);
  EXPECT_EQ(log.count(kWarning, kLegacyTag, "not ConnLevel::AUTO para"), 0);
  bridge.onConnectionResult(1, 9, nullptr, 1, &conn, 0);
  EXPECT_EQ(log.count(kWarning, kLegacyTag, "onConnectionResult, not ConnLevel::AUTO para"), 1);
  // The third argument has no counterpart in the legacy interface, so the record holds only the
  // app and endpoint ids.
  bridge.onDisconnection(1, 9, 0);
  bridge.onInviteConnection(1, -135, "letter");
  bridge.onInvitationAccepted(1, 9, &ep, {});
  bridge.onOobInfoCreatedResult(4, 0, "oob");
  const std::string ep_json = R"({"bdAddr":"","commType":"COMM_TYPE_NONE","idhash":"","ip":"","name":"n","wifiMac":""})";
  // Comparing the whole list also proves what must not arrive: of the eight calls above, the two
  // invitation calls and the out-of-band result add no entry.
  EXPECT_EQ(quv.calls,
            (std::vector<std::string>{
                "initiated 1 9 [" + ep_json + "] [] c0ffee priv",
                "initiated 1 9 [" + ep_json + R"(] [{"btConfig":{"bdAddr":""},"commType":"COMM_TYPE_NONE",)" +
                    R"("connType":"UNKNOWN","wifiConfig":{"localIP":"","mac":"","remoteIP":""}}] c0ffee priv)",
                "result 1 9 [] -4", "result 1 9 [] 0", "disconnected 1 9"}));
  EXPECT_EQ(log.count(kInfo, kLegacyTag, "onConnectionResult(appId:1, epId:9, result:-4"), 1);
  EXPECT_TRUE(log.has(kWarning, kLegacyTag, "onInviteConnection(appId:1, code:-135) ignored for sdk not cared"));
  EXPECT_TRUE(log.has(kWarning, kLegacyTag, "onInvitationAccepted(appId:1, appEndPointId:9) ignored for sdk not cared"));
}

TEST(AppMgrToQuvCbBridge, WithoutALegacyCallbackEveryCallbackIsDroppedWithItsWarning) {
  LogSink log;
  rux::AppMgrToQuvCbBridge bridge(nullptr);
  const char* const warnings[] = {
      "onAdvertisingResult(appId:6, result:3) ignored for quv_cb_ null",
      "onDiscoveryResult(appId:6, result:1) ignored for quv_cb_ null",
      "onEndpointFound(appId:6, appEndPointId:7) ignored for quv_cb_ null",
      "onConnectionInitiated(appId:6, appEndPointId:7) ignored for quv_cb_ null",
      "onConnectionInitiated(appId:6, appEndPointId:7, connLevel:1) ignored for quv_cb_ null",
      "onConnectionResult(appId:6, appEndPointId:7, result:0) ignored for quv_cb_ null",
      "onDisconnection(appId:6, appEndPointId:7) ignored for quv_cb_ null",
      "onPayloadSentResult(appId:6, appEndPointId:7, result:9) ignored for quv_cb_ null",
      "onPayloadReceived(appId:6, appEndPointId:7) ignored for quv_cb_ null",
      "onEndpointLost(appId:6, appEndPointId:7) ignored for quv_cb_ null",
  };
  // Runs the same fourteen operations as the delegate test. Only ten texts are listed, because the
  // two result forms share one warning, as do the two disconnection forms, and the two invitation
  // calls are left out.
  for (const Op& op : Ops()) op.call(bridge, 6);
  for (const char* w : warnings) EXPECT_TRUE(log.has(kWarning, kLegacyTag, w)) << w;
  // Both result forms write their info line even though nobody receives the result, hence 2.
  EXPECT_EQ(log.count(kInfo, kLegacyTag, "onConnectionResult(appId:6, epId:7, result:0"), 2);
}

// ---------------------------------------------------------------------------------------------

class RecordingAppManager : public rux::IAppManager {
 public:
  void init() override { Rec("init"); }
  void deinit() override { Rec("deinit"); }
  // Keeps the callback so that a test can compare it or call through it. It is stored even when
  // the role is refused, so use it only after a registration that returned 0. Roles 1 and 2
  // succeed and others return -1, which lets a test provoke a refusal.
  int registerApp(uint16_t a, uint32_t role, rux::IAppManagerCallback* cb) override {
    last_cb = cb;
    Rec("registerApp " + S(a) + " " + S(role));
    return role == 1 || role == 2 ? 0 : -1;
  }
  // The security value is recorded because the facade's own call has no such parameter; the line
  // shows what it filled in.
  void startAdvertising(uint16_t a, const std::vector<uint8_t>&, uint32_t d, uint32_t c, const std::string& p,
                        uint16_t sec) override {
    Rec("startAdvertising " + S(a) + " " + S(d) + " " + S(c) + " " + p + " sec " + S(sec));
  }
  void stopAdvertising(uint16_t a) override { Rec("stopAdvertising " + S(a)); }
  // Operations with an empty body leave no line, so comparing calls can't reveal whether they were
  // made.
  void updateAdvertising(uint16_t, const RUXServiceProto::ServerUpdateService&) override {}
  void startDiscovery(uint16_t a, const std::vector<uint8_t>&, uint32_t d, uint32_t c, uint32_t t,
                      uint16_t sec) override {
    Rec("startDiscovery " + S(a) + " " + S(d) + " " + S(c) + " " + S(t) + " sec " + S(sec));
  }
  void stopDiscovery(uint16_t a) override { Rec("stopDiscovery " + S(a)); }
  void requestConnection(uint16_t a, uint32_t e, const std::vector<uint8_t>&) override {
    Rec("requestConnection " + S(a) + " " + S(e));
  }
  void requestConnectionOfLevel(uint16_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const std::vector<uint8_t>&, uint16_t) override {}
  void acceptConnection(uint16_t a, uint32_t r, uint32_t e, bool t, uint32_t l) override {
    Rec("acceptConnection " + S(a) + " " + S(r) + " " + S(e) + " " + S(t) + " " + S(l));
  }
  void rejectConnection(uint16_t a, uint32_t r, uint32_t e, uint32_t l) override {
    Rec("rejectConnection " + S(a) + " " + S(r) + " " + S(e) + " " + S(l));
  }
  void disconnectFromEndPoint(uint16_t a, uint32_t r, uint32_t e) override {
    Rec("disconnectFromEndPoint " + S(a) + " " + S(r) + " " + S(e));
  }
  void disconnectFromEndPointOfLevel(uint16_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void sendPayload(uint16_t a, uint32_t r, uint32_t e, const std::vector<uint8_t>& p) override {
    Rec("sendPayload " + S(a) + " " + S(r) + " " + S(e) + " " + S(p.size()));
  }
  void destroy(uint16_t a, uint32_t r) override { Rec("destroy " + S(a) + " " + S(r)); }
  void acceptInvitation(int, const std::string&) override {}
  void inviteConnection(int, const RUXServiceProto::InviteParam&) override {}
  void abortInvitation(int, const RUXServiceProto::InviteParam&) override {}
  int sendRmiMessage(uint16_t, uint8_t, uint32_t, uint32_t, const std::vector<uint8_t>&) override { return -1; }
  void registerRmiInceptor(rux::IRmiInceptor*) override {}
  void onAccountChanged() override {}

  // Small types such as uint16_t and bool are promoted to int, so ids print as numbers and a flag
  // as 0 or 1.
  template <class T>
  static std::string S(T v) {
    return std::to_string(v);
  }
  void Rec(const std::string& s) { calls.push_back(s); }
  std::vector<std::string> calls;
  rux::IAppManagerCallback* last_cb = nullptr;
};

TEST(QuvAppManager, ForwardsWithSecurityNoneAndKeepsOneBridgePerAppAndRole) {
  LogSink log;
  RecordingAppManager app;
  rux::QuvAppManager quv(&app);
  RecordingQuv cb;
  // 0x10002 keeps its low 16 bits, 2, so the next registration with plain 2 and the same role is a
  // duplicate.
  EXPECT_EQ(quv.registerApp(0x10002, 2, &cb), 0);  // the id is cut to 16 bits
  // Saved now because the next registration that gets through overwrites last_cb.
  rux::IAppManagerCallback* client_bridge = app.last_cb;
  // Refused by the facade itself: the list at the end has no second "registerApp 2 2" at this
  // point.
  EXPECT_EQ(quv.registerApp(2, 2, &cb), -1);
  EXPECT_TRUE(log.has(kError, kLegacyTag, "registerApp: App is already registered, appId 2"));
  EXPECT_EQ(quv.registerApp(2, 1, nullptr), 0);  // its own table; a null callback is taken
  EXPECT_TRUE(log.has(kWarning, kLegacyTag, "registerApp: App client callback is null, appId 2"));
  EXPECT_NE(app.last_cb, client_bridge);
  // Refused by the app manager: no bridge stays behind to block the id's server role.
  EXPECT_EQ(quv.registerApp(3, 3, &cb), -1);
  // Succeeds only if the refusal of role 3 just above left nothing behind for id 3.
  EXPECT_EQ(quv.registerApp(3, 1, &cb), 0);
  quv.startAdvertising(3, {1}, 64, 2, "priv");
  quv.startDiscovery(2, {1, 2}, 64, 4, 1);
  // The low 8 bits of 0x100 are all zero, so the flag arrives as false, and endpoint 0x77 is
  // recorded as 119.
  quv.acceptConnection(2, 2, 0x77, 0x100, 0);  // trusted cut to 8 bits: 0
  quv.rejectConnection(2, 2, 0x77, 1);
  quv.destroy(2, 2);
  quv.destroy(9, 2);  // no bridge: only forwarded
  // The same call failed earlier as a duplicate; it works now because destroy(2, 2) freed the
  // entry for that app and role.
  EXPECT_EQ(quv.registerApp(2, 2, &cb), 0);
  EXPECT_EQ(app.calls,
            (std::vector<std::string>{"registerApp 2 2", "registerApp 2 1", "registerApp 3 3", "registerApp 3 1",
                                      "startAdvertising 3 64 2 priv sec 0", "startDiscovery 2 64 4 1 sec 0",
                                      "acceptConnection 2 2 119 0 0", "rejectConnection 2 2 119 1", "destroy 2 2",
                                      "destroy 9 2", "registerApp 2 2"}));
  // The bridge a registration hands over reaches the legacy callback.
  app.last_cb->onDiscoveryResult(2, 2);
  EXPECT_EQ(cb.calls, std::vector<std::string>{"disc 2 2"});
}

}  // namespace
