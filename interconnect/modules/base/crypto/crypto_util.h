// Stateless cryptographic helpers over mbedtls: HMAC over any digest mbedtls knows by name, SHA-1,
// AES-256-ECB with PKCS#7 padding, and the log line of an mbedtls error. Each call uses fresh
// contexts and frees them; failures give an empty result and a log line, never an exception.
// Byte strings are std::string used as binary-safe containers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class CryptoUtil {
 public:
  static constexpr size_t kAesKeySize = 32;
  static constexpr size_t kAesBlockSize = 16;
  // The string forms refuse keys and texts longer than this.
  static constexpr size_t kMaxStringInput = 1024;

  static std::string Hmac(const std::string& key, const std::string& data, const std::string& md_name);
  static std::string HmacSha512(const std::string& key, const std::string& data);
  static std::string Sha1(const std::string& data);
  // 40 lower-case hex characters; forty '0' when the digest failed.
  static std::string Sha1Hex(const std::string& data);

  static std::vector<uint8_t> AesEncryptEcb(const uint8_t* text, unsigned text_len, const uint8_t* key, unsigned key_len);
  static std::vector<uint8_t> AesDecryptEcb(const uint8_t* text, unsigned text_len, const uint8_t* key, unsigned key_len);
  static std::string AesEncryptEcb(const std::string& key, const std::string& plain);
  static std::string AesDecryptEcb(const std::string& key, const std::string& cipher);

  // Logs the error text of an mbedtls code under the failed call's name (nothing when name is
  // null); returns the code.
  static int LogMbedtlsError(int code, const char* name);
};
