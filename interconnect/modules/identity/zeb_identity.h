// Who the local device is and what the runtime has learned about peers: the device id hashed
// (did, didHash), the id hash that the device advertises (the account's character followed by
// did), the ECDH key pair drawn at start, the verified-device table, the registry of identity
// sessions, and the 64-byte keys that pairing derives. ZebAccountStateListener keeps all of it in
// step with account login, logout and change.
//
// Without a device id (the device-id command printed nothing) no identity is built: did and the
// id hashes stay empty and every later use asks again, so two devices never share a made-up id.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "RUXServiceProto.pb.h"
#include "identity/account_module.h"
#include "identity/identity_session.h"

namespace rux {

// Verify statuses of a peer.
enum RUXVerifyStatusValue : int {
  kNotVerified = -1,
  kVerifiedUnknown = 0,
  kVerifiedSucceed = 1,
  kVerifiedFailed = 2,
};

struct VerifyResult {
  int status;
  bool changed;  // the stored status differs from the one before the call
};

// The protocol's fixed HMAC key of the pairing derivation, the same on every device that pairs:
// a salt, not a secret.
extern const char kPairingSalt[16];

// Pairing keys over one's own key pair and a peer's DER public key; empty when the ECDH secret
// cannot be made.
namespace keyderive {
// HMAC-SHA512(HMAC-SHA512(salt, secret), "ZebConnect" || info || extra).
std::string DeriveKey(const std::string& private_key, const std::string& info, const std::string& extra,
                      const std::string& peer_public_key);
// HMAC-SHA512(secret, a || b || nonce || extra), a the own key when own_first, else the peer's; an
// empty nonce counts as 8 zero bytes.
std::string DeriveKeyWithPublicKeys(const std::string& private_key, const std::string& public_key, bool own_first,
                                    const std::string& nonce, const std::string& extra,
                                    const std::string& peer_public_key);
}  // namespace keyderive

// The first character of the uid hash followed by did without as many characters at its end;
// did itself without a uid hash.
std::string ComposeIdHash(const std::string& did, const std::string& uid_hash);

class VerifiedDeviceManager {
 public:
  // The cloud's verdict for a peer at 0 or -1 (stored); the stored one at 1 or 2.
  int checkDevice(const std::string& id_hash);
  // The previous status; an id hash shorter than 3 characters stores nothing and gives 0.
  int setVerifyStatus(const std::string& id_hash, int status);
  // 0 when none is stored.
  int getVerifyStatus(const std::string& id_hash);
  void clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> table_;  // short id hash -> status
};

class ZebIdentity : public IIdentityProvider {
 public:
  static constexpr uint32_t kDeviceType = 14;
  enum SessionType : int { kDiscoverySession = 0, kHandShakeSession = 1 };
  enum VerifyStrategy : int { kUseTable = 0, kCheckNow = 1 };

  static ZebIdentity& getInstance();

  std::string getPublicKey() override;
  std::string getDHKey(const std::string& peer_public_key) override;
  std::string getIdHash() override;
  int setVerifyStatus(const std::string& id_hash, int status) override;

  std::string getShortIdHash();
  std::string getDid();
  std::string getDidHash();
  std::string getPrivateKey();
  std::string getName();
  std::string getDeviceName() { return getName(); }
  uint32_t getDeviceType() const { return kDeviceType; }

  VerifyResult verifyDeviceUid(const std::string& id_hash);
  VerifyResult verifyDevice(const std::string& id_hash, int strategy);
  int verifyDeviceNow(const std::string& id_hash);

  std::shared_ptr<ZebIdentitySession> createSession(int session_type, int verify_type);
  std::shared_ptr<ZebIdentitySession> createSessionWithId(const std::string& session_id, int session_type,
                                                          int verify_type);
  std::shared_ptr<ZebIdentitySession> getSession(const std::string& session_id);
  size_t removeSession(const std::string& session_id);
  void clear();

  // Re-reads the account, regenerates the id hashes and empties the verified-device table.
  void refreshIdentityInfo();
  void refreshIfCurrentUid(const std::string& uid);
  void queryCertWhenLogin();
  // Roles 1 and 2: whether both certificates are valid (refreshes queued otherwise); others true.
  bool checkCerts(uint16_t role);
  std::string getCertCommonName(const std::string& cert_pem);
  std::string getCertExpiryTime(const std::string& cert_pem);
  bool isCertTimeValid(const std::string& validity);

  std::string deriveKey(const std::string& info, const std::string& extra, const std::string& peer_public_key);
  std::string deriveKeyWithPublicKeys(bool own_first, const std::string& nonce, const std::string& extra,
                                      const std::string& peer_public_key);

 private:
  ZebIdentity();
  // Builds did and didHash when they are missing; false while the device id is unknown.
  bool ensureDevice();
  // Takes a device id read by the caller; false when another caller took one first.
  bool adoptDevice(const std::string& device_id);
  // Account info and id hashes from the current account; runs commands, so no lock is held.
  void rebuildAccountPart();
  // The same from an account id already read (empty: not logged in).
  void rebuildAccountPart(const std::string& system_uid);

  std::mutex data_mutex_;  // the fields below up to the key pair
  std::string uid_;
  std::string uid_hash_;
  std::string device_id_;  // as the device image prints it
  std::string did_;
  std::string did_hash_;
  std::string id_hash_;
  std::string short_id_hash_;
  std::string public_key_;   // DER SubjectPublicKeyInfo, drawn once per process
  std::string private_key_;  // big-endian scalar

  VerifiedDeviceManager verified_;

  std::mutex session_mutex_;
  std::map<std::string, std::shared_ptr<ZebIdentitySession>> sessions_;
};

// Keeps the identity in step with the account and hands each login and logout on, as a change
// message carrying the new short id hash, to its sink (the service manager).
class ZebAccountStateListener : public IZebAccountStateListener {
 public:
  using ChangeSink = std::function<void(const RUXServiceProto::OnAccountChangeResult&)>;
  explicit ZebAccountStateListener(ChangeSink sink = nullptr) : sink_(std::move(sink)) {}
  void onAccountLogin(const std::string& new_uid) override;
  void onAccountLogout(const std::string& old_uid) override;
  void onAccountChange(const std::string& old_uid, const std::string& new_uid) override;

 private:
  ChangeSink sink_;
};

}  // namespace rux
