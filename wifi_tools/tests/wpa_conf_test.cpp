// The Wi-Fi file reader's cuts and the configuration and summary built from what it read.
#include <gtest/gtest.h>

#include <string>

#include "wifi_file.h"
#include "wpa_conf.h"

// The value is cut by position: a quoted key drops its last byte as the closing quote, and a line
// without a newline drops one more. So ssid="Home" gives "Home" when ended and "Hom" when not,
// while key_mgmt=NONE gives "NONE" or "NON". When fewer bytes remain than the cut takes, the value
// is empty.
TEST(WifiFileLine, KeysAndCuts)
{
    struct Case {
        std::string line;
        bool ended;
        wifi_key key;
        std::string value;
    };
    const Case cases[] = {
        {"ssid=\"Home\"", true, WIFI_KEY_SSID, "Home"},
        {"ssid=\"Home\"", false, WIFI_KEY_SSID, "Hom"},  // no newline: one byte more is lost
        {"psk=\"secret\"", true, WIFI_KEY_PSK, "secret"},
        {"key_mgmt=WPA-PSK", true, WIFI_KEY_KEY_MGMT, "WPA-PSK"},
        {"key_mgmt=NONE", false, WIFI_KEY_KEY_MGMT, "NON"},
        {"ssid=\"", true, WIFI_KEY_SSID, ""},             // shorter than the cut
        {"ssid=\"\"", true, WIFI_KEY_SSID, ""},
        {"ssid=\"x", false, WIFI_KEY_SSID, ""},
        {"key_mgmt=", true, WIFI_KEY_KEY_MGMT, ""},
        {"ssid=\"a\"b\"", true, WIFI_KEY_SSID, "a\"b"},    // the quote is not searched for
        {" ssid=\"Home\"", true, WIFI_KEY_NONE, ""},
        {"ssid=Home", true, WIFI_KEY_NONE, ""},
        {"PSK=\"x\"", true, WIFI_KEY_NONE, ""},
        {"", true, WIFI_KEY_NONE, ""},
    };
    for (const Case &c : cases) {
        std::string value = "unchanged";
        wifi_key key = wifi_file_line(c.line.data(), c.line.size(), c.ended, &value);
        EXPECT_EQ(key, c.key) << c.line;
        // The value is compared only for a recognised key; for other lines just the returned key
        // is checked.
        if (key != WIFI_KEY_NONE) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(WifiFileParse, LastLineOfAKeyWins)
{
    // The second ssid replaces the first. The indented psk line matches no key, so the last psk
    // line decides, leaving an empty passphrase that still counts as present.
    std::string text = "ssid=\"First\"\npsk=\"one\"\nssid=\"B\"\n  psk=\"indented\"\npsk=\"\"\n";
    wifi_conf conf;
    wifi_file_parse(text.data(), text.size(), &conf);
    EXPECT_EQ(conf.ssid, "B");
    EXPECT_TRUE(conf.has_psk);
    EXPECT_EQ(conf.psk, "");
    EXPECT_FALSE(conf.has_key_mgmt);
}

TEST(WpaConf, PassphraseDecidesTheBlock)
{
    wifi_conf conf;
    conf.ssid = "Home";
    conf.key_mgmt = "WPA-PSK";
    conf.has_key_mgmt = true;
    const std::string head = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\nnetwork={\n\tssid=\"Home\"\n";
    const std::string open_block = head + "\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n";
    EXPECT_EQ(wpa_conf_render(conf), open_block);
    // Having a psk line is not enough: with an empty passphrase the block stays open and says
    // key_mgmt=NONE, although the file asked for WPA-PSK. Only a non-empty passphrase brings in
    // the psk, the file's key_mgmt and the proto line.
    conf.has_psk = true;
    EXPECT_EQ(wpa_conf_render(conf), open_block);
    conf.psk = "secret-pass";
    EXPECT_EQ(wpa_conf_render(conf),
              head + "\tpsk=\"secret-pass\"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tproto=WPA WPA2\n}\n");
}

TEST(WpaConf, SummaryMasksEveryPassphraseAlike)
{
    wifi_conf conf;
    conf.ssid = "Home";
    conf.has_psk = true;
    conf.key_mgmt = "WPA-PSK";
    std::string first;
    for (const char *psk : {"12345678", "a much longer passphrase than eight", "*"}) {
        conf.psk = psk;
        std::string line = wpa_conf_summary(conf);
        // A lone star could also occur in the mask, so for that passphrase a longer text is
        // searched for.
        EXPECT_EQ(line.find(psk == std::string("*") ? "psk:*\n" : psk), std::string::npos);
        if (first.empty()) first = line;
        // Passphrases of different lengths must give the same line, so the summary does not show
        // the length either.
        EXPECT_EQ(line, first);
    }
    EXPECT_EQ(first, "create config file succeed! ssid:Home psk:" WPA_CONF_PSK_MASK " key_mgmt:WPA-PSK\n");
}
