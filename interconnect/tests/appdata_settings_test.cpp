// The connection-setting codecs in both forms: the JSON text byte for byte, the protobuf bytes
// through the generated messages, the presence groups, the channel list, and every failure ending
// in the empty result with its log line.
#include <gtest/gtest.h>

#include "ConnectionProto.pb.h"
#include "common/connset/app_setting.h"
#include "conn_type_bits.h"
#include "log_sink.h"

using rux::AppCurrSetting;
using rux::AppSuppSetting;
using rux::SettingItems;
namespace pb = ConnectionProto;

namespace {

// Every item is held as text, the flag IP_TDLS included. The empty IPv6 address is a present item
// and must survive a round trip as such.
SettingItems IpItems() {
  return {{rux::IP_MAC_ADDR, "curr-mac"}, {rux::IP_IPV4_ADDR, "10.0.0.2"}, {rux::IP_IPV6_ADDR, ""},
          {rux::IP_AP_MAC_ADDR, "curr-apmac"}, {rux::IP_AP_SSID, "curr-ssid"}, {rux::IP_AP_PWD, "curr-pwd"},
          {rux::IP_TDLS, "true"}};
}

// The channel is text as well: a single number such as "11" for a current setting, a
// blank-separated list such as "1 6 11" for a supported one.
SettingItems SoftapItems(const std::string& channel) {
  return {{rux::WIFI_SOFTAP_MAC_ADDR, "00:00:00:00:00:00"}, {rux::WIFI_SOFTAP_IPV4_ADDR, ""},
          {rux::WIFI_SOFTAP_IPV6_ADDR, ""}, {rux::WIFI_SOFTAP_CHANNEL, channel}, {rux::WIFI_SOFTAP_5G, "true"},
          {rux::WIFI_SOFTAP_DBS, "false"}, {rux::WIFI_SOFTAP_SSID, "ap"}, {rux::WIFI_SOFTAP_PWD, "secret-pw"},
          {rux::WIFI_IS_AP, "true"}};
}

}  // namespace

TEST(CurrSetting, IpJsonIsCompactSortedAndRoundTrips) {
  AppCurrSetting s("", kIp, IpItems());
  const std::string text = s.Serialize(false);
  // The exact comparison fixes the key order and the absence of blanks. Upper case sorts before
  // lower case, so commType comes last. The flag is a bare true, and an empty private setting adds
  // no member.
  EXPECT_EQ(text,
            "{\"IP_AP_MAC_ADDR\":\"curr-apmac\",\"IP_AP_PWD\":\"curr-pwd\",\"IP_AP_SSID\":\"curr-ssid\","
            "\"IP_IPV4_ADDR\":\"10.0.0.2\",\"IP_IPV6_ADDR\":\"\",\"IP_MAC_ADDR\":\"curr-mac\",\"IP_TDLS\":true,"
            "\"commType\":\"COMM_TYPE_IP\"}");
  auto back = AppCurrSetting::Parse(false, text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->commType, kIp);
  EXPECT_EQ(back->setting, IpItems());
  EXPECT_EQ(back->appPrivSetting, "");
}

TEST(CurrSetting, ProtobufRoundTripsEveryType) {
  // The period 8589934592 is 2^33 and does not fit 32 bits. This set is therefore used with the
  // protobuf form only, since the JSON form refuses such a value.
  SettingItems p2p = {{rux::WIFI_P2P_MAC_ADDR, "gc"}, {rux::WIFI_P2P_IPV4_ADDR, "192.168.49.1"},
                      {rux::WIFI_P2P_IPV6_ADDR, "fe80::1"}, {rux::WIFI_P2P_CHANNEL, "-6"},
                      {rux::WIFI_P2P_5G, "true"}, {rux::WIFI_P2P_DBS, "false"}, {rux::WIFI_P2P_GO_MAC_ADDR, "go"},
                      {rux::WIFI_P2P_SSID, "DIRECT-x"}, {rux::WIFI_P2P_PWD, "pw"}, {rux::WIFI_P2P_IS_GO, "false"},
                      {rux::WIFI_P2P_EFFECTIVE_PERIOD, "8589934592"}};
  const std::vector<std::pair<uint32_t, SettingItems>> cases = {
      {kBt, {{rux::BT_BDADDR, "00:11:22:33:44:55"}}}, {kIp, IpItems()}, {kP2p, p2p}, {kSoftAp, SoftapItems("11")}};
  for (const auto& c : cases) {
    AppCurrSetting s("\xff\x01prv", c.first, c.second);
    auto back = AppCurrSetting::Parse(true, s.Serialize(true));
    ASSERT_TRUE(back) << c.first;
    EXPECT_EQ(back->commType, c.first);
    EXPECT_EQ(back->setting, c.second) << c.first;
    EXPECT_EQ(back->appPrivSetting, "\xff\x01prv");  // bytes: carried unchanged
  }
  // A negative channel is an int32 varint: ten bytes.
  pb::AppCommSubTypeP2p m;
  m.set_channel(-6);
  // A negative int32 is sign-extended to 64 bits, and at seven bits per byte that takes ten bytes.
  // The tag adds one, giving 11.
  EXPECT_EQ(m.SerializeAsString().size(), 11u);
}

TEST(CurrSetting, PresenceGroupsAreKnownOnTheWire) {
  // Absent: not on the wire, not decoded; false: tag 10 value 0, decoded as "false".
  SettingItems items = {{rux::WIFI_P2P_CHANNEL, "6"}};
  auto absent = AppCurrSetting::Parse(true, AppCurrSetting("", kP2p, items).Serialize(true));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->setting.count(rux::WIFI_P2P_IS_GO), 0u);
  EXPECT_EQ(absent->setting.count(rux::WIFI_P2P_EFFECTIVE_PERIOD), 0u);
  // These two were never set either, but they have no presence of their own, so they decode to an
  // empty text and "false" instead of being left out.
  EXPECT_EQ(absent->setting.at(rux::WIFI_P2P_SSID), "");
  EXPECT_EQ(absent->setting.at(rux::WIFI_P2P_5G), "false");

  pb::AppCommSubTypeP2p go;
  go.set_isgo(false);
  // 0x50 is field 10 shifted left by three with wire type 0. The explicit length of 2 is needed
  // because the literal contains a zero byte.
  EXPECT_EQ(go.SerializeAsString(), std::string("\x50\x00", 2));
  items[rux::WIFI_P2P_IS_GO] = "false";
  auto present = AppCurrSetting::Parse(true, AppCurrSetting("", kP2p, items).Serialize(true));
  ASSERT_TRUE(present);
  EXPECT_EQ(present->setting.at(rux::WIFI_P2P_IS_GO), "false");

  pb::AppCommSubTypeSoftap ap;
  ap.add_channels(1);
  ap.add_channels(6);
  ap.add_channels(11);
  // 0x22 is field 4 with the length-delimited wire type, then the length 3, then the values 1, 6
  // and 11 as one byte each.
  EXPECT_EQ(ap.SerializeAsString(), std::string("\x22\x03\x01\x06\x0b", 5));  // one packed field 4
  // Unpacked channels are accepted too.
  pb::AppCurrSetting unpacked;
  unpacked.mutable_connsetting()->set_commtype(pb::COMM_TYPE_WIFI_SOFTAP);
  unpacked.mutable_connsetting()->mutable_softap();
  std::string wire = unpacked.SerializeAsString();
  // connSetting { commType: 4, softap { 4: 1, 4: 6 } } written by hand, channels unpacked.
  wire = std::string("\x12\x08\x08\x04\x2a\x04\x20\x01\x20\x06", 10);
  // Read byte by byte: 12 08 opens field 2 with eight bytes, 08 04 is the type, 2a 04 opens field
  // 5 with four bytes, and 20 01 20 06 is field 4 twice. The lengths must be adjusted together if
  // a channel is added.
  auto decoded = AppCurrSetting::Parse(true, wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->setting.at(rux::WIFI_SOFTAP_CHANNEL), "1 6");
}

TEST(CurrSetting, MismatchedOrMissingSubMessageGivesNone) {
  pb::AppCurrSetting msg;
  // The type says IP but no sub-message follows. The parse still succeeds, with type 0 and no
  // items, so a caller must look at commType and not only at whether a result came back.
  msg.mutable_connsetting()->set_commtype(pb::COMM_TYPE_IP);
  auto s = AppCurrSetting::Parse(true, msg.SerializeAsString());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->commType, 0u);
  EXPECT_TRUE(s->setting.empty());
  // A sub-message is now present but belongs to another type than the one named, which again ends
  // as type 0.
  msg.mutable_connsetting()->mutable_bt()->set_bdaddr("x");
  s = AppCurrSetting::Parse(true, msg.SerializeAsString());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->commType, 0u);
  // NONE serializes as COMM_TYPE_NONE and comes back as NONE.
  s = AppCurrSetting::Parse(true, AppCurrSetting("p", 0, {}).Serialize(true));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->commType, 0u);
  EXPECT_EQ(s->appPrivSetting, "p");
  EXPECT_EQ(AppCurrSetting("", 0, {}).Serialize(false), "{\"commType\":\"COMM_TYPE_NONE\"}");
}

TEST(CurrSetting, BadNumbersGiveTheEmptyResultWithoutThrowing) {
  LogSink log;
  // The first has no leading digits and the second is beyond the 32-bit maximum of 2147483647, so
  // both ways a number conversion can fail are covered.
  const std::vector<std::string> bad = {"abc", "99999999999"};
  for (const std::string& channel : bad) {
    AppCurrSetting s("", kSoftAp, SoftapItems(channel));
    EXPECT_EQ(s.Serialize(false), "") << channel;
    EXPECT_EQ(s.Serialize(true), "") << channel;
  }
  // Four calls fail above but only two lines with this text are expected, so not every failing
  // call writes it.
  EXPECT_EQ(log.count(rux::log::kError, "AppCurrSetting", "Exception "), 2);
  // An empty channel: no number in JSON, no channels in the protobuf list.
  AppCurrSetting empty("", kSoftAp, SoftapItems(""));
  EXPECT_EQ(empty.Serialize(false), "");
  auto back = AppCurrSetting::Parse(true, empty.Serialize(true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->setting.at(rux::WIFI_SOFTAP_CHANNEL), "");
  // The 64-bit item: a 32-bit value in JSON, 64-bit in protobuf.
  AppCurrSetting big("", kP2p, {{rux::WIFI_P2P_EFFECTIVE_PERIOD, "2147483648"}});
  // 2147483648 is one more than the largest signed 32-bit value, so the JSON form gives up while
  // the protobuf form still carries it.
  EXPECT_EQ(big.Serialize(false), "");
  EXPECT_NE(big.Serialize(true), "");
  // The smallest 32-bit value is still accepted, so the lower bound is inclusive.
  AppCurrSetting fits("", kP2p, {{rux::WIFI_P2P_EFFECTIVE_PERIOD, "-2147483648"}});
  EXPECT_EQ(fits.Serialize(false), "{\"WIFI_P2P_EFFECTIVE_PERIOD\":-2147483648,\"commType\":\"COMM_TYPE_WIFI_P2P\"}");
  // Leading decimal integer, std::stoi rules.
  AppCurrSetting lead("", kP2p, {{rux::WIFI_P2P_CHANNEL, " 11abc"}});
  // The leading blank is skipped and reading stops at the a, which leaves 11.
  EXPECT_EQ(lead.Serialize(false), "{\"WIFI_P2P_CHANNEL\":11,\"commType\":\"COMM_TYPE_WIFI_P2P\"}");
}

TEST(CurrSetting, JsonParseRejectsWhatDoesNotFit) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The channel numbers lie one past each end of the 32-bit range. The period 4294967296 is 2^32,
  // which would turn into 0 if it were cut to 32 bits instead of refused. One wrong member fails
  // the whole text; it is not skipped.
  const Case cases[] = {
      {"{\"commType\":\"COMM_TYPE_IP\",\"IP_TDLS\":true}", true},
      {"{\"IP_TDLS\":true}", false},                                  // no commType
      {"{\"commType\":2}", false},                                    // commType not a string
      {"{\"commType\":\"COMM_TYPE_IP\",\"IP_TDLS\":\"true\"}", false},  // flag as string
      {"{\"commType\":\"COMM_TYPE_IP\",\"IP_MAC_ADDR\":5}", false},
      {"{\"commType\":\"COMM_TYPE_WIFI_P2P\",\"WIFI_P2P_CHANNEL\":2147483648}", false},
      {"{\"commType\":\"COMM_TYPE_WIFI_P2P\",\"WIFI_P2P_CHANNEL\":-2147483649}", false},
      {"{\"commType\":\"COMM_TYPE_WIFI_P2P\",\"WIFI_P2P_CHANNEL\":6.5}", false},
      {"{\"commType\":\"COMM_TYPE_WIFI_P2P\",\"WIFI_P2P_EFFECTIVE_PERIOD\":4294967296}", false},
      {"{\"commType\":\"COMM_TYPE_IP\",\"IP_AP_SSID\":\"\xff\"}", false},  // not UTF-8
      {"{\"commType\":\"COMM_TYPE_IP\"", false},
      {"[1]", false},
      {"{\"commType\":\"COMM_TYPE_BT\",\"appPrivSetting\":7}", false},
  };
  LogSink log;
  int failures = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(AppCurrSetting::Parse(false, std::string(c.text))), c.ok) << c.text;
    // The expected log count is derived from the table, so a new case needs no second edit.
    failures += c.ok ? 0 : 1;
  }
  EXPECT_EQ(log.count(rux::log::kError, "AppCurrSetting", "Exception "), failures);
  EXPECT_FALSE(AppCurrSetting::Parse(false, std::string()));
  EXPECT_FALSE(AppCurrSetting::Parse(true, std::string()));
  // This compares the total number of lines, so the accepted case may not log anything either.
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(failures));  // empty input: no log
  // A negative period within 32 bits is valid and comes back as its decimal text.
  auto wide = AppCurrSetting::Parse(false, std::string("{\"commType\":\"COMM_TYPE_WIFI_P2P\",\"WIFI_P2P_EFFECTIVE_PERIOD\":-5}"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->setting.at(rux::WIFI_P2P_EFFECTIVE_PERIOD), "-5");
}

TEST(CurrSetting, NonUtf8TextsFailOnTheReceivingSide) {
  LogSink log;
  // 0xe9 starts a three-byte UTF-8 sequence, and nothing follows it here, so the text is invalid.
  AppCurrSetting s("", kIp, {{rux::IP_AP_SSID, "caf\xe9"}});
  EXPECT_EQ(s.Serialize(false), "");
  const std::string wire = s.Serialize(true);  // written (the protobuf runtime reports it)
  EXPECT_NE(wire, "");
  // The sender gets bytes and no failure, so the error appears only when they are read. The reader
  // then rejects the message as a whole instead of dropping the one item.
  EXPECT_FALSE(AppCurrSetting::Parse(true, wire));
  EXPECT_TRUE(log.has(rux::log::kError, "AppCurrSetting", "parse from string failed!"));
  // A private setting that is not UTF-8: no JSON form (no log), carried in protobuf.
  AppCurrSetting prv("\xc3", kBt, {{rux::BT_BDADDR, ""}});
  EXPECT_EQ(prv.Serialize(false), "");
  auto back = AppCurrSetting::Parse(true, prv.Serialize(true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->appPrivSetting, "\xc3");
}

TEST(SuppSetting, ChannelListInBothForms) {
  AppSuppSetting s("", {{kSoftAp, SoftapItems("1 6 11")}});
  const std::string text = s.Serialize(false);
  EXPECT_NE(text.find("\"WIFI_SOFTAP_CHANNEL\":[1,6,11]"), std::string::npos) << text;
  // The supported settings use the type name as the key of each entry, where the current setting
  // has a commType member. 26 is the length of that opening text.
  EXPECT_EQ(text.substr(0, 26), "{\"COMM_TYPE_WIFI_SOFTAP\":{");
  for (bool proto : {false, true}) {
    // Both forms must restore the list to the same blank-separated text, "1 6 11", that went in.
    auto back = AppSuppSetting::Parse(proto, s.Serialize(proto));
    ASSERT_TRUE(back) << proto;
    EXPECT_EQ(back->settings, s.settings) << proto;
  }
  pb::AppSuppSetting msg;
  // Reading the bytes with the generated message checks the channels as separate numbers, without
  // relying on Parse to undo what Serialize did.
  ASSERT_TRUE(msg.ParseFromString(s.Serialize(true)));
  ASSERT_EQ(msg.connsettings().settings_size(), 1);
  const auto& ch = msg.connsettings().settings(0).softap().channels();
  EXPECT_EQ(std::vector<int>(ch.begin(), ch.end()), (std::vector<int>{1, 6, 11}));
  // A trailing blank is dropped; an empty list is null in JSON and parses as a wrong type.
  AppSuppSetting trailing("", {{kSoftAp, {{rux::WIFI_SOFTAP_CHANNEL, "1 6 "}}}});
  EXPECT_EQ(trailing.Serialize(false), "{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":[1,6]}}");
  AppSuppSetting none("", {{kSoftAp, {{rux::WIFI_SOFTAP_CHANNEL, ""}}}});
  EXPECT_EQ(none.Serialize(false), "{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":null}}");
}

TEST(SuppSetting, BadEntryIsLeftOutOthersKept) {
  LogSink log;
  // The second part of "1 x6" is not a number. That drops the whole soft AP entry with its valid
  // items, not just the channel.
  AppSuppSetting s("", {{kBt, {{rux::BT_BDADDR, "bt"}}}, {kSoftAp, SoftapItems("1 x6")}});
  EXPECT_EQ(s.Serialize(false), "{\"COMM_TYPE_BT\":{\"BT_BDADDR\":\"bt\"}}");
  EXPECT_EQ(log.count(rux::log::kError, "AppSuppSetting", "Exception "), 1);
  EXPECT_EQ(s.Serialize(true), "");  // the protobuf form has no partial result
  // The private setting not UTF-8: the whole JSON form fails with its line.
  AppSuppSetting prv("\xc3", {{kBt, {{rux::BT_BDADDR, "bt"}}}});
  EXPECT_EQ(prv.Serialize(false), "");
  // The sink counts from its creation: one line from the dropped entry, and two more from the
  // failed protobuf form and this failed JSON form.
  EXPECT_EQ(log.count(rux::log::kError, "AppSuppSetting", "Exception "), 3);
}

TEST(SuppSetting, EmptyFormsAndEntries) {
  // No entries, no private setting: the JSON text null, which parses back to no entries.
  AppSuppSetting empty("", {});
  // A reader must therefore accept null as a valid text with no entries, not treat it as a
  // failure.
  EXPECT_EQ(empty.Serialize(false), "null");
  auto back = AppSuppSetting::Parse(false, std::string("null"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->settings.empty());
  back = AppSuppSetting::Parse(true, empty.Serialize(true));
  // An empty protobuf message is empty bytes, which is the empty input.
  EXPECT_EQ(empty.Serialize(true), std::string("\x12\x00", 2));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->settings.empty());

  // An entry with no items: null in JSON (lost on parsing), an empty sub-message in protobuf,
  // which decodes to every item of its type with empty texts and "false" flags.
  AppSuppSetting bare("prv", {{kIp, {}}});
  EXPECT_EQ(bare.Serialize(false), "{\"COMM_TYPE_IP\":null,\"appPrivSetting\":\"prv\"}");
  back = AppSuppSetting::Parse(false, bare.Serialize(false));
  ASSERT_TRUE(back);
  // The type is gone after the JSON round trip, while the protobuf round trip below keeps it. The
  // two forms are not interchangeable for an entry without items.
  EXPECT_TRUE(back->settings.empty());
  EXPECT_EQ(back->appPrivSetting, "prv");
  back = AppSuppSetting::Parse(true, bare.Serialize(true));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->settings.count(kIp), 1u);
  // Seven is the number of IP items, the same set that IpItems fills.
  EXPECT_EQ(back->settings.at(kIp).size(), 7u);
  EXPECT_EQ(back->settings.at(kIp).at(rux::IP_TDLS), "false");
}

TEST(SuppSetting, ProtobufSkipsMismatchesAndKeepsTheFirstOfAType) {
  LogSink log;
  pb::AppSuppSetting msg;
  auto* list = msg.mutable_connsettings();
  // This entry names IP but carries the Bluetooth sub-message, so it is skipped and the entries
  // after it are still read.
  auto* wrong = list->add_settings();
  wrong->set_commtype(pb::COMM_TYPE_IP);
  wrong->mutable_bt()->set_bdaddr("bt");
  auto* first = list->add_settings();
  first->set_commtype(pb::COMM_TYPE_BT);
  first->mutable_bt()->set_bdaddr("first");
  auto* second = list->add_settings();
  second->set_commtype(pb::COMM_TYPE_BT);
  second->mutable_bt()->set_bdaddr("second");
  auto s = AppSuppSetting::Parse(true, msg.SerializeAsString());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->settings.size(), 1u);
  // The later entry of the same type does not overwrite the earlier one, so the order on the wire
  // decides which value counts.
  EXPECT_EQ(s->settings.at(kBt).at(rux::BT_BDADDR), "first");
  // One warning for three entries: the mismatch is reported, the repeated type is not reported
  // with this text.
  EXPECT_EQ(log.count(rux::log::kWarning, "AppSuppSetting", "no such comm type or no corresponding comm obj"), 1);
  // 0x0a announces a length-delimited field, and 0xff as its length has the continuation bit set
  // with no byte after it, so the message is malformed.
  EXPECT_FALSE(AppSuppSetting::Parse(true, std::string("\x0a\xff", 2)));
  EXPECT_TRUE(log.has(rux::log::kError, "AppSuppSetting", "parse from string failed!"));
}

TEST(SuppSetting, JsonParseTypesAndRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A channel must be an array here, so the plain 6 that suits a current setting is refused, as is
  // an array with one text among its numbers. A member that is not an object, such as the 5, is
  // passed over, while a wrong type inside an entry fails the whole parse.
  const Case cases[] = {
      {"{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":[1,6,11]}}", true},
      {"{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":6}}", false},
      {"{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":[1,\"6\"]}}", false},
      {"{\"COMM_TYPE_WIFI_SOFTAP\":{\"WIFI_SOFTAP_CHANNEL\":[4294967296]}}", false},
      {"{\"COMM_TYPE_IP\":{\"IP_TDLS\":1}}", false},
      {"{\"COMM_TYPE_IP\":5,\"COMM_TYPE_BT\":{\"BT_BDADDR\":\"a\"}}", true},  // non-object member skipped
      {"{\"appPrivSetting\":[]}", false},
      {"nul", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(AppSuppSetting::Parse(false, std::string(c.text))), c.ok) << c.text;
  }
}

TEST(SettingLogForm, NeverShowsPasswordsOrPrivateSetting) {
  AppCurrSetting curr("private-stuff", kIp, IpItems());
  // ToJson is the form for logs and differs from Serialize: the type name is the outer key and a
  // flag stays the text "true". Its output is not meant to go through Parse.
  const std::string c = curr.ToJson();
  EXPECT_EQ(c.find("curr-pwd"), std::string::npos);
  EXPECT_EQ(c.find("private-stuff"), std::string::npos);
  EXPECT_NE(c.find("\"IP_TDLS\":\"true\""), std::string::npos);
  // 16 is the length of the opening brace, the quoted type name and the colon.
  EXPECT_EQ(c.substr(0, 16), "{\"COMM_TYPE_IP\":");
  SettingItems p2p = {{rux::WIFI_P2P_PWD, "p2p-secret"}, {rux::WIFI_P2P_SSID, "DIRECT"}};
  AppSuppSetting supp("private-stuff", {{kP2p, p2p}, {kSoftAp, SoftapItems("1 6 11")}});
  const std::string s = supp.ToJson();
  // The word occurs in both passwords, "p2p-secret" and the "secret-pw" of SoftapItems, so one
  // search covers both entries.
  EXPECT_EQ(s.find("secret"), std::string::npos) << s;
  EXPECT_EQ(s.find("private-stuff"), std::string::npos);
  // The list stays as its text here, where Serialize writes an array of numbers.
  EXPECT_NE(s.find("\"WIFI_SOFTAP_CHANNEL\":\"1 6 11\""), std::string::npos);
  LogSink log;
  // A text that is not UTF-8 gives an empty log form and an error line; no exception reaches the
  // caller.
  EXPECT_EQ(AppCurrSetting("", kIp, {{rux::IP_AP_SSID, "\xff"}}).ToJson(), "");
  EXPECT_EQ(log.count(rux::log::kError, "AppCurrSetting", "Json exception "), 1);
}
