// The runtime's record of one peer device: who it is (id hash and the 24-bit endpoint id derived
// from its first 3 bytes), how far it is trusted (the long-term key agreed in the handshake, the
// security type it was agreed under, the certificate information), how to reach it (governors,
// link addresses, Bonjour records, Wi-Fi service data) and whether payloads to and from it are
// encrypted. Records are shared between governors, the attribute layer and the app endpoints.
//
// A trusted peer's record is kept in the settings file under "EDPT/" + Base64 of the short id hash
// (writeToStorage, readFromStorage). The long-term key and the Wi-Fi passphrase are secrets: they
// go to the settings file only, never into a log line.
//
// The connection work of one peer runs on two threads (the App Thread and the BasicConn Thread),
// and an account change withdraws the account's trust from the App Thread while a handshake on the
// BasicConn Thread may be storing it. So the trust state (the long-term key, the security type it
// was agreed under, the certificate information) is one state under the record's trust lock: it
// changes whole, its accessors return copies, and an account handshake stores what it agreed only
// when no account change came since it started (the account epoch). The Bonjour records have a
// lock of their own; the governors and the two flags that both threads set are atomic. Every other
// member is read and written by its holders without a lock.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rux {

class IGovernor;  // the link transports' governors: process-wide, never owned here
class ZebConnectAdvData;

// Link data of a BLE or classic Bluetooth find; the governors give the values their meaning.
struct EndpointLinkAddr {
  int32_t value1 = -1;
  int32_t value2 = -1;
  std::string addr;    // BLE address
  std::string btAddr;  // classic Bluetooth address
  std::string linkData1;
  std::string linkData2;
};

// One DNS-SD instance: [0] instance name, [1] full service name, [2] TXT record, [3] IPv4 address,
// [4] port, [5] and [6] carried unchanged. Empty when the address is.
struct BonjourServiceInfo {
  std::array<std::string, 7> texts;

  const std::string& ip() const { return texts[3]; }
  const std::string& port() const { return texts[4]; }
  bool empty() const { return ip().empty(); }
  bool operator==(const BonjourServiceInfo& o) const { return texts == o.texts; }
  bool operator!=(const BonjourServiceInfo& o) const { return !(*this == o); }
};

struct WirelessServiceInfo {
  std::string ssid;
  std::string pwd;  // a Wi-Fi passphrase: never logged
  std::string mac;
  std::string channel;
  std::string type;
};

struct CertInfo {
  std::string commonName;
  std::string expiryTime;  // "<valid_from>|<valid_to>" in Unix seconds
};

class Endpoint {
 public:
  static constexpr size_t kLtkSize = 32;
  static constexpr const char* kStoragePrefix = "EDPT/";

  Endpoint() = default;
  // Starts from the defaults and copies what identifies and reaches the peer (see the .cpp); the
  // trust state, Wi-Fi service data and auto-found Bonjour records are not copied.
  explicit Endpoint(const std::shared_ptr<Endpoint>& other);
  virtual ~Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  static std::shared_ptr<Endpoint> CreateFromBleAdv(const std::shared_ptr<ZebConnectAdvData>& adv,
                                                    const EndpointLinkAddr& link, IGovernor* governor,
                                                    int32_t disc_type);
  static std::shared_ptr<Endpoint> CreateFromBonjour(const std::shared_ptr<ZebConnectAdvData>& adv,
                                                     const BonjourServiceInfo& record, IGovernor* governor,
                                                     int32_t disc_type);

  // byte0 + byte1 * 256 + byte2 * 65536 (bytes unsigned); 0 (logged) for fewer than 3 bytes.
  static int32_t ShortIdHashToEndPointId(const std::string& short_id_hash);
  static std::string EndPointIdToShortIdHash(int32_t id);

  // Refuses hashes of 2 bytes or fewer and a hash whose first 3 bytes differ from the stored one's.
  void setIdHash(const std::string& id_hash);
  const std::string& getIdHash() const { return idHash_; }
  // The first 3 bytes of the id hash; empty when it is shorter.
  std::string getShortIdHash() const;
  bool isSameEndpoint(const std::shared_ptr<Endpoint>& other) const;

  // The trust state as one value.
  struct Trust {
    std::string ltk;
    uint16_t srvSecType = 0;
    CertInfo certInfo;
  };
  Trust getTrust() const;
  // Replaces the whole trust state; a key shorter than 32 bytes leaves the key as it was, a longer
  // one is cut to 32.
  void setTrust(const Trust& trust);
  // Keeps the first 32 bytes of a key of at least 32; ignores a shorter one.
  void setLtk(const std::string& key);
  std::string getLtk() const;
  // Forgets the key, as when the trust it stood for is withdrawn.
  void clearLtk();
  uint16_t getSrvSecType() const;
  void setSrvSecType(uint16_t type);
  CertInfo getCertInfo() const;
  void setCertInfo(const CertInfo& info);
  // The key is exactly 32 bytes and was agreed under the requested security type or a stronger
  // one (rank: 0 < 2 < 1).
  bool isLtkValid(uint16_t requested_type) const;
  bool isCertNotExpired() const;

  // Counts the account changes this record has seen. Work whose result becomes account trust (an
  // account handshake, applying the stored record) reads it before it starts and stores through
  // the calls below, which refuse once the account changed in between.
  uint64_t accountEpoch() const;
  // Stores what an account handshake started at `epoch` agreed; false, changing nothing, when the
  // account changed since.
  bool storeAccountTrust(const Trust& trust, uint64_t epoch);
  // Applies the trust state of the stored record read since `epoch`; false as above.
  bool applyStoredTrust(const Trust& trust, uint64_t epoch);
  // The account changed: every handshake in flight is refused its store, and trust agreed under an
  // account (security type 1 or 2) is withdrawn (key, certificate information and security type
  // emptied) and the record saved. True when there was such trust.
  bool withdrawAccountTrust();

  // Connection levels 1, 2 and 4.
  IGovernor* GetGovernor(uint32_t level) const;
  void SetGovernor(uint32_t level, IGovernor* governor);

  void setBonjourService(const BonjourServiceInfo& record);
  void unsetBonjourService();
  // The own record, or the last auto-found one while the own record is empty.
  BonjourServiceInfo getBonjourService() const;
  std::string getBonjourIp() const;
  // True when the list changed.
  bool addAutoFoundBonjourService(const BonjourServiceInfo& record);
  // True when the list is empty afterwards.
  bool removeAutoFoundBonjourService(const BonjourServiceInfo& record);
  std::vector<BonjourServiceInfo> getAutoFoundBonjourServices() const;

  // AES-256-ECB with PKCS#7 padding under the long-term key; empty (logged) without data or key.
  std::vector<uint8_t> do_encrypt(const uint8_t* data, size_t length) const;
  std::vector<uint8_t> do_decrypt(const uint8_t* data, size_t length) const;
  // do_encrypt / do_decrypt while transEncryptEnabled is set, else the input unchanged.
  std::vector<uint8_t> encrypt(const std::vector<uint8_t>& data) const;
  std::vector<uint8_t> encrypt(const std::string& data) const;
  std::vector<uint8_t> decrypt(const std::vector<uint8_t>& data) const;
  std::vector<uint8_t> decrypt(const std::string& data) const;

  // Saves the record in the settings file (no result: failures are logged).
  void writeToStorage();
  // Loads the stored record of this id hash; true when one was found and applied.
  bool readFromStorage();

  // The member text that writeToStorage stores, secrets included; throws nlohmann's type_error
  // for a text that is not UTF-8.
  std::string toStorageJson() const;
  // Applies a stored JSON text; false (logged) for a text that does not parse or a member of the
  // wrong type, true for an object, false for any other JSON value.
  bool applyStorageJson(const std::string& text);

  int32_t endpointId = -1;
  int32_t verMajor = 0;
  int32_t verMinor = 0;
  int32_t sdkVersion = 0;  // the app layer's
  std::string name;
  int32_t devType = 0;
  uint32_t secMode = 0;
  // The default governor: the App Thread moves it while the BasicConn Thread's exchanges go
  // through it.
  std::atomic<IGovernor*> foundByGovernor{nullptr};
  std::string wifiAddr;
  std::string wifiMac;  // the app layer's
  EndpointLinkAddr linkAddr;
  WirelessServiceInfo wirelessService;
  int32_t appValue = 0;                   // the app layer's
  std::array<uint8_t, 2> appBytes{};      // the app layer's
  std::atomic<bool> trusted{false};
  std::atomic<bool> transEncryptEnabled{false};
  bool transSecurityMark = false;  // the app layer's: a client link made with security-mode bit 2
  int32_t appState = 0;            // the app layer's
  int32_t discType = 0;  // 1 classic Bluetooth, or AppDiscType's Bonjour (2) or BLE (64)
  bool inviteAbility = false;

 protected:
  // The last-resort comparison of isSameEndpoint; no record kind overrides it.
  virtual bool isSameEndpointFallback(const Endpoint& other) const;

 private:
  std::string idHash_;
  mutable std::mutex trustMutex_;  // the trust state and the account epoch
  Trust trust_;
  uint64_t accountEpoch_ = 0;
  std::array<std::atomic<IGovernor*>, 3> levelGovernors_{};  // levels 1, 2, 4
  mutable std::mutex mutex_;                     // the two Bonjour members
  BonjourServiceInfo bonjourService_;
  std::vector<BonjourServiceInfo> autoFoundBonjourServices_;
};

}  // namespace rux
