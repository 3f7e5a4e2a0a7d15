// The app manager's id and role checks and callback tables, and the adapter's bridge table and
// callback mapping.
#include <gtest/gtest.h>

#include "app_manager/app_manager.h"
#include "app_manager/quv_app_manager.h"
#include "log_sink.h"

namespace {

class RecordingQuvCallback : public rux::IQuvAppCallback {
 public:
  void onAdvertisingResult(uint32_t a, int32_t r) override { Rec("adv", a, r); }
  void onDiscoveryResult(uint32_t a, int32_t r) override { Rec("disc", a, r); }
  void onEndpointFound(uint32_t a, uint32_t e, const std::string&, const std::vector<uint8_t>&) override {
    Rec("found", a, e);
  }
  void onConnectionInitiated(uint32_t a, uint32_t e, const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    Rec("initiated", a, e);
  }
  void onConnectionResult(uint32_t a, uint32_t, const std::string&, int32_t r) override { Rec("result", a, r); }
  void onDisconnection(uint32_t a, uint32_t e) override { Rec("disconnected", a, e); }
  void onPayloadSentResult(uint32_t a, uint32_t, int32_t r) override { Rec("sent", a, r); }
  void onPayloadReceived(uint32_t a, uint32_t e, const std::vector<uint8_t>&) override { Rec("received", a, e); }
  void onEndpointLost(uint32_t a, uint32_t e, const std::string&) override { Rec("lost", a, e); }
  void Rec(const char* what, uint32_t a, int64_t v) {
    calls.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(v));
  }
  std::vector<std::string> calls;
};

TEST(AppManager, RefusesIdsAndRolesAndFilesCallbacksPerRole) {
  LogSink log;
  auto* mgr = static_cast<rux::AppManager*>(rux::AppManager::GetInstance());
  RecordingQuvCallback quv;
  rux::AppMgrToQuvCbBridge bridge(&quv);
  struct {
    uint16_t id;
    int role;
    int result;
    const char* line;
  } cases[] = {
      {0, 2, -1, "registerApp: invalid appId 0"},
      {7, 2, -1, "registerApp: invalid appId 7"},
      {1, 3, -1, "registerApp: appId 1 invalid roleType:3"},
      {16382, 1, 0, "registerApp: appId=0x3ffe, roleType=1"},
      {1, 2, 0, "registerApp: appId=0x1, roleType=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgr->registerApp(c.id, c.role, &bridge), c.result) << c.id;
    EXPECT_EQ(log.count(c.result ? rux::log::kError : rux::log::kInfo, "AppManager", c.line), 1) << c.line;
  }
  EXPECT_TRUE(mgr->delegate(2).Has(1));
  EXPECT_FALSE(mgr->delegate(1).Has(1));
  mgr->delegate(2).Call(1, "onDiscoveryResult", 2, [](rux::IAppManagerCallback* cb) { cb->onDiscoveryResult(1, 0); });
  EXPECT_EQ(quv.calls, std::vector<std::string>{"disc 1 0"});
  mgr->destroy(1, 2);
  mgr->delegate(2).Call(1, "onDiscoveryResult", 2, [](rux::IAppManagerCallback* cb) { cb->onDiscoveryResult(1, 0); });
  EXPECT_EQ(quv.calls.size(), 1u);
  EXPECT_EQ(log.count(rux::log::kWarning, "AppMgrCbDelegate", "onDiscoveryResult(2 params), appId:1 callback is unregistered"), 1);
  mgr->deinit();
  EXPECT_FALSE(mgr->delegate(1).Has(16382));
}

TEST(QuvAppManager, OneBridgePerAppAndRoleAndNoneLeftByARefusal) {
  LogSink log;
  rux::QuvAppManager quv(rux::AppManager::GetInstance());
  RecordingQuvCallback cb;
  EXPECT_EQ(quv.registerApp(2, 2, &cb), 0);
  EXPECT_EQ(quv.registerApp(2, 2, &cb), -1);
  EXPECT_EQ(log.count(rux::log::kError, "QuvAppManager", "registerApp: App is already registered, appId 2"), 1);
  EXPECT_EQ(quv.registerApp(2, 1, &cb), 0);  // the other role has its own table
  // The app manager refuses role 3; the adapter keeps no bridge, so a later try is not blocked.
  EXPECT_EQ(quv.registerApp(3, 3, &cb), -1);
  EXPECT_EQ(quv.registerApp(3, 3, &cb), -1);
  EXPECT_EQ(log.count(rux::log::kError, "QuvAppManager", "App is already registered, appId 3"), 0);
  quv.destroy(2, 2);
  EXPECT_EQ(quv.registerApp(2, 2, &cb), 0);
  quv.destroy(2, 2);
  quv.destroy(2, 1);
}

TEST(AppMgrToQuvCbBridge, MapsTheAppManagersCallbacks) {
  LogSink log;
  RecordingQuvCallback cb;
  rux::AppMgrToQuvCbBridge bridge(&cb);
  bridge.onConnectionResult(1, 9, nullptr, 2, nullptr, -4);
  bridge.onConnectionInitiated(1, 9, nullptr, 0, nullptr, "123", "data");
  bridge.onDisconnection(1, 9, 2);  // the level form is not passed on
  bridge.onDisconnection(1, 9);
  bridge.onInvitationAccepted();
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"result 1 -4", "initiated 1 9", "disconnected 1 9"}));
  EXPECT_TRUE(log.has(rux::log::kWarning, "AppMgrToQuvCbBridge", "onConnectionResult, not ConnLevel::AUTO para"));
  rux::AppMgrToQuvCbBridge empty(nullptr);
  empty.onPayloadSentResult(1, 9, 0);
  EXPECT_TRUE(log.has(rux::log::kWarning, "AppMgrToQuvCbBridge", "onPayloadSentResult ignored for quv_cb_ null"));
}

}  // namespace
