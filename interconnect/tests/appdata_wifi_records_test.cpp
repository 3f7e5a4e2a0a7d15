// The Wi-Fi link records: defaults, copies, log texts without key material, and the provisioned
// init_key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/wifi_link_config.h"
#include "identity/endpoint.h"
#include "log_sink.h"
#include "testing/support/temp_dir.h"

using namespace rux;

TEST(WifiRecords, DefaultsAndTextsHoldNoKeyMaterial) {
  WifiLinkInfo info;
  EXPECT_EQ(info.options.platform, 3);
  EXPECT_FALSE(info.options.compressed);
  EXPECT_EQ(info.link_state, 0);
  EXPECT_EQ(info.wifi_status, 11);
  EXPECT_EQ(info.wifisys_info.channel, 161);
  EXPECT_EQ(info.wifisys_info.local_ip, "192.168.137.1");
  EXPECT_EQ(info.random_key, 255);
  // The default comes from the process-wide key getter, so the test compares with that instead of
  // a literal.
  EXPECT_EQ(info.init_key, WifiInitKey());
  info.init_key = "Q7rT2kLm9PzV4nHs";
  // 77 occurs in none of the other printed values, so finding it in the text could only mean that
  // random_key was printed.
  info.random_key = 77;
  info.options.config.pwd = "link-pass";
  info.options.config.ssid = "RUX-AP";
  info.wifisys_info.pwd = "sys-pass";
  ConnectionInfo ci;
  ci.link_type = 1;
  ci.wifi = info;
  const std::string text = ToString(ci);
  EXPECT_EQ(text.find("Q7rT"), std::string::npos);
  // Both passwords set above contain "pass", so this one search covers the two nested records.
  EXPECT_EQ(text.find("pass"), std::string::npos);
  EXPECT_EQ(text.find("77"), std::string::npos);
  EXPECT_EQ(text,
            " link_type:1, wifi:{ options:{ platform:3, compressed:0, idhash:, config:{ role: 5, channel: 0, mac: , "
            "ssid: RUX-AP}}, link_state:0, wifi_status:11, wifisys_info:{ state:0, channel:161, ssid:, role:5, "
            "local_mac:, peer_mac:, local_ip:192.168.137.1, peer_ip:, local_id:, peer_id:}}");
  // The Wi-Fi values are still set, but link_type alone decides which part is printed; with 0
  // neither is.
  ci.link_type = 2;
  ci.bt.mac = "00:1A";
  EXPECT_EQ(ToString(ci), " link_type:2, bt:{ mac:00:1A}");
  ci.link_type = 0;
  EXPECT_EQ(ToString(ci), " link_type:0");
  EXPECT_EQ(ToString(ConnectionReason(401)), " reason:401, descrption:unkown");
  EndpointLinkAddr a;
  a.value1 = 9;
  a.addr = "ble";
  a.btAddr = "bt";
  a.linkData1 = "mf";
  a.linkData2 = "scan";
  // The Bluetooth address is printed before the BLE one, although the fields are set here in the
  // other order.
  EXPECT_EQ(ToString(a), "id: 9, bt address:bt, ble address:ble, mf_data:mf, scan_resp_svr_data:scan");
}

TEST(WifiRecords, CopiesCarryEveryNestedValue) {
  WifiLinkConfig c;
  c.flag1 = 0xA5;
  c.flag2 = 0x5A;
  c.extra1 = "e1";
  c.extra2 = "e2";
  c.pwd = "pw";
  LinkCreateOption o;
  o.wifi = CreateOption(true, "abc", c);
  // The copy is taken before o is moved from below, and its nested values are checked one by one
  // so that a field left out of a copy is noticed.
  const LinkCreateOption copy = o;
  EXPECT_EQ(copy.wifi.platform, 3);
  EXPECT_TRUE(copy.wifi.compressed);
  EXPECT_EQ(copy.wifi.idhash, "abc");
  EXPECT_EQ(copy.wifi.config.flag1, 0xA5);
  EXPECT_EQ(copy.wifi.config.flag2, 0x5A);
  EXPECT_EQ(copy.wifi.config.extra1, "e1");
  EXPECT_EQ(copy.wifi.config.extra2, "e2");
  EXPECT_EQ(copy.wifi.config.pwd, "pw");
  LinkCreateOption moved = std::move(o);
  EXPECT_EQ(moved.wifi.config.extra2, "e2");
}

TEST(WifiRecords, InitKeyIsReadOnlyFromAClosedFile) {
  test_support::TempDir dir("ruxinitkey");
  const std::string path = dir.path() + "/wifi_init_key";
  const auto write = [&](const std::string& text, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. Truncating keeps a longer earlier text from leaving a tail.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  };
  LogSink log;
  // Nothing has been written yet, so this is the missing file: an empty key and one warning.
  EXPECT_EQ(LoadWifiInitKey(path), "");
  EXPECT_EQ(log.count(log::kWarning, "WifiLink", "missing"), 1);
  // The 16 characters are followed by a line break, which is not part of the returned key.
  write("Q7rT2kLm9PzV4nHs\n", 0600);
  EXPECT_EQ(LoadWifiInitKey(path), "Q7rT2kLm9PzV4nHs");
  // The same key is refused when group and others can read the file, so the mode alone decides
  // here.
  write("Q7rT2kLm9PzV4nHs", 0644);
  EXPECT_EQ(LoadWifiInitKey(path), "");
  // These are too short, 16 characters ending in a character that is not accepted, and 17
  // characters.
  for (const char* bad : {"short", "Q7rT2kLm9PzV4nH!", "Q7rT2kLm9PzV4nHsX"}) {
    write(bad, 0600);
    EXPECT_EQ(LoadWifiInitKey(path), "") << bad;
  }
  // Covers the refused files too: no log line may quote the beginning of their content.
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("Q7rT"), std::string::npos) << l.text;
}
