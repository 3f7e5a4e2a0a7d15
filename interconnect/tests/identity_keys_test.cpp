// Key and certificate functions and the pairing derivation, checked against certificates made by
// the openssl command (identity_pki.sh), signatures checked by openssl, and ECDH and HMAC-SHA512
// computed apart in Python (crypto_oracle.py).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/x509.h>

#include "base/crypto/crypto_util.h"
#include "base/utils/string_utils.h"
#include "identity/pub_key_util.h"
#include "identity/zeb_identity.h"
#include "log_sink.h"
#include "python_tool.h"
#include "testing/support/source_path.h"
#include "testing/support/temp_dir.h"

namespace {

// Binary mode keeps the DER files byte for byte. A path that cannot be opened gives an empty
// string, so a missing certificate shows up as a failed check later on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return, so a command started afterwards finds the whole
// file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Oracle queries are split on spaces, so an empty value needs the "-" to hold its place.
std::string Hex(const std::string& bytes) { return bytes.empty() ? "-" : rux::ToHexString(bytes); }

// One oracle run over many queries ("<op> <hex>..."); the answers in order, hex.
std::vector<std::string> AskOracle(const std::vector<std::string>& queries) { return RunPython(CRYPTO_ORACLE, queries); }

struct Pair {
  std::string pub, priv;
};

// Uses EXPECT because ASSERT can only return from a void function; a failed generation is recorded
// and the pair is still returned.
Pair NewIdentityPair() {
  Pair p;
  EXPECT_EQ(rux::GenerateKeyPair(p.pub, p.priv), 0);
  return p;
}

// The certificates are made once and shared by the whole suite, since running openssl for each
// test would be slow. Tests also write into this directory, so their file names must not clash
// with the script's.
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ruxpki");
    std::string src = source_path(__FILE__);
    std::string script = src.substr(0, src.rfind('/')) + "/identity_pki.sh " + dir_->path();
    ASSERT_EQ(system(script.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Pem(const char* name) { return ReadFile(dir_->path() + "/" + name); }
  static std::string Path(const char* name) { return dir_->path() + "/" + name; }

  static test_support::TempDir* dir_;
  // Built anew for each test, so the exact log counts start from zero.
  LogSink sink_;
};
test_support::TempDir* Pki::dir_ = nullptr;

}  // namespace

TEST_F(Pki, CertificateChecksAgainstOpensslCertificates) {
  const std::string ca = Pem("ca.pem"), dev = Pem("dev.pem"), expired = Pem("expired.pem"), future = Pem("future.pem");
  // The signer comes first; a foreign CA, an RSA CA and swapped arguments fail.
  EXPECT_TRUE(rux::VerifyCertSignature(ca, dev));
  EXPECT_TRUE(rux::VerifyCertSignature(ca, expired));
  EXPECT_FALSE(rux::VerifyCertSignature(dev, ca));
  EXPECT_FALSE(rux::VerifyCertSignature(Pem("other_ca.pem"), dev));
  EXPECT_FALSE(rux::VerifyCertSignature(Pem("rsa_ca.pem"), dev));
  EXPECT_FALSE(rux::VerifyCertSignature(ca, "not a certificate"));
  // Four calls above are refused but only three log this line, so one of them is turned away
  // before or apart from reading a signature.
  EXPECT_EQ(sink_.count(rux::log::kError, "sec-ecdh", "failed!  mbedtls_ecdsa_read_signature"), 3);

  // The validity texts are start and end in seconds since 1970: the expired certificate ran from
  // the start of 2020 to the start of 2021, the future one runs from 2040 to 2041.
  struct Case {
    std::string pem;
    bool in_time;
    const char* validity;  // null: do not compare
  } cases[] = {
      {dev, true, nullptr},
      {expired, false, "1577836800|1609459200"},
      {future, true, "2208988800|2240611200"},  // not begun yet counts as valid
      {"garbage", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rux::IsInExpiryTime(c.pem), c.in_time) << c.pem.substr(0, 40);
    if (c.validity != nullptr) {
      EXPECT_EQ(rux::GetExpiryTime(c.pem), c.validity);
    }
  }
  // The "start|end" text made from a certificate must be accepted by the function that reads such
  // text.
  EXPECT_TRUE(rux::IsInExpiryTimeByTimeStamp(rux::GetExpiryTime(dev)));

  EXPECT_EQ(rux::GetUidFromCert(dev), "12345");
  EXPECT_EQ(rux::GetCertCommonName(dev), "rux.12345.ab12.14");
  EXPECT_EQ(rux::GetCertCommonName(ca), "rux-test-ca");
  EXPECT_EQ(rux::GetUidFromCert("garbage"), "");
  // The raw point is the tail of openssl's DER SubjectPublicKeyInfo.
  const std::string der = ReadFile(Path("dev_pub.der"));
  // 91 bytes are a 26-byte header and the 65-byte uncompressed point (0x04, then two 32-byte
  // coordinates), hence the substr(26) below.
  ASSERT_EQ(der.size(), 91u);
  EXPECT_EQ(rux::GetPublicKeyFromCert(dev), der.substr(26));
  EXPECT_EQ(rux::GetPublicKeyFromCert(Pem("rsa_ca.pem")), "");
}

TEST(ExpiryText, Table) {
  LogSink sink;
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0|9999999999", true}, {"0|1", false}, {"9999999999|1", true},  // not begun
      {"", false},            {"5", false},   {"x|9999999999", false}, {"0|99999999999999999999", false},
  };
  // 9999999999 does not fit in 32 bits: cut to them it would be 1410065407, a time in 2014, and
  // the first row would fail. The twenty nines overflow 64 bits too and must be refused.
  for (const auto& c : cases) EXPECT_EQ(rux::IsInExpiryTimeByTimeStamp(c.text), c.valid) << c.text;
  // The 32-bit civil-date rule agrees with the calendar at its ends.
  mbedtls_x509_time t = {1970, 1, 1, 0, 0, 0};
  EXPECT_EQ(rux::X509TimeToTimestamp(t), 0u);
  // This is 2^32 - 1, the last second an unsigned 32-bit count can hold.
  t = {2106, 2, 7, 6, 28, 15};
  EXPECT_EQ(rux::X509TimeToTimestamp(t), 4294967295u);
  // 2000 is a leap year because 400 divides it; a rule that stopped at "centuries are not" would
  // be a day off from here.
  t = {2000, 2, 29, 12, 0, 0};
  EXPECT_EQ(rux::X509TimeToTimestamp(t), 951825600u);
}

TEST_F(Pki, SignaturesVerifyOverTheSha1DigestAndOpensslAgrees) {
  std::string pub, priv;
  ASSERT_EQ(rux::GenerateEcdsaKeyPair(pub, priv), 0);
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_TRUE(rux::IsMatchingKeyPair(pub, priv));
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at
  // "handshake".
  const std::string data = std::string("handshake\0data", 14);
  const std::string sig = rux::EcdsaSign(pub, priv, data);
  ASSERT_FALSE(sig.empty());
  // At most 72 bytes of DER: a 2-byte sequence header and two integers, each with 2 header bytes
  // and up to 33 of value (32 plus a zero that keeps it positive).
  EXPECT_LE(sig.size(), 72u);
  EXPECT_EQ(rux::EcdsaVerify(pub, CryptoUtil::Sha1(data), sig), 0);
  // EcdsaSign hashes its input itself, while EcdsaVerify expects the finished digest, so handing
  // it the raw data must fail.
  EXPECT_NE(rux::EcdsaVerify(pub, data, sig), 0);
  EXPECT_NE(rux::EcdsaVerify(pub, CryptoUtil::Sha1("other"), sig), 0);

  // openssl checks the same signature with the key wrapped as SubjectPublicKeyInfo.
  const std::string spki_prefix = rux::ToHexString(ReadFile(Path("dev_pub.der")).substr(0, 26));
  std::string der;
  // Turns each two hex digits back into a byte. The 26-byte header is the same for every key on
  // this curve, so the one from the device certificate fits the new point.
  for (size_t i = 0; i < spki_prefix.size(); i += 2) der.push_back(static_cast<char>(std::stoi(spki_prefix.substr(i, 2), nullptr, 16)));
  WriteFile(Path("sig_pub.der"), der + pub);
  WriteFile(Path("sig"), sig);
  WriteFile(Path("data"), data);
  std::string cmd = "openssl dgst -sha1 -keyform DER -verify " + Path("sig_pub.der") + " -signature " + Path("sig") +
                    " " + Path("data") + " > /dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);

  // Bad keys never crash and give no signature.
  EXPECT_EQ(rux::EcdsaSign("\x04short", priv, data), "");
  EXPECT_FALSE(rux::IsMatchingKeyPair(pub, priv + "x"));
  // The right length and leading byte, so a check of the format alone would not refuse this key.
  EXPECT_NE(rux::EcdsaVerify(std::string(65, '\x04'), CryptoUtil::Sha1(data), sig), 0);
}

TEST_F(Pki, EcdhRefusesOtherCurvesAndBadKeys) {
  const Pair a = NewIdentityPair();
  ASSERT_EQ(a.pub.size(), 91u);
  EXPECT_EQ(rux::GetDHKey(ReadFile(Path("p384_pub.der")), a.priv), "");
  EXPECT_EQ(sink_.count(rux::log::kError, "sec-ecdh", "GetDHKey unexpected ecp group id"), 1);
  EXPECT_EQ(rux::GetDHKey("not der", a.priv), "");
  EXPECT_TRUE(sink_.has(rux::log::kError, "sec-ecdh", "GetDHKey, unsupported public key type 0, expected 2"));
  // A failed key agreement must end the derivation: HMAC over an empty secret would still give 64
  // plausible bytes.
  EXPECT_EQ(rux::keyderive::DeriveKey(a.priv, "i", "e", "not der"), "");
  EXPECT_EQ(rux::keyderive::DeriveKeyWithPublicKeys(a.priv, a.pub, true, "", "", "not der"), "");
}

// Both sides of a pairing derive the same keys, and Python's ECDH and HMAC-SHA512 agree, also for a
// secret that starts with a zero byte (kept at 32 bytes) and for a one-byte private scalar.
TEST(PairingKeys, BothSidesAndPythonAgree) {
  LogSink sink;
  Pair a, b;
  std::string secret;
  int draws = 0;
  // About one secret in 256 starts with zero, so the limit of 20000 draws is practically never
  // reached; it only keeps a broken generator from looping forever.
  do {
    a = NewIdentityPair();
    b = NewIdentityPair();
    secret = rux::GetDHKey(b.pub, a.priv);
    ASSERT_EQ(secret.size(), 32u);
  } while (secret[0] != '\0' && ++draws < 20000);
  ASSERT_EQ(secret[0], '\0') << "no secret with a leading zero byte in " << draws << " draws";
  EXPECT_EQ(rux::GetDHKey(a.pub, b.priv), secret);

  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x07\x08", extra = std::string("x\0y", 3);
  // The flag says whether the caller's own key goes first. With true for a and false for b, both
  // hash a.pub + b.pub + nonce + extra.
  const std::string k_a = rux::keyderive::DeriveKeyWithPublicKeys(a.priv, a.pub, true, nonce, extra, b.pub);
  const std::string k_b = rux::keyderive::DeriveKeyWithPublicKeys(b.priv, b.pub, false, nonce, extra, a.pub);
  ASSERT_EQ(k_a.size(), 64u);
  EXPECT_EQ(k_a, k_b);
  // An empty nonce counts as eight zero bytes.
  EXPECT_EQ(rux::keyderive::DeriveKeyWithPublicKeys(a.priv, a.pub, true, "", extra, b.pub),
            rux::keyderive::DeriveKeyWithPublicKeys(a.priv, a.pub, true, std::string(8, '\0'), extra, b.pub));
  const std::string ltk_a = rux::keyderive::DeriveKey(a.priv, "info", extra, b.pub);
  EXPECT_EQ(ltk_a, rux::keyderive::DeriveKey(b.priv, "info", extra, a.pub));
  ASSERT_EQ(ltk_a.size(), 64u);

  const std::string one = "\x01";
  std::vector<std::string> answers = AskOracle({"ecdh " + Hex(a.priv) + " " + Hex(b.pub),
                                                "ecdh " + Hex(one) + " " + Hex(b.pub)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Hex(secret));
  EXPECT_EQ(answers[1], Hex(rux::GetDHKey(b.pub, one)));
  // sizeof takes the whole array, so a zero byte in the salt cannot cut it short.
  const std::string salt(rux::kPairingSalt, sizeof(rux::kPairingSalt));
  // The first query is the whole pairing key, keyed by the secret. The second is only the first
  // half of DeriveKey: the salt is the HMAC key and the secret the message.
  answers = AskOracle({"hmac512 " + Hex(secret) + " " + Hex(a.pub + b.pub + nonce + extra),
                       "hmac512 " + Hex(salt) + " " + Hex(secret)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Hex(k_a));
  std::string prk;
  // The oracle answers in hex, but the next HMAC must be keyed with the raw bytes.
  for (size_t i = 0; i < answers[1].size(); i += 2) prk.push_back(static_cast<char>(std::stoi(answers[1].substr(i, 2), nullptr, 16)));
  // The second half of DeriveKey: a fixed label, the info and the extra data under the
  // intermediate key. One SHA-512 output is already the full 64 bytes.
  answers = AskOracle({"hmac512 " + Hex(prk) + " " + Hex("ZebConnect" + std::string("info") + extra)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Hex(ltk_a));
}
