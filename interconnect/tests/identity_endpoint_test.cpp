// The endpoint record, its registry and its stored form: id conversions, the id hash rules, the
// key and its rank rule, governor levels, Bonjour lists, same-endpoint decisions, the payload
// cipher against python3-cryptography, and records written by one process and read by another.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/settings/settings.h"
#include "base/utils/string_utils.h"
#include "identity/endpoint.h"
#include "identity/endpoint_manager.h"
#include "ipc/rux_constants.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"
#include "python_tool.h"
#include "testing/support/temp_dir.h"

namespace {

using rux::BonjourServiceInfo;
using rux::Endpoint;
using rux::IGovernor;
using rux::log::kDebug;
using rux::log::kError;
using rux::log::kInfo;
using rux::log::kWarning;

// Makes a non-null pointer that differs for each n, such as 0x3000 for Gov(3). It points at no
// object, so the tests may only store and compare it; calling through it would be undefined.
IGovernor* Gov(int n) { return reinterpret_cast<IGovernor*>(static_cast<uintptr_t>(0x1000 * n)); }

BonjourServiceInfo Bonjour(const std::string& ip, const std::string& txt = "txt") {
  BonjourServiceInfo b;
  b.texts = {"inst", "inst._rux._udp.local.", txt, ip, "56666", "", ""};
  return b;
}

// Builds the string byte by byte, so zero bytes stay in it; a plain literal passed to std::string
// would end at the first one.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The first byte is the lowest: {1, 2, 3} gives 1 + 512 + 196608 = 197121. The rows with 0xFF and
// 0x80 fail if a byte is read as a signed char, since its sign would spread into the higher bytes.
TEST(Endpoint, IdConversionsBothWays) {
  struct Case {
    std::string hash;
    int32_t id;
  } cases[] = {
      {Bytes({1, 2, 3}), 1 + 2 * 256 + 3 * 65536},
      {Bytes({0xFF, 0x80, 0x7F}), 0xFF + 0x80 * 256 + 0x7F * 65536},
      {Bytes({0xFF, 0xFF, 0xFF}), 0xFFFFFF},
      {Bytes({0, 0, 0}), 0},
      {"abc", 'a' + 'b' * 256 + 'c' * 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::ShortIdHashToEndPointId(c.hash), c.id) << rux::ToHexString(c.hash);
    EXPECT_LT(c.id, 1 << 24);
    EXPECT_EQ(Endpoint::EndPointIdToShortIdHash(c.id), c.hash);
  }
  LogSink sink;
  // Zero is also the proper id of three zero bytes, so a caller can't tell this failure by the
  // value; the error line is what marks it.
  EXPECT_EQ(Endpoint::ShortIdHashToEndPointId("ab"), 0);
  EXPECT_TRUE(sink.has(kError, "Endpoint", "Convert short IdHash to EndPointId error, idHash too short! length 2"));
}

TEST(Endpoint, IdHashIsSetOnceForItsShortForm) {
  LogSink sink;
  Endpoint e;
  e.setIdHash("ab");
  // A refused hash leaves the id at -1, which no three-byte hash can yield, as those ids run from
  // 0 to 0xFFFFFF.
  EXPECT_EQ(e.endpointId, -1);
  EXPECT_EQ(e.getShortIdHash(), "");
  EXPECT_TRUE(sink.has(kError, "Endpoint", "Endpoint setIdHash: invalid input param length 2"));
  e.setIdHash("7f3a9c");
  EXPECT_EQ(e.getShortIdHash(), "7f3");
  EXPECT_EQ(e.endpointId, Endpoint::ShortIdHashToEndPointId("7f3"));
  e.setIdHash("7f4a9c");  // another short id hash: refused
  EXPECT_EQ(e.getIdHash(), "7f3a9c");
  // The message shows hashes as the hex of their characters: "7f4a9c" becomes 37 66 34 61 39 63.
  // The refusal rests on the third character, 4 against 3.
  EXPECT_TRUE(sink.has(kWarning, "Endpoint",
                       "Endpoint setIdHash: short IdHash not matched! new: 376634613963, old:376633613963"));
  e.setIdHash("7f3bbbbb");  // the same short form: taken
  EXPECT_EQ(e.getIdHash(), "7f3bbbbb");
}

TEST(Endpoint, LtkAndItsRank) {
  LogSink sink;
  Endpoint e;
  const std::string key40(40, 'k');
  e.setLtk(key40);
  // A longer key is cut to its first 32 bytes, while a shorter one is dropped whole and the
  // earlier key stays.
  EXPECT_EQ(e.getLtk(), key40.substr(0, 32));
  e.setLtk(std::string(16, 'x'));
  EXPECT_EQ(e.getLtk(), key40.substr(0, 32));
  EXPECT_TRUE(sink.has(kDebug, "Endpoint", "setLtk: ignored, Ltk size 16 is less than 32"));

  // The numbers are not the rank. An agreed type 1 serves requests for 0, 1 and 2; type 2 serves 0
  // but not 1; type 0 serves just itself. Type 5 matches itself yet is refused for 0, so an
  // unranked type is not treated as higher than none. The last three rows keep a good type and
  // vary the key: 31, 33 and 0 bytes all fail.
  struct Case {
    uint16_t agreed, requested;
    size_t key;
    bool valid;
  } cases[] = {
      {1, 0, 32, true},  {1, 2, 32, true},  {1, 1, 32, true},  {2, 0, 32, true},   {2, 1, 32, false},
      {0, 0, 32, true},  {0, 2, 32, false}, {0, 1, 32, false}, {0, 5, 32, false},  {5, 5, 32, true},
      {5, 0, 32, false}, {0, 0, 31, false}, {1, 0, 33, false}, {1, 0, 0, false},
  };
  for (const auto& c : cases) {
    Endpoint x;
    x.setSrvSecType(c.agreed);
    // A length of 0 stands for an endpoint that never got a key, so nothing is applied to it.
    if (c.key) {
      // Stored records are read back without setLtk's length rule; that path sets odd lengths.
      ASSERT_TRUE(x.applyStorageJson(nlohmann::json{{"ltk", base64::encode(std::string(c.key, 'k'))}}.dump()));
    }
    EXPECT_EQ(x.isLtkValid(c.requested), c.valid) << c.agreed << " for " << c.requested << " key " << c.key;
  }
}

TEST(Endpoint, GovernorLevels) {
  LogSink sink;
  Endpoint e;
  // Levels are single bits, 1, 2 and 4, each with its own slot. A combined value such as 3 names
  // no slot, and setting it does not fill the slots of its bits.
  e.SetGovernor(1, Gov(1));
  e.SetGovernor(2, Gov(2));
  e.SetGovernor(4, Gov(4));
  EXPECT_EQ(e.GetGovernor(1), Gov(1));
  EXPECT_EQ(e.GetGovernor(2), Gov(2));
  EXPECT_EQ(e.GetGovernor(4), Gov(4));
  EXPECT_EQ(sink.lines().size(), 0u);

  // Reading and writing differ in what they report: level 0 is an error for the setter but a quiet
  // null from the getter, and level 8 is ignored by both without a line. Combined bits are
  // reported by both.
  struct Case {
    uint32_t level;
    bool get_logs, set_logs;
  } cases[] = {{0, false, true}, {8, false, false}, {3, true, true}, {6, true, true}, {7, true, true}};
  for (const auto& c : cases) {
    // Clearing per row keeps the counts at 0 or 1 for the level under test.
    sink.clear();
    EXPECT_EQ(e.GetGovernor(c.level), nullptr);
    EXPECT_EQ(sink.count(kError, "Endpoint", "GetGovernor: invalid conn level param"), c.get_logs ? 1 : 0) << c.level;
    e.SetGovernor(c.level, Gov(9));
    EXPECT_EQ(sink.count(kError, "Endpoint", "SetGovernor: invalid conn level param"), c.set_logs ? 1 : 0) << c.level;
  }
  EXPECT_TRUE(sink.has(kError, "Endpoint", "GetGovernor: invalid conn level param 0x7"));
  // The Gov(9) writes above must have left the three valid slots as they were.
  EXPECT_EQ(e.GetGovernor(1), Gov(1));
  EXPECT_EQ(e.GetGovernor(2), Gov(2));
  EXPECT_EQ(e.GetGovernor(4), Gov(4));
}

TEST(Endpoint, BonjourLists) {
  LogSink sink;
  Endpoint e;
  EXPECT_TRUE(e.getBonjourService().empty());
  // A record without an address is turned away before it can enter the list.
  EXPECT_FALSE(e.addAutoFoundBonjourService(Bonjour("")));
  EXPECT_TRUE(e.addAutoFoundBonjourService(Bonjour("10.0.0.1")));
  EXPECT_TRUE(e.addAutoFoundBonjourService(Bonjour("10.0.0.2")));
  // The last one added stands in while the own record is empty.
  EXPECT_EQ(e.getBonjourIp(), "10.0.0.2");
  EXPECT_TRUE(sink.has(kDebug, "Endpoint", "use auto found boujour info with ip:10.0.0.2"));
  // The same record again replaces its entry (still a change while the own record is empty).
  EXPECT_TRUE(e.addAutoFoundBonjourService(Bonjour("10.0.0.2")));
  EXPECT_TRUE(e.addAutoFoundBonjourService(Bonjour("10.0.0.2", "other txt")));
  ASSERT_EQ(e.getAutoFoundBonjourServices().size(), 2u);
  EXPECT_EQ(e.getAutoFoundBonjourServices()[1].texts[2], "other txt");
  e.setBonjourService(Bonjour("10.0.0.2", "other txt"));
  // Once the own record is set, an addition no longer counts as a change, and the next check shows
  // that it leaves the own record alone.
  EXPECT_FALSE(e.addAutoFoundBonjourService(Bonjour("10.0.0.2")));
  EXPECT_EQ(e.getBonjourService(), Bonjour("10.0.0.2", "other txt"));

  EXPECT_FALSE(e.removeAutoFoundBonjourService(Bonjour("")));
  EXPECT_FALSE(e.removeAutoFoundBonjourService(Bonjour("10.0.0.9")));
  EXPECT_FALSE(e.removeAutoFoundBonjourService(Bonjour("10.0.0.1")));
  EXPECT_TRUE(e.removeAutoFoundBonjourService(Bonjour("10.0.0.2")));

  e.unsetBonjourService();
  EXPECT_TRUE(sink.has(kInfo, "Endpoint", "unset bonjourService 10.0.0.2:56666 to empty"));
  EXPECT_EQ(e.getBonjourService(), BonjourServiceInfo());
  e.unsetBonjourService();
  EXPECT_TRUE(sink.has(kWarning, "Endpoint", "bonjourService already empty"));
}

// Short hashes decide alone when both sides have one, even against equal addresses. Otherwise an
// endpoint without a governor is refused, and then a shared Bluetooth address, BLE address or
// Bonjour address is enough. Two empty values never count as a match.
TEST(Endpoint, SameEndpointDecisions) {
  struct Side {
    std::string hash, bt, addr, ip;
    bool governor;
  };
  struct Case {
    const char* name;
    Side a, b;
    bool same;
  } cases[] = {
      {"equal short hashes", {"abc1", "", "", "", false}, {"abc2", "", "", "", false}, true},
      {"hashes decide over equal bt", {"abc1", "bt", "", "", true}, {"abd1", "bt", "", "", true}, false},
      // Compared as zero-terminated text: a zero byte ends the comparison.
      {"zero byte ends compare", {Bytes({'a', 0, 'x'}), "", "", "", true}, {Bytes({'a', 0, 'y'}), "", "", "", true},
       true},
      {"no governor", {"ab", "bt", "", "", false}, {"", "bt", "", "", true}, false},
      {"bt address", {"", "bt", "", "", true}, {"", "bt", "", "", true}, true},
      {"empty bt", {"", "", "", "", true}, {"", "", "", "", true}, false},
      {"ble address", {"", "x", "ble", "", true}, {"", "y", "ble", "", true}, true},
      {"bonjour ip", {"", "", "", "10.0.0.5", true}, {"", "", "", "10.0.0.5", true}, true},
      {"nothing in common", {"", "x", "p", "10.0.0.5", true}, {"", "y", "q", "10.0.0.6", true}, false},
  };
  for (const auto& c : cases) {
    auto make = [](const Side& s) {
      auto e = std::make_shared<Endpoint>();
      // setIdHash refuses fewer than three bytes, which would leave the side without a hash. "ab"
      // therefore becomes "abz", so in the "no governor" row one side has a hash and the other has
      // none, and hashes can't decide.
      if (!s.hash.empty()) e->setIdHash(s.hash.size() < 3 ? s.hash + "z" : s.hash);
      e->linkAddr.btAddr = s.bt;
      e->linkAddr.addr = s.addr;
      if (!s.ip.empty()) e->setBonjourService(Bonjour(s.ip));
      if (s.governor) e->foundByGovernor = Gov(1);
      return e;
    };
    auto a = make(c.a), b = make(c.b);
    EXPECT_EQ(a->isSameEndpoint(b), c.same) << c.name;
    // An object is the same as itself even with nothing to compare: in the "empty bt" row a and b
    // are told apart although they hold equal values, yet a still matches a.
    EXPECT_TRUE(a->isSameEndpoint(a)) << c.name;
  }
}

// The key is copied but its agreed type falls back to 0. By the rank table above, the source's key
// serves requests for type 1, while the copy's serves type 0 until setSrvSecType is called on it.
TEST(Endpoint, CopyKeepsIdentityAndLinksButNotTrust) {
  auto src = std::make_shared<Endpoint>();
  src->setIdHash("abcdef");
  src->name = "phone";
  src->setLtk(std::string(32, 'k'));
  src->SetGovernor(2, Gov(2));
  src->setBonjourService(Bonjour("10.0.0.3"));
  src->addAutoFoundBonjourService(Bonjour("10.0.0.4"));
  src->transEncryptEnabled = true;
  src->trusted = true;
  src->setSrvSecType(1);
  src->wirelessService.ssid = "net";
  src->setCertInfo({"rux.1.2.14", ""});
  Endpoint copy(src);
  EXPECT_EQ(copy.getIdHash(), "abcdef");
  EXPECT_EQ(copy.endpointId, src->endpointId);
  EXPECT_EQ(copy.name, "phone");
  EXPECT_EQ(copy.getLtk(), src->getLtk());
  EXPECT_EQ(copy.GetGovernor(2), Gov(2));
  EXPECT_EQ(copy.getBonjourIp(), "10.0.0.3");
  EXPECT_TRUE(copy.transEncryptEnabled);
  EXPECT_EQ(copy.getCertInfo().commonName, "rux.1.2.14");
  EXPECT_FALSE(copy.trusted);
  EXPECT_EQ(copy.getSrvSecType(), 0);
  EXPECT_EQ(copy.wirelessService.ssid, "");
  EXPECT_TRUE(copy.getAutoFoundBonjourServices().empty());
  // A null source must give an endpoint in its initial state instead of being dereferenced. The
  // braces also matter: with parentheses in both places this line would declare a function.
  Endpoint none{std::shared_ptr<Endpoint>()};
  EXPECT_EQ(none.endpointId, -1);
}

TEST(Endpoint, FactoriesTakeAdvertisingAndLinkData) {
  auto adv = std::make_shared<rux::ZebConnectAdvData>(1, 5, std::vector<uint32_t>{1}, "\x02", "phone", "9ab", 14, 2,
                                                      std::vector<std::string>{""}, std::vector<uint32_t>{});
  rux::EndpointLinkAddr ble;
  ble.value1 = 7;
  ble.addr = "C0:11";
  ble.linkData1 = "mf";
  ble.linkData2 = "scan";
  auto e = Endpoint::CreateFromBleAdv(adv, ble, Gov(1), rux::AppDiscType::QUV_DISC_TYPE_BLE);
  EXPECT_EQ(e->foundByGovernor, Gov(1));
  // The plain number pins the enumerator's value, so renumbering the discovery types fails here,
  // and likewise at the 2 expected for Bonjour below.
  EXPECT_EQ(e->discType, 64);
  EXPECT_EQ(e->linkAddr.value1, 7);
  EXPECT_EQ(e->linkAddr.addr, "C0:11");
  EXPECT_EQ(e->linkAddr.linkData2, "scan");
  // The advertised short hash goes through the same conversion as setIdHash, so an endpoint found
  // by advertising gets the same id as one built from a full hash that begins with "9ab".
  EXPECT_EQ(e->endpointId, Endpoint::ShortIdHashToEndPointId("9ab"));
  EXPECT_EQ(e->name, "phone");
  EXPECT_EQ(e->verMinor, 5);
  EXPECT_EQ(e->devType, 14);
  EXPECT_EQ(e->secMode, 2u);
  // A classic Bluetooth report brings its address and the first link data only.
  rux::EndpointLinkAddr bt;
  bt.btAddr = "00:1A";
  bt.linkData1 = "mf";
  bt.linkData2 = "not taken";
  // The last argument selects which link fields are taken: the same factory copied linkData2 for
  // the BLE report above.
  e = Endpoint::CreateFromBleAdv(adv, bt, Gov(2), 1);
  EXPECT_EQ(e->linkAddr.btAddr, "00:1A");
  EXPECT_EQ(e->linkAddr.linkData1, "mf");
  EXPECT_EQ(e->linkAddr.linkData2, "");
  e = Endpoint::CreateFromBonjour(adv, Bonjour("10.0.0.8"), Gov(3), rux::AppDiscType::QUV_DISC_TYPE_IP_BONJOUR);
  EXPECT_EQ(e->getBonjourIp(), "10.0.0.8");
  EXPECT_EQ(e->discType, 2);
  EXPECT_EQ(e->getShortIdHash(), "9ab");
}

// Sends one request line per text, with key and text in hex so that zero bytes and line breaks
// can't split a request. The answers are matched to the texts by position.
std::vector<std::string> AesOracle(const std::string& key, const std::vector<std::string>& plains) {
  std::vector<std::string> lines;
  for (const auto& p : plains) lines.push_back("aesenc " + rux::ToHexString(key) + " " + rux::ToHexString(p));
  return RunPython(CRYPTO_ORACLE, lines);
}

TEST(Endpoint, PayloadCipherMatchesAnIndependentAes) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i * 7 + 1));
  // The lengths lie on both sides of the 16-byte AES block: 15 and 17 need filling, 16 is exactly
  // one block, and 1000 is 62 blocks and 8 bytes. The text of zero bytes would lose its end if
  // padding were removed by stripping zeros.
  const std::vector<std::string> plains = {"x", std::string(15, 'a'), std::string(16, 'b'), std::string(17, '\0'),
                                           std::string(1000, 'z')};
  const auto expected = AesOracle(key, plains);
  // A missing answer must stop the test here, because the loop below indexes expected by the
  // position in plains.
  ASSERT_EQ(expected.size(), plains.size());
  Endpoint e;
  e.setLtk(key);
  e.transEncryptEnabled = true;
  for (size_t i = 0; i < plains.size(); ++i) {
    const auto cipher = e.encrypt(plains[i]);
    EXPECT_EQ(rux::ToHexString(cipher.data(), cipher.size()), expected[i]) << i;
    const auto plain = e.decrypt(cipher);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), plains[i]) << i;
  }

  LogSink sink;
  EXPECT_TRUE(e.encrypt(std::string()).empty());
  EXPECT_TRUE(sink.has(kError, "Endpoint", "do_encrypt input data is null or length is 0"));
  EXPECT_TRUE(e.decrypt(std::vector<uint8_t>()).empty());
  EXPECT_TRUE(sink.has(kError, "Endpoint", "do_decrypt input data is null or length is 0"));
  Endpoint keyless;
  // Encryption has to be on for the missing key to matter; with it off the bytes would pass
  // through and no error would be logged.
  keyless.transEncryptEnabled = true;
  EXPECT_TRUE(keyless.encrypt(std::string("data")).empty());
  EXPECT_TRUE(sink.has(kError, "Endpoint", "do_encrypt ltk length is 0"));
  // Sixteen bytes are one whole block, so the length can't be the cause of the refusal, only the
  // missing key.
  EXPECT_TRUE(keyless.decrypt(std::string(16, 'c')).empty());
  EXPECT_TRUE(sink.has(kError, "Endpoint", "do_decrypt ltk length is 0"));
  // Without encryption the bytes pass unchanged.
  e.transEncryptEnabled = false;
  EXPECT_EQ(e.encrypt(std::string("plain")), std::vector<uint8_t>({'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(e.decrypt(std::string("plain")), std::vector<uint8_t>({'p', 'l', 'a', 'i', 'n'}));
  EXPECT_TRUE(sink.has(kDebug, "Endpoint", "need not decrypt, transEncryptEnabled is false."));
}

// The registry is one object for the whole process, so the first check holds only as long as no
// earlier test in this program adds the same address. Adding under a known address replaces the
// entry, and addresses are compared with regard to case.
TEST(EndpointManager, FindAndAdd) {
  auto& m = rux::EndpointManager::GetInstance();
  EXPECT_EQ(m.Find("AA:BB:CC:00:00:01"), nullptr);
  auto first = std::make_shared<rux::BleDeviceInfo>();
  auto second = std::make_shared<rux::BleDeviceInfo>();
  first->advData = "first";
  m.Add("AA:BB:CC:00:00:01", first);
  m.Add("AA:BB:CC:00:00:01", second);
  EXPECT_EQ(m.Find("AA:BB:CC:00:00:01"), second);
  EXPECT_EQ(first->advData, "first");  // still alive for its holder
  EXPECT_EQ(m.Find("aa:bb:cc:00:00:01"), nullptr);
  // An entry added as null looks the same to Find as one that was never added.
  m.Add("empty", nullptr);
  EXPECT_EQ(m.Find("empty"), nullptr);
  EXPECT_EQ(&m, &rux::EndpointManager::GetInstance());
}

// ---- storage ----

class EndpointStorage : public ::testing::Test {
 protected:
  // Settings is shared by the whole process, so each test points it at its own directory before
  // touching any entry.
  void SetUp() override { rux::Settings::GetInstance().Init("Korvex", "__rux__", dir_.path()); }
  // What the settings file holds, members decoded.
  nlohmann::json File() {
    // Parses the file directly, so what is checked is what reached the disk and not what Settings
    // holds in memory. The values are still Base64 text, which the caller decodes.
    std::ifstream f(dir_.path() + "/cache");
    return nlohmann::json::parse(f);
  }
  test_support::TempDir dir_{"ruxedpt"};
};

std::string Ltk() {
  std::string k;
  // The values run from 255 down to 162, and the sixth byte is then set to zero. Such bytes are
  // neither valid UTF-8 nor a zero-terminated string, so the key survives in JSON only if it is
  // encoded first.
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(255 - i * 3));  // every byte above 0x7F
  k[5] = '\0';
  return k;
}

TEST_F(EndpointStorage, EveryMemberSurvivesARestart) {
  const std::string hash = Bytes({0xFB, 0xFF, 0x3E, 'x', 'y'});  // Base64 of the short form has '+' and '/'
  // The writer is another process; this one reads the file it left behind.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rux::Settings::GetInstance().Init("Korvex", "__rux__", dir_.path());
    Endpoint e;
    e.setIdHash(hash);
    // Several values sit where a wrong type would change them: a negative version, a security mode
    // above the signed 32-bit range, the largest 16-bit security type and a name with a two-byte
    // UTF-8 character.
    e.verMajor = -2;
    e.verMinor = 7;
    e.name = "Kitchen phone \xc3\xa9";
    e.devType = 14;
    e.secMode = 0xFFFFFFF0u;
    e.setLtk(Ltk());
    e.wifiAddr = "aa:bb";
    e.linkAddr.btAddr = "11:22:33:44:55:66";
    e.wirelessService = {"ssid", "pass phrase", "mac", "6", "wpa2"};
    e.trusted = true;
    e.inviteAbility = true;
    e.setSrvSecType(65535);
    e.setCertInfo({"rux.1.abc.14", "1700000000|1800000000"});
    e.writeToStorage();
    // _exit ends the child without unwinding, so the fixture's directory object is not destroyed
    // here and the file stays for the parent. It also means that writeToStorage must have put the
    // data on disk by the time it returns.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the first three bytes name the entry. FB FF 3E splits into the six-bit groups 62, 63, 60
  // and 62, which Base64 writes as +/8+, so the key holds a second slash that is not a separator.
  const std::string key = "EDPT/" + base64::encode(hash.substr(0, 3));
  EXPECT_EQ(key, "EDPT/+/8+");
  const nlohmann::json file = File();
  ASSERT_TRUE(file.contains(rux::Settings::NormalizeKey(key)));
  const std::string text = base64::decode(file[rux::Settings::NormalizeKey(key)], true);
  // The record has a fixed number of members; adding or dropping one in the stored form has to be
  // matched here.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 19u);
  EXPECT_EQ(text.rfind("{\"bt_addr\":\"11:22:33:44:55:66\",\"cert_common_name\":", 0), 0u) << text;  // compact, by name

  // The parent's settings were set up before the child wrote, so they are initialised again to
  // load the file.
  rux::Settings::GetInstance().Init("Korvex", "__rux__", dir_.path());
  LogSink sink;
  Endpoint e;
  // The hash must come first, since it selects the entry that readFromStorage looks up.
  e.setIdHash(hash);
  ASSERT_TRUE(e.readFromStorage());
  EXPECT_EQ(e.endpointId, Endpoint::ShortIdHashToEndPointId(hash));
  EXPECT_EQ(e.verMajor, -2);
  EXPECT_EQ(e.verMinor, 7);
  EXPECT_EQ(e.name, "Kitchen phone \xc3\xa9");
  EXPECT_EQ(e.devType, 14);
  EXPECT_EQ(e.secMode, 0xFFFFFFF0u);
  EXPECT_EQ(e.getLtk(), Ltk());
  EXPECT_EQ(e.wifiAddr, "aa:bb");
  EXPECT_EQ(e.linkAddr.btAddr, "11:22:33:44:55:66");
  EXPECT_EQ(e.wirelessService.ssid, "ssid");
  EXPECT_EQ(e.wirelessService.pwd, "pass phrase");
  EXPECT_EQ(e.wirelessService.mac, "mac");
  EXPECT_EQ(e.wirelessService.channel, "6");
  EXPECT_EQ(e.wirelessService.type, "wpa2");
  EXPECT_TRUE(e.trusted);
  EXPECT_TRUE(e.inviteAbility);
  EXPECT_EQ(e.getSrvSecType(), 65535);
  EXPECT_EQ(e.getCertInfo().commonName, "rux.1.abc.14");
  EXPECT_EQ(e.getCertInfo().expiryTime, "1700000000|1800000000");
  EXPECT_TRUE(e.isLtkValid(65535));

  // The secrets stay out of every log line, in either operation.
  e.writeToStorage();
  const std::string ltk_b64 = base64::encode(Ltk());
  // Makes sure that there are lines to search, at least one for the read and one for the write;
  // with an empty log the loop below would pass without proving anything.
  ASSERT_GE(sink.count(kDebug, "Endpoint", "json data"), 2);
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.text.find("pass phrase"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(ltk_b64), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("ltk"), std::string::npos) << line.text;
  }
}

TEST_F(EndpointStorage, LegacyEntryIsReadAndItsIdUpgraded) {
  rux::Settings& settings = rux::Settings::GetInstance();
  // The older key form carries the short hash as it is, EDPT/k9q, where the current one would be
  // EDPT/azlx. The stored id 5 does not agree with the hash and has to give way to the computed
  // one.
  settings.SetValue("EDPT/k9q", R"({"id":5,"name":"old","i":true,"ltk":")" + base64::encode(Ltk()) + R"("})", true);
  LogSink sink;
  Endpoint e;
  e.setIdHash("k9q77");
  ASSERT_TRUE(e.readFromStorage());
  const int32_t id = Endpoint::ShortIdHashToEndPointId("k9q");
  EXPECT_EQ(e.endpointId, id);
  // The old id is printed in decimal and the new one in hex after an x. For "k9q" the bytes are
  // 6b, 39 and 71 with the lowest first, so the text ends in x71396b.
  EXPECT_TRUE(sink.has(kInfo, "Endpoint", "upgrade endpointId from 5 to x" + [&] {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", id);
    return std::string(buf);
  }()));
  EXPECT_EQ(e.name, "old");
  EXPECT_EQ(e.getLtk(), Ltk());
  // The next write stores it under the current key; the legacy entry stays.
  e.writeToStorage();
  EXPECT_TRUE(settings.Contains("EDPT/" + base64::encode("k9q")));
  EXPECT_TRUE(settings.Contains("EDPT/k9q"));
  Endpoint again;
  again.setIdHash("k9q");
  ASSERT_TRUE(again.readFromStorage());
  EXPECT_EQ(again.endpointId, id);
}

TEST_F(EndpointStorage, DamagedEntriesFailAsLogged) {
  rux::Settings& settings = rux::Settings::GetInstance();
  const std::string key = "EDPT/" + base64::encode("abc");
  // Reading stops at the first member of the wrong type and reports it, while valid JSON that is
  // not an object fails without a line. Numbers with a fraction are accepted and cut toward zero,
  // 12.9 to 12 and -3.7 to -3, and the oversized srv_sec_type does not make the read fail.
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    int logs;  // "invalid json data" lines
  } cases[] = {
      {"name a number", R"({"id":77,"name":5,"dev_type":3})", false, 1},
      {"not json", "{\"ltk\":\"c2VjcmV0\"", false, 1},
      {"not an object", "[1,2]", false, 0},
      {"boolean as number", R"({"i":1})", false, 1},
      {"text as bool", R"({"ws_ssid":true})", false, 1},
      {"floats truncated, no ltk", R"({"id":12.9,"dev_type":-3.7,"sec_mode":4294967295,"srv_sec_type":1e300})", true, 0},
  };
  for (const auto& c : cases) {
    settings.SetValue(key, c.json, true);
    LogSink sink;
    Endpoint e;
    e.setIdHash("abcd");
    e.setLtk(std::string(32, 'L'));
    EXPECT_EQ(e.readFromStorage(), c.ok) << c.name;
    EXPECT_EQ(sink.count(kError, "Endpoint", "invalid json data:"), c.logs) << c.name;
    // The error line must not quote the damaged input, because that text can contain the key.
    EXPECT_EQ(sink.count(kError, "Endpoint", "c2VjcmV0"), 0) << c.name;
    EXPECT_EQ(e.getLtk(), std::string(32, 'L')) << c.name;  // no "ltk": the key stays
    // A failed read is not rolled back: id was already taken over when name failed, and dev_type
    // was never reached. A caller that gets false may hold a partly changed endpoint.
    if (std::string(c.name) == "name a number") {
      EXPECT_EQ(e.endpointId, 77);  // assigned before the failing member
      EXPECT_EQ(e.devType, 0);
    }
    if (c.ok) {
      EXPECT_EQ(e.endpointId, 12);
      EXPECT_EQ(e.devType, -3);
      EXPECT_EQ(e.secMode, 4294967295u);
    }
  }
  LogSink sink;
  Endpoint absent;
  absent.setIdHash("zzz");
  EXPECT_FALSE(absent.readFromStorage());
  EXPECT_EQ(sink.count(kError, "Endpoint", ""), 0);  // a missing entry is no fault
}

TEST_F(EndpointStorage, RefusedWrites) {
  rux::Settings& settings = rux::Settings::GetInstance();
  LogSink sink;
  Endpoint e;
  // Without an id hash there is no key to store under, so both directions stop before they reach
  // the settings.
  e.writeToStorage();
  EXPECT_TRUE(sink.has(kError, "Endpoint", "writeToStorage abort as invalid idHash: "));
  EXPECT_FALSE(e.readFromStorage());
  EXPECT_TRUE(sink.has(kError, "Endpoint", "readFromStorage fail as invalid idHash: "));
  e.setIdHash("qrs");
  // The byte 0xff never occurs in UTF-8, so the JSON library throws while writing the text out.
  // writeToStorage catches that and logs it, and since the text is made before the entry is
  // stored, no partial entry is left.
  e.name = "bad \xff text";
  e.writeToStorage();
  EXPECT_EQ(sink.count(kError, "Endpoint", "writeToStorage exception, what="), 1);
  EXPECT_FALSE(settings.Contains("EDPT/" + base64::encode("qrs")));
}

}  // namespace
