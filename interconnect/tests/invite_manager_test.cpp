// Invitations with the runtime clock driven: the result codes, the BLE invitation's time-out, the
// letters read by the phone peer's own decoder, and received invitation adverts with the password
// checked against an independent Python computation (test key only).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "InvitationProto.pb.h"
#include "identity/endpoint.h"
#include "invite_fixture.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"
#include "testing/support/source_path.h"

namespace {

using nlohmann::json;
using rux::InviteContext;
using rux::InviteManager;

// The explicit length makes this the three raw bytes that shortIdHash in TestInviteEnvironment
// returns. Adverts built from it count as meant for this device, so the two must change together.
const std::string kLocalId("\x11\x22\x33", 3);

// Iterating as unsigned char keeps bytes from 0x80 up from giving a negative index; 0x5a becomes
// "5a".
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Keeps the shared pointers, so a test can check that the very context it passed in comes back.
// There is no lock: the tests read the vectors only after Advance has waited for the ticks, or
// after the call that reports has returned.
struct Calls : rux::InviteManagerCallback {
  std::vector<std::pair<int, std::shared_ptr<InviteContext>>> timeouts;
  std::vector<std::pair<int, std::shared_ptr<InviteContext>>> received;
  void OnInviteTimeout(int code, std::shared_ptr<InviteContext> c) override { timeouts.emplace_back(code, c); }
  void OnInvitationReceived(int code, std::shared_ptr<InviteContext> c) override { received.emplace_back(code, c); }
};

// Runs the manager singleton against recorded hooks: advert starts and stops land in adverts_ and
// stops_, callbacks in calls_, and time moves only through Advance. The manager outlives each
// test, so SetUp starts it afresh and TearDown stops it before the members its hooks point to are
// destroyed.
class InviteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime threads must be up before StartInviteManager, which relies on them and ends by
    // calling Init on the manager.
    base::threading::CThreadManager::GetInstance().Init();
    rux::InviteEnvironment env = TestInviteEnvironment();
    // Each start becomes one string of hex payload, number of apps and timeout, so a test can
    // compare the whole request at once.
    env.startBleAdvert = [this](const std::vector<uint32_t>& apps, const std::string& data, uint32_t timeout) {
      adverts_.push_back(Hex(data) + " " + std::to_string(apps.size()) + " " + std::to_string(timeout));
      return 0;
    };
    env.stopBleAdvert = [this] { stops_++; };
    env.peerKnown = [](const std::string& id) { return id == "known-peer"; };
    StartInviteManager(loop_, env, &calls_);
  }
  void TearDown() override {
    StopInviteManager(loop_);
    // Checked after the stop, so lines logged while stopping are covered too. The text is the
    // beginning of the password in Letter(), which also catches a password that was cut short.
    for (const auto& l : log_.lines()) EXPECT_EQ(l.text.find("passWord16"), std::string::npos) << l.text;
  }
  // Rounds up to whole ticks, since AdvanceInviteTicks steps by kTickMs until at least ms has
  // passed.
  void Advance(uint64_t ms) { AdvanceInviteTicks(clock_, ms); }
  // A valid letter invitation that tests alter or send as it is. There are two app ids but one
  // name, which exercises an app without a name; the random key is 0 for connect type 2 and 77 for
  // the others.
  std::shared_ptr<InviteContext> Letter(uint32_t connect_type) {
    auto c = std::make_shared<InviteContext>();
    c->kind = InviteContext::kLetter;
    c->timeout = 70000;
    c->appIds = {7, 9};
    c->appNames = {"lights"};
    c->channel = 149;
    c->mac = "02:aa:bb:cc:dd:ee";
    c->pwd = "passWord16chars!";
    c->ssid = "DIRECT-112233";
    c->coapPort = 56666;
    c->invite_type = 3;
    c->connect_type = connect_type;
    c->disc_type = 4;
    c->randomKey = connect_type == 2 ? 0 : 77;
    return c;
  }
  // The id hash is longer than what is advertised: only its first three characters go into the
  // payload.
  std::shared_ptr<InviteContext> Ble() {
    auto c = std::make_shared<InviteContext>();
    c->kind = InviteContext::kBle;
    c->timeout = 70000;
    c->appIds = {7};
    c->channel = 6;
    c->randomKey = 0x5a;
    c->endpoint = std::make_shared<rux::Endpoint>();
    c->endpoint->setIdHash("abcdef");
    return c;
  }
  // info is the invitation payload: a channel byte, three bytes of the invited device's id hash,
  // then the random key byte. id is what peerKnown is asked about.
  static rux::AdvDataPtr Advert(const std::string& id, const std::string& info) {
    return std::make_shared<rux::ZebConnectAdvData>(1, 0, std::vector<uint32_t>{7}, std::string("\x01", 1), "phone",
                                                    id, 0, 0, std::vector<std::string>{info},
                                                    std::vector<uint32_t>{});
  }

  // Members are destroyed in reverse order, so the loop goes before the clock and the log sink.
  LogSink log_;
  rux::ManualClock clock_;
  LoopThread loop_;
  InviteManager& mgr_ = InviteManager::GetInstance();
  Calls calls_;
  std::vector<std::string> adverts_;
  int stops_ = 0;
};

TEST_F(InviteTest, ResultCodes) {
  struct Case {
    const char* what;
    std::function<void(InviteContext&)> change;
    int result;
  } cases[] = {
      {"no apps", [](InviteContext& c) { c.appIds.clear(); }, rux::kInviteInvalid},
      {"kind 0", [](InviteContext& c) { c.kind = 0; }, rux::kInviteInvalid},
      {"negative timeout", [](InviteContext& c) { c.timeout = -1; }, rux::kInviteInvalid},
      {"kind 3", [](InviteContext& c) { c.kind = 3; }, rux::kInviteInvalid},
      {"BLE without endpoint", [](InviteContext& c) { c.kind = 2, c.endpoint.reset(); }, rux::kInviteInvalid},
  };
  // Each case starts from a fresh valid letter and breaks one thing, so the result can be put down
  // to that change.
  for (const Case& c : cases) {
    auto ctx = Letter(2);
    c.change(*ctx);
    EXPECT_EQ(mgr_.InviteConnection(ctx), c.result) << c.what;
  }
  EXPECT_EQ(mgr_.InviteConnection(nullptr), rux::kInviteInvalid);
  // Six calls were refused above, but only four of them log this line.
  EXPECT_EQ(log_.count(rux::log::kError, "InviteManager", "InviteConnection context invalid"), 4);

  // Connect type 4 starts nothing but counts as running; a second invitation is busy.
  auto other = Letter(4);
  EXPECT_EQ(mgr_.InviteConnection(other), rux::kInviteStarted);
  EXPECT_EQ(other->letter, "");
  EXPECT_EQ(mgr_.InviteConnection(Ble()), rux::kInviteBusy);
  // A fresh context is not the running invitation, even with valid fields, and asking to abort it
  // leaves the running one in place for the next line to stop.
  EXPECT_EQ(mgr_.AbortInvitation(Letter(2)), rux::kInviteNotFound);
  EXPECT_EQ(mgr_.AbortInvitation(other), rux::kInviteStopped);
  EXPECT_EQ(mgr_.AbortInvitation(other), rux::kInviteNotFound);
  auto ble = Ble();
  EXPECT_EQ(mgr_.InviteConnection(ble), rux::kInviteStarted);
  EXPECT_EQ(mgr_.NotifyInvited(ble), rux::kInviteStopped);
  // One stop in all: aborting the connect type 4 invitation did not touch the BLE advert.
  EXPECT_EQ(stops_, 1);
}

TEST_F(InviteTest, BleInvitationStopsAndReportsOnceAt70Seconds) {
  auto ble = Ble();
  ASSERT_EQ(mgr_.InviteConnection(ble), rux::kInviteStarted);
  ASSERT_EQ(adverts_.size(), 1u);
  // Channel 6, "abc" from "abcdef" and key 0x5a give "066162635a", followed by one app and the
  // timeout in ms.
  EXPECT_EQ(adverts_[0], "06" + Hex("abc") + "5a 1 70000");
  Advance(69800);
  EXPECT_TRUE(calls_.timeouts.empty());
  // 69800 + 200 reaches exactly the 70000 ms of the invitation.
  Advance(200);
  ASSERT_EQ(calls_.timeouts.size(), 1u);
  EXPECT_EQ(calls_.timeouts[0].first, rux::kInviteTimeout);
  EXPECT_EQ(calls_.timeouts[0].second, ble);
  EXPECT_EQ(ble->result, rux::kInviteTimeout);
  EXPECT_EQ(stops_, 1);
  Advance(1000);
  EXPECT_EQ(calls_.timeouts.size(), 1u);

  // Without a callback the expired invitation is stopped all the same, so the next one may start.
  mgr_.inviteCallback = nullptr;
  ASSERT_EQ(mgr_.InviteConnection(Ble()), rux::kInviteStarted);
  Advance(70000);
  EXPECT_EQ(stops_, 2);
  EXPECT_EQ(mgr_.InviteConnection(Letter(32)), rux::kInviteStarted);
}

TEST_F(InviteTest, LettersHoldTheirFieldsForThePhone) {
  for (uint32_t type : {2u, 32u}) {
    auto c = Letter(type);
    ASSERT_EQ(mgr_.InviteConnection(c), rux::kInviteStarted);
    json got = PhoneReadsLetter(c->letter);
    ASSERT_TRUE(got.is_object()) << c->letter;
    EXPECT_EQ(got["connect_type"], type);
    EXPECT_EQ(got["channel"], 149);
    EXPECT_EQ(got["mac_addr"], "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(got["pwd"], "passWord16chars!");
    EXPECT_EQ(got["ssid"], "DIRECT-112233");
    EXPECT_EQ(got["id_hash"], kLocalId);
    EXPECT_EQ(got["name"], "Hub One");
    EXPECT_EQ(got["bt_addr"], "a0a1a2a3a4a5");
    EXPECT_EQ(got["letter_flag"], 1);
    EXPECT_EQ(got["letter_version"], 65542);
    EXPECT_EQ(got["sdk_version"], Hex("2.10.57"));
    EXPECT_EQ(got["letter_role"], 2);
    // Names pair with ids by position, so app 9 has no app_name at all.
    EXPECT_EQ(got["apps"], json::parse(R"([{"app_id":7,"app_name":"lights"},{"app_id":9}])"));
    EXPECT_EQ(got["device_type"], 14);
    EXPECT_EQ(got["letter_mode"], 2);
    EXPECT_EQ(got["coap_port"], 56666);
    EXPECT_EQ(got["invite_type"], 3);
    EXPECT_EQ(got["disc_type"], 4);
    // A soft-AP letter has random key 0, which is not written.
    std::vector<int> want_numbers = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 14, 15, 16, 17, 18};
    // Number 13 stands twice above because the repeated app field is written once for each of the
    // two apps. Only type 32 carries a nonzero random key, which adds number 19.
    if (type == 32) want_numbers.push_back(19);
    EXPECT_EQ(got["wire_numbers"].get<std::vector<int>>(), want_numbers);
    if (type == 32) {
      EXPECT_EQ(got["random_key"], 77);
    }
    InvitationProto::InviteLetter decoded;
    EXPECT_TRUE(InviteManager::DecodeLetter(c->letter, &decoded));
    EXPECT_EQ(decoded.apps_size(), 2);
    // Frees the manager for the next connect type, which would otherwise be refused as busy.
    EXPECT_EQ(mgr_.AbortInvitation(c), rux::kInviteStopped);
  }
}

TEST_F(InviteTest, ReceivedAdvertsForThisDeviceOnly) {
  auto peer = std::make_shared<rux::Endpoint>();
  // 90 is the advert's key byte 0x5a in decimal; the two must stay equal for the passwords to
  // match.
  const std::string oracle_pwd =
      RunPython(source_path(__FILE__).substr(0, source_path(__FILE__).rfind('/')) + "/wifi_key_oracle.py",
                {"invitepwd " + Hex(kTestInviteKey) + " 90"})
          .at(0);
  // Not for this device, or too short: ignored.
  mgr_.OnInvitationFound(peer, Advert("known-peer", "\x06" "xyz" "\x5a"));
  // Four bytes only: the id matches but the key byte is missing.
  mgr_.OnInvitationFound(peer, Advert("known-peer", "\x06" + kLocalId));
  mgr_.OnInvitationFound(nullptr, Advert("known-peer", "\x06" + kLocalId + "\x5a"));
  // Three adverts were ignored, but only two of them log this line.
  EXPECT_EQ(log_.count(rux::log::kInfo, "InviteManager", "HandleInvitationFound invit is not valid"), 2);
  EXPECT_TRUE(calls_.received.empty());

  mgr_.OnInvitationFound(peer, Advert("known-peer", "\x06" + kLocalId + "\x5a"));
  ASSERT_EQ(calls_.received.size(), 1u);
  auto ctx = calls_.received[0].second;
  EXPECT_EQ(calls_.received[0].first, 0);
  // A received invitation gets its own 10 s limit, not the 70 s used for those sent here.
  EXPECT_EQ(ctx->timeout, 10000);
  EXPECT_EQ(ctx->endpoint, peer);
  json got = PhoneReadsLetter(ctx->letter);
  EXPECT_EQ(got["wire_numbers"].get<std::vector<int>>(), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(got["channel"], 6);
  EXPECT_EQ(got["mac_addr"], "00:00:00:00:00");
  EXPECT_EQ(got["ssid"], "test");
  EXPECT_EQ(got["pwd"], oracle_pwd);
  EXPECT_EQ(oracle_pwd.size(), 16u);
  // The derived password differs from the one TearDown looks for, so it needs its own search of
  // the log.
  for (const auto& l : log_.lines()) EXPECT_EQ(l.text.find(oracle_pwd), std::string::npos) << l.text;

  // A second within 10 s is refused as busy; after them, taken again. An unknown inviter gets no
  // letter, and without the invitation key none is derived.
  Advance(9800);
  mgr_.OnInvitationFound(peer, Advert("known-peer", "\x06" + kLocalId + "\x5a"));
  EXPECT_EQ(log_.count(rux::log::kInfo, "InviteManager", "HandleInvitationFound server is busy"), 1);
  // This completes 10000 ms since the first advert; the one refused in between did not extend the
  // wait.
  Advance(200);
  mgr_.OnInvitationFound(peer, Advert("stranger", "\x06" + kLocalId + "\x5a"));
  EXPECT_EQ(log_.count(rux::log::kError, "InviteManager", "readFromStorage failed"), 1);
  // A full limit again, so that the next advert cannot be refused as busy because of the
  // stranger's.
  Advance(10000);
  mgr_.SetInviteKey("");
  mgr_.OnInvitationFound(peer, Advert("known-peer", "\x06" + kLocalId + "\x5a"));
  EXPECT_EQ(log_.count(rux::log::kError, "InviteManager", "no invitation key provisioned"), 1);
  // Still the first one only: the busy, unknown and keyless attempts never reached the callback.
  EXPECT_EQ(calls_.received.size(), 1u);
}

TEST(InviteLetter, DecoderRefusesWhatIsNotALetter) {
  InvitationProto::InviteLetter letter;
  // Covers empty text, a length that is not a multiple of four, too much padding, padding in the
  // middle, and characters outside the base64 alphabet, alone or at the end.
  for (const char* bad : {"", "abc", "a===", "AB=C", "!!!!", "CAE*"}) {
    EXPECT_FALSE(InviteManager::DecodeLetter(bad, &letter)) << bad;
  }
  // The smallest useful letter: base64 for bytes 08 02, which is protobuf field 1 as a varint with
  // value 2.
  EXPECT_TRUE(InviteManager::DecodeLetter("CAI=", &letter));
  EXPECT_EQ(letter.connect_type(), 2);
}

}  // namespace
