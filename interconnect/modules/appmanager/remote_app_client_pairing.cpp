// The remote app client's half of pairing and authentication: key pairing over the pairing
// attribute (the peer writes Pa and Na, reads back Pb, Nb and the confirmation Cb, and both derive
// the same long-term key from their ECDH secret), the account handshake over the same attribute
// (handed to the device identity's handshake session), and the challenge on the authentication
// attribute that proves the peer holds the key and switches on transport encryption.
//
// Every rejected step leaves nothing usable behind: a pairing write naming another device, an
// undecodable one or a failed read drops the held pairing values, a failed handshake drops its
// session, and a challenge that does not decrypt to 15 bytes drops the held answer. The server
// nonce Nb is drawn afresh for every pairing write and dropped once its read is answered, so two
// pairings of one peer never give the same key.
#include <exception>

#include "appmanager/remote_app_client.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "identity/endpoint.h"
#include "identity/handshake_session.h"
#include "identity/zeb_identity.h"

namespace rux {
namespace {

constexpr const char* kAppPairingTag = "RemoteAppClient";

bool IsSameShortIdHash(const std::string& a, const std::string& b) {
  return a.size() >= 3 && b.size() >= 3 && a.compare(0, 3, b, 0, 3) == 0;
}

std::vector<uint8_t> PairingBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

void RemoteAppClient::clearPairing() {
  pa_.clear();
  na_.clear();
  nb_.clear();
}

std::string RemoteAppClient::takeVerification() {
  std::lock_guard<std::mutex> lock(pairMutex_);
  std::string v;
  v.swap(verification_);
  return v;
}

void RemoteAppClient::clearHandShakeSession() {
  if (!sessionId_.empty()) ZebIdentity::getInstance().removeSession(sessionId_);
  sessionId_.clear();
}

bool RemoteAppClient::isInHandShake() {
  return authFailed_ || (!sessionId_.empty() && ZebIdentity::getInstance().getSession(sessionId_) != nullptr);
}

// ---- pairing attribute ----

void RemoteAppClient::OnPairMsgWritten(const std::vector<uint8_t>& bytes) {
  RUX_LOGD(kAppPairingTag, "onPairMsgWritten:");
  if (bytes.empty()) {
    RUX_LOGE(kAppPairingTag, "onPairMsgWritten: error!");
    return;
  }
  std::lock_guard<std::mutex> lock(pairMutex_);
  authFailed_ = false;

  HandShakeProto::HandShakeMessage hs;
  if (hs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && IsValidUuid(hs.sessionid())) {
    RUX_LOGI(kAppPairingTag, "%s, pair with account, receive auth message write %d", "OnPairMsgWritten",
             hs.messagetype());
    switch (hs.messagetype()) {
      case 0:
        onClientHello(hs);
        break;
      case 1:
        authClient(hs);
        break;
      default:
        RUX_LOGE(kAppPairingTag, "UNRECOGNIZED type %d", hs.messagetype());
        break;
    }
    return;
  }

  // A key pairing.
  if (!sessionId_.empty()) clearHandShakeSession();
  const bool protobuf = endPoint_ && IsVersionAtLeast14(endPoint_);
  PairWrite msg;
  std::string reason;
  if (!DecodePairWrite(bytes.data(), bytes.size(), protobuf, &msg, &reason)) {
    if (protobuf) {
      RUX_LOGE(kAppPairingTag, "parse fromArray failed!");
    } else {
      RUX_LOGE(kAppPairingTag, "Json exception %s", reason.c_str());
    }
    clearPairing();
    return;
  }
  if (protobuf && !msg.idHash.empty() && !IsSameShortIdHash(msg.idHash, ZebIdentity::getInstance().getShortIdHash())) {
    RUX_LOGE(kAppPairingTag, "pair failed, idhash not equal.");
    clearPairing();
    return;
  }
  if (!protobuf) {
    RUX_LOGD(kAppPairingTag, "Pa length %u Na length %d", static_cast<unsigned>(pa_.size()),
             static_cast<int>(na_.size()));
  }
  pa_ = base64::decode(msg.pa, true);
  na_ = base64::decode(msg.na, true);
  nb_ = link_.randomBytes(kPairNonceSize);
}

std::vector<uint8_t> RemoteAppClient::OnPairMsgRead() {
  RUX_LOGD(kAppPairingTag, "onPairMsgRead:");
  std::lock_guard<std::mutex> lock(pairMutex_);
  if (isInHandShake()) {
    RUX_LOGI(kAppPairingTag, "%s, pair with account", "OnPairMsgRead");
    return PairingBytes(onAuth().SerializeAsString());
  }
  if (pa_.empty() || na_.empty() || nb_.size() != kPairNonceSize || !endPoint_) {
    RUX_LOGE(kAppPairingTag, "onPairMsgRead: error!");
    return {};
  }
  ZebIdentity& identity = ZebIdentity::getInstance();
  const std::string pb = identity.getPublicKey();
  // The server puts the peer's key first, so both sides hash Pa before Pb; the empty nonce stands
  // for eight zero bytes. The same value is the confirmation and the compare number's source.
  const std::string cb = identity.deriveKeyWithPublicKeys(false, std::string(), nb_, pa_);
  const std::string ltk = identity.deriveKey(na_, nb_, pa_);
  if (pb.empty() || cb.empty() || ltk.size() < Endpoint::kLtkSize) {
    RUX_LOGE(kAppPairingTag, "ltk is empty!");
    clearPairing();
    verification_.clear();
    return {};
  }
  verification_ = cb;
  endPoint_->setLtk(ltk);
  std::string answer;
  try {
    answer = EncodePairRead(base64::encode(pb), base64::encode(nb_), base64::encode(cb), IsVersionAtLeast14(endPoint_));
  } catch (const std::exception& e) {
    RUX_LOGE(kAppPairingTag, "Exception %s", e.what());
  }
  // The nonce served its one exchange.
  clearPairing();
  return PairingBytes(answer);
}

// ---- account handshake ----

int RemoteAppClient::onClientHello(const HandShakeProto::HandShakeMessage& message) {
  if (!sessionId_.empty()) {
    RUX_LOGE(kAppPairingTag, "%s, has previous session here", "onClientHello");
    clearHandShakeSession();
  }
  RUX_LOGD(kAppPairingTag, "onClientHello verifyType:%d", message.verifytype());
  auto session = std::dynamic_pointer_cast<HandShakeSession>(ZebIdentity::getInstance().createSessionWithId(
      message.sessionid(), ZebIdentity::kHandShakeSession, message.verifytype()));
  if (!session) {
    RUX_LOGE(kAppPairingTag, "Cannot create such handshakesession");
    authFailed_ = true;
    return -1;
  }
  sessionId_ = message.sessionid();
  session->preparedSession();
  bool ok = false;
  if (session->getAuthStatus() == 0) {
    RUX_LOGE(kAppPairingTag, "%s, session is not prepared", "onClientHello");
  } else {
    ok = session->onClientHello(message) >= 0;
  }
  if (!ok) {
    clearHandShakeSession();
    authFailed_ = true;
    RUX_LOGE(kAppPairingTag, "%s, authClient failed", "onClientHello");
    return -1;
  }
  return 0;
}

int RemoteAppClient::authClient(const HandShakeProto::HandShakeMessage& message) {
  auto session = std::dynamic_pointer_cast<HandShakeSession>(
      sessionId_.empty() ? nullptr : ZebIdentity::getInstance().getSession(sessionId_));
  if (!session || !endPoint_) {
    RUX_LOGE(kAppPairingTag, "%s, not in handshake session", "authClient");
    return -1;
  }
  // Any failure ends the handshake: a later message cannot finish a session that failed once.
  if (session->authClient(message) < 0) {
    clearHandShakeSession();
    RUX_LOGE(kAppPairingTag, "%s, authClient failed", "authClient");
    return -1;
  }
  const std::string key = session->getSharedKey();
  if (key.size() < Endpoint::kLtkSize) {
    clearHandShakeSession();
    RUX_LOGE(kAppPairingTag, "ltk is empty!");
    return -1;
  }
  ZebIdentity& identity = ZebIdentity::getInstance();
  const std::string common_name = identity.getCertCommonName(message.cert());
  const std::string expiry = identity.getCertExpiryTime(message.cert());
  RUX_LOGD(kAppPairingTag, "%s cert_common_name_:%s, cert_expiry_time_:%s", "authClient", common_name.c_str(),
           expiry.c_str());
  if (common_name.empty() || expiry.empty()) {
    clearHandShakeSession();
    RUX_LOGE(kAppPairingTag, "cert_common_name_ or  cert_expiry_time_ is empty!");
    return -1;
  }
  RUX_LOGD(kAppPairingTag, "authClient verifyType:%d:", session->getVerifyType());
  const uint16_t srv_sec_type = session->getVerifyType() == 3 ? 2 : 1;
  endPoint_->setTrust({key, srv_sec_type, CertInfo{common_name, expiry}});
  if (IIdentityProvider* provider = session->getIdentityProvider()) provider->setVerifyStatus(endPoint_->getIdHash(), 1);
  clearHandShakeSession();
  RUX_LOGI(kAppPairingTag, "%s, success", "authClient");
  return 0;
}

HandShakeProto::HandShakeMessage RemoteAppClient::onAuth() {
  HandShakeProto::HandShakeMessage reply;
  auto session = std::dynamic_pointer_cast<HandShakeSession>(
      sessionId_.empty() ? nullptr : ZebIdentity::getInstance().getSession(sessionId_));
  if (!session) {
    if (authFailed_) {
      RUX_LOGI(kAppPairingTag, "%s, auth client already failed at onClientHello stage", "onAuth");
      authFailed_ = false;
      reply.set_authstatus(kOnClientHelloError);
    } else {
      RUX_LOGE(kAppPairingTag, "%s, not in handShake session", "onAuth");
    }
    return reply;
  }
  auto hello = session->getServerHello(1);
  reply = hello.first;
  if (!hello.second) {
    clearHandShakeSession();
    reply.set_authstatus(kOnAuthError);
    RUX_LOGE(kAppPairingTag, "%s, onAuth fail", "onAuth");
  } else {
    RUX_LOGI(kAppPairingTag, "%s, success", "onAuth");
  }
  return reply;
}

// ---- authentication attribute ----

void RemoteAppClient::onAuthWritten(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(pairMutex_);
  // A rejected challenge also drops the answer held from an earlier one.
  auto reject = [this](const char* line) {
    RUX_LOGE(kAppPairingTag, "%s", line);
    authChallenge_.clear();
  };
  if (bytes.empty()) return reject("auth w failed 001");
  if (!endPoint_) return reject("auth w failed 004, ltk empty");
  const bool protobuf = IsVersionAtLeast14(endPoint_);
  AuthWrite msg;
  std::string reason;
  if (!DecodeAuthWrite(bytes.data(), bytes.size(), protobuf, &msg, &reason)) {
    if (protobuf) return reject("parse fromArray failed!");
    RUX_LOGE(kAppPairingTag, "Exception %s", reason.c_str());
    return reject("auth w failed 007, exception");
  }
  if (protobuf && !msg.idHash.empty() && !IsSameShortIdHash(msg.idHash, ZebIdentity::getInstance().getShortIdHash()))
    return reject("auth failed, idhash not equal.");
  if (!msg.hasData) return reject("auth w failed 002, no data");
  if (msg.data.empty()) return reject("auth w failed 003, data empty");
  const std::string cipher = base64::decode(msg.data, true);
  if (!endPoint_->isLtkValid(endPoint_->getSrvSecType())) return reject("auth w failed 004, ltk empty");
  if (!endPoint_->isCertNotExpired()) return reject("auth w failed 008, cert is not in expiry time");
  const std::vector<uint8_t> plain =
      endPoint_->do_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
  std::vector<uint8_t> answer;
  if (!MakeAuthAnswer(plain, &answer)) return reject("auth w failed 005, wrong random size");
  authChallenge_ = std::move(answer);
  if (!endPoint_->transEncryptEnabled) {
    endPoint_->transEncryptEnabled = true;
    RUX_LOGI(kAppPairingTag, "onAuthWritten: setTransEncryptEnabled ok!");
  }
  RUX_LOGD(kAppPairingTag, "auth w success");
}

std::vector<uint8_t> RemoteAppClient::onAuthRead(int) {
  std::lock_guard<std::mutex> lock(pairMutex_);
  if (authChallenge_.size() != kAuthChallengeSize || !endPoint_) {
    RUX_LOGE(kAppPairingTag, "auth r failed 001");
    return {};
  }
  const std::vector<uint8_t> cipher = endPoint_->encrypt(authChallenge_);
  if (cipher.empty()) {
    RUX_LOGE(kAppPairingTag, "auth r failed 002");
    return {};
  }
  std::string answer;
  try {
    answer = EncodeAuthRead(base64::encode(std::string(cipher.begin(), cipher.end())), IsVersionAtLeast14(endPoint_));
  } catch (const std::exception& e) {
    RUX_LOGE(kAppPairingTag, "Exception %s", e.what());
    RUX_LOGE(kAppPairingTag, "auth r failed 003");
    return {};
  }
  RUX_LOGD(kAppPairingTag, "auth r success");
  return PairingBytes(answer);
}

void RemoteAppClient::clearAccountTrust() {
  if (!endPoint_ || endPoint_->getSrvSecType() != 1) return;
  endPoint_->setTrust({std::string(), 0, endPoint_->getCertInfo()});
  endPoint_->writeToStorage();
}

}  // namespace rux
