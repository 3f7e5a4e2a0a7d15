// Test doubles of the remote app server: a port whose peer plays the advertising side of pairing,
// authentication and the connection messages from its own key pair, an owner that records what
// the server reports, and a scripted Wi-Fi link. The App and BasicConn workers run by hand.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"
#include "app_env.h"
#include "appmanager/app_security.h"
#include "appmanager/remote_app_server.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/utils/uuid_utils.h"
#include "common/app_types.h"
#include "common/conn_msg_utils.h"
#include "conn_type_bits.h"
#include "governor/attribute.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"
#include "identity/pub_key_util.h"
#include "identity/zeb_identity.h"
#include "stub_governor.h"

namespace remtest {

using rux::Bytes;

// Scripted doubles surround a remote app server so that a test can run it without a network or a
// real peer. The server's calls enter FakePort, which logs many of them as text and passes pairing
// and authentication to the state in FakePeer, where each step uses what the step before left.
// FakeOwner and FakeWifi record the remaining calls, and the free functions build settings and
// messages to feed in. FakeGov gives distinct addresses for n from 0 to 3; they may be compared
// but not called through.
inline rux::IGovernor* FakeGov(int n) {
  static char slots[4][16];
  return reinterpret_cast<rux::IGovernor*>(slots[n]);
}

// Each object generates a fresh pair, so the port's own keys and the peer's differ and both ends
// of a derivation are really computed.
struct KeyPair {
  KeyPair() { rux::GenerateKeyPair(pub, priv); }
  std::string pub, priv;
};

// The advertising peer as it answers attribute writes and reads.
struct FakePeer {
  // The fields fill in order: a pairing write sets pa and na, a pairing read sets cb and ltk, an
  // authentication write sets authKept. An empty field means that its step has not succeeded yet.
  KeyPair keys;
  std::string shortIdHash = "PQR";
  std::string pa, na;    // kept from the last pairing request
  std::string ltk;       // its key for the connecting device
  std::string cb;        // its last confirmation value
  std::string authKept;  // the answer it keeps for the authentication read
  bool wrongCb = false;
  bool emptyPairRead = false;
  int pairWriteResult = 0;
  std::vector<std::string> nonces;  // every Na it received

  // Uses the peer's true confirmation value, even when wrongCb makes it send a changed one.
  std::string CompareNumber() const { return rux::CompareNumberOf(cb); }
};

// With no field changed this port plays a cooperative peer; the public fields switch single steps
// to failure or to other answers. Subclasses replace the calls they want to send elsewhere.
class FakePort : public rux::IRemoteServerPort {
 public:
  int ConnectService(uint16_t, const rux::EndpointPtr&, uint32_t level) override {
    Log("connect " + std::to_string(level));
    return connectResult;
  }
  int DisconnectService(uint16_t, const rux::EndpointPtr&, uint32_t level) override {
    Log("disconnect " + std::to_string(level));
    return 0;
  }
  int SetNotification(uint16_t, uint16_t attr, const rux::EndpointPtr&, uint32_t) override {
    // The default of 0 makes attribute 0 the one that fails, so setting another id moves the
    // failure to that subscription.
    return attr == failNotification ? -1 : 0;
  }
  // The write is logged before it is handled, so calls shows attempts, including those whose
  // result is a failure.
  int Write(uint16_t, uint16_t attr, const Bytes& v, const rux::EndpointPtr& ep, int) override {
    Log("write " + std::to_string(attr));
    if (attr == rux::APP_ATTRIBUTE_ID_APP_PAIR) return PairWritten(v);
    if (attr == rux::APP_ATTRIBUTE_ID_APP_AUTH) return AuthWritten(v, ep);
    if (attr == rux::APP_ATTRIBUTE_ID_CONNECT_MSG) {
      ConnectionProto::ConnectionMsg m;
      m.ParseFromArray(v.data(), static_cast<int>(v.size()));
      // Kept before the scripted result is returned: a message whose write "fails" is still in
      // sentMsgs.
      sentMsgs.push_back(m);
      return msgWriteResult;
    }
    if (attr == rux::APP_ATTRIBUTE_ID_PAYLOAD) {
      ConnectionProto::AppPayloadMsg m;
      m.ParseFromArray(v.data(), static_cast<int>(v.size()));
      payloads.push_back(m);
      return payloadWriteResult;
    }
    if (attr == rux::APP_ATTRIBUTE_ID_DEVICE_INFO) deviceInfo = std::string(v.begin(), v.end());
    return 0;
  }
  Bytes Read(uint16_t, uint16_t attr, const rux::EndpointPtr& ep, int) override {
    Log("read " + std::to_string(attr));
    // As the attribute manager does: a read without a level goes through the default governor.
    if (ep && ep->foundByGovernor == nullptr) Log("read " + std::to_string(attr) + " without a governor");
    // The hook runs on the reading thread before an answer is chosen, so it can change the state,
    // even readAnswer, for this same read.
    if (readHook) readHook(attr);
    // The optional separates "not set" from "set to empty": an engaged but empty value makes the
    // read return no bytes.
    if (readAnswer) return *readAnswer;
    if (attr == rux::APP_ATTRIBUTE_ID_SUPP_SETTING) return ToBytes(remoteSupp ? remoteSupp->Serialize(true) : "");
    if (attr == rux::APP_ATTRIBUTE_ID_CURR_SETTING) return ToBytes(remoteCurr ? remoteCurr->Serialize(true) : "");
    // Both kinds of verification read the same attribute. With a handshake set the reply is the
    // scripted hello, otherwise it is the pairing answer.
    if (attr == rux::APP_ATTRIBUTE_ID_APP_PAIR) return handshake ? serverHello : PairRead();
    if (attr == rux::APP_ATTRIBUTE_ID_APP_AUTH) return AuthRead(ep);
    return {};
  }
  Bytes ReadUuid(uint16_t, const std::string&, const rux::EndpointPtr&) override { return ToBytes(longIdHash); }
  rux::IGovernor* Coap() override { return FakeGov(0); }
  rux::IGovernor* Bt() override { return FakeGov(1); }
  void SetBtEpConnected(const std::string&, bool on) override { Log(on ? "bt on" : "bt off"); }
  void EnableHeartbeat(uint16_t, const rux::EndpointPtr&, std::weak_ptr<rux::IConnectionEventCallback>,
                       std::shared_ptr<rux::HeartbeatContxet> c) override {
    Log("heartbeat on " + c->peerIp);
  }
  void DisableHeartbeat(uint16_t, const std::string& ip, int, int) override { Log("heartbeat off " + ip); }
  std::string LocalName() override { return "gateway"; }
  std::string LocalIdHash() override { return "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }
  uint32_t LocalDeviceType() override { return 7; }
  std::string PublicKey() override { return own.pub; }
  // Derives from the port's own private key and the peer's public key; PairRead makes the matching
  // call from the other end, with peer.keys.priv and the public key it was sent.
  std::string DeriveKey(const std::string& info, const std::string& extra, const std::string& peer) override {
    return rux::keyderive::DeriveKey(own.priv, info, extra, peer);
  }
  // ownFirst sets which public key comes first. PairRead passes false for the peer, so the
  // connecting side's key leads there, and the values agree when both ends use one order.
  std::string DeriveKeyWithPublicKeys(bool ownFirst, const std::string& nonce, const std::string& extra,
                                      const std::string& peer) override {
    return rux::keyderive::DeriveKeyWithPublicKeys(own.priv, own.pub, ownFirst, nonce, extra, peer);
  }
  int VerifyStatus(const std::string&) override { return 0; }
  // The status is logged and not stored, so VerifyStatus goes on returning 0 afterwards.
  void SetVerifyStatus(const std::string&, int status) override { Log("verify " + std::to_string(status)); }
  bool LoggedIn() override { return loggedIn; }
  // Returns the same shared object for each call, or null when no test has set one; the verify
  // type is visible in the log alone.
  std::shared_ptr<rux::IHandshakeClient> CreateHandshake(int verifyType) override {
    Log("handshake " + std::to_string(verifyType));
    return handshake;
  }
  void RemoveSession(const std::string& id) override { Log("remove session " + id); }
  std::string Random(size_t n) override { return rux::GenRandomString(static_cast<int>(n)); }

  // The server calls the port from the App and the BasicConn Thread alike.
  void Log(const std::string& s) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(s);
  }
  size_t Count(const std::string& s) const {
    std::lock_guard<std::mutex> lock(callsMutex);
    // Compares whole entries, so Count("read 1") does not include "read 11".
    return std::count(calls.begin(), calls.end(), s);
  }

  KeyPair own;
  FakePeer peer;
  int connectResult = 0;
  int msgWriteResult = 0;
  int payloadWriteResult = 0;
  uint16_t failNotification = 0;
  bool loggedIn = false;
  std::string longIdHash;
  std::shared_ptr<rux::AppSuppSetting> remoteSupp;
  std::shared_ptr<rux::AppCurrSetting> remoteCurr;
  std::vector<ConnectionProto::ConnectionMsg> sentMsgs;
  std::vector<ConnectionProto::AppPayloadMsg> payloads;
  std::string deviceInfo;
  std::vector<std::string> calls;
  mutable std::mutex callsMutex;
  std::function<void(uint16_t)> readHook;
  std::optional<Bytes> readAnswer;                   // answers every read when set
  std::shared_ptr<rux::IHandshakeClient> handshake;  // the account path's session, when set
  Bytes serverHello{'s'};                            // the peer's answer to the client hello

 private:
  static Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // A scripted failure returns before the message is parsed and leaves the peer's state as it was.
  int PairWritten(const Bytes& v) {
    ConnectionProto::AppPairWrite m;
    if (peer.pairWriteResult != 0) return peer.pairWriteResult;
    // A message that does not parse or names another device is dropped but still answered with 0.
    // The server notices at the read, which is empty if no earlier request was kept.
    if (!m.ParseFromArray(v.data(), static_cast<int>(v.size())) || m.idhash() != peer.shortIdHash) return 0;
    peer.pa = base64::decode(m.pa(), false);
    peer.na = base64::decode(m.na(), false);
    peer.nonces.push_back(peer.na);
    return 0;
  }
  // Each successful read draws a new nb and replaces cb and ltk, so the key that counts is the one
  // from the latest read.
  Bytes PairRead() {
    if (peer.emptyPairRead || peer.pa.empty()) return {};
    const std::string nb = rux::GenRandomString(16);
    // The confirmation value binds both public keys and nb. The connecting side can compute it
    // from its own key, pb and nb, and compare it with cb.
    peer.cb = rux::keyderive::DeriveKeyWithPublicKeys(peer.keys.priv, peer.keys.pub, false, "", nb, peer.pa);
    // na and nb both go into the key, so pairing again gives a new one even with the same key
    // pairs. It is cut to 32 characters, the length the cross test expects of a stored key.
    peer.ltk = rux::keyderive::DeriveKey(peer.keys.priv, peer.na, nb, peer.pa).substr(0, 32);
    ConnectionProto::AppPairRead m;
    m.set_pb(base64::encode(peer.keys.pub));
    m.set_nb(base64::encode(nb));
    std::string cb = peer.cb;
    // Flips the lowest bit of the first byte in the copy that is sent, for example 0x41 to 0x40;
    // peer.cb keeps the true value.
    if (peer.wrongCb) cb[0] = static_cast<char>(cb[0] ^ 1);
    m.set_cb(base64::encode(cb));
    return ToBytes(m.SerializeAsString());
  }
  // Checks the challenge by decrypting it with the peer's key. Failures return 0 like success and
  // show as an empty authentication read.
  int AuthWritten(const Bytes& v, const rux::EndpointPtr&) {
    ConnectionProto::AppAuthWrite m;
    // Cleared first, so a failed challenge cannot be answered with the reply to an earlier one.
    peer.authKept.clear();
    if (!m.ParseFromArray(v.data(), static_cast<int>(v.size())) || peer.ltk.empty()) return 0;
    // A throwaway endpoint gives access to the product's own encryption with the peer's key,
    // without touching the endpoint the server holds.
    rux::Endpoint keyHolder;
    keyHolder.setLtk(peer.ltk);
    const std::string raw = base64::decode(m.data(), false);
    Bytes plain = keyHolder.do_decrypt(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    // A challenge is 15 bytes once decrypted; another length, such as the result of a wrong key,
    // leaves authKept empty.
    if (plain.size() != 15) return 0;
    // The reply is the challenge with its first byte raised by one, for example 0x41 to 0x42, and
    // 0xFF wraps to 0x00. It proves that the peer could decrypt and did not just echo.
    plain[0] = static_cast<uint8_t>(plain[0] + 1);
    peer.authKept.assign(plain.begin(), plain.end());
    return 0;
  }
  // The kept reply is not used up: it is encrypted again for each read until the next
  // authentication write clears it.
  Bytes AuthRead(const rux::EndpointPtr&) {
    if (peer.authKept.empty()) return {};
    rux::Endpoint keyHolder;
    keyHolder.setLtk(peer.ltk);
    Bytes enc = keyHolder.do_encrypt(reinterpret_cast<const uint8_t*>(peer.authKept.data()), peer.authKept.size());
    ConnectionProto::AppAuthRead m;
    m.set_response(base64::encode(std::string(enc.begin(), enc.end())));
    return ToBytes(m.SerializeAsString());
  }
};

// A scripted account handshake.
class FakeHandshake : public rux::IHandshakeClient {
 public:
  std::string sessionId() override { return "s-1"; }
  // Setting prepared to false makes the session fail at this first step, before a hello is
  // produced.
  bool Prepare() override { return prepared; }
  bool ClientHello(Bytes* out) override {
    *out = Bytes{'h'};
    return true;
  }
  // The certificate fields and the result are scripted apart, so a test can have success without a
  // certificate: cert = false with serverResult = 0 gives empty strings and 0.
  int AuthServer(const Bytes&, std::string* cn, std::string* expiry) override {
    *cn = cert ? "peer" : "";
    *expiry = cert ? "1|2" : "";
    return serverResult;
  }
  bool ClientAuth(Bytes* out) override {
    *out = Bytes{'a'};
    return true;
  }
  std::string Key() override { return key; }
  void MarkVerified(const std::string&) override { verified = true; }

  bool prepared = true;
  bool cert = true;
  int serverResult = 0;
  // 32 characters, the same length as a paired key, so it can take the place of one.
  std::string key = std::string(32, 'h');
  bool verified = false;
};

// The two result callbacks write into one list with different prefixes, "auto 0" against "level1
// 0", so one comparison checks the path, the result and the order.
class FakeOwner : public rux::IRemoteServerOwner {
 public:
  void reportConnectionResult(const std::shared_ptr<rux::RemoteAppServer>&, int result,
                              const rux::AppEndPointInfo*) override {
    results.push_back("auto " + std::to_string(result));
  }
  void ConnectionResultCallback(int, const rux::AppEndPointInfo*, int level, const rux::AppConnectionInfo*,
                                int result) override {
    results.push_back("level" + std::to_string(level) + " " + std::to_string(result));
  }
  void OnRequestConnectDisconnected(const std::shared_ptr<rux::RemoteAppServer>&) override { ++requestEnds; }
  // Hands out a reference, so settings that a test puts in app before the connection are the ones
  // the server reads.
  rux::AppBase& ClientApp() override { return app; }

  rux::AppBase app;
  std::vector<std::string> results;
  int requestEnds = 0;
};

// Starting something here changes no state: startedRole, linkRole and wlanStopped return what the
// test put in the fields, so a test moves the link forward by setting them itself.
class FakeWifi : public rux::IClientWifiLink {
 public:
  bool StartSoftApBeforeRequest(int) override {
    calls.push_back("softap");
    // With softApOk false the call is still recorded, which tells a refused start from one that
    // was not asked for.
    return softApOk;
  }
  void StartSoftApBeforeAdvancedRequest(int) override { calls.push_back("softap advanced"); }
  void RequestAdvancedAsGroupClient(int, uint32_t, uint32_t, uint16_t) override { calls.push_back("group client"); }
  int StartDesignatedInvite(const rux::EndpointPtr&) override {
    calls.push_back("designated invite");
    return 0;
  }
  int DostartWlan(int role, const std::string&) override {
    calls.push_back("wlan " + std::to_string(role));
    return 0;
  }
  int startedRole() override { return started; }
  int linkRole() override { return link; }
  bool wlanStopped() override { return stopped; }

  bool softApOk = true;
  int started = 0;
  int link = 0;
  bool stopped = true;
  std::vector<std::string> calls;
};

// The map is keyed by connection type, so a type can appear once; an empty item list still
// announces the type.
inline std::shared_ptr<rux::AppSuppSetting> Supp(std::map<uint32_t, rux::SettingItems> e) {
  return std::make_shared<rux::AppSuppSetting>("", std::move(e));
}
inline std::shared_ptr<rux::AppCurrSetting> Curr(uint32_t type, rux::SettingItems items = {}) {
  return std::make_shared<rux::AppCurrSetting>("", type, std::move(items));
}

// The value goes in as it is, without the two-byte length that the Bluetooth platform puts before
// its reads, because attrNotification receives it past that layer.
inline std::shared_ptr<rux::Attribute> Notification(uint16_t app, uint16_t attr, const std::string& value) {
  auto a = std::make_shared<rux::Attribute>(rux::MakeAttrUuid(app, attr));
  a->value.assign(value.begin(), value.end());
  return a;
}

inline std::string ConnMsg(const std::string& name, int64_t ts, const std::string& payload = "") {
  ConnectionProto::ConnectionMsg m;
  m.set_ver(262);
  m.set_ts(ts);
  m.set_msg(name);
  // An empty payload leaves the field unset, so such a message carries no payload at all.
  if (!payload.empty()) m.set_payload(payload);
  return m.SerializeAsString();
}

}  // namespace remtest
