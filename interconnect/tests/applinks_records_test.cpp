// The accepted-apps record as the phone peer writes it (its encoder written from the schema
// alone) read by the runtime's parser, and the ICMP echo of the link check in a namespace whose
// ping group range the test sets.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "appmanager/accept_invitation_apps.h"
#include "common/icmp_echo.h"
#include "python_tool.h"

namespace {

using nlohmann::json;

std::vector<std::string> Encode(const std::vector<json>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(r.dump());
  return RunPython("-m phone_peer.accept_apps", lines);
}

std::vector<uint8_t> HexToBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(AcceptedApps, PhoneRecordsReadBack) {
  const std::vector<json> records = {
      {{"field_1", 5}, {"version", (1 << 16) | 6}, {"field_3", "beef"}, {"name", "Küche"}, {"id_hash", "a1b2c3d4"},
       {"device_type", 14}, {"security_mode", -2},
       {"apps", {{{"app_id", 7}, {"app_data", "0102"}}, {{"app_id", 0}}, {{"app_id", 9}, {"app_data", ""}}}},
       {"bt_addr", "a0a1a2a3a4a5"}},
      json::object(),                                                   // empty: every field at its default
      {{"bt_addr", "0102030405"}},                                      // 5 bytes: no address
      {{"name_hex", "c328"}},                                           // not UTF-8: refused
      {{"version", 0xFFFFFFFFu}, {"security_mode", 2147483647}},
  };
  const std::vector<std::string> hex = Encode(records);
  ASSERT_EQ(hex.size(), records.size());
  // A negative security mode takes the ten-byte varint.
  EXPECT_NE(hex[0].find("38feffffffffffffffff01"), std::string::npos) << hex[0];

  rux::AcceptedApps r;
  std::vector<uint8_t> b = HexToBytes(hex[0]);
  ASSERT_TRUE(rux::ParseAcceptInvitationApps(b.data(), b.size(), &r));
  EXPECT_EQ(r.major, 1u);
  EXPECT_EQ(r.minor, 6u);
  EXPECT_EQ(r.name, "Küche");
  EXPECT_EQ(r.idHash, std::string("\xa1\xb2\xc3\xd4"));
  EXPECT_EQ(r.deviceType, 14u);
  EXPECT_EQ(r.securityMode, -2);
  EXPECT_EQ(r.btAddr, "a0:a1:a2:a3:a4:a5");
  EXPECT_EQ(r.appIds, (std::vector<uint32_t>{7, 0, 9}));
  EXPECT_EQ(r.appData, (std::vector<std::string>{"\x01\x02", "", ""}));

  b = HexToBytes(hex[1]);
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(rux::ParseAcceptInvitationApps(b.data(), b.size(), &r));
  EXPECT_TRUE(r.appIds.empty());
  EXPECT_EQ(r.major, 0u);
  EXPECT_EQ(r.btAddr, "");
  ASSERT_TRUE(rux::ParseAcceptInvitationApps(nullptr, 0, &r));

  b = HexToBytes(hex[2]);
  ASSERT_TRUE(rux::ParseAcceptInvitationApps(b.data(), b.size(), &r));
  EXPECT_EQ(r.btAddr, "");

  b = HexToBytes(hex[3]);
  EXPECT_FALSE(rux::ParseAcceptInvitationApps(b.data(), b.size(), &r));

  b = HexToBytes(hex[4]);
  ASSERT_TRUE(rux::ParseAcceptInvitationApps(b.data(), b.size(), &r));
  EXPECT_EQ(r.major, 0xFFFFu);
  EXPECT_EQ(r.minor, 0xFFFFu);
  EXPECT_EQ(r.securityMode, 2147483647);
}

TEST(AcceptedApps, BrokenBytesAreRefused) {
  const std::vector<std::vector<uint8_t>> cases = {
      {0x42},                    // a length-delimited field without its length
      {0x42, 0x05, 0x08},        // a sub-message longer than what follows
      {0x22, 0x80},              // a length that never ends
      {0x0f},                    // wire type 7
      {0x42, 0x02, 0x08, 0x80},  // an app whose varint runs past its end
  };
  for (const auto& c : cases) {
    rux::AcceptedApps r;
    EXPECT_FALSE(rux::ParseAcceptInvitationApps(c.data(), c.size(), &r)) << c.size();
  }
}

void SetPingGroups(const std::string& range) {
  std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
  f << range;
}

TEST(IcmpEcho, EchoWhereAllowedSkippedWhereNot) {
  // The test runs in a network namespace of its own (loopback up), whose range it may set.
  SetPingGroups("0 2147483647");
  EXPECT_EQ(rux::IcmpEcho("127.0.0.1", 2000), rux::IcmpEchoResult::kEchoed);
  EXPECT_EQ(rux::IcmpEcho("not an address", 100), rux::IcmpEchoResult::kNoEcho);
  // An address nothing answers in this namespace (no route): no echo.
  EXPECT_EQ(rux::IcmpEcho("192.0.2.1", 300), rux::IcmpEchoResult::kNoEcho);
  SetPingGroups("1 0");
  EXPECT_EQ(rux::IcmpEcho("127.0.0.1", 2000), rux::IcmpEchoResult::kNotSupported);
}

}  // namespace
