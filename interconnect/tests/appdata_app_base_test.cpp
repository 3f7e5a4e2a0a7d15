// The app base: the settings it builds per comm type and link role, and the merge and store of
// the peer's endpoint record through the real settings file.
#include <gtest/gtest.h>

#include "base/settings/settings.h"
#include "common/app_base.h"
#include "common/net_common_api.h"
#include "conn_type_bits.h"
#include "identity/endpoint.h"
#include "log_sink.h"
#include "testing/support/temp_dir.h"

using rux::AppBase;
using rux::Endpoint;

namespace {

std::string Key(char fill) { return std::string(32, fill); }

}  // namespace

TEST(AppBaseSettings, CommBitsChooseTheSettings) {
  AppBase app;
  app.commSetting_ = kIp | kP2p;
  app.initSuppSetting("");
  app.initCurrSetting("prv");
  ASSERT_TRUE(app.currSetting_ && app.suppSetting_);
  // Both bits are set, but a current setting describes one link, so IP is chosen ahead of P2P. The
  // supported setting gets an entry for each, which makes the size 2 below.
  EXPECT_EQ(app.currSetting_->commType, kIp);
  EXPECT_EQ(app.currSetting_->appPrivSetting, "prv");
  // Compared with the live lookup and not a fixed text, because the address depends on the machine
  // running the test.
  EXPECT_EQ(app.currSetting_->setting.at(rux::IP_IPV4_ADDR), rux::NetCommonAPI::getLocalIpAddress());
  EXPECT_EQ(app.currSetting_->setting.at(rux::IP_AP_SSID), "curr-ssid");
  ASSERT_EQ(app.suppSetting_->settings.size(), 2u);
  EXPECT_EQ(app.suppSetting_->settings.at(kIp).at(rux::IP_IPV6_ADDR), "support-ipv6");
  EXPECT_EQ(app.suppSetting_->settings.at(kP2p).at(rux::WIFI_P2P_CHANNEL), "11");
  // The IP setting serializes as the JSON form a 1.3 peer reads.
  EXPECT_NE(app.currSetting_->Serialize(false).find("\"IP_TDLS\":true"), std::string::npos);

  // 16 holds none of the four bits: the current setting stays, the supported one has no entries.
  const auto before = app.currSetting_;
  app.commSetting_ = 16;
  app.initCurrSetting("");
  app.initSuppSetting("");
  // Compares the pointers, so it shows that the old object was kept and not that an equal one was
  // built. The supported setting, in contrast, is replaced by an empty one.
  EXPECT_EQ(app.currSetting_, before);
  EXPECT_TRUE(app.suppSetting_->settings.empty());

  // 0 is handled differently from 16: it builds a new current setting with type 0 and no items and
  // does not leave the old one in place.
  app.commSetting_ = 0;
  app.initCurrSetting("");
  EXPECT_EQ(app.currSetting_->commType, 0u);
  EXPECT_TRUE(app.currSetting_->setting.empty());

  app.commSetting_ = kBt | kSoftAp;
  app.initCurrSetting("");
  // Bluetooth is preferred to SoftAP when both bits are set. Comparing the whole map also proves
  // that no SoftAP item slipped in.
  EXPECT_EQ(app.currSetting_->setting, (rux::SettingItems{{rux::BT_BDADDR, ""}}));
  app.initBasicCurrSetting("");
  app.initBasicSuppSetting("");
  EXPECT_EQ(app.basicCurrSetting_->commType, kBt);
  EXPECT_TRUE(app.basicSuppSetting_->settings.empty());
}

TEST(AppBaseSettings, SoftApEntriesFollowTheLinkRole) {
  for (int32_t role : {0, 1, 2}) {
    AppBase app;
    app.commSetting_ = kSoftAp;
    app.linkRole_ = role;
    app.initSuppSetting("");
    app.initCurrSetting("");
    const auto& curr = app.currSetting_->setting;
    const auto& supp = app.suppSetting_->settings.at(kSoftAp);
    // Only role 1 turns the access point entry to "false"; 0 and 2 both give "true", in the
    // current and in the supported setting.
    const char* isAp = role == 1 ? "false" : "true";
    EXPECT_EQ(curr.at(rux::WIFI_IS_AP), isAp) << role;
    EXPECT_EQ(supp.at(rux::WIFI_IS_AP), isAp) << role;
    EXPECT_EQ(curr.at(rux::WIFI_SOFTAP_CHANNEL), "11");
    EXPECT_EQ(supp.at(rux::WIFI_SOFTAP_CHANNEL), "1 6 11");
    EXPECT_EQ(curr.at(rux::WIFI_SOFTAP_DBS), "true");
    EXPECT_EQ(supp.at(rux::WIFI_SOFTAP_DBS), "false");
    EXPECT_EQ(curr.at(rux::WIFI_SOFTAP_MAC_ADDR), "00:00:00:00:00:00");
    // Both forms carry the channel list.
    for (bool proto : {false, true}) {
      // Parses what was just serialized in the same form, so a key missing from either the writer
      // or the reader makes the lookup below fail.
      auto back = rux::AppSuppSetting::Parse(proto, app.suppSetting_->Serialize(proto));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->settings.at(kSoftAp).at(rux::WIFI_SOFTAP_CHANNEL), "1 6 11");
    }
  }
}

class AppBaseStore : public ::testing::Test {
 protected:
  // Settings is a single shared instance, so each test points it at its own temporary directory;
  // otherwise records of "p9z" from one test could be found by the next.
  void SetUp() override { rux::Settings::GetInstance().Init("Korvex", "__rux__", dir_.path()); }

  // A stored record of id hash "p9z".
  void Store(bool trusted, uint16_t secType, const std::string& ltk, const std::string& bt,
             rux::WirelessServiceInfo ws = {}) {
    // Writes the record through Endpoint itself, bypassing AppBase, so a test can place contents
    // that storeEndPoint would refuse. A second call for the same id hash replaces the first
    // record.
    Endpoint e;
    e.setIdHash("p9z");
    e.trusted = trusted;
    e.setSrvSecType(secType);
    e.setLtk(ltk);
    e.linkAddr.btAddr = bt;
    e.setCertInfo({"cn", "1|2"});
    e.wirelessService = ws;
    e.writeToStorage();
  }
  // Carries only the id hash, by which the stored record is found, and a name. Anything else seen
  // after a merge must therefore come from storage or from the test.
  std::shared_ptr<Endpoint> Live() {
    auto e = std::make_shared<Endpoint>();
    e->setIdHash("p9z");
    e->name = "peer";
    return e;
  }
  test_support::TempDir dir_{"ruxappbase"};
};

TEST_F(AppBaseStore, UpdateMergesTrustKeyAndAddress) {
  Store(true, 1, Key('k'), "11:22");
  AppBase app;
  app.setEndPoint(Live());
  // Set before the merge, because the stored address fills in only when the live one is empty; the
  // second half of this test shows that other case.
  app.endPoint_->linkAddr.btAddr = "live-bt";
  app.updateEndPoint();
  EXPECT_TRUE(app.endPoint_->trusted);
  EXPECT_EQ(app.endPoint_->getLtk(), Key('k'));
  EXPECT_EQ(app.endPoint_->getSrvSecType(), 1);
  EXPECT_TRUE(app.endPoint_->transEncryptEnabled);
  EXPECT_EQ(app.endPoint_->getCertInfo().commonName, "cn");
  EXPECT_EQ(app.endPoint_->linkAddr.btAddr, "live-bt");  // the live address stays

  // A stored record without a valid key still gives its trust and address, not the rest.
  Store(true, 1, "", "11:22");
  // A new endpoint, since the old one already holds the key and certificate from the first merge
  // and would hide that they are not taken now.
  app.setEndPoint(Live());
  app.updateEndPoint();
  EXPECT_TRUE(app.endPoint_->trusted);
  EXPECT_EQ(app.endPoint_->getLtk(), "");
  EXPECT_FALSE(app.endPoint_->transEncryptEnabled);
  EXPECT_EQ(app.endPoint_->getCertInfo().commonName, "");
  EXPECT_EQ(app.endPoint_->linkAddr.btAddr, "11:22");
}

TEST_F(AppBaseStore, MissingEndpointOrRecord) {
  LogSink log;
  AppBase app;
  app.updateEndPoint();
  app.storeEndPoint();
  EXPECT_TRUE(log.has(rux::log::kError, "AppBase", "updateEndPoint endPoint nullptr"));
  EXPECT_TRUE(log.has(rux::log::kError, "AppBase", "storeEndPoint endPoint nullptr"));
  // This endpoint exists but has no id hash, so there is nothing to look it up by. Both calls have
  // to stop there with their own message.
  app.setEndPoint(std::make_shared<Endpoint>());
  app.updateEndPoint();
  app.storeEndPoint();
  EXPECT_TRUE(log.has(rux::log::kError, "AppBase", "updateEndPoint id-hash empty"));
  EXPECT_TRUE(log.has(rux::log::kError, "AppBase", "storeEndPoint id-hash nullptr"));
  app.setEndPoint(Live());
  app.updateEndPoint();
  // The log gives the id hash in hex: "p9z" is 70 39 7a. A missing record is logged as
  // information, not as an error, and leaves the endpoint untrusted.
  EXPECT_TRUE(log.has(rux::log::kInfo, "AppBase", "updateEndPoint never saved yet, name peer id-hash 70397a."));
  EXPECT_FALSE(app.endPoint_->trusted);
}

TEST_F(AppBaseStore, OnlyTrustedOrSecTypeOneIsStoredAndNoSecretLogged) {
  LogSink log;
  AppBase app;
  // The order matters: type 2 has to run while nothing is stored. After type 1 its record would
  // still be in the file, and the read for type 2 would succeed.
  for (uint16_t type : {2, 1}) {
    app.setEndPoint(Live());
    app.endPoint_->setSrvSecType(type);
    app.endPoint_->setLtk(Key('s'));
    app.storeEndPoint();
    Endpoint read;
    read.setIdHash("p9z");
    EXPECT_EQ(read.readFromStorage(), type == 1) << type;
  }
  EXPECT_TRUE(log.has(rux::log::kDebug, "AppBase", "storeEndPoint exit on trusted 0"));
  // Runs the read path as well, so the search below covers the log lines of both storing and
  // loading a key made of the letter "s".
  app.updateEndPoint();
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("ssss"), std::string::npos) << l.text;
}

TEST_F(AppBaseStore, WirelessServiceTakenOnlyWhenStoredOneIsComplete) {
  AppBase app;
  Store(true, 0, "", "", {"home", "pw", "mac", "6", ""});  // no type: not taken
  app.setEndPoint(Live());
  // Without trust, and with a security type other than 1, storeEndPoint returns early and the
  // wireless service would never be looked at.
  app.endPoint_->trusted = true;
  app.storeEndPoint();
  EXPECT_EQ(app.endPoint_->wirelessService.ssid, "");

  Store(true, 0, "", "", {"home", "pw", "mac", "6", "wpa2"});
  app.setEndPoint(Live());
  app.endPoint_->trusted = true;
  app.endPoint_->wirelessService.ssid = "own";  // type missing: the stored record replaces it whole
  app.storeEndPoint();
  // The live name "own" is lost on purpose: an incomplete service is replaced as a unit, so a name
  // and password from different networks are not mixed.
  EXPECT_EQ(app.endPoint_->wirelessService.ssid, "home");
  EXPECT_EQ(app.endPoint_->wirelessService.pwd, "pw");
  Endpoint read;
  read.setIdHash("p9z");
  // Reads into a new endpoint to show that the rewrite kept the service in the file, and did not
  // merely fill in the one in memory.
  ASSERT_TRUE(read.readFromStorage());
  EXPECT_EQ(read.wirelessService.type, "wpa2");
}
