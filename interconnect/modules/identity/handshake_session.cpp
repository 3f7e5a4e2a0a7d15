/*
 * Runs both sides of a mutual authentication in which each peer proves, with its certificate key,
 * that it signed the two public keys of this exchange. After preparedSession has filled data_, the
 * client sends getClientHello and checks the answer in authServer; the server takes the hello in
 * onClientHello, answers with getServerHello and checks the client's proof in authClient. The
 * sides share data_: a successful onClientHello or authServer leaves the shared key, signed text
 * and signature there for the later steps.
 */
#include "identity/handshake_session.h"

#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "identity/pub_key_util.h"

namespace rux {

namespace {

const char* const kHandshakeSessionTag = "HandShakeSession";

enum MessageType : int { kClientHello = 0, kLaterMessage = 1 };

}  // namespace

// Must succeed before the other steps, which read their keys and certificates from data_. When a
// refresher is set and rejects cert3, it starts a refresh and returns with data_ and auth_status_
// as they were, so the caller has to prepare again later.
void HandShakeSession::preparedSession() {
  // Read once, so that the certificate checked below is the same one stored in data_.
  const std::string cert3 = certs_->getCert3();
  RUX_LOGD(kHandshakeSessionTag, "%s,enter verifyType is:%d", "preparedSession", getVerifyType());
  if (refresher_ != nullptr && !refresher_->isCertValid(cert3)) {
    RUX_LOGE(kHandshakeSessionTag, "%s, cert3 is invalid, refresh asynchronous", "preparedSession");
    refresher_->refreshCert3Async();
    return;
  }
  data_.uid = account_->getUid();
  data_.publicKey = identity_->getPublicKey();
  auto pair = certs_->getKeyPair();
  data_.certPublicKey = std::move(pair.first);
  data_.certPrivateKey = std::move(pair.second);
  data_.cert2 = certs_->getCert2();
  data_.cert3 = cert3;
  // Set last, once the whole of data_ is filled.
  auth_status_ = 1;
}

std::pair<HandShakeProto::HandShakeMessage, bool> HandShakeSession::getClientHello() const {
  HandShakeProto::HandShakeMessage message;
  if (data_.publicKey.empty()) return {message, false};
  message.set_sessionid(getSessionId());
  message.set_messagetype(kClientHello);
  message.set_publickey(data_.publicKey);
  message.set_verifytype(getVerifyType());
  return {message, true};
}

// Sends whatever onClientHello or authServer stored last, so one of them must have succeeded
// first. On false the message is still blank and must not be sent.
std::pair<HandShakeProto::HandShakeMessage, bool> HandShakeSession::getServerHello(int /*unused*/) const {
  HandShakeProto::HandShakeMessage message;
  if (data_.publicKey.empty() || data_.signedData.empty() || data_.signature.empty() || data_.cert3.empty())
    return {message, false};
  message.set_sessionid(getSessionId());
  message.set_messagetype(kLaterMessage);
  message.set_publickey(data_.publicKey);
  message.set_cert(data_.cert3);
  message.set_signeddata(data_.signedData);
  message.set_signature(data_.signature);
  message.set_verifytype(getVerifyType());
  return {message, true};
}

// Signs, encrypts the signature under the shared key and encodes it as Base64; checkPeerSignature
// undoes these steps in reverse. An empty result means failure, and only then is failed_step
// written, so callers preset it.
std::string HandShakeSession::signFor(const std::string& signed_data, const std::string& key,
                                      int* failed_step) const {
  const std::string sig = EcdsaSign(data_.certPublicKey, data_.certPrivateKey, signed_data);
  if (sig.empty()) {
    RUX_LOGE(kHandshakeSessionTag, "Cannot create signature from signedData %s", ToHexString(signed_data).c_str());
    *failed_step = kHelloSignFailed;
    return std::string();
  }
  const std::string encrypted = CryptoUtil::AesEncryptEcb(key, sig);
  if (encrypted.empty()) {
    RUX_LOGE(kHandshakeSessionTag, "Cannot encrypt signature");
    *failed_step = kHelloEncryptFailed;
    return std::string();
  }
  return base64::encode(encrypted);
}

int HandShakeSession::onClientHello(const HandShakeProto::HandShakeMessage& message) {
  if (data_.publicKey.empty()) return kHelloNoOwnKey;
  if (data_.certPrivateKey.empty()) return kHelloNoCertPrivateKey;
  if (data_.certPublicKey.empty()) return kHelloNoCertPublicKey;
  const std::string& peer = message.publickey();
  if (peer.empty()) {
    RUX_LOGE(kHandshakeSessionTag, "peerPublickey is empty");
    return kHelloNoPeerKey;
  }
  std::string key = identity_->getDHKey(peer);
  if (key.empty()) {
    RUX_LOGE(kHandshakeSessionTag, "Cannot create shared key from peer public key %s", ToHexString(peer).c_str());
    return kHelloNoSharedKey;
  }
  // Own key first, then the peer's. With server key "BB" and client key "AA" this gives "BBAA",
  // which the client's authServer rebuilds as peer + own; the client then signs "AABB" for
  // authClient.
  std::string signed_data = data_.publicKey + peer;
  int failed = kHelloOk;
  std::string signature = signFor(signed_data, key, &failed);
  if (signature.empty()) return failed;
  // Stored only after signing succeeded, so a failed hello leaves the values of an earlier one
  // intact and matching each other.
  data_.sharedKey = std::move(key);
  data_.signedData = std::move(signed_data);
  data_.signature = std::move(signature);
  data_.helloPeerKey = peer;
  RUX_LOGI(kHandshakeSessionTag, "onClientHello exit");
  return kHelloOk;
}

// The uid is compared only after cert2 has verified the certificate, since an unverified one could
// name any account. authClient passes the reason on, while authServer reduces it to
// kAuthServerFailed.
int HandShakeSession::checkPeerCert(const std::string& cert) const {
  if (!VerifyCertSignature(data_.cert2, cert)) {
    RUX_LOGE(kHandshakeSessionTag, "Verify sign failed");
    return kAuthClientBadCert;
  }
  const std::string peer_uid = GetUidFromCert(cert);
  if (peer_uid != data_.uid) {
    RUX_LOGE(kHandshakeSessionTag, "peerUid %s does not match account uid %s", peer_uid.c_str(), data_.uid.c_str());
    return kAuthClientOtherUid;
  }
  return kAuthClientOk;
}

bool HandShakeSession::checkPeerSignature(const HandShakeProto::HandShakeMessage& message, const std::string& cert,
                                          const std::string& key) const {
  const std::string sig = CryptoUtil::AesDecryptEcb(key, base64_decode(message.signature()));
  const std::string digest = CryptoUtil::Sha1(message.signeddata());
  // EcdsaVerify reports success as 0. The key comes from the peer's certificate, not from the
  // exchange key in the message, which ties the signature to the account's certificate.
  if (EcdsaVerify(GetPublicKeyFromCert(cert), digest, sig) != 0) {
    RUX_LOGE(kHandshakeSessionTag, "cannot verify peer signature");
    return false;
  }
  return true;
}

// A negative status means the other side has already given up, so nothing is checked. data_
// changes only after the checks and the signing have passed.
int HandShakeSession::authServer(const HandShakeProto::HandShakeMessage& message) {
  RUX_LOGI(kHandshakeSessionTag, "%s, auth status %d of the message", "authServer", message.authstatus());
  if (message.authstatus() < 0) {
    RUX_LOGI(kHandshakeSessionTag, "%s, already failed when server auth client", "authServer");
    return kAuthServerFailed;
  }
  const std::string& cert = message.cert();
  const std::string& peer = message.publickey();
  // An empty secret (unusable peer key) makes the decryption below fail.
  std::string key = identity_->getDHKey(peer);
  RUX_LOGD(kHandshakeSessionTag, "cert2 %s", data_.cert2.c_str());
  RUX_LOGD(kHandshakeSessionTag, "peerCert3 %s", cert.c_str());
  if (checkPeerCert(cert) != 0) return kAuthServerFailed;
  // The peer signs its key followed by ours: anything else was signed for another exchange.
  if (data_.publicKey.empty() || message.signeddata() != peer + data_.publicKey) {
    RUX_LOGE(kHandshakeSessionTag, "%s, signedData is not this exchange's public keys", "authServer");
    return kAuthServerFailed;
  }
  if (!checkPeerSignature(message, cert, key)) return kAuthServerFailed;
  std::string signed_data = data_.publicKey + peer;
  int failed = kHelloOk;
  std::string signature = signFor(signed_data, key, &failed);
  if (signature.empty()) return kAuthServerFailed;
  data_.sharedKey = std::move(key);
  data_.signedData = std::move(signed_data);
  data_.signature = std::move(signature);
  RUX_LOGI(kHandshakeSessionTag, "authServer exit");
  return 0;
}

// Uses the shared key and peer key kept by onClientHello rather than the public key in this
// message, so the proof must come from the peer that sent the hello. It leaves data_ unchanged.
int HandShakeSession::authClient(const HandShakeProto::HandShakeMessage& message) {
  const std::string& cert = message.cert();
  const int cert_check = checkPeerCert(cert);
  if (cert_check != kAuthClientOk) return cert_check;
  // The client signs the key of its hello followed by ours; without a hello there is nothing to
  // accept.
  if (data_.helloPeerKey.empty() || message.signeddata() != data_.helloPeerKey + data_.publicKey) {
    RUX_LOGE(kHandshakeSessionTag, "%s, signedData is not this exchange's public keys", "authClient");
    return kAuthClientBadSignature;
  }
  if (!checkPeerSignature(message, cert, data_.sharedKey)) return kAuthClientBadSignature;
  RUX_LOGI(kHandshakeSessionTag, "%s, success", "authClient");
  return kAuthClientOk;
}

}  // namespace rux
