/*
 * Fills in the SSID and passphrase of a WifiLinkInfo, using mbedtls for the derived kind.
 * Derivation has two stages: saveEncryptInitKey turns the local MAC into init_key, and
 * genEncryptPsk turns init_key and a fresh random byte into the passphrase. The iv and block
 * settings are shared under mutex_, copied out before use, and must be 16 bytes each. The
 * generators write to info only after their work has succeeded, so a failure leaves the old
 * values.
 */
#include "governor/wifi/wifi_encrypt.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <sys/random.h>

#include <string.h>

#include <algorithm>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {

const char* const kWifiEncryptTag = "wifi_governor";
// Also the length of init_key, which later serves as an AES-128 key. It must therefore stay equal
// to kBlock, or genEncryptPsk would refuse the keys that DeriveInitKey makes.
constexpr size_t kPskLength = 16;
constexpr size_t kBlock = 16;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes from 0x80 up do not become negative indexes: 0xa7 gives 10 and 7, hence
  // "a7".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

WifiEncrypt& WifiEncrypt::GetInstance() {
  static WifiEncrypt instance;
  return instance;
}

WifiEncrypt::WifiEncrypt() : iv_(ProvisionedWifiSecrets().iv), block_(ProvisionedWifiSecrets().block) {}

// Both values change under one lock, so saveEncryptInitKey cannot pair a new iv with an old block.
// Sizes are checked where the values are used.
void WifiEncrypt::SetDerivationInputs(const std::string& iv, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  iv_ = iv;
  block_ = block;
}

void WifiEncrypt::SetShortIdHashSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_id_hash_ = std::move(source);
}

// Returns false if getrandom delivers no byte or 64 draws in a row give 255; *out is then left
// untouched.
bool WifiEncrypt::RandomByteBelow255(uint8_t* out) {
  // Rejection keeps every value of 0 to 254 equally likely.
  for (int tries = 0; tries < 64; tries++) {
    uint8_t b = 255;
    if (getrandom(&b, 1, 0) != 1) return false;
    if (b != 255) {
      *out = b;
      return true;
    }
  }
  return false;
}

// Adds no padding: length must be a multiple of 16, and iv must hold at least 16 bytes, which both
// callers check beforehand.
int WifiEncrypt::aesCbcEncrypt(const uint8_t* key, unsigned key_bits, const uint8_t* input, size_t length,
                               uint8_t* output, const std::string& iv) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // mbedtls advances the IV in place while encrypting, so it works on a copy and the caller's iv
  // stays usable.
  unsigned char iv_copy[kBlock];
  memcpy(iv_copy, iv.data(), kBlock);
  int ret = mbedtls_aes_setkey_enc(&aes, key, key_bits);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, length, iv_copy, input, output);
  if (ret != 0) RUX_LOGE(kWifiEncryptTag, "! mbedtls_aes_crypt_cbc() failed, ret =  %d\n", ret);
  mbedtls_aes_free(&aes);
  return ret;
}

// The key is read as exactly 16 bytes and output receives 32. The 1 passed to mbedtls_md_setup
// reserves the HMAC state that the hmac calls need.
int WifiEncrypt::hmacSha256(const uint8_t* key, const uint8_t* input, size_t length, uint8_t* output) {
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int ret = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret != 0) {
    RUX_LOGE(kWifiEncryptTag, "! mbedtls_md_setup() failed, ret =  %d\n", ret);
  } else {
    ret = mbedtls_md_hmac_starts(&ctx, key, kBlock);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, input, length);
    if (ret == 0) ret = mbedtls_md_hmac_finish(&ctx, output);
  }
  mbedtls_md_free(&ctx);
  return ret;
}

// Encrypts 64 bytes that all equal random_key, takes the HMAC of the result under the same key and
// keeps the first 16 base64 characters, which cover the first 12 digest bytes. The same three
// inputs give the same passphrase again. An empty string means failure.
std::string WifiEncrypt::DerivePsk(const std::string& key, uint8_t random_key, const std::string& iv) {
  if (key.size() != kBlock || iv.size() != kBlock) return std::string();
  uint8_t block[64];
  uint8_t cipher[64];
  uint8_t digest[32] = {0};
  memset(block, random_key, sizeof(block));
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  if (aesCbcEncrypt(k, 128, block, sizeof(block), cipher, iv) != 0) return std::string();
  if (hmacSha256(k, cipher, sizeof(cipher), digest) != 0) return std::string();
  return base64::encode(std::string(reinterpret_cast<char*>(digest), sizeof(digest))).substr(0, kPskLength);
}

std::string WifiEncrypt::DeriveInitKey(const std::string& mac, const std::string& iv, const std::string& block) {
  // The empty check also protects mac.size() - 1 below, which would wrap around to a huge value.
  if (mac.empty() || iv.size() != kBlock || block.size() != kBlock) return std::string();
  uint8_t key[kBlock] = {0};
  // The key is the MAC text from its second character; a shorter text leaves zeros.
  memcpy(key, mac.data() + 1, std::min(kBlock, mac.size() - 1));
  uint8_t cipher[kBlock];
  if (aesCbcEncrypt(key, 128, reinterpret_cast<const uint8_t*>(block.data()), kBlock, cipher, iv) != 0) {
    return std::string();
  }
  return base64::encode(std::string(reinterpret_cast<char*>(cipher), kBlock)).substr(0, kPskLength);
}

bool WifiEncrypt::genWifiPsk(bool compressed, WifiLinkInfo* info) {
  if (info == nullptr) {
    RUX_LOGE(kWifiEncryptTag, "fail, nukkptr info");
    return false;
  }
  // Clearing bit 1 maps both 1 and 3 to 1, so these two roles keep the pwd they have; 0, 2 and 4
  // go on to a generator.
  if ((info->options.config.role & ~2) == 1) {
    RUX_LOGD(kWifiEncryptTag, "not need gen psk");
    return true;
  }
  return compressed ? genEncryptPsk(info) : genRandomPsk(info);
}

bool WifiEncrypt::genSsid(WifiLinkInfo* info) {
  if (info == nullptr) {
    RUX_LOGE(kWifiEncryptTag, "fail, nukkptr info");
    return false;
  }
  const int role = info->options.config.role;
  if (role != 0 && role != 3) {
    RUX_LOGD(kWifiEncryptTag, "not need gen ssid");
    return true;
  }
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the callback runs without mutex_ and may itself call into this object.
    source = short_id_hash_;
  }
  // Each hash byte adds two characters to the seven of the prefix: 4 bytes give an SSID of 15. An
  // SSID holds at most 32 bytes, so the source should return no more than 12.
  info->options.config.ssid = "DIRECT-" + Hex(source ? source() : std::string());
  return true;
}

bool WifiEncrypt::genRandomPsk(WifiLinkInfo* info) {
  if (info == nullptr) {
    RUX_LOGE(kWifiEncryptTag, "fail, nukkptr info");
    return false;
  }
  std::string bytes(kPskLength, '\0');
  for (char& c : bytes) {
    uint8_t b = 0;
    if (!RandomByteBelow255(&b)) {
      RUX_LOGE(kWifiEncryptTag, "fail, random source");
      return false;
    }
    c = static_cast<char>(b);
  }
  // Sixteen bytes encode to 24 characters; the 16 kept stand for the first 12 bytes and so contain
  // no padding.
  info->options.config.pwd = base64::encode(bytes).substr(0, kPskLength);
  RUX_LOGD(kWifiEncryptTag, "random psk generated");
  return true;
}

bool WifiEncrypt::genEncryptPsk(WifiLinkInfo* info) {
  if (info == nullptr) {
    RUX_LOGE(kWifiEncryptTag, "fail, nukkptr info");
    return false;
  }
  if (!info->options.compressed) {
    RUX_LOGD(kWifiEncryptTag, "no need to gen key");
    return true;
  }
  std::string iv;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    iv = iv_;
  }
  // init_key must be in place before this call, normally through saveEncryptInitKey; an info
  // without it fails here.
  if (info->init_key.size() != kBlock || iv.size() != kBlock) {
    RUX_LOGE(kWifiEncryptTag, "fail, derivation settings not provisioned");
    return false;
  }
  uint8_t random_key = 0;
  if (!RandomByteBelow255(&random_key)) {
    RUX_LOGE(kWifiEncryptTag, "fail, random source");
    return false;
  }
  std::string psk = DerivePsk(info->init_key, random_key, iv);
  if (psk.empty()) return false;
  // Stored together with the passphrase derived from it, so the two fields match.
  info->random_key = random_key;
  info->options.config.pwd = psk;
  RUX_LOGD(kWifiEncryptTag, "encrypt psk generated");
  return true;
}

bool WifiEncrypt::saveEncryptInitKey(WifiLinkInfo* info) {
  if (info == nullptr) {
    RUX_LOGE(kWifiEncryptTag, "fail, nukkptr info");
    return false;
  }
  if (info->options.compressed) {
    RUX_LOGD(kWifiEncryptTag, "no need to save key");
    return true;
  }
  if (info->wifisys_info.local_mac.empty()) {
    RUX_LOGE(kWifiEncryptTag, "nullptr mac addr");
    return false;
  }
  std::string iv;
  std::string block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    iv = iv_;
    block = block_;
  }
  if (iv.size() != kBlock || block.size() != kBlock) {
    RUX_LOGE(kWifiEncryptTag, "fail, derivation settings not provisioned");
    return false;
  }
  std::string key = DeriveInitKey(info->wifisys_info.local_mac, iv, block);
  if (key.empty()) return false;
  info->init_key = key;
  RUX_LOGD(kWifiEncryptTag, "init key saved");
  return true;
}

}  // namespace rux
