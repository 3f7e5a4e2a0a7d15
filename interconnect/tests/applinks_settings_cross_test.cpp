// The phone's Wi-Fi offers (testing/phone_peer/wifi_settings.py, written apart from this code)
// read with the runtime's setting codec lead the client's Wi-Fi side to the link the phone meant:
// a phone's group is joined as group client with its name, passphrase and channel, a phone's
// access point as station, and a phone that wants the group gets one on the band it can use.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "applinks_fixture.h"
#include "testing/support/last_of.h"

namespace {

using applinks_test::kPeer;

// The record the phone writes for this offer.
std::string Offer(const std::string& args) {
  const std::string cmd = "PYTHONPATH=" TESTING_DIR " /usr/bin/python3 -m phone_peer.wifi_settings " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::string();
  std::string hex;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) hex += buf;
  pclose(p);
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class SettingsCross : public applinks_test::LinksFixture {
 protected:
  void SetUp() override {
    LinksFixture::SetUp();
    secret_ = "phonePass";
  }
  static void Run() {
    RunConnectionThread();
    RunAppThread();
  }
  void Created(int role) {
    conn_.info.wifi.wifisys_info.role = role;
    ASSERT_EQ(links_->onLinkCreate(conn_.info, 7), 0);
    Run();
    Run();  // a station join on channel 1 settles on the Connection Thread
  }
};

TEST_F(SettingsCross, PhonesGroupIsJoinedAsGroupClient) {
  server_->supp = rux::AppSuppSetting::Parse(true, Offer("group_owner ssid=DIRECT-ph pwd=phonePass1 channel=149"));
  ASSERT_TRUE(server_->supp);
  links_->RequestAdvancedAsGroupClient(kPeer, 4, 2, 0);
  Created(1);
  EXPECT_EQ(test::LastOf(conn_.calls), "connect role 1 channel 149 ssid DIRECT-ph");
  EXPECT_EQ(conn_.bus.attachOpt.wifi.config.pwd, "phonePass1");
}

TEST_F(SettingsCross, PhonesAccessPointIsJoinedAsStation) {
  server_->curr = rux::AppCurrSetting::Parse(true, Offer("soft_ap ssid=PhoneAP pwd=phonePass2 channel=1"));
  ASSERT_TRUE(server_->curr);
  links_->req_station_ep_id_ = kPeer;
  links_->wlan_purpose_ = AppWifiLinks::kWlanPurposeAdvancedAsClient;
  ASSERT_EQ(links_->DostartWlan(3, "id"), 0);
  Created(3);
  EXPECT_EQ(test::LastOf(conn_.calls), "connect role 3 channel 1 ssid PhoneAP");
  EXPECT_EQ(conn_.bus.attachOpt.wifi.config.pwd, "phonePass2");
}

TEST_F(SettingsCross, PhoneThatWantsTheGroupGetsItOnItsBand) {
  const std::pair<const char*, int> cases[] = {{"group_wanted is5g=1", 48}, {"group_wanted is5g=0", 1}};
  for (const auto& c : cases) {
    server_->supp = rux::AppSuppSetting::Parse(true, Offer(c.first));
    ASSERT_TRUE(server_->supp) << c.first;
    EXPECT_EQ(links_->ChooseGoChannel(kPeer), c.second) << c.first;
  }
}

}  // namespace
