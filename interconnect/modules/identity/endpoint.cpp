/*
 * Holds what is known of one remote device: its identity, addresses, Bonjour records, governors
 * and trust, and turns payloads and a stored JSON record to and from that state. The first three
 * bytes of the id hash tie the parts together, since they give the endpoint id, decide whether two
 * endpoints are the same and form the storage key. Trust has its own mutex and is handed out as a
 * whole copy, while another mutex guards the Bonjour records. An epoch counter beside the trust
 * lets slow checks and storage reads notice that account trust was withdrawn while they ran.
 */
#include "identity/endpoint.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "base/settings/settings.h"
#include "base/utils/string_utils.h"
#include "identity/pub_key_util.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {

const char* const kEndpointTag = "Endpoint";
// Three bytes fill the low 24 bits of an endpoint id, and a shorter hash is treated as no identity
// at all.
constexpr size_t kShortIdHashSize = 3;

// Rank of a service security type: a key agreed under a higher rank serves lower ones.
int SecTypeRank(uint16_t type) {
  // The ranks do not follow the numbers: type 1 stands above type 2, and type 2 above type 0. An
  // unknown type gets -1, which isLtkValid excludes from the comparison.
  switch (type) {
    case 0: return 0;
    case 2: return 1;
    case 1: return 2;
    default: return -1;
  }
}

// The slot of a connection level: exactly one of the bits 1, 2, 4; -1 for none of them, -2 for
// several.
int LevelSlot(uint32_t level) {
  // Level 4 gives slot 2. Level 6 has two known bits, and 6 & 5 leaves 4, so it gives -2. Level 8
  // has no known bit and gives -1, while 9 has one known bit plus a foreign one and gives -2.
  const uint32_t bits = level & 7u;
  if (bits == 0) return -1;
  if (bits & (bits - 1)) return -2;
  if (level != bits) return -2;
  return bits == 1 ? 0 : bits == 2 ? 1 : 2;
}

}  // namespace

Endpoint::Endpoint(const std::shared_ptr<Endpoint>& other) {
  // A null source leaves a default endpoint rather than failing.
  if (!other) return;
  endpointId = other->endpointId;
  verMajor = other->verMajor;
  verMinor = other->verMinor;
  sdkVersion = other->sdkVersion;
  name = other->name;
  idHash_ = other->idHash_;
  devType = other->devType;
  secMode = other->secMode;
  const Trust trust = other->getTrust();
  // Only the key and the certificate data are taken over. The service security type keeps its
  // default, as do the trusted flag, the invite ability, the wireless service and the auto-found
  // Bonjour list.
  trust_.ltk = trust.ltk;
  trust_.certInfo = trust.certInfo;
  foundByGovernor = other->foundByGovernor.load();
  for (size_t i = 0; i < levelGovernors_.size(); ++i) levelGovernors_[i] = other->levelGovernors_[i].load();
  wifiAddr = other->wifiAddr;
  wifiMac = other->wifiMac;
  linkAddr = other->linkAddr;
  {
    // The lock belongs to the source, whose record may change during the copy. The object under
    // construction is not yet visible to others and needs none.
    std::lock_guard<std::mutex> lock(other->mutex_);
    bonjourService_ = other->bonjourService_;
  }
  transEncryptEnabled = other->transEncryptEnabled.load();
  discType = other->discType;
}

std::shared_ptr<Endpoint> Endpoint::CreateFromBleAdv(const std::shared_ptr<ZebConnectAdvData>& adv,
                                                     const EndpointLinkAddr& link, IGovernor* governor,
                                                     int32_t disc_type) {
  auto e = std::make_shared<Endpoint>();
  e->foundByGovernor = governor;
  e->linkAddr.value1 = link.value1;
  e->linkAddr.value2 = link.value2;
  // linkData1 is taken with either kind of address, linkData2 only with addr. A link that has
  // neither address leaves both at their defaults.
  if (!link.btAddr.empty()) {
    e->linkAddr.btAddr = link.btAddr;
    e->linkAddr.linkData1 = link.linkData1;
  }
  if (!link.addr.empty()) {
    e->linkAddr.addr = link.addr;
    e->linkAddr.linkData1 = link.linkData1;
    e->linkAddr.linkData2 = link.linkData2;
  }
  e->discType = disc_type;
  if (adv) {
    e->verMajor = static_cast<int32_t>(adv->versionMajor());
    e->verMinor = static_cast<int32_t>(adv->versionMinor());
    e->devType = static_cast<int32_t>(adv->dev());
    e->name = adv->name();
    // Also derives endpointId. A hash of fewer than three bytes is refused, and the endpoint then
    // has to be recognized by its addresses.
    e->setIdHash(adv->idHash());
    e->secMode = adv->sec();
  }
  return e;
}

std::shared_ptr<Endpoint> Endpoint::CreateFromBonjour(const std::shared_ptr<ZebConnectAdvData>& adv,
                                                      const BonjourServiceInfo& record, IGovernor* governor,
                                                      int32_t disc_type) {
  auto e = std::make_shared<Endpoint>();
  e->foundByGovernor = governor;
  // No link address is set on this path, so until a hash is known the record's IP is what
  // isSameEndpoint can compare.
  e->setBonjourService(record);
  e->discType = disc_type;
  if (adv) {
    e->verMajor = static_cast<int32_t>(adv->versionMajor());
    e->verMinor = static_cast<int32_t>(adv->versionMinor());
    e->devType = static_cast<int32_t>(adv->dev());
    e->name = adv->name();
    e->setIdHash(adv->idHash());
    e->secMode = adv->sec();
  }
  return e;
}

// ---- identity ----

int32_t Endpoint::ShortIdHashToEndPointId(const std::string& short_id_hash) {
  if (short_id_hash.size() < kShortIdHashSize) {
    RUX_LOGE(kEndpointTag, "Convert short IdHash to EndPointId error, idHash too short! length %d",
             static_cast<int>(short_id_hash.size()));
    return 0;
  }
  // Little-endian: the bytes 01 02 03 give 1 + 2 * 256 + 3 * 65536 = 197121. The step through
  // uint8_t keeps bytes from 0x80 up from turning negative where char is signed. Bytes after the
  // third do not count.
  const auto b = [&](size_t i) { return static_cast<int32_t>(static_cast<uint8_t>(short_id_hash[i])); };
  return b(0) + b(1) * 256 + b(2) * 65536;
}

std::string Endpoint::EndPointIdToShortIdHash(int32_t id) {
  // The inverse of ShortIdHashToEndPointId: 197121 is 0x030201 and gives the bytes 01 02 03. Bits
  // 24 to 31 are dropped.
  const uint32_t v = static_cast<uint32_t>(id);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF)};
}

void Endpoint::setIdHash(const std::string& id_hash) {
  if (id_hash.size() < kShortIdHashSize) {
    RUX_LOGE(kEndpointTag, "Endpoint setIdHash: invalid input param length %u", static_cast<unsigned>(id_hash.size()));
    return;
  }
  // Once set, the first three bytes are fixed, because endpointId and the storage key depend on
  // them. A full hash may still replace a short one that it begins with.
  if (idHash_.size() >= kShortIdHashSize && idHash_.compare(0, kShortIdHashSize, id_hash, 0, kShortIdHashSize) != 0) {
    RUX_LOGW(kEndpointTag, "Endpoint setIdHash: short IdHash not matched! new: %s, old:%s",
             ToHexString(id_hash).c_str(), ToHexString(idHash_).c_str());
    return;
  }
  idHash_ = id_hash;
  endpointId = ShortIdHashToEndPointId(id_hash);
}

std::string Endpoint::getShortIdHash() const {
  return idHash_.size() < kShortIdHashSize ? std::string() : idHash_.substr(0, kShortIdHashSize);
}

bool Endpoint::isSameEndpoint(const std::shared_ptr<Endpoint>& other) const {
  if (!other) return false;
  if (other.get() == this) return true;
  // When both sides have a hash it alone decides. Addresses are not consulted even if the hashes
  // differ, so a reused address does not merge two devices.
  if (idHash_.size() >= kShortIdHashSize && other->idHash_.size() >= kShortIdHashSize)
    return strncmp(idHash_.c_str(), other->idHash_.c_str(), kShortIdHashSize) == 0;
  if (foundByGovernor == nullptr || other->foundByGovernor == nullptr) return false;
  // Empty addresses are skipped, as two endpoints that both lack one would otherwise count as the
  // same.
  if (!linkAddr.btAddr.empty() && linkAddr.btAddr == other->linkAddr.btAddr) return true;
  if (!linkAddr.addr.empty() && linkAddr.addr == other->linkAddr.addr) return true;
  const std::string ip = getBonjourIp();
  if (!ip.empty() && ip == other->getBonjourIp()) return true;
  return isSameEndpointFallback(*other);
}

// Two endpoints with no address in common are taken as different.
bool Endpoint::isSameEndpointFallback(const Endpoint& /*other*/) const { return false; }

// ---- keys and trust ----

void Endpoint::setLtk(const std::string& key) {
  // A short key is ignored and the current one stays; clearLtk is the way to remove it. A longer
  // key is cut to kLtkSize.
  if (key.size() < kLtkSize) {
    RUX_LOGD(kEndpointTag, "setLtk: ignored, Ltk size %u is less than %u", static_cast<unsigned>(key.size()),
             static_cast<unsigned>(kLtkSize));
    return;
  }
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_.ltk = key.substr(0, kLtkSize);
}

std::string Endpoint::getLtk() const {
  std::lock_guard<std::mutex> lock(trustMutex_);
  return trust_.ltk;
}

void Endpoint::clearLtk() {
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_.ltk.clear();
}

Endpoint::Trust Endpoint::getTrust() const {
  std::lock_guard<std::mutex> lock(trustMutex_);
  // One copy under one lock keeps the key, its security type and the certificate data consistent.
  // Separate getter calls could straddle a change.
  return trust_;
}

void Endpoint::setTrust(const Trust& trust) {
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_ = trust;
  // The min matters: resizing to kLtkSize directly would pad a short key with zero bytes to full
  // length, and isLtkValid would then accept it. This way it stays short and is refused.
  trust_.ltk.resize(std::min(trust_.ltk.size(), kLtkSize));
}

uint16_t Endpoint::getSrvSecType() const {
  std::lock_guard<std::mutex> lock(trustMutex_);
  return trust_.srvSecType;
}

void Endpoint::setSrvSecType(uint16_t type) {
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_.srvSecType = type;
}

CertInfo Endpoint::getCertInfo() const {
  std::lock_guard<std::mutex> lock(trustMutex_);
  return trust_.certInfo;
}

void Endpoint::setCertInfo(const CertInfo& info) {
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_.certInfo = info;
}

uint64_t Endpoint::accountEpoch() const {
  // A caller reads this before it starts a check or a storage read and hands it back to
  // storeAccountTrust with the result.
  std::lock_guard<std::mutex> lock(trustMutex_);
  return accountEpoch_;
}

bool Endpoint::storeAccountTrust(const Trust& trust, uint64_t epoch) {
  std::lock_guard<std::mutex> lock(trustMutex_);
  // Compared under the same lock as the store below, so a withdrawal cannot slip in between. False
  // means that the result belongs to an earlier epoch and was dropped.
  if (epoch != accountEpoch_) return false;
  trust_ = trust;
  trust_.ltk.resize(std::min(trust_.ltk.size(), kLtkSize));
  return true;
}

bool Endpoint::applyStoredTrust(const Trust& trust, uint64_t epoch) { return storeAccountTrust(trust, epoch); }

bool Endpoint::withdrawAccountTrust() {
  {
    std::lock_guard<std::mutex> lock(trustMutex_);
    // Raised before the type is looked at, so a check still running is turned away even if there
    // is no account trust to remove yet.
    ++accountEpoch_;
    if (trust_.srvSecType != 1 && trust_.srvSecType != 2) return false;
    trust_ = Trust();
  }
  // Must run outside the lock: toStorageJson calls getTrust, which takes trustMutex_ again, and
  // the mutex is not recursive.
  writeToStorage();
  // A reader of the stored record that began after the reset above but before the record was
  // saved read the withdrawn trust: it must not apply it.
  std::lock_guard<std::mutex> lock(trustMutex_);
  // With epoch 5 at the start, the reset makes it 6 and this step 7. A reader that took 6 and
  // loaded the old record is refused by storeAccountTrust.
  ++accountEpoch_;
  return true;
}

bool Endpoint::isLtkValid(uint16_t requested_type) const {
  std::lock_guard<std::mutex> lock(trustMutex_);
  const int have = SecTypeRank(trust_.srvSecType);
  const int want = SecTypeRank(requested_type);
  // A key agreed under type 1 has rank 2 and also serves types 2 and 0, while one agreed under
  // type 2 does not serve type 1. An unknown type serves only a request for the same number.
  const bool serves = requested_type == trust_.srvSecType || (have >= 0 && want >= 0 && have > want);
  return serves && trust_.ltk.size() == kLtkSize;
}

bool Endpoint::isCertNotExpired() const {
  const Trust trust = getTrust();
  // The expiry time is considered for type 2 only; trust of another type passes whatever
  // certificate data it holds.
  if (trust.srvSecType != 2) return true;
  const CertInfo& certInfo = trust.certInfo;
  RUX_LOGD(kEndpointTag, "enter %s cert_expiry_time:%s", "isCertNotExpired", certInfo.expiryTime.c_str());
  if (certInfo.expiryTime.empty()) {
    RUX_LOGE(kEndpointTag, "cert_expiry_time empty");
    return true;
  }
  if (!IsInExpiryTimeByTimeStamp(certInfo.expiryTime)) {
    RUX_LOGE(kEndpointTag, "cert expired");
    return false;
  }
  return true;
}

// ---- governors ----

IGovernor* Endpoint::GetGovernor(uint32_t level) const {
  const int slot = LevelSlot(level);
  // Level 0 and levels with only foreign bits give null without a log line; a mixture of bits is
  // reported as an error.
  if (slot == -1) return nullptr;
  if (slot < 0) {
    RUX_LOGE(kEndpointTag, "GetGovernor: invalid conn level param 0x%x", level);
    return nullptr;
  }
  return levelGovernors_[slot];
}

void Endpoint::SetGovernor(uint32_t level, IGovernor* governor) {
  const int slot = LevelSlot(level);
  // Foreign bits alone are ignored silently, but level 0 goes on to the error below, unlike in
  // GetGovernor.
  if (level != 0 && slot == -1) return;
  if (slot < 0) {
    RUX_LOGE(kEndpointTag, "SetGovernor: invalid conn level param 0x%x", level);
    return;
  }
  levelGovernors_[slot] = governor;
}

// ---- Bonjour records ----

void Endpoint::setBonjourService(const BonjourServiceInfo& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  bonjourService_ = record;
}

void Endpoint::unsetBonjourService() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bonjourService_.empty()) {
    RUX_LOGW(kEndpointTag, "bonjourService already empty");
    return;
  }
  RUX_LOGI(kEndpointTag, "unset bonjourService %s:%s to empty", bonjourService_.ip().c_str(),
           bonjourService_.port().c_str());
  bonjourService_ = BonjourServiceInfo();
}

BonjourServiceInfo Endpoint::getBonjourService() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The record set directly comes first, then the last entry of the auto-found list. With neither,
  // the empty record is returned, so getBonjourIp has to be tested for empty.
  if (!bonjourService_.empty() || autoFoundBonjourServices_.empty()) return bonjourService_;
  const BonjourServiceInfo& last = autoFoundBonjourServices_.back();
  RUX_LOGD(kEndpointTag, "use auto found boujour info with ip:%s", last.ip().c_str());
  return last;
}

std::string Endpoint::getBonjourIp() const { return getBonjourService().ip(); }

bool Endpoint::addAutoFoundBonjourService(const BonjourServiceInfo& record) {
  if (record.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& found : autoFoundBonjourServices_) {
    // The list has one entry per IP. A record for a known IP is not appended: it replaces the
    // entry in place, keeping its position, or is dropped with false when that entry equals the
    // directly set service.
    if (found.ip() != record.ip()) continue;
    if (found == bonjourService_) return false;
    found = record;
    return true;
  }
  autoFoundBonjourServices_.push_back(record);
  return true;
}

bool Endpoint::removeAutoFoundBonjourService(const BonjourServiceInfo& record) {
  if (record.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = autoFoundBonjourServices_;
  // Matches by IP alone, so a record whose port has changed still removes its entry. erase returns
  // the next position, which keeps the loop valid after a removal.
  for (auto it = list.begin(); it != list.end();) it = it->ip() == record.ip() ? list.erase(it) : it + 1;
  // Tells whether the list is empty now, not whether something was removed; it is also true when
  // the list was empty before.
  return list.empty();
}

std::vector<BonjourServiceInfo> Endpoint::getAutoFoundBonjourServices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return autoFoundBonjourServices_;
}

// ---- payload protection ----

std::vector<uint8_t> Endpoint::do_encrypt(const uint8_t* data, size_t length) const {
  if (data == nullptr || length == 0) {
    RUX_LOGE(kEndpointTag, "do_encrypt input data is null or length is %u", static_cast<unsigned>(length));
    return {};
  }
  // A private copy of the key, so setLtk or clearLtk on another thread cannot change the bytes
  // while the cipher reads them.
  const std::string ltk = getLtk();
  if (ltk.empty()) {
    RUX_LOGE(kEndpointTag, "do_encrypt ltk length is 0");
    return {};
  }
  return CryptoUtil::AesEncryptEcb(data, static_cast<unsigned>(length), reinterpret_cast<const uint8_t*>(ltk.data()),
                                   static_cast<unsigned>(ltk.size()));
}

std::vector<uint8_t> Endpoint::do_decrypt(const uint8_t* data, size_t length) const {
  RUX_LOGD(kEndpointTag, "do_decrypt data len:%d", static_cast<int>(length));
  if (data == nullptr || length == 0) {
    RUX_LOGE(kEndpointTag, "do_decrypt input data is null or length is %u", static_cast<unsigned>(length));
    return {};
  }
  const std::string ltk = getLtk();
  if (ltk.empty()) {
    RUX_LOGE(kEndpointTag, "do_decrypt ltk length is 0");
    return {};
  }
  return CryptoUtil::AesDecryptEcb(data, static_cast<unsigned>(length), reinterpret_cast<const uint8_t*>(ltk.data()),
                                   static_cast<unsigned>(ltk.size()));
}

std::vector<uint8_t> Endpoint::encrypt(const std::vector<uint8_t>& data) const {
  // With the flag off the data passes unchanged and no key is needed. With it on and no key, the
  // result is empty rather than the plain data, so callers must treat empty as failure.
  return transEncryptEnabled ? do_encrypt(data.data(), data.size()) : data;
}

std::vector<uint8_t> Endpoint::encrypt(const std::string& data) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  return transEncryptEnabled ? do_encrypt(bytes, data.size()) : std::vector<uint8_t>(bytes, bytes + data.size());
}

std::vector<uint8_t> Endpoint::decrypt(const std::vector<uint8_t>& data) const {
  if (transEncryptEnabled) return do_decrypt(data.data(), data.size());
  RUX_LOGD(kEndpointTag, "need not decrypt, transEncryptEnabled is false.");
  return data;
}

std::vector<uint8_t> Endpoint::decrypt(const std::string& data) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (transEncryptEnabled) return do_decrypt(bytes, data.size());
  RUX_LOGD(kEndpointTag, "need not decrypt, transEncryptEnabled is false.");
  return std::vector<uint8_t>(bytes, bytes + data.size());
}

// ---- storage ----

namespace {

using nlohmann::json;

// The stored form as a log may show it: the secrets left out, text that is not UTF-8 replaced.
std::string RedactedText(json j) {
  if (j.is_object()) {
    // j is a copy, so erasing here leaves the caller's object whole.
    j.erase("ltk");
    j.erase("ws_pwd");
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A stored number as the member's type: integers as they are (wrapping to the member's width),
// floating values truncated toward zero and held to the 64-bit range. Throws type_error 302 for a
// value that is no number.
int64_t StoredNumber(const json& v) {
  // Has to precede the integer test, which is true for unsigned values as well. A value above the
  // signed range wraps: 18446744073709551615 becomes -1.
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (isnan(d)) return 0;
    // The bound lies a little below 2^63, about 9.223e18, because converting a double outside the
    // target range is undefined. Within it 2.9 gives 2 and -2.9 gives -2.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return v.get<int64_t>();  // throws for a value of another kind
}

template <typename T>
void ReadNumber(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key leaves the member as it was. Otherwise the low bits are kept: 65537 read into a
  // 16-bit member gives 1.
  if (it != j.end()) out = static_cast<T>(static_cast<uint64_t>(StoredNumber(*it)));
}

void ReadBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end()) out = it->get<bool>();  // only a JSON boolean
}

void ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end()) out = it->get<std::string>();  // only a JSON string
}

}  // namespace

std::string Endpoint::toStorageJson() const {
  const Trust trust = getTrust();
  json j = json::object();
  j["bt_addr"] = linkAddr.btAddr;
  j["cert_common_name"] = trust.certInfo.commonName;
  j["cert_expiry_time"] = trust.certInfo.expiryTime;
  j["dev_type"] = devType;
  // The key "i" carries the trusted flag; applyStorageJson reads it back under the same name.
  j["i"] = trusted.load();
  j["id"] = endpointId;
  j["invite_ability"] = inviteAbility;
  // The key is raw bytes, which a JSON string cannot hold. The texts are written as they are, and
  // one that is not UTF-8 makes dump throw, which writeToStorage catches.
  j["ltk"] = base64::encode(trust.ltk);
  j["name"] = name;
  j["sec_mode"] = secMode;
  j["srv_sec_type"] = trust.srvSecType;
  j["ver_major"] = verMajor;
  j["ver_minor"] = verMinor;
  j["wifi_addr"] = wifiAddr;
  j["ws_channel"] = wirelessService.channel;
  j["ws_mac"] = wirelessService.mac;
  j["ws_pwd"] = wirelessService.pwd;
  j["ws_ssid"] = wirelessService.ssid;
  j["ws_type"] = wirelessService.type;
  return j.dump(-1, ' ', false);
}

void Endpoint::writeToStorage() {
  if (idHash_.size() < kShortIdHashSize) {
    RUX_LOGE(kEndpointTag, "writeToStorage abort as invalid idHash: %s", ToHexString(idHash_).c_str());
    return;
  }
  try {
    // Only the short hash enters the key, so the record is found again whether the full hash is
    // known or not. The bytes 01 02 03 are encoded as "AQID".
    const std::string key = std::string(kStoragePrefix) + base64::encode(getShortIdHash());
    const std::string text = toStorageJson();
    RUX_LOGD(kEndpointTag, "writeToStorage json data: %s", RedactedText(json::parse(text)).c_str());
    Settings::GetInstance().SetValue(key, text, true);
  } catch (const std::exception& e) {
    RUX_LOGE(kEndpointTag, "writeToStorage exception, what=%s", e.what());
  }
}

bool Endpoint::applyStorageJson(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception&) {
    // Text that does not parse may still hold the key: only its size is shown.
    RUX_LOGE(kEndpointTag, "invalid json data:%s", ("<" + std::to_string(text.size()) + " bytes>").c_str());
    return false;
  }
  if (!j.is_object()) return false;
  // Trust and the trusted flag are read into locals and stored only when every member was
  // readable. The other members are assigned directly, so a dev_type of the wrong kind returns
  // false with the new name in place but the old key kept.
  Trust trust = getTrust();
  bool isTrusted = trusted;
  try {
    ReadNumber(j, "id", endpointId);
    ReadText(j, "name", name);
    ReadBool(j, "i", isTrusted);
    auto ltk = j.find("ltk");
    if (ltk != j.end()) trust.ltk = base64::decode(ltk->get<std::string>(), true);
    ReadNumber(j, "dev_type", devType);
    ReadNumber(j, "sec_mode", secMode);
    ReadNumber(j, "ver_major", verMajor);
    ReadNumber(j, "ver_minor", verMinor);
    ReadText(j, "wifi_addr", wifiAddr);
    ReadText(j, "bt_addr", linkAddr.btAddr);
    ReadBool(j, "invite_ability", inviteAbility);
    ReadNumber(j, "srv_sec_type", trust.srvSecType);
    ReadText(j, "ws_ssid", wirelessService.ssid);
    ReadText(j, "ws_pwd", wirelessService.pwd);
    ReadText(j, "ws_mac", wirelessService.mac);
    ReadText(j, "ws_channel", wirelessService.channel);
    ReadText(j, "ws_type", wirelessService.type);
    ReadText(j, "cert_common_name", trust.certInfo.commonName);
    ReadText(j, "cert_expiry_time", trust.certInfo.expiryTime);
  } catch (const json::exception&) {
    RUX_LOGE(kEndpointTag, "invalid json data:%s", RedactedText(j).c_str());
    return false;
  }
  trusted = isTrusted;
  // The whole trust is replaced in one step, so other threads see either the old or the new one.
  std::lock_guard<std::mutex> lock(trustMutex_);
  trust_ = trust;
  return true;
}

bool Endpoint::readFromStorage() {
  if (idHash_.size() < kShortIdHashSize) {
    RUX_LOGE(kEndpointTag, "readFromStorage fail as invalid idHash: %s", ToHexString(idHash_).c_str());
    return false;
  }
  Settings& settings = Settings::GetInstance();
  const std::string short_id_hash = getShortIdHash();
  std::string key = std::string(kStoragePrefix) + base64::encode(short_id_hash);
  bool legacy = false;
  // The Base64 key is tried first. Older records use the raw hash bytes after the prefix, and they
  // are looked up only when no record has the current form.
  if (!settings.Contains(key)) {
    key = std::string(kStoragePrefix) + short_id_hash;
    if (!settings.Contains(key)) return false;
    legacy = true;
  }
  const std::string text = settings.Value(key, "", true);
  {
    // The log shows the stored members without the secrets.
    json shown = json::parse(text, nullptr, false);
    // A legacy key contains raw bytes and is therefore shown in hex. Parsing for the log is done
    // without exceptions, and text that does not parse is shown by its size only.
    RUX_LOGD(
        kEndpointTag, "readFromStorage key: %s, json data: %s", legacy ? ToHexString(key).c_str() : key.c_str(),
        shown.is_discarded() ? ("<" + std::to_string(text.size()) + " bytes>").c_str() : RedactedText(shown).c_str());
  }
  if (!applyStorageJson(text)) return false;
  if (legacy) {
    // applyStorageJson has just set endpointId from the legacy record, so it is computed again
    // from the hash. This changes memory only; a later writeToStorage saves it under the Base64
    // key.
    const int32_t id = ShortIdHashToEndPointId(short_id_hash);
    RUX_LOGI(kEndpointTag, "upgrade endpointId from %d to x%x", endpointId, static_cast<unsigned>(id));
    endpointId = id;
  }
  return true;
}

}  // namespace rux
