/*
 * Wraps mbedtls digests and the AES block cipher in calls that take whole buffers and report
 * failure as an empty result, or as zero digits for the hex digest. Each mbedtls return code
 * passes through one check that logs the error text, and chained steps stop at the first failure.
 * The cipher adds and checks the padding itself, since the mbedtls call handles one bare block.
 * The string forms check sizes and then delegate to the pointer forms.
 */
#include "base/crypto/crypto_util.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"

namespace {
const char* const kCryptoUtilTag = "sec-crypto";

// True when the mbedtls call succeeded; a failure is logged under the call's name.
bool Ok(int ret, const char* name) { return ret == 0 || CryptoUtil::LogMbedtlsError(ret, name) == 0; }
}  // namespace

// Returns the code unchanged, so a caller can log and test in one expression. Error texts longer
// than the buffer are cut.
int CryptoUtil::LogMbedtlsError(int code, const char* name) {
  if (name != nullptr) {
    char text[200] = {};
    mbedtls_strerror(code, text, sizeof(text));
    RUX_LOGE("sec-mbedtls", "%s:%s", name, text);
  }
  return code;
}

// An empty result means failure, as a digest is never empty. The key and data may hold zero bytes
// because their sizes are passed along.
std::string CryptoUtil::Hmac(const std::string& key, const std::string& data, const std::string& md_name) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_string(md_name.c_str());
  if (info == nullptr) {
    RUX_LOGE(kCryptoUtilTag, "cannot find md_name:%s", md_name.c_str());
    return std::string();
  }
  mbedtls_md_context_t ctx;
  // Init comes before any step that can fail, so the single free at the end is valid on every path
  // after it.
  mbedtls_md_init(&ctx);
  std::string mac;
  // The last argument 1 asks for the HMAC buffers; without them the hmac calls below would fail.
  int ret = mbedtls_md_setup(&ctx, info, 1);
  if (ret != 0) {
    RUX_LOGE(kCryptoUtilTag, "md_name:%s", md_name.c_str());
    LogMbedtlsError(ret, "mbedtls_md_setup");
  } else if (Ok(mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size()),
                "mbedtls_md_hmac_starts") &&
             Ok(mbedtls_md_hmac_update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                "mbedtls_md_hmac_update")) {
    // The size comes from the chosen digest, 64 bytes for SHA512. It must be set before finish,
    // which writes straight into the string.
    mac.resize(mbedtls_md_get_size(info));
    if (!Ok(mbedtls_md_hmac_finish(&ctx, reinterpret_cast<unsigned char*>(&mac[0])), "mbedtls_md_finish")) mac.clear();
  }
  mbedtls_md_free(&ctx);
  return mac;
}

std::string CryptoUtil::HmacSha512(const std::string& key, const std::string& data) { return Hmac(key, data, "SHA512"); }

std::string CryptoUtil::Sha1(const std::string& data) {
  unsigned char digest[20];
  int ret = mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  if (!Ok(ret, "mbedtls_sha1_ret")) return std::string();
  // The length is given explicitly because the 20 raw bytes may include zeros, which would
  // otherwise end the string early.
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

std::string CryptoUtil::Sha1Hex(const std::string& data) {
  unsigned char digest[20] = {};
  int ret = mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  if (ret != 0) {
    LogMbedtlsError(ret, "mbedtls_sha1_ret");
    // Clears anything a failed call may have left, so a failure gives a fixed text and not part of
    // a digest.
    memset(digest, 0, sizeof(digest));
  }
  return rux::ToHexString(digest, sizeof(digest));
}

std::vector<uint8_t> CryptoUtil::AesEncryptEcb(const uint8_t* text, unsigned text_len, const uint8_t* key,
                                               unsigned key_len) {
  if (text == nullptr || text_len == 0 || key == nullptr || key_len != kAesKeySize) {
    RUX_LOGE(kCryptoUtilTag, "CryptoUtil AesEncryptEcb param error, %p text_len %u, %p key_len %u",
             static_cast<const void*>(text), text_len, static_cast<const void*>(key), key_len);
    return {};
  }
  // Padding is always added: 1 to 16 bytes, each holding the count.
  const size_t n = (text_len / kAesBlockSize + 1) * kAesBlockSize;
  // For 20 bytes of text n is 32 and the pad 12; for exactly 16 bytes n is also 32 and the pad a
  // whole block of 16. The buffer is filled with the pad value first and the text is copied over
  // its start.
  const uint8_t pad = static_cast<uint8_t>(n - text_len);
  std::vector<uint8_t> in(n, pad);
  memcpy(in.data(), text, text_len);
  std::vector<uint8_t> out(n);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  bool ok = Ok(mbedtls_aes_setkey_enc(&ctx, key, 256), "mbedtls_aes_setkey_enc");
  for (size_t off = 0; ok && off < n; off += kAesBlockSize) {
    ok = Ok(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in.data() + off, out.data() + off),
            "mbedtls_aes_crypt_ecb encode");
  }
  mbedtls_aes_free(&ctx);
  // A block that failed midway discards the earlier ones too, so no partial cipher text gets out.
  if (!ok) out.clear();
  return out;
}

std::vector<uint8_t> CryptoUtil::AesDecryptEcb(const uint8_t* text, unsigned text_len, const uint8_t* key,
                                               unsigned key_len) {
  if (text == nullptr || text_len == 0 || text_len % kAesBlockSize != 0 || key == nullptr || key_len != kAesKeySize) {
    RUX_LOGE(kCryptoUtilTag, "CryptoUtil AesDecryptEcb param error, %p text_len %u, %p key_len %u",
             static_cast<const void*>(text), text_len, static_cast<const void*>(key), key_len);
    return {};
  }
  std::vector<uint8_t> out(text_len);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // Decryption needs its own key schedule; the one made by setkey_enc would give wrong blocks.
  bool ok = Ok(mbedtls_aes_setkey_dec(&ctx, key, 256), "mbedtls_aes_setkey_dec");
  for (size_t off = 0; ok && off < text_len; off += kAesBlockSize) {
    ok = Ok(mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, text + off, out.data() + off),
            "mbedtls_aes_crypt_ecb decode");
  }
  mbedtls_aes_free(&ctx);
  if (!ok) return {};

  // The last byte tells how many to remove: 32 bytes ending in 0x0C leave 20, provided the last
  // twelve all hold 0x0C.
  const uint8_t p = out[text_len - 1];
  if (p > kAesBlockSize) {
    RUX_LOGE(kCryptoUtilTag, "CryptoUtil AesDecryptEcb padding not present, last char 0x%x", p);
    return {};
  }
  // Starts at 1 because the last byte is p itself. With p at most 16 and the text at least 16
  // long, the index cannot run below the start.
  for (unsigned index = 1; index < p; ++index) {
    uint8_t c = out[text_len - 1 - index];
    if (c != p) {
      RUX_LOGE(
          kCryptoUtilTag,
          "CryptoUtil AesDecryptEcb padding char not the same, pad size %u last char 0x%x error r-index %u char 0x%x",
          p, p, index, c);
      return {};
    }
  }
  // A zero count passes both checks above, so it is refused here.
  if (p == 0) return {};
  // A count of 16 in a one-block text gives an empty result, which looks like a failure to the
  // caller. AesEncryptEcb refuses empty text, so it does not produce such input.
  out.resize(text_len - p);
  return out;
}

std::string CryptoUtil::AesEncryptEcb(const std::string& key, const std::string& plain) {
  // Too long a key or text returns empty without a log line. The key comes first here, but second
  // in the pointer form.
  if (key.size() > kMaxStringInput || plain.size() > kMaxStringInput) return std::string();
  auto v = AesEncryptEcb(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<unsigned>(plain.size()),
                         reinterpret_cast<const uint8_t*>(key.data()), static_cast<unsigned>(key.size()));
  return std::string(v.begin(), v.end());
}

std::string CryptoUtil::AesDecryptEcb(const std::string& key, const std::string& cipher) {
  // The limit applies to the padded text: 1024 cipher bytes hold at most 1023 bytes of plain text.
  if (key.size() > kMaxStringInput || cipher.size() > kMaxStringInput) return std::string();
  auto v = AesDecryptEcb(reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<unsigned>(cipher.size()),
                         reinterpret_cast<const uint8_t*>(key.data()), static_cast<unsigned>(key.size()));
  return std::string(v.begin(), v.end());
}
