// The DNS-SD advert: the eight TXT strings and their RDATA at the limits of the app-data block and
// of the record, and the round trip through the peer-side reader.
#include <gtest/gtest.h>

#include <avahi-common/strlst.h>

#include "base/crypto/base64.h"
#include "governor/bonjour/mdns_discovery.h"
#include "governor/bonjour/txt_record.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"

using rux::ZebConnectAdvData;
namespace bonjour = rux::bonjour;

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

ZebConnectAdvData Adv(std::vector<uint32_t> apps, std::vector<std::string> data, std::string name = "hub",
                      std::string flags = "\x02") {
  return ZebConnectAdvData(1, 5, std::move(apps), std::move(flags), std::move(name), "abc", 14, 2, std::move(data),
                           {});
}

std::vector<std::string> List(const ZebConnectAdvData& adv) {
  std::vector<std::string> l;
  EXPECT_TRUE(bonjour::AdvDataToTxtList(adv, &l));
  return l;
}

}  // namespace

TEST(BonjourTxt, EightStringsInOrder) {
  const auto l = List(Adv({3, 8194}, {"ab", ""}));
  const std::vector<std::string> want = {"version=65541", "apps=[3, 8194]", "flags=Ag==", "name=hub",
                                         "idHash=YWJj", "dev=14", "sec=2",
                                         "appsData=" + base64::encode(B({0x81, 0x00, 0x02, 'a', 'b'}))};
  EXPECT_EQ(l, want);
  std::string rdata;
  ASSERT_EQ(bonjour::BuildTxtRecord(Adv({3, 8194}, {"ab", ""}), &rdata), 0);
  std::string expect;
  for (const std::string& s : want) expect += static_cast<char>(s.size()) + s;
  EXPECT_EQ(rdata, expect);
}

TEST(BonjourTxt, AppsDataBlock) {
  struct Case {
    const char* what;
    std::vector<uint32_t> apps;
    std::vector<std::string> data;
    std::string block;
  };
  const Case cases[] = {
      {"no apps: one mask byte", {}, {}, B({0x00})},
      {"one app without data", {7}, {""}, B({0x80, 0x00})},
      {"one app, no entry at all", {7}, {}, B({0x80, 0x00})},
      {"one app with 3 bytes", {7}, {"xyz"}, B({0x81, 0x00, 3, 'x', 'y', 'z'})},
      {"a and c of three", {1, 2, 3}, {"a", "", "cc"}, B({0x85, 0x00, 1, 'a', 2, 'c', 'c'})},
      {"eight apps: app 7 is bit 0 of byte 1", {1, 2, 3, 4, 5, 6, 7, 8}, {"", "", "", "", "", "", "", "h"},
       B({0x80, 0x81, 0x00, 1, 'h'})},
  };
  for (const Case& c : cases) {
    const auto l = List(Adv(c.apps, c.data));
    ASSERT_EQ(l.size(), 8u) << c.what;
    EXPECT_EQ(l[7], "appsData=" + base64::encode(c.block)) << c.what;
  }
  EXPECT_EQ(List(Adv({}, {}))[1], "apps=[]");
  EXPECT_EQ(List(Adv({1}, {}, "n", ""))[2], "flags=");
}

TEST(BonjourTxt, Limits) {
  LogSink log;
  std::string out = "kept";
  // The block: entries summing over 1024 bytes, or so many apps that mask and length bytes do.
  EXPECT_EQ(bonjour::BuildTxtRecord(Adv({1, 2, 3, 4, 5}, std::vector<std::string>(5, std::string(250, 'x'))), &out), -7);
  EXPECT_TRUE(log.count(rux::log::kError, "BonjourImplBase", "appsDataValueIndex[1004] + newAppDataLen[250]") == 1);
  EXPECT_EQ(bonjour::BuildTxtRecord(Adv(std::vector<uint32_t>(1100, 1), {}), &out), -7);
  EXPECT_TRUE(log.count(rux::log::kError, "BonjourImplBase", "appsDataMaskIndexMax[159]") == 1);
  // One string over 255 bytes, then the whole RDATA over 256.
  EXPECT_EQ(bonjour::BuildTxtRecord(Adv({1}, {}, std::string(251, 'n')), &out), -1);
  EXPECT_TRUE(log.count(rux::log::kError, "PosixBonjourLinuxGovernor", "ele->length()[256] > 255") == 1);
  EXPECT_EQ(bonjour::BuildTxtRecord(Adv({1}, {}, std::string(200, 'n')), &out), -1);
  EXPECT_TRUE(log.count(rux::log::kError, "PosixBonjourLinuxGovernor", "of TXT data has been exceeded") == 1);
  EXPECT_EQ(out, "kept");
  // Right at the limit: the RDATA is exactly 256 bytes.
  std::string rdata;
  // The name takes what the seven other strings and its own key leave.
  const size_t rest = 256 - (1 + 13) - (1 + 8) - (1 + 10) - (1 + 5) - (1 + 11) - (1 + 6) - (1 + 5) - (1 + 13);
  ASSERT_EQ(bonjour::BuildTxtRecord(Adv({1}, {}, std::string(rest, 'n')), &rdata), 0);
  EXPECT_EQ(rdata.size(), 256u);
  EXPECT_EQ(bonjour::BuildTxtRecord(Adv({1}, {}, std::string(rest + 1, 'n')), &rdata), -1);
}

TEST(BonjourTxt, ReadsBackThroughThePeerReader) {
  const ZebConnectAdvData adv(1, 5, {3, 8194, 9}, "\x03", "kitchen", B({0, 1, 2, 0xff}), 14, 2, {"ab", "", "c"}, {});
  std::string rdata;
  ASSERT_EQ(bonjour::BuildTxtRecord(adv, &rdata), 0);
  auto back = ZebConnectAdvData::FromBonjourPayload(rdata);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->versionMajor(), 1u);
  EXPECT_EQ(back->versionMinor(), 5u);
  EXPECT_EQ(back->apps(), adv.apps());
  EXPECT_EQ(back->flags(), adv.flags());
  EXPECT_EQ(back->name(), adv.name());
  EXPECT_EQ(back->idHash(), adv.idHash());
  EXPECT_EQ(back->dev(), 14u);
  EXPECT_EQ(back->sec(), 2);
  EXPECT_EQ(back->appsData(), adv.appsData());
}

// A peer's TXT record is read whole, in its order, however far above the 256 bytes this device
// sends it goes, up to the limit; a longer one is refused with a line and nothing read.
TEST(BonjourTxtRead, ReadWholeUpToTheLimitAndRefusedAbove) {
  LogSink log;
  AvahiStringList* list = nullptr;
  std::string want;
  auto add = [&](size_t n, char c) {
    const std::string s(n, c);
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    want += static_cast<char>(n);
    want += s;
  };
  for (char c = 'a'; c < 'g'; ++c) add(255, c);  // 1536 bytes
  std::string got;
  EXPECT_TRUE(rux::MDNSDiscovery::ReadTxtRdata(list, "peer._zeb-connect._udp.local", &got));
  EXPECT_EQ(got, want);
  while (want.size() + 256 <= rux::MDNSDiscovery::kTxtReadMax) add(255, 'x');
  add(rux::MDNSDiscovery::kTxtReadMax - want.size() - 1, 'y');  // exactly at the limit
  EXPECT_TRUE(rux::MDNSDiscovery::ReadTxtRdata(list, "peer._zeb-connect._udp.local", &got));
  EXPECT_EQ(got.size(), rux::MDNSDiscovery::kTxtReadMax);
  EXPECT_EQ(got, want);
  add(1, 'z');
  EXPECT_FALSE(rux::MDNSDiscovery::ReadTxtRdata(list, "peer._zeb-connect._udp.local", &got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(log.has(rux::log::kWarning, "MDNSImplement",
                      "TXT record of peer._zeb-connect._udp.local is 9002 bytes, above 9000: refused"));
  avahi_string_list_free(list);
}
