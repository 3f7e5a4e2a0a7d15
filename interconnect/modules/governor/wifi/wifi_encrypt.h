// Credentials of the Wi-Fi links the runtime starts: the SSID of a group or access point, its
// passphrase (random, or derived from the init key and a one-byte random key so that a peer holding
// the init key derives the same one) and the init key itself, derived from the local MAC.
//
// The derivation's fixed IV and plaintext block are provisioned settings (the Wi-Fi key file), never
// built in: without them a derived passphrase or init key is refused. Nothing here logs a key,
// passphrase or random key; the operations log only that they ran.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

#include "common/wifi_link_config.h"

namespace rux {

class WifiEncrypt {
 public:
  static WifiEncrypt& GetInstance();
  virtual ~WifiEncrypt() = default;

  // Roles 1 and 3 keep their passphrase; others get a derived one (compressed) or a random one.
  bool genWifiPsk(bool compressed, WifiLinkInfo* info);
  // Roles 0 and 3: "DIRECT-" and the hex of the local short id hash. Always true.
  bool genSsid(WifiLinkInfo* info);
  bool genRandomPsk(WifiLinkInfo* info);
  bool genEncryptPsk(WifiLinkInfo* info);
  bool saveEncryptInitKey(WifiLinkInfo* info);

  // The derivation's fixed inputs (16 bytes each); the provisioned ones until replaced.
  void SetDerivationInputs(const std::string& iv, const std::string& block);
  // Where the local short id hash (3 bytes) comes from; the runtime binds the device identity.
  void SetShortIdHashSource(std::function<std::string()> source);

  // The pure steps, for the peers' side and the tests: the passphrase derived from a 16-byte key
  // and a random key, and the init key derived from a MAC text. Empty on failure.
  static std::string DerivePsk(const std::string& key, uint8_t random_key, const std::string& iv);
  static std::string DeriveInitKey(const std::string& mac, const std::string& iv, const std::string& block);
  // A byte uniform in 0 to 254 from getrandom; false when the source failed.
  static bool RandomByteBelow255(uint8_t* out);

 private:
  WifiEncrypt();
  static int aesCbcEncrypt(const uint8_t* key, unsigned key_bits, const uint8_t* input, size_t length,
                           uint8_t* output, const std::string& iv);
  static int hmacSha256(const uint8_t* key, const uint8_t* input, size_t length, uint8_t* output);

  std::mutex mutex_;  // the settings below
  std::string iv_;
  std::string block_;
  std::function<std::string()> short_id_hash_;
};

}  // namespace rux
