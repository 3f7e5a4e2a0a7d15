/*
 * Builds the device's identity from its device id and account id, holds an ECDH key pair, and uses
 * them to judge peers and derive keys. The singleton's constructor gathers the ids; if the device
 * id was unavailable then, the getters try again through ensureDevice. Account events rebuild the
 * account part and empty the verdict table, because verdicts depend on the local account. Identity
 * data, sessions and verdicts have separate mutexes, and the account and system queries run with
 * none of them held. A method that locks must not be called while its mutex is already held.
 */
#include "identity/zeb_identity.h"

#include <future>

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "base/utils/sysinfo.h"
#include "base/utils/uuid_utils.h"
#include "identity/cert_saving_manager.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"
#include "ipc/rux_constants.h"

namespace rux {

namespace {
const char* const kZebIdentityTag = "ZebIdentity";
const char* const kInfoTag = "ZebIdentityInfo";
const char* const kDeviceTag = "ZebIdentity_DeviceInfo";
const char* const kVerifiedTag = "VerifiedDeviceManager";
const char* const kListenerTag = "ZebAccountStateListener";
// One account character plus two device characters. The verdict table's key and the short id hash
// share this length, and checkDevice needs at least 3 characters to cut out the device part.
const size_t kIdentityShortIdHashSize = 3;
}  // namespace

// The array has no terminating zero, so its size must be passed when a string is made from it.
// Peers with different bytes here would derive different keys in DeriveKey.
const char kPairingSalt[16] = {'\x5a', '\x65', '\x62', '\x50', '\x61', '\x69', '\x72', '\x2d',
                               '\x4b', '\x36', '\x31', '\xa7', '\x3c', '\x0e', '\x91', '\xd4'};

namespace keyderive {

// Runs HMAC-SHA512 twice: first over the ECDH secret with the fixed salt, then with that result
// over the label, info and extra. Both peers must pass identical info and extra to reach the same
// key. The result is empty when the secret or the first pass fails, so callers have to test for
// that.
std::string DeriveKey(const std::string& private_key, const std::string& info, const std::string& extra,
                      const std::string& peer_public_key) {
  const std::string secret = GetDHKey(peer_public_key, private_key);
  if (secret.empty()) return std::string();
  const std::string prk = CryptoUtil::HmacSha512(std::string(kPairingSalt, sizeof(kPairingSalt)), secret);
  if (prk.empty()) return std::string();
  return CryptoUtil::HmacSha512(prk, "ZebConnect" + info + extra);
}

// Peers agree on the key only if exactly one of them passes own_first as true. With keys A and B,
// the first side joins own A then peer B; the other, passing false, joins peer A then own B, so
// both hash A, B, nonce, extra.
std::string DeriveKeyWithPublicKeys(const std::string& private_key, const std::string& public_key, bool own_first,
                                    const std::string& nonce, const std::string& extra,
                                    const std::string& peer_public_key) {
  // An empty nonce becomes eight zero bytes, so omitting it and passing those eight bytes give the
  // same key.
  const std::string n = nonce.empty() ? std::string(8, '\0') : nonce;
  const std::string& a = own_first ? public_key : peer_public_key;
  const std::string& b = own_first ? peer_public_key : public_key;
  const std::string secret = GetDHKey(peer_public_key, private_key);
  if (secret.empty()) return std::string();
  return CryptoUtil::HmacSha512(secret, a + b + n + extra);
}

}  // namespace keyderive

// Puts the first account character before the device hash and drops the hash's tail to keep its
// length: uid_hash "7f..." and did "ab12" give "7ab1". An empty uid_hash returns did unchanged.
std::string ComposeIdHash(const std::string& did, const std::string& uid_hash) {
  std::string id_hash = uid_hash.substr(0, 1);
  if (id_hash.size() < did.size()) id_hash += did.substr(0, did.size() - id_hash.size());
  return id_hash;
}

// ---- verified devices ----

int VerifiedDeviceManager::getVerifyStatus(const std::string& id_hash) {
  if (id_hash.size() < kIdentityShortIdHashSize) return kVerifiedUnknown;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first three characters are the key, so "7ab12" and "7ab99" share one status.
  auto it = table_.find(id_hash.substr(0, kIdentityShortIdHashSize));
  return it == table_.end() ? kVerifiedUnknown : it->second;
}

int VerifiedDeviceManager::setVerifyStatus(const std::string& id_hash, int status) {
  if (id_hash.size() < kIdentityShortIdHashSize) return kVerifiedUnknown;
  // Read before the lock below is taken, because getVerifyStatus locks the same non-recursive
  // mutex.
  const int old = getVerifyStatus(id_hash);
  std::lock_guard<std::mutex> lock(mutex_);
  table_[id_hash.substr(0, kIdentityShortIdHashSize)] = status;
  return old;
}

void VerifiedDeviceManager::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.clear();
}

// A succeeded or failed verdict is final until the table is cleared or overwritten; unknown and
// not verified ask the account module again. The query runs without the table's lock, so other
// lookups need not wait for it.
int VerifiedDeviceManager::checkDevice(const std::string& id_hash) {
  if (id_hash.size() < kIdentityShortIdHashSize) return kVerifiedUnknown;
  const int old = getVerifyStatus(id_hash);
  if (old == kVerifiedUnknown || old == kNotVerified) {
    // Skips the account character: "7ab" asks about "ab", the same two leading device characters
    // that did_hash_ holds for this device.
    const int answer = AccountModule::getInstance().verifyDevice(id_hash.substr(1, 2));
    RUX_LOGD(kVerifiedTag, "Device %s has verified with old status %s, new status %s", id_hash.c_str(),
             VerifyStatusToName(old).c_str(), VerifyStatusToName(answer).c_str());
    setVerifyStatus(id_hash, answer);
    return answer;
  }
  if (old == kVerifiedSucceed || old == kVerifiedFailed) {
    RUX_LOGD(kVerifiedTag, "status result:%s", VerifyStatusToName(old).c_str());
    return old;
  }
  RUX_LOGE(kVerifiedTag, "status not exist:%d", old);
  return old;
}

// ---- identity ----

ZebIdentity& ZebIdentity::getInstance() {
  // Never destroyed: a worker (a certificate refresh on the IO thread) may still use it while
  // static objects are destroyed at exit.
  static ZebIdentity* identity = new ZebIdentity();
  return *identity;
}

ZebIdentity::ZebIdentity() {
  // The account id's command does not need the device id: it runs beside the device id's, so the
  // first identity costs the slower command, not both in turn.
  auto system_uid = std::async(std::launch::async, sysinfo::GetUid);
  const std::string device_id = sysinfo::GetDid();
  // Must precede rebuildAccountPart, which reads did_ to compose the id hash. With no device id
  // the id hashes stay empty until ensureDevice succeeds.
  if (!device_id.empty()) adoptDevice(device_id);
  rebuildAccountPart(system_uid.get());
  std::string public_key, private_key;
  // Generated into locals so that the lock covers only the two moves. On failure both key members
  // stay empty, and a later identity refresh does not generate them again.
  if (GenerateKeyPair(public_key, private_key) != 0) {
    RUX_LOGE(kInfoTag, "GenerateKeyPair failed!!!");
    return;
  }
  std::lock_guard<std::mutex> lock(data_mutex_);
  public_key_ = std::move(public_key);
  private_key_ = std::move(private_key);
}

bool ZebIdentity::ensureDevice() {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (!did_.empty()) return true;
  }
  // Queried without the lock, so several threads may get here together; adoptDevice decides which
  // one stores the id.
  const std::string device_id = sysinfo::GetDid();
  if (device_id.empty()) return false;
  if (adoptDevice(device_id)) rebuildAccountPart();
  return true;
}

// Returns true only to the caller that stored the id; a later caller leaves the first id in place
// and gets false. This lets ensureDevice rebuild the account part once for an adoption.
bool ZebIdentity::adoptDevice(const std::string& device_id) {
  const std::string did = CryptoUtil::Sha1Hex(device_id);
  RUX_LOGI(kDeviceTag, "%s, did_hash = %s", "generateDidHash", did.c_str());
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (!did_.empty()) return false;
  device_id_ = device_id;
  did_ = did;
  did_hash_ = did.substr(0, 2);
  return true;
}

// The account id is read once: whether the device is logged in and which account follow from it.
void ZebIdentity::rebuildAccountPart() { rebuildAccountPart(sysinfo::GetUid()); }

// Works on a copy of did_ and publishes the four account fields under a single lock, so a reader
// never sees a half-written set. An empty system_uid means logged out, and the id hash is then the
// plain device hash.
void ZebIdentity::rebuildAccountPart(const std::string& system_uid) {
  std::string did;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    did = did_;
  }
  AccountInfo account(ZebAccountDelegate::getInstance().UidFrom(system_uid));
  std::string id_hash;
  if (system_uid.empty()) {
    RUX_LOGI(kInfoTag, "%s, current device is not logged", "generateIdHash");
    id_hash = did;
  } else {
    // A missing account hash gets one refresh. If it is still empty, ComposeIdHash returns the
    // plain device hash, the same form as when logged out.
    if (account.getUidHash().empty()) {
      RUX_LOGE(kInfoTag, "%s, current device is login, but account_hash is empty", "generateIdHash");
      account.refresh();
    }
    id_hash = ComposeIdHash(did, account.getUidHash());
  }
  std::lock_guard<std::mutex> lock(data_mutex_);
  uid_ = account.getUid();
  uid_hash_ = account.getUidHash();
  // An id hash is only made from a known device id.
  id_hash_ = did.empty() ? std::string() : id_hash;
  // With did "ab12..." this is "7ab" for an account hash starting with 7, but "ab1" when logged
  // out.
  short_id_hash_ = id_hash_.substr(0, kIdentityShortIdHashSize);
}

std::string ZebIdentity::getPublicKey() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return public_key_;
}

std::string ZebIdentity::getPrivateKey() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return private_key_;
}

std::string ZebIdentity::getDHKey(const std::string& peer_public_key) {
  return GetDHKey(peer_public_key, getPrivateKey());
}

// The result of ensureDevice is ignored here and in the getters below: without a device id they
// return an empty string, and the next call tries again.
std::string ZebIdentity::getIdHash() {
  ensureDevice();
  std::lock_guard<std::mutex> lock(data_mutex_);
  return id_hash_;
}

std::string ZebIdentity::getShortIdHash() {
  ensureDevice();
  std::lock_guard<std::mutex> lock(data_mutex_);
  return short_id_hash_;
}

std::string ZebIdentity::getDid() {
  ensureDevice();
  std::lock_guard<std::mutex> lock(data_mutex_);
  return did_;
}

std::string ZebIdentity::getDidHash() {
  ensureDevice();
  std::lock_guard<std::mutex> lock(data_mutex_);
  return did_hash_;
}

std::string ZebIdentity::getName() {
  ensureDevice();
  std::string device_id;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    device_id = device_id_;
  }
  return sysinfo::MachineName(device_id);
}

int ZebIdentity::setVerifyStatus(const std::string& id_hash, int status) {
  return verified_.setVerifyStatus(id_hash, status);
}

VerifyResult ZebIdentity::verifyDeviceUid(const std::string& id_hash) {
  // Login is checked first because a logged-out id hash starts with a device character, which
  // cannot be compared with a peer's account character.
  if (!AccountModule::getInstance().isLogin()) {
    RUX_LOGI(kZebIdentityTag, "%s: current device is not logged", "verifyDeviceUid");
    verified_.setVerifyStatus(id_hash, kNotVerified);
    return {kNotVerified, false};
  }
  // An id hash shows one hex character of its account hash: a different one proves another
  // account, an equal one proves nothing (a stranger has it 1 time in 16, a crafted advert
  // always). Such a peer stays not yet verified; only a handshake that showed the whole account
  // marks it verified, and that verdict is never handed out on the strength of an advert.
  const std::string local = getShortIdHash();
  if (id_hash.empty() || local.empty() || id_hash[0] != local[0]) {
    verified_.setVerifyStatus(id_hash, kVerifiedFailed);
    return {kVerifiedFailed, false};
  }
  return {kVerifiedUnknown, false};
}

// The second value of the result tells whether the verdict differs from the stored one. For local
// "7ab" and peer "3cd" with no entry, the first call returns failed and true, a repeat failed and
// false.
VerifyResult ZebIdentity::verifyDevice(const std::string& id_hash, int strategy) {
  RUX_LOGI(kZebIdentityTag, "%s: id_hash %s, verify_strategy %d", "verifyDevice", id_hash.c_str(), strategy);
  // Has to be read before any setVerifyStatus or checkDevice below, which may overwrite the entry
  // it is compared with.
  const int old = verified_.getVerifyStatus(id_hash);
  if (!AccountModule::getInstance().isLogin()) {
    RUX_LOGI(kZebIdentityTag, "%s: current device is not logged", "verifyDevice");
    verified_.setVerifyStatus(id_hash, kNotVerified);
    return {kNotVerified, old != kNotVerified};
  }
  const std::string local = getShortIdHash();
  if (id_hash.empty() || local.empty() || id_hash[0] != local[0]) {
    RUX_LOGI(kZebIdentityTag, "%s : uid doesn't match, endpoint_id_hash %s while local_id_hash %s", "verifyDevice",
             id_hash.c_str(), local.c_str());
    verified_.setVerifyStatus(id_hash, kVerifiedFailed);
    return {kVerifiedFailed, old != kVerifiedFailed};
  }
  // The stored verdict is returned even if it is still unknown; only kCheckNow can lead to an
  // account query.
  if (strategy == kUseTable) return {old, false};
  if (strategy == kCheckNow) {
    const int status = verified_.checkDevice(id_hash);
    return {status, old != status};
  }
  RUX_LOGE(kZebIdentityTag, "%s: , invalid verify strategy", "verifyDevice");
  return {kVerifiedUnknown, false};
}

// Only reads the table; it starts no check and returns unknown for a peer without an entry.
int ZebIdentity::verifyDeviceNow(const std::string& id_hash) {
  RUX_LOGI(kZebIdentityTag, "%s: id_hash %s", "verifyDeviceNow", id_hash.c_str());
  return verified_.getVerifyStatus(id_hash);
}

std::shared_ptr<ZebIdentitySession> ZebIdentity::createSession(int session_type, int verify_type) {
  return createSessionWithId(GenerateUuid(), session_type, verify_type);
}

// An id already in use gets the new session in its place, while holders of the old one keep it
// alive through their pointer. An unknown session type returns null and leaves the table
// untouched.
std::shared_ptr<ZebIdentitySession> ZebIdentity::createSessionWithId(const std::string& session_id, int session_type,
                                                                     int verify_type) {
  std::shared_ptr<ZebIdentitySession> session;
  if (session_type == kDiscoverySession) {
    session = std::make_shared<DiscoverySession>(session_id, verify_type);
  } else if (session_type == kHandShakeSession) {
    CertSavingManager& certs = CertSavingManager::getInstance();
    // The session receives plain pointers, so what they point to must outlive it; this identity
    // does, since it is never destroyed.
    session = std::make_shared<HandShakeSession>(session_id, verify_type, this, &certs, &certs,
                                                 &AccountModule::getInstance());
  } else {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(session_mutex_);
  sessions_[session_id] = session;
  return sessions_[session_id];
}

// Hands out shared ownership, so a session in use survives removeSession and clear.
std::shared_ptr<ZebIdentitySession> ZebIdentity::getSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t ZebIdentity::removeSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return sessions_.erase(session_id);
}

void ZebIdentity::clear() {
  verified_.clear();
  std::lock_guard<std::mutex> lock(session_mutex_);
  // Sessions without another owner are destroyed here under session_mutex_, so their destructors
  // must not call back into the session methods.
  sessions_.clear();
}

void ZebIdentity::refreshIdentityInfo() {
  // A device id that is known by now also builds the account part.
  if (ensureDevice()) rebuildAccountPart();
  // Stored verdicts were reached against the previous account character and could be wrong for the
  // new one.
  verified_.clear();
}

void ZebIdentity::refreshIfCurrentUid(const std::string& uid) {
  bool current;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    current = uid == uid_;
  }
  // Called after the lock is released, since the refresh takes data_mutex_ again. An event about
  // an account other than the current one changes nothing.
  if (current) refreshIdentityInfo();
}

void ZebIdentity::queryCertWhenLogin() { CertSavingManager::getInstance().queryWhenLogin(getDid(), getDidHash()); }

// Only the server and client roles depend on certificates; other roles pass without a check.
bool ZebIdentity::checkCerts(uint16_t role) {
  if (role == QUV_ROLE_TYPE_SERVER || role == QUV_ROLE_TYPE_CLIENT)
    return CertSavingManager::getInstance().checkAndRefreshCerts();
  return true;
}

std::string ZebIdentity::getCertCommonName(const std::string& cert_pem) { return GetCertCommonName(cert_pem); }

std::string ZebIdentity::getCertExpiryTime(const std::string& cert_pem) { return GetExpiryTime(cert_pem); }

// Takes the text that getCertExpiryTime returns. Its empty failure result counts as not valid,
// while a period that has not begun yet counts as valid.
bool ZebIdentity::isCertTimeValid(const std::string& validity) { return IsInExpiryTimeByTimeStamp(validity); }

std::string ZebIdentity::deriveKey(const std::string& info, const std::string& extra,
                                   const std::string& peer_public_key) {
  return keyderive::DeriveKey(getPrivateKey(), info, extra, peer_public_key);
}

std::string ZebIdentity::deriveKeyWithPublicKeys(bool own_first, const std::string& nonce, const std::string& extra,
                                                 const std::string& peer_public_key) {
  // The two keys are read under separate locks but still match, because the constructor sets them
  // together and a refresh leaves them alone.
  return keyderive::DeriveKeyWithPublicKeys(getPrivateKey(), getPublicKey(), own_first, nonce, extra,
                                            peer_public_key);
}

// ---- account events ----

void ZebAccountStateListener::onAccountLogin(const std::string& new_uid) {
  RUX_LOGD(kListenerTag, "%s: new uid: %s", "onAccountLogin", new_uid.c_str());
  ZebIdentity& identity = ZebIdentity::getInstance();
  // Comes before the certificate query and the event, so that the short id hash reported below
  // already carries the new account.
  identity.refreshIdentityInfo();
  CertSavingManager::getInstance().queryWhenLogin(identity.getDid(), identity.getDidHash());
  if (!sink_) return;
  RUXServiceProto::OnAccountChangeResult change;
  change.set_subchangetype(RUXServiceProto::OnAccountChangeResult::LOGIN);
  change.set_idhash(identity.getShortIdHash());
  change.set_newaccount(new_uid);
  sink_(change);
}

void ZebAccountStateListener::onAccountLogout(const std::string& old_uid) {
  RUX_LOGD(kListenerTag, "%s: old uid: %s", "onAccountLogout", old_uid.c_str());
  ZebIdentity& identity = ZebIdentity::getInstance();
  // Refreshes only if old_uid is still the current account, whereas the certificates are cleared
  // and the event is sent in either case.
  identity.refreshIfCurrentUid(old_uid);
  CertSavingManager::getInstance().clearWhenLogout();
  if (!sink_) return;
  RUXServiceProto::OnAccountChangeResult change;
  change.set_subchangetype(RUXServiceProto::OnAccountChangeResult::LOGOUT);
  change.set_idhash(identity.getShortIdHash());
  change.set_oldaccount(old_uid);
  sink_(change);
}

void ZebAccountStateListener::onAccountChange(const std::string& old_uid, const std::string& new_uid) {
  RUX_LOGD(kListenerTag, "%s: old uid: %s, new uid: %s", "onAccountChange", old_uid.c_str(), new_uid.c_str());
  // An unchanged account keeps its verdicts and triggers no certificate query.
  if (old_uid == new_uid) return;
  ZebIdentity& identity = ZebIdentity::getInstance();
  identity.refreshIfCurrentUid(old_uid);
  CertSavingManager::getInstance().queryWhenAccountChange(identity.getDid(), identity.getDidHash());
}

}  // namespace rux
