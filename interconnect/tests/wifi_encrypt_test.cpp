// The Wi-Fi link credentials and phy-bus ids against an independent Python computation with test
// keys, the role rules of the generator, and the provisioned-settings path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "governor/wifi/wifi_encrypt.h"
#include "governor/wifi/wifi_governor.h"
#include "log_sink.h"
#include "python_tool.h"
#include "testing/support/source_path.h"
#include "testing/support/temp_dir.h"

namespace {

using rux::WifiEncrypt;
using rux::WifiGovernor;

// Test values only: the deployment's values live in its 0600 key file.
const std::string kIv = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe", 16);
// The literal has 17 characters and the explicit length of 16 drops the last, so the block is
// "testblock-012345".
const std::string kBlock = std::string("testblock-0123456", 16);
const std::string kInitKey = "Tk3yForT3st1ng00";

// Writes two lowercase digits per byte, so arbitrary bytes fit in a space-separated oracle
// question. The loop variable must be unsigned: byte 0xab then indexes d[10] and d[11] and gives
// "ab", where a signed char could turn negative and index outside the table.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Runs the oracle over the questions, one answer per line.
std::vector<std::string> Oracle(const std::vector<std::string>& questions) {
  // The oracle script sits beside this source file, so the path is cut at its last slash and the
  // script name appended.
  const std::string script = source_path(__FILE__);
  return RunPython(script.substr(0, script.rfind('/')) + "/wifi_key_oracle.py", questions);
}

// WifiEncrypt is a process-wide singleton, so the fixture installs the test inputs before each
// test and clears them afterwards. Otherwise one test's IV, block or hash source would carry over
// into the next.
class WifiEncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WifiEncrypt::GetInstance().SetDerivationInputs(kIv, kBlock);
    // A fixed hash makes the generated SSID predictable: bytes 0a bc ff become the suffix in
    // "DIRECT-0abcff", which the role test expects.
    WifiEncrypt::GetInstance().SetShortIdHashSource([] { return std::string("\x0a\xbc\xff", 3); });
  }
  void TearDown() override {
    WifiEncrypt::GetInstance().SetDerivationInputs("", "");
    WifiEncrypt::GetInstance().SetShortIdHashSource(nullptr);
    // The log sink is a fixture member and still alive here, so this covers the lines captured
    // over the whole test.
    for (const auto& l : log_.lines()) {
      EXPECT_EQ(l.text.find(kInitKey), std::string::npos) << l.text;
    }
  }
  // Fields not set here keep their defaults, and tests rely on that: local_mac starts empty and
  // random_key starts at 255.
  static rux::WifiLinkInfo Info(int role, bool compressed) {
    rux::WifiLinkInfo info;
    info.options.config.role = role;
    info.options.compressed = compressed;
    info.init_key = kInitKey;
    return info;
  }
  LogSink log_;
};

TEST_F(WifiEncryptTest, DerivedPassphrasesAndInitKeysMatchTheOracle) {
  std::vector<std::string> questions;
  const std::vector<int> random_keys = {0, 1, 127, 200, 254};
  for (int rk : random_keys) questions.push_back("psk " + Hex(kInitKey) + " " + std::to_string(rk) + " " + Hex(kIv));
  const std::vector<std::string> macs = {"02:aa:bb:cc:dd:ee", "0a:1b:2c:3d:4e:5f", "ab", "x"};
  for (const auto& mac : macs) questions.push_back("initkey " + Hex(mac) + " " + Hex(kIv) + " " + Hex(kBlock));
  std::vector<std::string> want = Oracle(questions);
  ASSERT_EQ(want.size(), questions.size());
  // One index runs through both loops, so the answers must be read in the order asked: five
  // passphrases first, then four init keys.
  size_t i = 0;
  for (int rk : random_keys) {
    std::string got = WifiEncrypt::DerivePsk(kInitKey, static_cast<uint8_t>(rk), kIv);
    EXPECT_EQ(got, want[i++]) << "random key " << rk;
  }
  for (const auto& mac : macs) EXPECT_EQ(WifiEncrypt::DeriveInitKey(mac, kIv, kBlock), want[i++]) << mac;

  // Through the record: the drawn random key is stored and reproduces the passphrase.
  rux::WifiLinkInfo info = Info(0, true);
  ASSERT_TRUE(WifiEncrypt::GetInstance().genWifiPsk(true, &info));
  EXPECT_LT(info.random_key, 255);
  EXPECT_EQ(info.options.config.pwd, WifiEncrypt::DerivePsk(kInitKey, info.random_key, kIv));
  info.wifisys_info.local_mac = macs[0];
  info.options.compressed = false;
  ASSERT_TRUE(WifiEncrypt::GetInstance().saveEncryptInitKey(&info));
  // want[5] is the first init-key answer, the one for macs[0]. The derived key has replaced
  // kInitKey in the record.
  EXPECT_EQ(info.init_key, want[random_keys.size()]);
}

TEST_F(WifiEncryptTest, PhyBusIdsMatchTheOracleHash) {
  const std::vector<std::string> ssids = {"", "a", "ab", "abc", "DIRECT-0abcff", "DIRECT-x\xff\x80yz"};
  std::vector<std::string> questions;
  // The seed is 0xc70f6907 in decimal. An empty SSID would leave a blank field in the question, so
  // 00 is sent for it; that answer is not compared, since the loop below starts at 1.
  for (const auto& s : ssids) questions.push_back("murmur " + (s.empty() ? std::string("00") : Hex(s)) + " 3339675911");
  std::vector<std::string> want = Oracle(questions);
  ASSERT_EQ(want.size(), ssids.size());
  for (size_t i = 1; i < ssids.size(); i++) {
    const uint32_t h = static_cast<uint32_t>(std::stoul(want[i]));
    EXPECT_EQ(WifiGovernor::Murmur2(ssids[i], 0xc70f6907u), h) << ssids[i];
    for (int role : {1, 3}) {
      rux::CreateOption o;
      o.config.role = role;
      o.config.ssid = ssids[i];
      // The shift drops the top 8 bits of the hash to make room for the low byte, which is 0x11
      // for role 1 and 0x31 for role 3. The same SSID therefore gives different ids in the two
      // roles.
      EXPECT_EQ(WifiGovernor::GenPhyBusId(o), (h << 8) | (static_cast<uint32_t>(role) << 4) | 1u);
    }
  }
  // Role 2 by channel; every other role one id whatever the SSID.
  struct Case {
    int role;
    int channel;
    const char* ssid;
    // For role 2 the channel takes the place of the hash: channel 6 gives 0x621 and channel 161
    // gives 0xa121.
    unsigned id;
  } cases[] = {{2, 6, "a", (6u << 8) | 0x21u}, {2, 161, "b", (161u << 8) | 0x21u}, {0, 6, "a", 0x01u},
               {4, 6, "a", 0x41u},           {5, 1, "b", 0x51u}};
  for (const Case& c : cases) {
    rux::CreateOption o;
    o.config.role = c.role;
    o.config.channel = c.channel;
    o.config.ssid = c.ssid;
    EXPECT_EQ(WifiGovernor::GenPhyBusId(o), c.id) << c.role;
  }
}

TEST_F(WifiEncryptTest, RolesDecideWhatIsGenerated) {
  WifiEncrypt& enc = WifiEncrypt::GetInstance();
  struct Case {
    int role;
    bool compressed;
    bool new_pwd;
    bool new_ssid;
  } cases[] = {{0, false, true, true}, {0, true, true, true},  {1, true, false, false}, {3, false, false, true},
               {4, false, true, false}, {2, true, true, false}};
  for (const Case& c : cases) {
    rux::WifiLinkInfo info = Info(c.role, c.compressed);
    // The marker shows whether a field was rewritten. Both calls must return true even for a role
    // that generates nothing, such as role 1, which keeps both markers.
    info.options.config.pwd = "keep";
    info.options.config.ssid = "keep";
    ASSERT_TRUE(enc.genWifiPsk(c.compressed, &info));
    ASSERT_TRUE(enc.genSsid(&info));
    const std::string& pwd = info.options.config.pwd;
    EXPECT_EQ(pwd != "keep", c.new_pwd) << c.role;
    EXPECT_EQ(info.options.config.ssid, c.new_ssid ? "DIRECT-0abcff" : "keep") << c.role;
    if (c.new_pwd) {
      // The 16 characters must come from the base64 alphabet without "=", so a padded encoding
      // would fail here.
      ASSERT_EQ(pwd.size(), 16u);
      EXPECT_EQ(pwd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                std::string::npos);
    }
  }
  // Random passphrases differ; random keys stay in 0 to 254.
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    rux::WifiLinkInfo info = Info(0, false);
    ASSERT_TRUE(enc.genRandomPsk(&info));
    seen.insert(info.options.config.pwd);
    uint8_t b = 0;
    ASSERT_TRUE(WifiEncrypt::RandomByteBelow255(&b));
    EXPECT_LT(b, 255);
  }
  // A set drops duplicates, so 50 entries mean that no two rounds drew the same passphrase.
  EXPECT_EQ(seen.size(), 50u);
  for (const auto& p : seen) {
    for (const auto& l : log_.lines()) EXPECT_EQ(l.text.find(p), std::string::npos);
  }
}

TEST_F(WifiEncryptTest, MissingInputsRefuseWithoutChangingTheRecord) {
  WifiEncrypt& enc = WifiEncrypt::GetInstance();
  EXPECT_FALSE(enc.genWifiPsk(true, nullptr));
  EXPECT_TRUE(log_.has(rux::log::kError, "wifi_governor", "fail, nukkptr info"));
  rux::WifiLinkInfo info = Info(0, false);
  EXPECT_FALSE(enc.saveEncryptInitKey(&info));  // no local MAC
  EXPECT_TRUE(log_.has(rux::log::kError, "wifi_governor", "nullptr mac addr"));
  EXPECT_EQ(info.init_key, kInitKey);
  // Without the provisioned IV nothing is derived; without an init key neither.
  enc.SetDerivationInputs("", "");
  // A fresh record puts random_key back to 255. Drawn keys stop at 254, so finding 255 after the
  // refusal shows that no key was stored.
  info = Info(0, true);
  info.options.config.pwd = "keep";
  EXPECT_FALSE(enc.genWifiPsk(true, &info));
  EXPECT_EQ(info.options.config.pwd, "keep");
  EXPECT_EQ(info.random_key, 255);
  // With the MAC now present, the cleared derivation inputs are what is left to cause the refusal.
  info.wifisys_info.local_mac = "02:aa:bb:cc:dd:ee";
  info.options.compressed = false;
  EXPECT_FALSE(enc.saveEncryptInitKey(&info));
  EXPECT_EQ(info.init_key, kInitKey);
  // The inputs are restored so that the empty init key is the only thing missing.
  enc.SetDerivationInputs(kIv, kBlock);
  info = Info(0, true);
  info.init_key.clear();
  EXPECT_FALSE(enc.genEncryptPsk(&info));
}

TEST(WifiSecrets, KeyFileLinesAreCheckedOneByOne) {
  test_support::TempDir dir("wifi-secrets");
  const std::string path = dir.path() + "/wifi_init_key";
  {
    // The inner scope closes the stream, which flushes the file before it is loaded.
    std::ofstream f(path);
    f << kInitKey << "\n"
      << "iv " << Hex(kIv) << "\n"
      << "block zz" << Hex(kBlock).substr(2) << "\n"
      << "invite_key Inv1teKeyForTest0\n"
      << "other 1\n";
  }
  chmod(path.c_str(), 0600);
  LogSink log;
  // A malformed line blanks only its own field: the init key and IV still load although the block
  // starts with "zz" and the invite key is one character too long.
  rux::WifiSecrets s = rux::LoadWifiSecrets(path);
  EXPECT_EQ(s.init_key, kInitKey);
  EXPECT_EQ(s.iv, kIv);
  EXPECT_EQ(s.block, "");  // not hex
  EXPECT_EQ(s.invite_key, "");  // 17 characters
  EXPECT_EQ(log.count(rux::log::kError, "WifiLink", "block malformed"), 1);
  EXPECT_EQ(log.count(rux::log::kError, "WifiLink", "invite_key malformed"), 1);
  EXPECT_EQ(rux::LoadWifiInitKey(path), kInitKey);
  // Group read permission alone is enough for the loader to return no IV from a file that loaded
  // before.
  chmod(path.c_str(), 0640);
  EXPECT_EQ(rux::LoadWifiSecrets(path).iv, "");
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.text.find(Hex(kIv)), std::string::npos) << l.text;
    // Searching for a prefix also catches a log line that prints the rejected invite key cut
    // short.
    EXPECT_EQ(l.text.find("Inv1teKey"), std::string::npos) << l.text;
  }
}

}  // namespace
