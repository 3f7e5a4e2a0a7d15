// The certificate store: the account's second-class certificate ("cert2"), this device's
// third-class certificate ("cert3") and the ECDSA key pair that cert3 certifies. Each item comes
// from the in-memory cache, else from the settings file, else from the cloud client; the store
// follows login, logout and account change, and refreshes run on worker 0, the "IO Thread".
//
// Stored form, in the settings file with Base64-encoded values: "cert2" and "cert3" the PEM texts,
// "keypair" the compact JSON {"priv_key":<Base64>,"pub_key":<Base64>,"sentinel":true}.
//
// cert3 counts as valid only together with its key pair: a pair whose public key is the
// certificate's. A cert3 without one is fetched anew with a fresh pair, since the handshake cannot
// sign with a certificate whose key is missing.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace rux {

class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(std::string public_key, std::string private_key)
      : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}
  virtual ~KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;

  // True when either key is empty.
  bool isEmpty() const { return public_key_.empty() || private_key_.empty(); }
  const std::string& publicKey() const { return public_key_; }    // raw P-256 point
  const std::string& privateKey() const { return private_key_; }  // big-endian scalar

 private:
  std::string public_key_;
  std::string private_key_;
};

// The key pair of a stored "keypair" record: the Base64 members "pub_key" and "priv_key" of a JSON
// object that has "sentinel"; an empty pair without "sentinel". Text that is not such JSON is
// logged (never the text itself) and gives what was read before the fault.
KeyPair ParseKeyPairRecord(const std::string& record);

class ICertProvider {
 public:
  virtual ~ICertProvider() = default;
  // (public key, private key) of the cached pair.
  virtual std::pair<std::string, std::string> getKeyPair() = 0;
  virtual std::string getCert2() = 0;
  virtual std::string getCert3() = 0;
};

class ICertRefresher {
 public:
  virtual ~ICertRefresher() = default;
  virtual bool isCertValid(const std::string& cert) = 0;
  virtual void refreshCert2Async() = 0;
  virtual void refreshCert3Async() = 0;
};

class CertSavingManager : public ICertProvider, public ICertRefresher {
 public:
  // The process's one cache, created empty before main and shared by every user of the store.
  struct Saving {
    KeyPair keyPair;
    std::string cert2;
    std::string cert3;
  };

  static CertSavingManager& getInstance();

  std::pair<std::string, std::string> getKeyPair() override;
  std::string getCert2() override;
  std::string getCert3() override;
  // Logged in: any non-empty text; otherwise also within its validity.
  bool isCertValid(const std::string& cert) override;
  void refreshCert2Async() override;
  void refreshCert3Async() override;

  // Loads or fetches all three items while an account is logged in; clears everything otherwise.
  void queryWhenLogin(const std::string& did, const std::string& did_hash);
  // Clears everything and loads both certificates anew.
  void queryWhenAccountChange(const std::string& did, const std::string& did_hash);
  void clearWhenLogout();
  // True when cert2 and cert3 are valid; otherwise queues the refreshes that are due.
  bool checkAndRefreshCerts();

  bool isCert2Valid();
  bool isCert3Valid();

  static constexpr const char* kCert2Key = "cert2";
  static constexpr const char* kCert3Key = "cert3";
  static constexpr const char* kKeyPairKey = "keypair";

 private:
  CertSavingManager() = default;

  std::string getCert2FromAllMethod();
  std::string getCert3FromAllMethod(const std::string& did, const std::string& did_hash);
  KeyPair getKeyPairFromAllMethod();
  std::string getCert2FromNetwork();
  std::string getCert3FromNetwork(const std::string& did, const std::string& did_hash, const KeyPair& key_pair);
  std::string getCert2FromFile();
  std::string getCert3FromFile();
  KeyPair getKeyPairFromFile();
  void saveCert2ToFile(const std::string& cert);
  void saveCert3ToFile(const std::string& cert);
  void saveKeyPairToFile(const KeyPair& key_pair);
  void saveCert2ToCache(const std::string& cert);
  void saveCert3ToCache(const std::string& cert);
  void saveKeyPairToCache(const KeyPair& key_pair);
  void removeCert2File();
  void removeCert3File();
  void removeKeyPairFile();
  void clearCache();
  void clearFiles();
  void clearAll();
  void updateCert3AndKeyPair(const std::string& cert, const KeyPair& key_pair);
  void refreshCert3AndKeyPairNow(const std::string& did, const std::string& did_hash);
  // cert3 is valid and key_pair is its key pair.
  bool isCert3WithKeyPair(const std::string& cert3, const KeyPair& key_pair);
  void refreshCert2Now();
  void refreshCert3Task();

  std::mutex mutex_;  // every read and write of the cache's fields
};

}  // namespace rux
