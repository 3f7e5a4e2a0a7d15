// Transport pairing and authentication of the connecting side. Pairing writes the own public key
// and a fresh nonce Na to the pairing attribute, reads the peer's key, nonce Nb and confirmation,
// checks the confirmation, derives the long-term key from the ECDH secret and both nonces, and
// keeps the compare value the app shows; authentication then proves that both sides hold that key
// with a challenge on the authentication attribute. A key already stored is tried first.
#include "appmanager/remote_app_server.h"

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"
#include "appmanager/app_security.h"
#include "appmanager/remote_app_server_internal.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "common/app_types.h"
#include "identity/endpoint.h"

namespace rux {

using namespace remote_server;

namespace {

// PairOnTrans refuses to send a request unless Random returned exactly this many bytes for Na.
constexpr size_t kNonceSize = 16;
// The challenge is these 12 random bytes followed by up to three characters of the peer's id hash,
// so normally 15 bytes.
constexpr size_t kChallengeRandom = 12;

// A hash shorter than three characters is returned whole and an empty one stays empty, because
// substr from position 0 does not throw.
std::string ShortHashOf(const EndpointPtr& ep) { return ep->getIdHash().substr(0, 3); }

// Both callers treat an empty result as a failed exchange, so text that decodes to nothing needs
// no separate error path.
std::string Decode(const std::string& text) { return base64::decode(text, true); }

}  // namespace

// Returns 0 on success, the port's own code when the write fails and -1 for the other failures.
// The endpoint's stored trust is replaced near the end, after the confirmation has matched, so an
// exchange that fails earlier leaves the old key in place.
int PairOnTrans(IRemoteServerPort& port, uint16_t app, const EndpointPtr& ep, int level, std::string* compareValue) {
  RUX_LOGI(kRemoteAppServerTag, "AppSecurityMode::QUV_ZEB_SEC_TRANS: %d", 2);
  // Decided once for the whole exchange: the request and the answer must use the same encoding,
  // protobuf for a peer of at least this version and JSON for an older one.
  const bool pb = IsVersionAtLeast14(ep);
  const std::string na = port.Random(kNonceSize);  // fresh for every exchange
  const std::string pa = port.PublicKey();
  std::string req;
  if (pb) {
    ConnectionProto::AppPairWrite msg;
    msg.set_pa(base64::encode(pa));
    msg.set_na(base64::encode(na));
    msg.set_idhash(ShortHashOf(ep));
    req = msg.SerializeAsString();
  } else {
    req = nlohmann::json{{"Pa", base64::encode(pa)}, {"Na", base64::encode(na)}}.dump();
  }
  // Checked before anything is written, so a missing public key or a short nonce ends the pairing
  // without the peer seeing a request.
  if (pa.empty() || na.size() != kNonceSize || req.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "pairEndPoint: FAILED!! req str is empty");
    return -1;
  }
  int ret = port.Write(app, APP_ATTRIBUTE_ID_APP_PAIR, Bytes(req.begin(), req.end()), ep, level);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "pairEndPoint: FAILED!! ret = %d", ret);
    return ret;
  }
  RUX_LOGI(kRemoteAppServerTag, "pairEndPointOnTrans read ::APP_ATTRIBUTE_ID_APP_PAIR");
  // The answer comes back through the same attribute the request was written to, so this read has
  // to follow the successful write.
  Bytes answer = port.Read(app, APP_ATTRIBUTE_ID_APP_PAIR, ep, level);
  if (answer.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "read ::APP_ATTRIBUTE_ID_APP_PAIR value is NULL.");
    return -1;
  }
  std::string pbText, nbText, cbText;
  if (pb) {
    ConnectionProto::AppPairRead msg;
    if (!msg.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return -1;
    }
    pbText = msg.pb();
    nbText = msg.nb();
    cbText = msg.cb();
  } else {
    // With exceptions switched off, malformed text gives a discarded value that is not an object.
    // A missing field falls back to null, which is not a string. Both end in the check below, so
    // the get calls after it cannot throw on a wrong type.
    auto j = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    if (!j.is_object() || !j.value("Pb", nlohmann::json()).is_string() ||
        !j.value("Nb", nlohmann::json()).is_string() || !j.value("Cb", nlohmann::json()).is_string()) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s", "pairing answer is not an object of three texts");
      return -1;
    }
    pbText = j["Pb"].get<std::string>();
    nbText = j["Nb"].get<std::string>();
    cbText = j["Cb"].get<std::string>();
  }
  const std::string peerKey = Decode(pbText), nb = Decode(nbText), cb = Decode(cbText);
  // Text that was present but decoded to nothing is refused here, before it can reach a key
  // derivation.
  if (peerKey.empty() || nb.empty() || cb.empty()) {
    RUX_LOGI(kRemoteAppServerTag, "pb nb cb check failed!!! ");
    return -1;
  }
  // The advertising side's confirmation and the number it shows come from the same derivation
  // (its key second, an empty nonce); the compare value here is that derivation too.
  const std::string cbc = port.DeriveKeyWithPublicKeys(true, std::string(), nb, peerKey);
  // A mismatch means the two sides did not derive the same confirmation from the same values.
  // Returning here keeps the long-term key from being derived or stored.
  if (cbc.empty() || cbc != cb) {
    RUX_LOGE(kRemoteAppServerTag, "cbc != cb, check failed!!! ");
    return -1;
  }
  RUX_LOGI(kRemoteAppServerTag, "cb check success ");
  std::string ltk = port.DeriveKey(na, nb, peerKey);
  // The length is tested before the resize below, because resize would fill a short key up with
  // zero bytes instead of failing. A longer result is cut to kLtkSize.
  if (ltk.size() < Endpoint::kLtkSize) {
    RUX_LOGE(kRemoteAppServerTag, "ltk is nullptr!");
    return -1;
  }
  ltk.resize(Endpoint::kLtkSize);
  const Endpoint::Trust before = ep->getTrust();
  // Trust is withdrawn when an existing key gives way to a different one. A first pairing, with no
  // earlier key, and a pairing that yields the same key both leave the flag as it was.
  if (!before.ltk.empty() && before.ltk != ltk && ep->trusted) {
    RUX_LOGI(kRemoteAppServerTag, "a new pairing replaced the stored key: the peer is no longer trusted");
    ep->trusted = false;
  }
  ep->setTrust({ltk, 0, CertInfo()});  // a transport key: no account stands behind it
  // Written on success alone; after a failure the caller's string is unchanged.
  if (compareValue) *compareValue = cbc;
  return 0;
}

// Needs an endpoint that already holds a key, since the challenge is encrypted and the answer
// decrypted through it. pairAndAuthEndPoint therefore calls this after isLtkValid(0) or after a
// successful PairOnTrans.
int AuthOnTrans(IRemoteServerPort& port, uint16_t app, const EndpointPtr& ep, int level) {
  const bool pb = IsVersionAtLeast14(ep);
  std::string challenge = port.Random(kChallengeRandom);
  if (challenge.size() != kChallengeRandom) return -1;
  // Keeps each random byte in 0 to 254, so 255 becomes 0. The peer returns the first byte raised
  // by one, and with this limit the raised value is at most 255 and does not wrap.
  for (char& c : challenge) c = static_cast<char>(static_cast<uint8_t>(c) % 255);
  challenge += ShortHashOf(ep);
  Bytes enc = ep->do_encrypt(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
  if (enc.empty()) return -1;
  // The string is built from the iterator range, so zero bytes inside the ciphertext do not cut it
  // short.
  const std::string data = base64::encode(std::string(enc.begin(), enc.end()));
  std::string req;
  if (pb) {
    ConnectionProto::AppAuthWrite msg;
    msg.set_data(data);
    msg.set_idhash(ShortHashOf(ep));
    req = msg.SerializeAsString();
  } else {
    req = nlohmann::json{{"data", data}}.dump();
  }
  // The challenge is a random code: only its size is logged.
  RUX_LOGI(kRemoteAppServerTag, "auth req_str = (%d bytes)", static_cast<int>(req.size()));
  int ret = port.Write(app, APP_ATTRIBUTE_ID_APP_AUTH, Bytes(req.begin(), req.end()), ep, level);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "writeAttribute APP_ATTRIBUTE_ID_APP_AUTH FAILED!! ret = %d", ret);
    return ret;
  }
  RUX_LOGI(kRemoteAppServerTag, "pairEndPointOnTrans read ::APP_ATTRIBUTE_ID_APP_AUTH");
  Bytes answer = port.Read(app, APP_ATTRIBUTE_ID_APP_AUTH, ep, level);
  if (answer.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "readAttribute APP_ATTRIBUTE_ID_APP_AUTH failed 005");
    return -1;
  }
  std::string response;
  if (pb) {
    ConnectionProto::AppAuthRead msg;
    if (!msg.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return -1;
    }
    response = msg.response();
  } else {
    auto j = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    if (!j.is_object() || !j.value("res", nlohmann::json()).is_string()) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s, auth failed 003", "answer is not an object with a text \"res\"");
      return -1;
    }
    response = j["res"].get<std::string>();
  }
  const std::string raw = Decode(response);
  if (raw.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "random_encrypt_r check failed.");
    return -1;
  }
  Bytes plain = ep->do_decrypt(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // Equal sizes also guarantee that plain[0] exists below, because the challenge has at least 12
  // bytes.
  if (plain.size() != challenge.size()) {
    RUX_LOGE(kRemoteAppServerTag, "auth random_data failed, wrong random size = %d", static_cast<int>(plain.size()));
    return -1;
  }
  // Undoes the peer's increment before the comparison. If the challenge began with 5, the answer
  // must begin with 6; an unchanged echo would turn into 4 and fail.
  plain[0] = static_cast<uint8_t>(plain[0] - 1);
  if (std::string(plain.begin(), plain.end()) != challenge) {
    RUX_LOGE(kRemoteAppServerTag, "auth failed, random_data compare failed.");
    return -1;
  }
  RUX_LOGI(kRemoteAppServerTag, "auth success random_data compare ok.");
  return 0;
}

// Shows the first three bytes as six hex digits: 0x0a, 0xff, 0x30 gives "0aff30". A value of three
// bytes or fewer gives an empty string, which stands for no number.
std::string CompareNumberOf(const std::string& v) {
  if (v.size() <= 3) return std::string();
  char text[8];
  // The casts stop a negative char from being sign-extended, which would print 0xff as eight
  // digits. Six digits and the terminator fit the eight-byte buffer.
  snprintf(text, sizeof text, "%02x%02x%02x", static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
           static_cast<uint8_t>(v[2]));
  return text;
}

int RemoteAppServer::pairAndAuthEndPoint(int level) {
  if (endPoint_->isLtkValid(0)) {
    // An endpoint whose secMode is not a transport mode gets kResFailed without any exchange. The
    // pairing step below applies the same test, so such an endpoint ends with kResServiceFailed.
    int ret = TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, level) : kResFailed;
    if (ret == 0) {
      RUX_LOGI(kRemoteAppServerTag, "connect success, already paired:%s, auth ok", endPoint_->name.c_str());
      return 0;
    }
    RUX_LOGE(kRemoteAppServerTag, "already paired, auth failed ret = %d, retry pair!", ret);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "not paired yet.");
  }
  // For app 3 on the BASIC level no new pairing is tried: a missing key or a failed authentication
  // ends the service connection, and the caller gets kResLtkInvalid.
  if (level == 1 && appId_ == 3) {
    RUX_LOGE(kRemoteAppServerTag, "Basic connection paired but auth failed!");
    disconnectService(1);
    return kResLtkInvalid;
  }
  RUX_LOGI(kRemoteAppServerTag, "pairEndPoint endPoint->getSecurityMode: %u", endPoint_->secMode);
  std::string compare;
  int ret = TransMode(endPoint_->secMode) ? PairOnTrans(*port_, appId_, endPoint_, level, &compare) : kResFailed;
  if (ret == 0) {
    // TakeCompareNumber reads and clears vb_ under the same mutex, so the value must be stored
    // while holding it.
    std::lock_guard<std::mutex> lock(vb_mutex_);
    vb_ = compare;
  }
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "paired endpoint failed, ret = %d", ret);
    return kResServiceFailed;
  }
  paired_in_session_ = true;
  RUX_LOGI(kRemoteAppServerTag, "paired ok");
  // No mode test is needed here, because PairOnTrans can have returned 0 only for a transport
  // mode. The authentication uses the key that pairing has just stored.
  ret = AuthOnTrans(*port_, appId_, endPoint_, level);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "auth endpoint failed, ret = %d", ret);
    return kResServiceFailed;
  }
  RUX_LOGI(kRemoteAppServerTag, "connect success, pair ok auth ok");
  return 0;
}

}  // namespace rux
