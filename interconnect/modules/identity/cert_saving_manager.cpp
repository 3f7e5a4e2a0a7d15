/*
 * Keeps two certificates and a key pair in a process-wide cache backed by the settings file, and
 * fetches from the cloud what is absent or no longer valid. Lookups go through the layers in turn,
 * and an item found lower down is copied into the layers above it. Login, logout and account
 * change load or clear the layers, while the asynchronous refreshes skip cache and file and go
 * straight to the cloud. One mutex guards the cache and is held just for copying, not during file,
 * cloud or certificate work. cert3 and its key pair are replaced together, because neither is of
 * use without the other.
 */
#include "identity/cert_saving_manager.h"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/settings/settings.h"
#include "base/threading/thread_manager.h"
#include "identity/account_module.h"
#include "identity/ot_channel.h"
#include "identity/pub_key_util.h"
#include "identity/zeb_identity.h"

namespace rux {

namespace {

const char* const kCertSavingManagerTag = "Account-CertSavingManager";

// The one cache of the process, there before main runs.
CertSavingManager::Saving g_saving;

}  // namespace

CertSavingManager& CertSavingManager::getInstance() {
  // Never destroyed: its refreshes run on the IO thread, which may outlive static objects at exit.
  static CertSavingManager* manager = new CertSavingManager();
  return *manager;
}

// ---- the cache ----

std::pair<std::string, std::string> CertSavingManager::getKeyPair() {
  // Both halves are copied under one lock, so a pair that is being replaced cannot yield the
  // public key of one and the private key of the other.
  std::lock_guard<std::mutex> lock(mutex_);
  return {g_saving.keyPair.publicKey(), g_saving.keyPair.privateKey()};
}

std::string CertSavingManager::getCert2() {
  std::lock_guard<std::mutex> lock(mutex_);
  return g_saving.cert2;
}

std::string CertSavingManager::getCert3() {
  std::lock_guard<std::mutex> lock(mutex_);
  return g_saving.cert3;
}

void CertSavingManager::saveCert2ToCache(const std::string& cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  g_saving.cert2 = cert;
}

void CertSavingManager::saveCert3ToCache(const std::string& cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  g_saving.cert3 = cert;
}

void CertSavingManager::saveKeyPairToCache(const KeyPair& key_pair) {
  std::lock_guard<std::mutex> lock(mutex_);
  g_saving.keyPair = key_pair;
}

void CertSavingManager::clearCache() {
  // All three items go under one lock, so no reader finds a certificate of the old state beside an
  // already emptied key pair.
  std::lock_guard<std::mutex> lock(mutex_);
  g_saving.cert3.clear();
  g_saving.cert2.clear();
  g_saving.keyPair = KeyPair();
}

// ---- validity ----

bool CertSavingManager::isCertValid(const std::string& cert) {
  // Empty text is refused before the login state is asked, so "nothing there" is invalid for
  // everyone. The login state is read anew on each call, so an expired text that passes while an
  // account is logged in fails after logout.
  if (cert.empty()) return false;
  if (AccountModule::getInstance().isLogin()) return true;
  return IsInExpiryTime(cert);
}

bool CertSavingManager::isCert2Valid() { return isCertValid(getCert2()); }

bool CertSavingManager::isCert3WithKeyPair(const std::string& cert3, const KeyPair& key_pair) {
  if (!isCertValid(cert3)) return false;
  // Only the public half is compared with the certificate. Whether the private half belongs to it
  // is a separate question, which getCert3FromAllMethod asks for a pair read from the file.
  if (key_pair.isEmpty() || GetPublicKeyFromCert(cert3) != key_pair.publicKey()) {
    RUX_LOGE(kCertSavingManagerTag, "%s, cert3 has no matching key pair", "isCert3Valid");
    return false;
  }
  return true;
}

bool CertSavingManager::isCert3Valid() {
  std::string cert3;
  KeyPair key_pair;
  {
    // The certificate and its pair are copied in one lock so that they belong together. The check
    // runs on the copies afterwards, since it asks for the login state and parses the certificate.
    std::lock_guard<std::mutex> lock(mutex_);
    cert3 = g_saving.cert3;
    key_pair = g_saving.keyPair;
  }
  return isCert3WithKeyPair(cert3, key_pair);
}

// ---- the settings file ----

std::string CertSavingManager::getCert2FromFile() { return Settings::GetInstance().Value(kCert2Key, "", true); }

std::string CertSavingManager::getCert3FromFile() { return Settings::GetInstance().Value(kCert3Key, "", true); }

KeyPair ParseKeyPairRecord(const std::string& record) {
  std::string public_key, private_key;
  try {
    const nlohmann::json j = nlohmann::json::parse(record);
    // Only the presence of "sentinel" counts, its value is not read. A record without it gives an
    // empty pair and no log line.
    if (j.is_object() && j.contains("sentinel")) {
      // The keys are taken one after the other. If "priv_key" is not a string, get throws after
      // the public key was set, and the result is a half pair for which isEmpty() is true.
      if (j.contains("pub_key")) public_key = base64_decode(j.at("pub_key").get<std::string>());
      if (j.contains("priv_key")) private_key = base64_decode(j.at("priv_key").get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    RUX_LOGE(kCertSavingManagerTag, "%s, stored key pair data is invalid", "getKeyPairFromFile");
  }
  return KeyPair(public_key, private_key);
}

KeyPair CertSavingManager::getKeyPairFromFile() {
  Settings& settings = Settings::GetInstance();
  // A setting that was never written is a normal state. Returning here keeps it from reaching the
  // parser, which would reject the empty text and log it as invalid data.
  if (!settings.Contains(kKeyPairKey)) return KeyPair();
  const std::string record = settings.Value(kKeyPairKey, "", true);
  // The record holds the private key: only its size goes to the log.
  RUX_LOGD(kCertSavingManagerTag, "%s, read stored key pair record, %d bytes", "getKeyPairFromFile",
           static_cast<int>(record.size()));
  return ParseKeyPairRecord(record);
}

void CertSavingManager::saveCert2ToFile(const std::string& cert) {
  // Nothing is written for an empty text, so a fetch without result cannot wipe out the stored
  // certificate; removal goes through removeCert2File.
  if (cert.empty()) {
    RUX_LOGE(kCertSavingManagerTag, "%s, cert2 is empty, return!", "saveCert2ToFile");
    return;
  }
  Settings::GetInstance().SetValue(kCert2Key, cert, true);
}

void CertSavingManager::saveCert3ToFile(const std::string& cert) {
  if (cert.empty()) {
    RUX_LOGE(kCertSavingManagerTag, "%s, cert3 is empty, return!", "saveCert3ToFile");
    return;
  }
  Settings::GetInstance().SetValue(kCert3Key, cert, true);
}

void CertSavingManager::saveKeyPairToFile(const KeyPair& key_pair) {
  if (key_pair.isEmpty()) {
    RUX_LOGE(kCertSavingManagerTag, "%s, key_pair is empty, return!", "saveKeyPairToFile");
    return;
  }
  try {
    nlohmann::json j;
    // The keys are raw bytes, and a JSON string must be valid UTF-8 or dump throws, hence the
    // Base64. ParseKeyPairRecord undoes it under the same member names.
    j["pub_key"] = base64::encode(key_pair.publicKey());
    j["priv_key"] = base64::encode(key_pair.privateKey());
    j["sentinel"] = true;
    Settings::GetInstance().SetValue(kKeyPairKey, j.dump(-1, ' ', false), true);
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kCertSavingManagerTag, "%s exception, what=%s", "saveKeyPairToFile", e.what());
  }
}

void CertSavingManager::removeCert2File() { Settings::GetInstance().Remove(kCert2Key); }
void CertSavingManager::removeCert3File() { Settings::GetInstance().Remove(kCert3Key); }
void CertSavingManager::removeKeyPairFile() { Settings::GetInstance().Remove(kKeyPairKey); }

void CertSavingManager::clearFiles() {
  removeCert3File();
  removeCert2File();
  removeKeyPairFile();
}

void CertSavingManager::clearAll() {
  clearCache();
  clearFiles();
}

// ---- the cloud ----

std::string CertSavingManager::getCert2FromNetwork() {
  OtCertResult result;
  int status = NetWorkApiManager::getInstance().GetNubraSecondClassCert(result);
  if (status != kOtOk) {
    RUX_LOGE(kCertSavingManagerTag, "%s, get cert2 from network, code %d", "getCert2FromNetwork", status);
    return std::string();
  }
  // A reply counts only when its text passes the same test as a cached one; callers see a failed
  // query and an unusable certificate alike, as an empty string.
  if (!isCertValid(result.cert)) return std::string();
  RUX_LOGI(kCertSavingManagerTag, "%s, get cert2 from network success", "getCert2FromNetwork");
  return result.cert;
}

std::string CertSavingManager::getCert3FromNetwork(const std::string& did, const std::string& did_hash,
                                                   const KeyPair& key_pair) {
  const std::string uid = IZebAccountDelegate::getInstance()->GetUid();
  const uint32_t device_type = ZebIdentity::kDeviceType;
  std::string csr;
  // The request carries the public key, the uid, the did and the device type, so the certificate
  // that comes back fits only this pair. The caller must keep key_pair and store it along with the
  // result.
  int ret = GenerateCsr(key_pair.publicKey(), key_pair.privateKey(), uid, did, device_type, csr);
  RUX_LOGD(kCertSavingManagerTag, "%s, deviceType: %d ,GenerateCsr ret %d csr %s ", "getCert3FromNetwork",
           static_cast<int>(device_type), ret, csr.c_str());
  OtCertResult result;
  int status = NetWorkApiManager::getInstance().GetNubraThirdClassCert(did, did_hash, csr, device_type, result);
  // Stays empty when the query fails or the returned text is not valid, and the callers test for
  // just that.
  std::string cert;
  if (status != kOtOk) {
    RUX_LOGE(kCertSavingManagerTag, "%s, get cert3 from network fail, code %d", "getCert3FromNetwork", status);
  } else if (isCertValid(result.cert)) {
    cert = result.cert;
    RUX_LOGI(kCertSavingManagerTag, "%s, get cert3 from network success", "getCert3FromNetwork");
  }
  RUX_LOGD(kCertSavingManagerTag, "%s, cert3 size %d", "getCert3FromNetwork", static_cast<int>(cert.size()));
  return cert;
}

// ---- cache, then file, then cloud ----

std::string CertSavingManager::getCert2FromAllMethod() {
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert2 from cache", "getCert2FromAllMethod");
  std::string cert = getCert2();
  // Each layer's answer is tested before it is used, so an outdated cache entry does not hide a
  // newer file, nor an outdated file the cloud.
  if (isCertValid(cert)) return cert;
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert2 from file", "getCert2FromAllMethod");
  cert = getCert2FromFile();
  if (isCertValid(cert)) {
    saveCert2ToCache(cert);
    return cert;
  }
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert2 from network", "getCert2FromAllMethod");
  cert = getCert2FromNetwork();
  if (!isCertValid(cert)) return std::string();
  // A fetched certificate goes to both layers: the cache serves the next call, the file the next
  // start of the process.
  saveCert2ToCache(cert);
  saveCert2ToFile(cert);
  return cert;
}

std::string CertSavingManager::getCert3FromAllMethod(const std::string& did, const std::string& did_hash) {
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert3 from cache", "getCert3FromAllMethod");
  // The cached certificate is accepted only with its cached pair. A valid text whose pair is
  // missing falls through to the file.
  if (isCert3Valid()) return getCert3();
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert3 from file", "getCert3FromAllMethod");
  std::string cert = getCert3FromFile();
  if (isCertValid(cert)) {
    // Taken only together with its stored key pair; otherwise both are fetched anew.
    KeyPair stored = getKeyPairFromFile();
    // The stored pair has to pass two tests, its public key against the certificate and its own
    // halves against each other. If either fails, nothing is cached and the code goes on to the
    // cloud.
    if (isCert3WithKeyPair(cert, stored) && IsMatchingKeyPair(stored.publicKey(), stored.privateKey())) {
      saveKeyPairToCache(stored);
      saveCert3ToCache(cert);
      return cert;
    }
  }
  RUX_LOGD(kCertSavingManagerTag, "%s, get cert3 from network", "getCert3FromAllMethod");
  std::string public_key, private_key;
  // The new pair stays local until a certificate for it has arrived. When key generation or the
  // query fails, the cached and stored items remain as they were.
  if (GenerateEcdsaKeyPair(public_key, private_key) != 0) return std::string();
  KeyPair fresh(public_key, private_key);
  cert = getCert3FromNetwork(did, did_hash, fresh);
  if (!isCertValid(cert)) return std::string();
  updateCert3AndKeyPair(cert, fresh);
  return cert;
}

KeyPair CertSavingManager::getKeyPairFromAllMethod() {
  KeyPair key_pair;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key_pair = g_saving.keyPair;
  }
  // There is no cloud step, because a pair is created only together with a cert3 request. The
  // result can therefore be empty.
  if (key_pair.isEmpty()) key_pair = getKeyPairFromFile();
  saveKeyPairToCache(key_pair);
  return key_pair;
}

void CertSavingManager::updateCert3AndKeyPair(const std::string& cert, const KeyPair& key_pair) {
  // Both or neither: a certificate stored without its pair would fail isCert3WithKeyPair on the
  // next lookup.
  if (cert.empty() || key_pair.isEmpty()) {
    RUX_LOGE(kCertSavingManagerTag, "%s: cert3 or key_pair is empty, return", "updateCert3AndKeyPair");
    return;
  }
  {
    // The two cache fields change in one lock, so isCert3Valid cannot meet the new certificate
    // with the old pair. The file writes follow outside the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    g_saving.cert3 = cert;
    g_saving.keyPair = key_pair;
  }
  saveCert3ToFile(cert);
  saveKeyPairToFile(key_pair);
}

void CertSavingManager::refreshCert3AndKeyPairNow(const std::string& did, const std::string& did_hash) {
  if (did.empty() || did_hash.empty()) {
    RUX_LOGE(kCertSavingManagerTag, "%s, get3CERT: did or did_hash is null", "refreshCert3AndKeyPairNow");
    return;
  }
  std::string public_key, private_key;
  // Always makes a new pair, whatever the cache and file hold. The old certificate and pair stay
  // in use until the new certificate has been accepted.
  if (GenerateEcdsaKeyPair(public_key, private_key) != 0) return;
  KeyPair fresh(public_key, private_key);
  const std::string cert = getCert3FromNetwork(did, did_hash, fresh);
  if (isCertValid(cert)) updateCert3AndKeyPair(cert, fresh);
}

// ---- account events ----

void CertSavingManager::clearWhenLogout() {
  RUX_LOGD(kCertSavingManagerTag, "clear all data because account is logout");
  clearAll();
}

void CertSavingManager::queryWhenLogin(const std::string& did, const std::string& did_hash) {
  RUX_LOGD(kCertSavingManagerTag, "%s, did %s did_hash %s", "queryWhenLogin", did.c_str(), did_hash.c_str());
  if (did.empty() || did_hash.empty()) {
    RUX_LOGE(kCertSavingManagerTag, "did or did_hash is empty: err!");
    return;
  }
  if (IZebAccountDelegate::getInstance()->isLogin()) {
    getCert2FromAllMethod();
    // Must come before the key pair lookup: this step may load or replace the pair, and the next
    // call then finds the one that belongs to cert3 in the cache.
    getCert3FromAllMethod(did, did_hash);
    getKeyPairFromAllMethod();
  } else {
    // Items of an account that is no longer logged in must not stay behind, neither in memory nor
    // in the settings file.
    clearAll();
    RUX_LOGE(kCertSavingManagerTag, "%s\xef\xbc\x8c all saving has been clear because account is not login.",
             "queryWhenLogin");
  }
}

void CertSavingManager::queryWhenAccountChange(const std::string& did, const std::string& did_hash) {
  RUX_LOGD(kCertSavingManagerTag, "%s account is changed, regain all data, didHash %s", "queryWhenAccountChange",
           did_hash.c_str());
  // Has to come first. While an account is logged in any non-empty text passes isCertValid, so the
  // lookups below would otherwise return the previous account's certificates from the cache or
  // file.
  clearAll();
  getCert2FromAllMethod();
  getCert3FromAllMethod(did, did_hash);
}

// ---- refreshes ----

bool CertSavingManager::checkAndRefreshCerts() {
  // The answer describes the state at the time of the call; queued refreshes show only in a later
  // one. With cert2 valid and cert3 missing, one task is queued and false returned. With cert2
  // invalid both are queued, and cert3 is not examined.
  if (isCert2Valid()) {
    const bool cert3_valid = isCert3Valid();
    if (!cert3_valid) refreshCert3Async();
    return cert3_valid;
  }
  refreshCert2Async();
  refreshCert3Async();
  return false;
}

void CertSavingManager::refreshCert2Async() {
  // The task holds a bare this, which works because getInstance never destroys the manager.
  base::threading::CThreadManager::GetInstance().PostTask(base::threading::kIoThread, [this] { refreshCert2Now(); });
}

void CertSavingManager::refreshCert3Async() {
  base::threading::CThreadManager::GetInstance().PostTask(base::threading::kIoThread, [this] { refreshCert3Task(); });
}

void CertSavingManager::refreshCert2Now() {
  const std::string cert = getCert2FromNetwork();
  // A failed or invalid fetch returns before the cache and file are touched, so the earlier
  // certificate is kept.
  if (!isCertValid(cert)) return;
  saveCert2ToCache(cert);
  saveCert2ToFile(cert);
}

void CertSavingManager::refreshCert3Task() {
  ZebIdentity& identity = ZebIdentity::getInstance();
  // The ids are asked for when the task runs, not when it was queued. refreshCert3AndKeyPairNow
  // gives up if either is still empty.
  refreshCert3AndKeyPairNow(identity.getDid(), identity.getDidHash());
}

}  // namespace rux
