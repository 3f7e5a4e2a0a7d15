// The advertising side of the app connection protocol, driven from outside as a peer drives it: a
// remote app client fed the attribute writes and reads of a phone, in both encodings (a 1.3 peer
// gets JSON, a 1.6 peer protobuf), with the App Thread run by hand, a recorder in place of the
// attribute manager and the CoAP governor, and a clock frozen in place.
//
// The phone's half is written here from the protocol: its own key pair, its own confirmation and
// key derivation, its own challenge; what it sends is built from ConnectionProto or as JSON text.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"
#include "HandShakeProto.pb.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_client.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/threading/thread_manager.h"
#include "base/utils/uuid_utils.h"
#include "identity/endpoint.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"
#include "identity/zeb_identity.h"
#include "testing/support/last_of.h"
#include "log_sink.h"
#include "remote_client_link.h"
#include "stub_governor.h"
#include "testing/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A link that keeps what the client writes to the peer.
class WriteRecordingGovernor : public StubGovernor {
 public:
  explicit WriteRecordingGovernor(int connType) : StubGovernor(0, connType) {}
  int WriteAttribute(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint>) override {
    written.push_back(a);
    return 0;
  }

  std::vector<std::shared_ptr<rux::Attribute>> written;
};

// The app's callback: one text per report.
class AppRecorder : public rux::IAppManagerCallback {
 public:
  std::vector<std::string> calls;
  std::string compare;
  std::string privateSetting;
  rux::AppEndPointInfo connectedInfo;
  std::vector<Bytes> payloads;
  std::vector<int> sent;

  void onAdvertisingResult(int, int) override {}
  void onDiscoveryResult(int, int) override {}
  void onEndpointFound(int, int, const rux::AppEndPointInfo*, const Bytes&) override {}
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, std::string c, const std::string& p) override {
    calls.push_back("initiated");
    compare = c;
    privateSetting = p;
  }
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, std::string,
                             const std::string&) override {}
  void onConnectionResult(int, int, const rux::AppEndPointInfo* info, int result) override {
    calls.push_back("result " + std::to_string(result));
    if (info) connectedInfo = *info;
  }
  void onConnectionResult(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, int) override {}
  void onDisconnection(int, int) override { calls.push_back("disconnection"); }
  void onDisconnection(int, int, int) override {}
  void onPayloadSentResult(int, int, int result) override { sent.push_back(result); }
  void onPayloadReceived(int, int, const Bytes& p) override { payloads.push_back(p); }
  void onEndpointLost(int, int, const rux::AppEndPointInfo*) override {}
  void onInviteConnection(int, int, const std::string&) override {}
  void onInvitationAccepted(int, int, const rux::AppEndPointInfo*, const Bytes&) override {}
  void onOobInfoCreatedResult(int, int, const std::string&) override {}
};

using Notified = RemoteClientLinkStandIn::Notified;

constexpr uint16_t kAppId = 1;
constexpr const char* kPeerIp = "10.1.2.3";

class RemoteClient : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ruxrac");
    std::ofstream(dir_->path() + "/rvget_uid") << "4242\n";
    std::ofstream(dir_->path() + "/rvget_did") << "device-1\n";
    setenv("PATH", (std::string(TESTING_DIR) + "/rux_stubs:" + getenv("PATH")).c_str(), 1);
    setenv("RUX_STUB_CONTROL", dir_->path().c_str(), 1);
    auto& threads = base::threading::CThreadManager::GetInstance();
    threads.SetManualThreads({1});
    threads.Init();
  }

  void SetUp() override {
    ASSERT_EQ(rux::GenerateKeyPair(phonePub_, phonePriv_), 0);
    ownShort_ = rux::ZebIdentity::getInstance().getShortIdHash();
    ASSERT_EQ(ownShort_.size(), 3u);
    peer_ = MakePeer("phone-id-hash-1", GetParam() ? 6 : 3);
    link_.coap = &coap_;
    link_.nowUs = [] { return int64_t{42}; };  // frozen: the stamps must still differ
    client_ = rux::RemoteAppClient::Create(kAppId, &parent_, peer_, &app_, link_.Link());
  }

  void TearDown() override {
    client_.reset();
    Run();
  }

  std::shared_ptr<rux::Endpoint> MakePeer(const std::string& idHash, int minor) {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash(idHash);
    ep->endpointId = rux::Endpoint::ShortIdHashToEndPointId(idHash.substr(0, 3));
    ep->verMajor = 1;
    ep->verMinor = minor;
    ep->foundByGovernor = &coap_;
    rux::BonjourServiceInfo bonjour;
    bonjour.texts[3] = kPeerIp;
    bonjour.texts[4] = "56666";
    ep->setBonjourService(bonjour);
    return ep;
  }

  static void Run() { base::threading::CThreadManager::GetInstance().RunPending(1); }
  bool pb() const { return GetParam(); }

  // ---- the phone's messages ----
  void WriteDeviceInfo() {
    json info = {{"name", "phone"}, {"idHash", "phone-id-hash-1"}, {"tes", false}, {"type", 9},
                 {"ver", pb() ? 0x106 : 0x103}};
    client_->deviceInfo(B(info.dump()), peer_);
  }
  Bytes PairWrite(const std::string& na, const std::string& targetShort) {
    if (pb()) {
      ConnectionProto::AppPairWrite w;
      w.set_pa(base64::encode(phonePub_));
      w.set_na(base64::encode(na));
      w.set_idhash(targetShort);
      return B(w.SerializeAsString());
    }
    return B(json{{"Pa", base64::encode(phonePub_)}, {"Na", base64::encode(na)}}.dump());
  }
  // Decodes a pairing answer: Pb, Nb, Cb (raw); false when empty or undecodable.
  bool PairAnswer(const Bytes& answer, std::string* pbk, std::string* nb, std::string* cb) {
    if (answer.empty()) return false;
    std::string p, n, c;
    if (pb()) {
      ConnectionProto::AppPairRead r;
      if (!r.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) return false;
      p = r.pb(), n = r.nb(), c = r.cb();
    } else {
      json j = json::parse(S(answer));
      p = j.at("Pb"), n = j.at("Nb"), c = j.at("Cb");
    }
    *pbk = base64::decode(p, true), *nb = base64::decode(n, true), *cb = base64::decode(c, true);
    return true;
  }
  // Pairs as the phone does; the key both sides hold, empty on failure.
  std::string Pair(const std::string& na = std::string(16, '\x5a')) {
    client_->OnPairMsgWritten(PairWrite(na, ownShort_));
    std::string pbk, nb, cb;
    if (!PairAnswer(client_->OnPairMsgRead(), &pbk, &nb, &cb)) return "";
    // The phone checks the confirmation with its own derivation (its key first, Nb as extra).
    if (cb != rux::keyderive::DeriveKeyWithPublicKeys(phonePriv_, phonePub_, true, "", nb, pbk)) return "";
    lastCb_ = cb;
    lastNb_ = nb;
    return rux::keyderive::DeriveKey(phonePriv_, na, nb, pbk).substr(0, 32);
  }
  Bytes AuthWrite(const std::string& ltk, const std::string& plain, const std::string& targetShort) {
    const std::string data = base64::encode(CryptoUtil::AesEncryptEcb(ltk, plain));
    if (pb()) {
      ConnectionProto::AppAuthWrite w;
      w.set_data(data);
      w.set_idhash(targetShort);
      return B(w.SerializeAsString());
    }
    return B(json{{"data", data}}.dump());
  }
  // The decrypted 15-byte answer of an authentication read; empty when there is none.
  std::string AuthRead(const std::string& ltk) {
    Bytes answer = client_->onAuthRead(0);
    if (answer.empty()) return "";
    std::string res;
    if (pb()) {
      ConnectionProto::AppAuthRead r;
      if (!r.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) return "";
      res = r.response();
    } else {
      res = json::parse(S(answer)).at("res");
    }
    return CryptoUtil::AesDecryptEcb(ltk, base64::decode(res, true));
  }
  std::string Challenge() { return std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12) + ownShort_; }

  Bytes ConnMsg(const std::string& name, const std::string& payload, int64_t ts, int ver = 0x106) {
    if (pb()) {
      ConnectionProto::ConnectionMsg m;
      m.set_msg(name);
      m.set_ts(ts);
      m.set_ver(ver);
      if (!payload.empty()) m.set_payload(payload);
      return B(m.SerializeAsString());
    }
    json j = {{"msg", name}, {"ts", ts}, {"ver", ver}};
    if (!payload.empty()) j["payload"] = payload;
    return B(j.dump());
  }
  // A request whose settings are encrypted under ltk when given.
  std::string Request(const std::string& ltk, const std::string& idHash = "phone-id-hash-1") {
    rux::AppCurrSetting curr("app-private", rux::AppCommType::QUV_COMM_TYPE_IP,
                             {{rux::IP_IPV4_ADDR, "0.0.0.0"}, {rux::IP_AP_PWD, "wifi-secret-pw"}});
    rux::AppCurrSetting target("", rux::AppCommType::QUV_COMM_TYPE_IP, {});
    auto wrap = [&](const rux::AppCurrSetting& s) {
      const std::string plain = s.Serialize(pb());
      return base64::encode(ltk.empty() ? plain : CryptoUtil::AesEncryptEcb(ltk, plain));
    };
    return json{{"name", "phone"},          {"idHash", idHash}, {"currSetting", wrap(curr)},
                {"targetSetting", wrap(target)}, {"security", 2},   {"connLevel", "Auto"}}
        .dump();
  }
  // The name of a connection message the client sent, decoded as the phone does.
  std::string SentName(const Notified& n) {
    rux::ConnMsg m;
    if (pb()) {
      ConnectionProto::ConnectionMsg msg;
      if (!msg.ParseFromArray(n.value.data(), static_cast<int>(n.value.size()))) return "?";
      return msg.msg();
    }
    return json::parse(S(n.value)).at("msg");
  }
  std::vector<std::string> SentNames() {
    std::vector<std::string> names;
    for (const auto& n : link_.notified)
      if (n.number == rux::APP_ATTRIBUTE_ID_CONNECT_MSG) names.push_back(SentName(n));
    return names;
  }

  // Device information, pairing, authentication and the request: CONNECTION_INITIATED.
  std::string ReachInitiated() {
    WriteDeviceInfo();
    const std::string ltk = Pair();
    EXPECT_EQ(ltk.size(), 32u);
    client_->onAuthWritten(AuthWrite(ltk, Challenge(), ownShort_));
    client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(ltk), ++ts_), peer_);
    Run();
    EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnectionInitiated);
    return ltk;
  }
  std::string ReachConnected() {
    const std::string ltk = ReachInitiated();
    client_->acceptConnection(true);
    Run();
    client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", ++ts_), peer_);
    Run();
    EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnected);
    return ltk;
  }

  static test_support::TempDir* dir_;
  WriteRecordingGovernor coap_{32};
  WriteRecordingGovernor ble_{4};
  rux::AppBase parent_;
  AppRecorder app_;
  std::shared_ptr<rux::Endpoint> peer_;
  std::shared_ptr<rux::RemoteAppClient> client_;
  RemoteClientLinkStandIn link_;
  std::string phonePub_, phonePriv_, ownShort_, lastCb_, lastNb_;
  int64_t ts_ = 1000;
};
test_support::TempDir* RemoteClient::dir_ = nullptr;

}  // namespace

INSTANTIATE_TEST_SUITE_P(Encodings, RemoteClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Protobuf" : "Json"; });

// The whole first connection as the phone sees it: keys agree, the challenge comes back
// incremented, the app sees the compare number, both accepts lead to CONNECTED with the endpoint
// reported and the heartbeat joined, payloads pass both ways, and the phone's disconnect ends it.
TEST_P(RemoteClient, FirstConnectionEndToEnd) {
  LogSink log;
  WriteDeviceInfo();
  EXPECT_EQ(peer_->verMinor, pb() ? 6 : 3);
  const std::string ltk = Pair();
  ASSERT_EQ(ltk.size(), 32u);
  EXPECT_EQ(peer_->getLtk(), ltk);

  client_->onAuthWritten(AuthWrite(ltk, Challenge(), ownShort_));
  EXPECT_TRUE(peer_->transEncryptEnabled);
  std::string expected = Challenge();
  expected[0] = static_cast<char>(expected[0] + 1);
  EXPECT_EQ(AuthRead(ltk), expected);
  EXPECT_EQ(AuthRead(ltk), expected);  // the answer is kept for a second read

  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(ltk), 1), peer_);
  Run();
  ASSERT_EQ(app_.calls, std::vector<std::string>{"initiated"});
  EXPECT_EQ(app_.compare, rux::CompareNumber(lastCb_));
  EXPECT_EQ(app_.compare.size(), 6u);
  EXPECT_EQ(app_.privateSetting, "app-private");
  ASSERT_TRUE(parent_.currSetting_);
  EXPECT_EQ(parent_.currSetting_->commType, static_cast<uint32_t>(rux::AppCommType::QUV_COMM_TYPE_IP));
  EXPECT_EQ(peer_->secMode, 2u);

  client_->acceptConnection(true);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnectionLocalAccepted);
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", 2), peer_);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnected);
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"initiated", "result 0"}));
  EXPECT_EQ(app_.connectedInfo.bonjourIp, kPeerIp);  // the IP setting takes the peer's address
  EXPECT_EQ(app_.connectedInfo.ltk, ltk);
  EXPECT_EQ(app_.connectedInfo.version, (1 << 16) | (pb() ? 6 : 3));
  EXPECT_EQ(link_.heartbeat, std::vector<std::string>{std::string("join ") + kPeerIp});
  EXPECT_EQ(SentNames(), std::vector<std::string>{"MSG_CON_REMOTE_ACCEPT_CONNECTION"});

  // Two payloads from the phone back to back, distinct stamps: both reach the app.
  for (int i = 0; i < 2; ++i) {
    const std::string text = base64::encode(std::string("data") + char('0' + i));
    std::string msg;
    if (pb()) {
      ConnectionProto::AppPayloadMsg m;
      m.set_ver(0x106), m.set_ts(500 + i), m.set_payload(text);
      msg = m.SerializeAsString();
    } else {
      msg = json{{"ver", 0x106}, {"ts", 500 + i}, {"payload", text}}.dump();
    }
    client_->OnPayloadReceived(B(msg));
  }
  Run();
  EXPECT_EQ(app_.payloads, (std::vector<Bytes>{B("data0"), B("data1")}));

  // Two payloads to the phone under a frozen clock: distinct stamps.
  link_.notified.clear();
  client_->sendPayload(B("x"));
  client_->sendPayload(B("y"));
  ASSERT_EQ(link_.notified.size(), 2u);
  std::vector<int64_t> stamps;
  for (const auto& n : link_.notified) {
    ASSERT_EQ(n.number, rux::APP_ATTRIBUTE_ID_PAYLOAD);
    rux::PayloadMsg p;
    ASSERT_TRUE(rux::DecodePayloadMsg(n.value.data(), n.value.size(), pb(), &p, nullptr));
    stamps.push_back(p.ts);
  }
  EXPECT_NE(rux::LowTs(stamps[0]), rux::LowTs(stamps[1]));
  EXPECT_EQ(app_.sent, (std::vector<int>{rux::kPayloadSent, rux::kPayloadSent}));

  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_DISCONNECT", "", 3), peer_);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateDisconnected);
  EXPECT_EQ(app_.calls.back(), "disconnection");
  EXPECT_EQ(test::LastOf(link_.heartbeat), std::string("quit ") + kPeerIp);
  EXPECT_FALSE(peer_->transEncryptEnabled);

  // No secret of the exchange reached a log line: not the key, the nonces, the challenge, the
  // setting's password or the bytes sent.
  const std::vector<std::string> secrets = {
      base64::encode(ltk), base64::encode(lastNb_), base64::encode(std::string(16, '\x5a')), "wifi-secret-pw",
      base64::encode("x"), "AQIDBAUGBwgJCgsM"};
  for (const auto& line : log.lines())
    for (const auto& s : secrets)
      if (s.size() > 2) {
        EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
      }
}

// A second request while busy: the same device starts over, another device is refused alone.
TEST_P(RemoteClient, RepeatedRequests) {
  const std::string ltk = ReachConnected();
  link_.notified.clear();
  app_.calls.clear();

  auto other = MakePeer("other-device-9", pb() ? 6 : 3);
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request("", "other-device-9"), ++ts_), other);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnected);  // the live connection is untouched
  EXPECT_TRUE(app_.calls.empty());
  ASSERT_EQ(link_.notified.size(), 1u);
  EXPECT_EQ(link_.notified[0].to, other);
  EXPECT_EQ(S(link_.notified[0].value), R"({"msg":"MSG_CON_REMOTE_REJECT_CONNECTION"})");  // reduced, any version

  // The same device again: the app hears of the end and of the new request; the phone gets no
  // disconnect message.
  link_.notified.clear();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(ltk), ++ts_), peer_);
  Run();
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"disconnection", "initiated"}));
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnectionInitiated);
  EXPECT_TRUE(SentNames().empty());

  // While CONNECTION_LOCAL_ACCEPTED: abandoned without a callback, then initiated again. Leaving
  // for DISCONNECTED switched transport encryption off, so the phone authenticates again first.
  client_->acceptConnection(true);
  Run();
  app_.calls.clear();
  client_->onAuthWritten(AuthWrite(ltk, Challenge(), ownShort_));
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(ltk), ++ts_), peer_);
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"initiated"});
}

// Another device reaches this idle client through the peer's address (its writer endpoint, or a
// request naming another id hash): it is refused at its own endpoint and takes nothing over.
TEST_P(RemoteClient, AnotherDeviceNeverTakesTheClientOver) {
  WriteDeviceInfo();
  auto other = MakePeer("other-device-9", pb() ? 6 : 3);
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request("", "other-device-9"), ++ts_), other);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateDisconnected);
  EXPECT_TRUE(app_.calls.empty());
  ASSERT_EQ(link_.notified.size(), 1u);
  EXPECT_EQ(link_.notified[0].to, other);
  EXPECT_EQ(S(link_.notified[0].value), R"({"msg":"MSG_CON_REMOTE_REJECT_CONNECTION"})");
  EXPECT_EQ(peer_->getIdHash(), "phone-id-hash-1");
  EXPECT_EQ(peer_->name, "phone");
}

TEST_P(RemoteClient, RetransmissionsAreHandledOnce) {
  ReachInitiated();
  client_->acceptConnection(true);
  Run();
  // The phone's accept retransmitted with the same stamp is one accept; a second local accept in
  // LOCAL_ACCEPTED is unknown there anyway, so count the moves instead: a disconnect retransmitted.
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", 77), peer_);
  Run();
  app_.calls.clear();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_DISCONNECT", "", 78), peer_);
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_DISCONNECT", "", 78), peer_);
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"disconnection"});
  // Same name, new stamp: handled again (unknown in DISCONNECTED, logged).
  LogSink log;
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_DISCONNECT", "", 79), peer_);
  Run();
  EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", "Disconnected State, Unknown Msg=7"), 1);

  // Payloads: the stamp alone decides, only its low 32 bits count.
  // Transport encryption ended with the connection: the settings travel plain now. Another name
  // with the stamp of the message before it is a message of its own.
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(""), 79), peer_);
  Run();
  ASSERT_EQ(client_->GetCurrentState(), rux::kStateConnectionInitiated);
  Run();
  auto payload = [&](int64_t ts, const std::string& text) {
    if (pb()) {
      ConnectionProto::AppPayloadMsg m;
      m.set_ver(0x106), m.set_ts(ts), m.set_payload(base64::encode(text));
      return B(m.SerializeAsString());
    }
    return B(json{{"ver", 0x106}, {"ts", ts}, {"payload", base64::encode(text)}}.dump());
  };
  client_->OnPayloadReceived(payload(9, "a"));
  client_->OnPayloadReceived(payload(9, "b"));
  client_->OnPayloadReceived(payload(9 + (int64_t{1} << 32), "c"));
  client_->OnPayloadReceived(payload(10, ""));  // empty, new stamp: still delivered
  // The original of 11, delayed past its resend and past the next payload, is still a repeat.
  client_->OnPayloadReceived(payload(11, "d"));
  client_->OnPayloadReceived(payload(12, "e"));
  client_->OnPayloadReceived(payload(11, "d"));
  Run();
  EXPECT_EQ(app_.payloads, (std::vector<Bytes>{B("a"), Bytes{}, B("d"), B("e")}));
}

// Pairing and authentication failures: the peer's misbehaviours leave nothing usable behind.
TEST_P(RemoteClient, PairingAndAuthFailures) {
  LogSink log;
  WriteDeviceInfo();
  // A read before any write, and a second read after an answered one, answer nothing.
  EXPECT_TRUE(client_->OnPairMsgRead().empty());
  const std::string ltk = Pair();
  ASSERT_EQ(ltk.size(), 32u);
  EXPECT_TRUE(client_->OnPairMsgRead().empty());

  // Two pairings of one peer with the same Pa and Na: fresh Nb, so different keys.
  const std::string nb1 = lastNb_;
  const std::string ltk2 = Pair();
  EXPECT_NE(lastNb_, nb1);
  EXPECT_NE(ltk2, ltk);
  EXPECT_EQ(peer_->getLtk(), ltk2);

  if (pb()) {
    // A pairing naming another device stores nothing, and drops what an earlier write held.
    client_->OnPairMsgWritten(PairWrite("n", ownShort_));
    client_->OnPairMsgWritten(PairWrite("n", "zzz"));
    EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", "pair failed, idhash not equal."), 1);
    EXPECT_TRUE(client_->OnPairMsgRead().empty());
    EXPECT_EQ(peer_->getLtk(), ltk2);
  }

  struct Row {
    const char* what;
    Bytes write;
    const char* line;
  };
  std::string sixteen(16, '\x01');
  // Sealed with the old key. With no MAC, the new key reads a well-padded 15-byte challenge out of
  // it once in 256 keys (and the peer then fails the answer): take a challenge it does not read.
  std::string oldKeyChallenge = Challenge();
  while (CryptoUtil::AesDecryptEcb(ltk2, CryptoUtil::AesEncryptEcb(ltk, oldKeyChallenge)).size() ==
         oldKeyChallenge.size())
    ++oldKeyChallenge[0];
  const std::vector<Row> rows = {
      {"empty", {}, "auth w failed 001"},
      {"16-byte plaintext", AuthWrite(ltk2, sixteen, ownShort_), "auth w failed 005, wrong random size"},
      {"wrong key", AuthWrite(ltk, oldKeyChallenge, ownShort_), "auth w failed 005, wrong random size"},
      {"garbage", B("\x0a\xff"), pb() ? "parse fromArray failed!" : "auth w failed 007, exception"},
      {"no data", pb() ? Bytes{} : B("{}"), pb() ? "auth w failed 001" : "auth w failed 002, no data"},
  };
  for (const Row& row : rows) {
    // A good challenge first, then the bad one: the held answer must not survive it.
    client_->onAuthWritten(AuthWrite(ltk2, Challenge(), ownShort_));
    ASSERT_FALSE(AuthRead(ltk2).empty()) << row.what;
    log.clear();
    client_->onAuthWritten(row.write);
    EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", row.line), 1) << row.what;
    EXPECT_TRUE(client_->onAuthRead(0).empty()) << row.what;
  }
  if (pb()) {
    client_->onAuthWritten(AuthWrite(ltk2, Challenge(), "zzz"));
    EXPECT_TRUE(client_->onAuthRead(0).empty());
  }

  // Without a key the challenge is refused.
  auto fresh = MakePeer("fresh-phone-77", pb() ? 6 : 3);
  rux::RemoteClientLink link;
  auto c2 = rux::RemoteAppClient::Create(kAppId, &parent_, fresh, &app_, link);
  log.clear();
  c2->onAuthWritten(AuthWrite(ltk2, Challenge(), ownShort_));
  EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", "auth w failed 004, ltk empty"), 1);
  EXPECT_FALSE(fresh->transEncryptEnabled);
}

// The account handshake path: a hello that cannot be answered is reported once on the next read,
// then the attribute is a key pairing again; a final message without a session sets nothing.
TEST_P(RemoteClient, HandshakeFailuresLeaveNoSession) {
  LogSink log;
  WriteDeviceInfo();
  HandShakeProto::HandShakeMessage hello;
  const std::string session = rux::GenerateUuid();
  hello.set_sessionid(session);
  hello.set_messagetype(0);
  hello.set_verifytype(1);
  hello.set_publickey(phonePub_);
  client_->OnPairMsgWritten(B(hello.SerializeAsString()));
  EXPECT_EQ(rux::ZebIdentity::getInstance().getSession(session), nullptr);  // no certificate here: failed
  HandShakeProto::HandShakeMessage reply;
  ASSERT_TRUE(reply.ParseFromString(S(client_->OnPairMsgRead())));
  EXPECT_EQ(reply.authstatus(), rux::kOnClientHelloError);
  EXPECT_TRUE(client_->OnPairMsgRead().empty());  // the failure is answered once

  HandShakeProto::HandShakeMessage final_msg;
  final_msg.set_sessionid(session);
  final_msg.set_messagetype(1);
  client_->OnPairMsgWritten(B(final_msg.SerializeAsString()));
  EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", "authClient, not in handshake session"), 1);
  EXPECT_TRUE(peer_->getLtk().empty());
  EXPECT_EQ(peer_->getSrvSecType(), 0);

  // A handshake message whose session id is no uuid is taken as a key pairing (and fails there).
  hello.set_sessionid("not-a-uuid");
  log.clear();
  client_->OnPairMsgWritten(B(hello.SerializeAsString()));
  EXPECT_EQ(log.count(rux::log::kInfo, "RemoteAppClient", "pair with account"), 0);
  EXPECT_TRUE(client_->OnPairMsgRead().empty());
}

TEST_P(RemoteClient, RejectsAndFailures) {
  // The phone rejects after it accepted first: result -20, then the end, and it hears the end.
  ReachInitiated();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", ++ts_), peer_);
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateConnectionRemoteAccepted);
  link_.notified.clear();
  app_.calls.clear();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION", "", ++ts_), peer_);
  Run();
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"result -20", "disconnection"}));
  EXPECT_EQ(SentNames(), std::vector<std::string>{"MSG_CON_REMOTE_DISCONNECT"});

  // A request whose settings do not parse: the phone is told, the app gets -1, the state stays.
  link_.notified.clear();
  app_.calls.clear();
  const std::string bad = json{{"name", "phone"}, {"currSetting", "AAAA"}, {"targetSetting", "AAAA"}}.dump();
  peer_->transEncryptEnabled = false;
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", bad, ++ts_), peer_);
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"result -1"});
  EXPECT_EQ(SentNames(), std::vector<std::string>{"MSG_CON_REMOTE_DISCONNECT"});
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateDisconnected);

  // The local app rejects: the phone hears it and the app gets -20.
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(""), ++ts_), peer_);
  Run();
  link_.notified.clear();
  app_.calls.clear();
  client_->rejectConnection();
  Run();
  EXPECT_EQ(SentNames(), std::vector<std::string>{"MSG_CON_REMOTE_REJECT_CONNECTION"});
  EXPECT_EQ(app_.calls, std::vector<std::string>{"result -20"});

  // Garbage connection messages and device information change nothing and keep the client alive.
  LogSink log;
  client_->OnConnectMsgReceived(B("\xff\x01garbage"), peer_);
  client_->OnConnectMsgReceived({}, peer_);
  client_->deviceInfo(B("{\"name\":5}"), peer_);
  client_->OnPayloadReceived(B("\xff\x01"));
  Run();
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateDisconnected);
  EXPECT_EQ(peer_->name, "phone");
  EXPECT_EQ(log.count(rux::log::kError, "RemoteAppClient", "OnConnectMsgReceived: error!"), 1);
}

TEST_P(RemoteClient, HeartbeatLossAndLocalDisconnect) {
  ReachConnected();
  auto cb = link_.heartbeatCallback.lock();
  ASSERT_TRUE(cb);
  link_.notified.clear();
  app_.calls.clear();
  cb->OnConnectionLost(std::make_shared<rux::HeartbeatContxet>(0, kPeerIp));
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"disconnection"});
  EXPECT_TRUE(link_.notified.empty());  // nothing goes to a peer that is gone
  cb->OnConnectionLost(std::make_shared<rux::HeartbeatContxet>(0, kPeerIp));  // not connected: ignored
  Run();
  EXPECT_EQ(app_.calls.size(), 1u);

  // Over BLE nothing joins a heartbeat; a local disconnect tells the phone.
  link_.heartbeat.clear();
  peer_->foundByGovernor = &ble_;
  ReachConnected();
  EXPECT_TRUE(link_.heartbeat.empty());
  link_.notified.clear();
  client_->disconnectSync();
  EXPECT_EQ(SentNames(), std::vector<std::string>{"MSG_CON_REMOTE_DISCONNECT"});
  EXPECT_EQ(client_->GetCurrentState(), rux::kStateDisconnected);
}

TEST_P(RemoteClient, RmiGoesOverTheLevelOneGovernor) {
  EXPECT_EQ(client_->sendRmiMessage(0x41, B("rmi")), -1);  // no level-1 governor yet
  peer_->SetGovernor(1, &ble_);
  EXPECT_EQ(client_->sendRmiMessage(0x41, B("rmi")), 0);
  ASSERT_EQ(ble_.written.size(), 1u);
  EXPECT_EQ(ble_.written[0]->uuid, rux::MakeRmiUuid(kAppId, 0xBEEF));
  EXPECT_EQ(ble_.written[0]->value, B("rmi"));
}

// Whether a server may drop this entry to make room for a newcomer.
TEST_P(RemoteClient, IdleOnlyWhenNothingIsUnderWay) {
  EXPECT_TRUE(client_->isIdle());
  WriteDeviceInfo();
  client_->OnPairMsgWritten(PairWrite(std::string(16, '\x01'), ownShort_));
  EXPECT_FALSE(client_->isIdle());  // a pairing waits for its read
  client_->OnPairMsgRead();
  EXPECT_TRUE(client_->isIdle());
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", Request(""), ++ts_), peer_);
  EXPECT_FALSE(client_->isIdle());  // a request is queued
  Run();
  EXPECT_FALSE(client_->isIdle());  // initiated
  client_->rejectConnection();
  Run();
  EXPECT_TRUE(client_->isIdle());
  EXPECT_EQ(client_->peer(), peer_);
  EXPECT_EQ(client_->appBase().get(), static_cast<rux::AppBase*>(client_.get()));
}

// A 1.1 sender puts its settings into the request as they are (no Base64); with transport
// encryption off the text is used unchanged. From 1.2 on the same text would be taken as Base64.
TEST_P(RemoteClient, OldSenderSettingsAsRawText) {
  WriteDeviceInfo();
  const std::string curr = rux::AppCurrSetting("p", rux::AppCommType::QUV_COMM_TYPE_IP, {}).Serialize(pb());
  const std::string request = json{{"name", "phone"}, {"currSetting", curr}, {"targetSetting", curr}}.dump();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", request, ++ts_, 0x101), peer_);
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"initiated"});
  EXPECT_EQ(app_.privateSetting, "p");
  EXPECT_EQ(app_.compare, "");  // no pairing ran: no compare number, encryption stays off
  EXPECT_FALSE(peer_->transEncryptEnabled);
  client_->rejectConnection();
  Run();
  app_.calls.clear();
  client_->OnConnectMsgReceived(ConnMsg("MSG_CON_REQUEST_CONNECTION", request, ++ts_, 0x102), peer_);
  Run();
  EXPECT_EQ(app_.calls, std::vector<std::string>{"result -1"});
}
