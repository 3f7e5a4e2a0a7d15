// Table tests of the Wi-Fi chain's pure parts: command lookup, word splitting, masking, the reply
// and event parsers, the checks of peer values, and the channel table.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "common/net_common_api.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_cli_text.h"
#include "governor/wifi/wpa_helper.h"

namespace {

using namespace WIFI;

TEST(WifiCommandTable, HasEveryRowOnce) {
  // Rows are numbered from 0, so 147 rows end at index 146. A command added to the table needs
  // this count changed, and the last name below too if it goes at the end.
  ASSERT_EQ(cli_command_count(), 147);
  for (int i = 0; i < cli_command_count(); i++) {
    for (int j = i + 1; j < cli_command_count(); j++) EXPECT_STRNE(cli_command_name(i), cli_command_name(j));
  }
  EXPECT_STREQ(cli_command_name(0), "status");
  EXPECT_STREQ(cli_command_name(146), "p2p_lo_stop");
}

TEST(WifiCommandTable, DispatchByCaseInsensitivePrefix) {
  // An exact name wins over longer ones that begin with it: "set" finds set although set_network
  // starts the same way. "p2p_group" is no command itself and begins several, so it is ambiguous,
  // while "stat" fits status alone.
  struct Case {
    const char* word;
    const char* found;  // null: unknown; "?": ambiguous
  } cases[] = {
      {"status", "status"},          {"STATUS", "status"},      {"stat", "status"},
      {"Set_Network", "set_network"}, {"set", "set"},           {"p2p_group", "?"},
      {"p2p_quick", "p2p_quick_connect"}, {"list_n", "list_networks"}, {"quit", "quit"},
      {"nosuch", nullptr},           {"p2p_group_remove", "p2p_group_remove"}, {"wps_er", "?"},
  };
  for (const Case& c : cases) {
    int idx = cli_find_command(c.word);
    // Null has to be tested first, because strcmp must not be given a null pointer.
    if (c.found == nullptr) {
      EXPECT_EQ(idx, -1) << c.word;
    } else if (strcmp(c.found, "?") == 0) {
      EXPECT_EQ(idx, -2) << c.word;
    } else {
      // The assertion ends the test on a negative result, so -1 or -2 is not passed on as a row
      // index.
      ASSERT_GE(idx, 0) << c.word;
      EXPECT_STREQ(cli_command_name(idx), c.found) << c.word;
    }
  }
}

// The start of the name decides, in either letter case, so p2p-wlan0-0 is P2P in spite of the
// wlan0 inside it. Names that start with neither p2p nor ap, such as veth0, count as station.
TEST(WifiCommandTable, KindsByName) {
  EXPECT_EQ(WpaKindOfName("p2p-dev-wlan0"), kKindP2p);
  EXPECT_EQ(WpaKindOfName("P2P0"), kKindP2p);
  EXPECT_EQ(WpaKindOfName("p2p-wlan0-0"), kKindP2p);
  EXPECT_EQ(WpaKindOfName("ap0"), kKindAp);
  EXPECT_EQ(WpaKindOfName("AP1"), kKindAp);
  EXPECT_EQ(WpaKindOfName("wlan0"), kKindStation);
  EXPECT_EQ(WpaKindOfName("veth0"), kKindStation);
}

// The splitter wants a writable, zero-terminated buffer and gives back char pointers, so the text
// is copied first and the words become strings while the buffer still exists.
std::vector<std::string> Split(const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char* words[kMaxCommandWords];
  int n = SplitCommandWords(buf.data(), words, kMaxCommandWords);
  return std::vector<std::string>(words, words + n);
}

TEST(WifiWords, SplitWithQuotesAndBlanks) {
  // Quotes stay part of the word, and an unclosed one takes the rest of the text. The last row
  // shows the limit of ten words: the tenth keeps everything left, "10 11 12", rather than
  // dropping it.
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"status", {"status"}},
      {"  list_networks   ", {"list_networks"}},
      {"set_network 0 ssid \"my net\"", {"set_network", "0", "ssid", "\"my net\""}},
      {"p2p_quick_connect  ssid=a passphrase=b freq=2437", {"p2p_quick_connect", "ssid=a", "passphrase=b", "freq=2437"}},
      // A quoted word runs to the last quote of the text.
      {"x \"a\" \"b\" c", {"x", "\"a\" \"b\"", "c"}},
      {"x \"open", {"x", "\"open"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10 11 12"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.words) << c.text;
}

TEST(WifiWords, SecretsAreMasked) {
  // A psk value is hidden to the end of the text, since it may contain blanks, while a passphrase=
  // value is hidden up to the next blank so that freq stays readable. Letter case and double
  // blanks come through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"set_network 3 psk \"secret99\"", "set_network 3 psk ***"},
      {"SET_NETWORK 3 psk \"with blank inside\"", "SET_NETWORK 3 psk ***"},
      {"set_network 3 ssid \"DIRECT-ab\"", "set_network 3 ssid \"DIRECT-ab\""},
      {"p2p_quick_connect  ssid=DIRECT-ab passphrase=abcdefgh freq=2437",
       "p2p_quick_connect  ssid=DIRECT-ab passphrase=*** freq=2437"},
      {"P2P_QUICK_CONNECT ssid=x passphrase=abcdefgh", "P2P_QUICK_CONNECT ssid=x passphrase=***"},
      {"IFNAME=wlan0 SET_NETWORK 0 PSK 0123456789abcdef", "IFNAME=wlan0 SET_NETWORK 0 PSK ***"},
      {"CTRL-RSP-PASSWORD-1:hunter22", "CTRL-RSP-PASSWORD-1:***"},
      {"status", "status"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

TEST(WifiParse, GroupStartedFields) {
  GroupStarted g = ParseGroupStarted(
      "p2p-wlan0-0 GO ssid=\"DIRECT-ab\" freq=2437 passphrase=\"pass1234\" go_dev_addr=02:11:22:33:44:55");
  EXPECT_EQ(g.ifname, "p2p-wlan0-0");
  EXPECT_EQ(g.role, 0);
  EXPECT_EQ(g.ssid, "DIRECT-ab");
  EXPECT_EQ(g.freq, "2437");
  EXPECT_EQ(g.passphrase, "pass1234");
  EXPECT_EQ(g.go_dev_addr, "02:11:22:33:44:55");
  // The address stops at the blank before "extra", and the passphrase missing from this event is
  // left empty.
  GroupStarted c = ParseGroupStarted("p2p-wlan0-1 client ssid=\"DIRECT-x\" freq=5180 go_dev_addr=02:00:00:00:00:09 extra");
  EXPECT_EQ(c.role, 1);
  EXPECT_EQ(c.passphrase, "");
  EXPECT_EQ(c.go_dev_addr, "02:00:00:00:00:09");
  GroupStarted none = ParseGroupStarted("");
  // Role 5 stands for neither GO (0) nor client (1), so an empty event is not taken for a group
  // owner.
  EXPECT_EQ(none.role, 5);
  EXPECT_EQ(none.ifname, "");
}

TEST(WifiParse, NetworkListsAndStatus) {
  std::string list =
      "network id / ssid / bssid / flags\n0\thome\tany\t[CURRENT]\n3\tDIRECT-ab\tany\t[P2P-PERSISTENT]\n"
      "7\tx DIRECT-cd\tany\t\n";
  // The heading and "home" are left out. For network 7 the key starts at DIRECT-, so "x DIRECT-cd"
  // is stored as "DIRECT-cd".
  auto direct = ParseDirectNetworks(list);
  EXPECT_EQ(direct, (std::multimap<std::string, int>{{"DIRECT-ab", 3}, {"DIRECT-cd", 7}}));
  auto station = ParseStationNetworks(list);
  // The size is checked before the lookup, because operator[] adds a missing key with the value 0,
  // which is also the id of home.
  EXPECT_EQ(station.size(), 3u);
  EXPECT_EQ(station["home"], 0);
  EXPECT_EQ(StatusState("bssid=x\nwpa_state=SCANNING\nip=1\n"), "SCANNING");
  EXPECT_EQ(StatusState("nothing"), "");
  EXPECT_EQ(LeadingInt("12\n"), 12);
  // Text without a leading number and a number too big for an int both give 0, so the result alone
  // does not tell them from a real id 0.
  EXPECT_EQ(LeadingInt("FAIL\n"), 0);
  EXPECT_EQ(LeadingInt("99999999999999"), 0);
}

TEST(WifiParse, PeerValuesThatMayBecomeArguments) {
  EXPECT_TRUE(IsSafeSsid("DIRECT-ab"));
  // The allowed length is 1 to 32. Blanks, quotes, equals signs and control characters are refused
  // because they would change how a command such as ssid=a freq=2437 is split.
  EXPECT_TRUE(IsSafeSsid(std::string(32, 'a')));
  for (const std::string& bad : {std::string(), std::string(33, 'a'), std::string("a b"), std::string("a\"b"),
                                 std::string("a=b"), std::string("a\nb"), std::string("a\x7f")}) {
    EXPECT_FALSE(IsSafeSsid(bad)) << bad;
  }
  EXPECT_TRUE(IsSafePassphrase("abcdefgh"));
  // Passphrases run from 8 to 63 characters, so 64 is refused, as is text outside ASCII.
  EXPECT_TRUE(IsSafePassphrase(std::string(63, 'x')));
  for (const std::string& bad : {std::string("short"), std::string(64, 'x'), std::string("abcd efgh"),
                                 std::string("abcd\"efgh"), std::string("abcdefg\xc3\xa9")}) {
    EXPECT_FALSE(IsSafePassphrase(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeIfname("p2p-wlan0-0"));
  EXPECT_TRUE(IsSafeIfname("wlan0.1_x"));
  // Dots are allowed inside a name, but "." and ".." alone are refused because the name becomes a
  // directory in a path.
  for (const char* bad : {"", ".", "..", "../etc", "wlan0 x", "a;b", "waytoolonginterface0"}) {
    EXPECT_FALSE(IsSafeIfname(bad)) << bad;
  }
}

TEST(WifiChannels, TableAndBands) {
  // Up to channel 13 the frequency is 2407 + 5 * channel, so 6 gives 2437; channel 14 breaks the
  // pattern with 2484. The 5 GHz rows follow 5000 + 5 * channel, so 36 gives 5180.
  struct Case {
    int channel;
    int freq;
  } cases[] = {{1, 2412}, {6, 2437}, {13, 2472}, {14, 2484}, {36, 5180}, {64, 5320},
               {100, 5500}, {144, 5720}, {149, 5745}, {165, 5825}};
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelToFrequency(c.channel), c.freq);
    EXPECT_EQ(FrequencyToChannel(c.freq), c.channel);
  }
  EXPECT_EQ(ChannelToFrequency(15), 0);
  EXPECT_EQ(ChannelToFrequency(0), 0);
  EXPECT_EQ(FrequencyToChannel(2400), 0);
  // One function takes both channels and MHz, and the rows sit on its edges: 20 is not 5 GHz but
  // 21 is, 2000 still is but 2001 is not, and 5000 is not although 5180 is.
  struct Band {
    int value;
    bool five;
  } bands[] = {{36, true}, {14, false}, {2412, false}, {5180, true}, {2000, true}, {5000, false},
               {21, true}, {20, false}, {0, false}, {-3, false}, {2001, false}};
  for (const Band& b : bands) EXPECT_EQ(Is5GChannelOrFrequency(b.value), b.five) << b.value;
}

TEST(WifiAddresses, HexGatewayAndPlaceholders) {
  EXPECT_EQ(CWpaHelper::HexToDottedIp("0131A8C0"), "192.168.49.1");
  EXPECT_EQ(CWpaHelper::HexToDottedIp("0189A8C0"), "192.168.137.1");
  EXPECT_EQ(CWpaHelper::HexToDottedIp(""), "");
  // Seven digits are not a whole address, so the text comes back unchanged instead of being half
  // converted.
  EXPECT_EQ(CWpaHelper::HexToDottedIp("0131A8C"), "0131A8C");
  EXPECT_EQ(rux::NetCommonAPI::getWirelessMacAddress(), "00:00:00:00:00:00");
  // Here the test's network namespace, or the machine's: never a loopback address.
  std::string ip = rux::NetCommonAPI::getLocalIpAddress();
  // The address may be empty on a machine that has none, so the test can rule out loopback values
  // but cannot ask for a particular one.
  EXPECT_NE(ip, "127.0.0.1");
  EXPECT_NE(ip, "::1");
}

}  // namespace
