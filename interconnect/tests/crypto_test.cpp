#include <gtest/gtest.h>

#include <string.h>

#include <mbedtls/aes.h>

#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/utils/string_utils.h"
#include "log_sink.h"

namespace {

std::string Enc(const std::string& s, unsigned alphabet) {
  return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), alphabet);
}

const std::string kKey(32, '\x5a');

// The raw AES-256-ECB encryption of blocks, without padding: cipher texts whose decryption ends in
// chosen bytes.
std::string RawEncrypt(const std::string& plain) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, reinterpret_cast<const unsigned char*>(kKey.data()), 256);
  std::string out(plain.size(), '\0');
  for (size_t off = 0; off < plain.size(); off += 16) {
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char*>(plain.data()) + off,
                          reinterpret_cast<unsigned char*>(&out[off]));
  }
  mbedtls_aes_free(&ctx);
  return out;
}

}  // namespace

TEST(Base64, EncodersOfBothAlphabets) {
  struct Case {
    std::string in;
    unsigned alphabet;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"f", 0, "Zg=="},
      {"fo", 0, "Zm8="},
      {"foo", 0, "Zm9v"},
      {"foob", 0, "Zm9vYg=="},
      {"f", 1, "Zg.."},
      {"fo", 1, "Zm8."},
      {"\xfb\xff", 0, "+/8="},
      {"\xfb\xff", 1, "-_8."},
      {"\xfb\xff", 0x100, "+/8="},  // only the low 8 bits choose
      {"\xfb\xff", 0x101, "-_8."},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in, c.alphabet), c.out) << c.out;
  for (size_t n = 0; n < 10; ++n) EXPECT_EQ(base64::encode(std::string(n, 'x')).size(), (n + 2) / 3 * 4);
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
}

TEST(Base64, TolerantDecoderTable) {
  struct Case {
    std::string in;
    bool strip;
    std::string out;
    bool error;  // logs the decode error line
  } cases[] = {
      {"", false, "", false},
      {"Zm9vYg==", false, "foob", false},
      {"Zm9vYg..", false, "foob", false},
      {"-_8=+/8.", false, "\xfb\xff\xfb\xff", false},      // both alphabets and both pads in one text
      {"Zm9vYg=x", false, "foob", false},                   // a pad in the third place ends the group
      {"Zm9vYmFy", false, "foobar", false},
      {"Zm9vYmE", false, "fooba", true},                    // three left over: two bytes
      {"Zm9vYm", false, "foob", true},                      // two left over: one byte
      {"Zm9vY", false, "foo", true},                        // one left over: none
      {"Zm9v=mFy", false, "foo", true},                     // a pad in the first place
      {"Zm9vY=Fy", false, "foo", true},                     // a pad in the second place
      {"Zm9v\nYmFy", true, "foobar", false},
      {"Zm\n9v\nYmFy\n", true, "foobar", false},
      {"Zm9v\r\nYmFy", true, "foo", true},                  // a carriage return is invalid
      {"Zm9v\nYmFy", false, "foo", true},
      {std::string("Zm9v\0mFy", 8), false, "foo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rux::ToHexString(c.in));
    LogSink sink;
    EXPECT_EQ(base64::decode(c.in, c.strip), c.out);
    EXPECT_EQ(sink.count(rux::log::kError, "HandShakeSession", "base64::decode Exception"), c.error ? 1 : 0);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foobar");
}

TEST(Crypto, DigestsAndHmacKnownAnswers) {
  EXPECT_EQ(CryptoUtil::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(CryptoUtil::Sha1("abc").size(), 20u);
  // RFC 4231 test case 2.
  EXPECT_EQ(rux::ToHexString(CryptoUtil::HmacSha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  LogSink sink;
  EXPECT_EQ(CryptoUtil::Hmac("k", "d", "NOSUCH"), "");
  EXPECT_TRUE(sink.has(rux::log::kError, "sec-crypto", "cannot find md_name:NOSUCH"));
  EXPECT_EQ(CryptoUtil::Hmac("k", "d", "SHA256").size(), 32u);
  EXPECT_EQ(CryptoUtil::LogMbedtlsError(-0x0020, nullptr), -0x0020);
  EXPECT_EQ(CryptoUtil::LogMbedtlsError(-0x0020, "mbedtls_aes_setkey_enc"), -0x0020);
  EXPECT_EQ(sink.count(rux::log::kError, "sec-mbedtls", "mbedtls_aes_setkey_enc:"), 1);
}

TEST(Crypto, AesPaddingAndParameterTable) {
  // Lengths and padding of encryption.
  struct Enc {
    size_t in;
    size_t out;
  } encs[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {1024, 1040}};
  for (const auto& e : encs) {
    std::string plain(e.in, 'p');
    std::string cipher = CryptoUtil::AesEncryptEcb(kKey, plain);
    ASSERT_EQ(cipher.size(), e.out) << e.in;
    // The string form refuses more than 1024 bytes of cipher text.
    EXPECT_EQ(CryptoUtil::AesDecryptEcb(kKey, cipher), cipher.size() <= 1024 ? plain : "");
  }
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(kKey, std::string(15, 'p')), RawEncrypt(std::string(15, 'p') + "\x01"));
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(kKey, std::string(16, 'p')).substr(16), RawEncrypt(std::string(16, '\x10')));

  // Decryption of crafted blocks.
  struct Dec {
    std::string plain;  // what the cipher decrypts to
    std::string result;
    const char* log;    // the error line, or empty
  } decs[] = {
      {std::string(13, 'a') + "\x03\x03\x03", std::string(13, 'a'), ""},
      {std::string(16, '\x10'), "", ""},                                    // all padding: empty text
      {std::string(15, 'a') + "\x11", "", "CryptoUtil AesDecryptEcb padding not present, last char 0x11"},
      {std::string(13, 'a') + "\x03\x02\x03", "",
       "CryptoUtil AesDecryptEcb padding char not the same, pad size 3 last char 0x3 error r-index 1 char 0x2"},
      {std::string(15, 'a') + std::string(1, '\0'), "", ""},              // last byte 0: empty, no line
  };
  for (const auto& d : decs) {
    SCOPED_TRACE(rux::ToHexString(d.plain));
    LogSink sink;
    EXPECT_EQ(CryptoUtil::AesDecryptEcb(kKey, RawEncrypt(d.plain)), d.result);
    if (*d.log) {
      EXPECT_TRUE(sink.has(rux::log::kError, "sec-crypto", d.log));
    } else {
      EXPECT_TRUE(sink.lines().empty());
    }
  }

  // Parameter refusals and the string forms' limits.
  LogSink sink;
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(kKey, ""), "");
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(std::string(16, 'k'), "x"), "");
  EXPECT_EQ(sink.count(rux::log::kError, "sec-crypto", "CryptoUtil AesEncryptEcb param error"), 2);
  EXPECT_EQ(CryptoUtil::AesDecryptEcb(kKey, std::string(17, 'c')), "");
  EXPECT_EQ(CryptoUtil::AesDecryptEcb(kKey, ""), "");
  EXPECT_EQ(sink.count(rux::log::kError, "sec-crypto", "CryptoUtil AesDecryptEcb param error"), 2);
  EXPECT_TRUE(CryptoUtil::AesEncryptEcb(nullptr, 16, reinterpret_cast<const uint8_t*>(kKey.data()), 32).empty());
  sink.clear();
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(kKey, std::string(1025, 'p')), "");
  EXPECT_EQ(CryptoUtil::AesEncryptEcb(std::string(1025, 'k'), "p"), "");
  EXPECT_EQ(CryptoUtil::AesDecryptEcb(kKey, std::string(1040, 'c')), "");
  EXPECT_TRUE(sink.lines().empty());  // refused before the byte form, without a line
}
