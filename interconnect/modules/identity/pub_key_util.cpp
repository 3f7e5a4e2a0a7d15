/*
 * Makes and loads P-256 keys, signs and verifies with ECDSA, derives ECDH secrets, and checks,
 * reads and requests X.509 certificates through mbedtls. Public keys come in two forms that are
 * not interchangeable: GenerateKeyPair writes DER, which GetDHKey parses, while
 * GenerateEcdsaKeyPair and GetPublicKeyFromCert write a raw point, which LoadEcPublicKey reads. A
 * private key is the bare big-endian scalar in both cases. Contexts and random generators belong
 * to a single call, so calls share no state. Failure shows as a non-zero status, false or an empty
 * string.
 */
#include "identity/pub_key_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {

const char* const kPubKeyUtilTag = "sec-ecdh";
const mbedtls_ecp_group_id kCurve = MBEDTLS_ECP_DP_SECP256R1;
const size_t kSecretSize = 32;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A failed step is logged under its label; true when it succeeded.
bool Ok(int ret, const char* label) { return ret == 0 || CryptoUtil::LogMbedtlsError(ret, label) == 0; }

std::string ErrorText(int code) {
  char text[1024] = {};
  mbedtls_strerror(code, text, sizeof(text));
  return text;
}

// The random generator of one call, seeded with its personalisation.
class Drbg {
 public:
  // Both contexts are initialised before anything can fail, so the destructor may free them even
  // when Seed was not called or failed. Seed has to succeed before ctx() is used for random
  // numbers.
  Drbg() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&ctr_);
  }
  ~Drbg() {
    mbedtls_ctr_drbg_free(&ctr_);
    mbedtls_entropy_free(&entropy_);
  }
  Drbg(const Drbg&) = delete;
  Drbg& operator=(const Drbg&) = delete;
  int Seed(const char* personalisation) {
    return mbedtls_ctr_drbg_seed(&ctr_, mbedtls_entropy_func, &entropy_,
                                 reinterpret_cast<const unsigned char*>(personalisation), strlen(personalisation));
  }
  mbedtls_ctr_drbg_context* ctx() { return &ctr_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context ctr_;
};

// Ties an mbedtls context to a scope, as Pk, Crt and Mpi below do, so an early return releases it.
// mbedtls also overwrites the private scalar when it frees the key.
struct Keypair {
  Keypair() { mbedtls_ecp_keypair_init(&key); }
  ~Keypair() { mbedtls_ecp_keypair_free(&key); }
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  mbedtls_ecp_keypair key;
};

struct Pk {
  Pk() { mbedtls_pk_init(&pk); }
  ~Pk() { mbedtls_pk_free(&pk); }
  Pk(const Pk&) = delete;
  Pk& operator=(const Pk&) = delete;
  mbedtls_pk_context pk;
};

// Parse gives a positive number when some certificates of a bundle could not be read, so callers
// compare with 0 instead of testing for a negative code. The functions here look at the first
// certificate only.
struct Crt {
  Crt() { mbedtls_x509_crt_init(&crt); }
  ~Crt() { mbedtls_x509_crt_free(&crt); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
  // PEM parsing needs the terminating zero byte counted.
  int Parse(const std::string& pem) { return mbedtls_x509_crt_parse(&crt, Bytes(pem), pem.size() + 1); }
  mbedtls_x509_crt crt;
};

struct Mpi {
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  mbedtls_mpi v;
};

void LogPublicPoint(const mbedtls_ecp_keypair* key) {
  RUX_LOGD(kPubKeyUtilTag, "public key plen %u, X s %d n %u, Y s %d n %u, Z s %d n %u ",
           static_cast<unsigned>(mbedtls_mpi_size(&key->grp.P)), key->Q.X.s, static_cast<unsigned>(key->Q.X.n),
           key->Q.Y.s, static_cast<unsigned>(key->Q.Y.n), key->Q.Z.s, static_cast<unsigned>(key->Q.Z.n));
}

// d as a big-endian integer of minimal length.
int WriteScalar(const mbedtls_mpi* d, std::string& out) {
  // Leading zero bytes are dropped, so roughly one key in 256 is shorter than 32 bytes; reading it
  // back gives the same number. The output is replaced only after the write succeeded.
  std::string bytes(mbedtls_mpi_size(d), '\0');
  int ret = mbedtls_mpi_write_binary(d, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
  if (!Ok(ret, "mbedtls_mpi_write_binary pri")) return ret;
  out.swap(bytes);
  return 0;
}

void LogLoadError(const char* step, int ret) {
  RUX_LOGE(kPubKeyUtilTag, "failed!  %s returned -0x%04x - %s\n", step, static_cast<unsigned>(-ret),
           ErrorText(ret).c_str());
}

void LogCrtError(const char* step, int ret) {
  RUX_LOGE(kPubKeyUtilTag, "failed!  %s -0x%04x - %s\n", step, static_cast<unsigned>(-ret), ErrorText(ret).c_str());
}

// The subject text of a certificate as mbedtls writes it; false (logged) on failure.
bool SubjectText(const std::string& cert_pem, std::string& subject) {
  Crt c;
  int ret = c.Parse(cert_pem);
  if (ret != 0) {
    LogCrtError("mbedtls_x509_crt_parse", ret);
    return false;
  }
  char text[1024] = {};
  ret = mbedtls_x509_dn_gets(text, sizeof(text), &c.crt.subject);
  if (ret < 0) {
    LogCrtError("mbedtls_x509_get_name", ret);
    return false;
  }
  subject.assign(text, static_cast<size_t>(ret));
  return true;
}

bool ParseInt64(const std::string& text, long long& value) {
  // strtoll reads empty text as 0 and leaves end at the start, which would pass the test below.
  // Requiring end to reach the end of the text refuses 12x, and errno, cleared first, reveals
  // overflow.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace

// The key pair sits in a pk context because the DER writer takes one; mbedtls_pk_setup has to run
// first, as it allocates the key pair that mbedtls_pk_ec returns. The public key is stored before
// the scalar is written, so the outputs count only after a return of 0.
int GenerateKeyPair(std::string& public_key, std::string& private_key) {
  Drbg drbg;
  Pk key;
  int ret = drbg.Seed("rux-runtime");
  if (!Ok(ret, "mbedtls_ctr_drbg_seed")) return ret;
  ret = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (!Ok(ret, "mbedtls_pk_setup")) return ret;
  mbedtls_ecp_keypair* ec = mbedtls_pk_ec(key.pk);
  ret = mbedtls_ecp_group_load(&ec->grp, kCurve);
  if (!Ok(ret, "mbedtls_ecp_group_load")) return ret;
  ret = mbedtls_ecdh_gen_public(&ec->grp, &ec->d, &ec->Q, mbedtls_ctr_drbg_random, drbg.ctx());
  if (!Ok(ret, "mbedtls_ecdh_gen_public")) return ret;
  LogPublicPoint(ec);
  if (PubKeyUtil::WriteEcPubKey(&key.pk, public_key) != 0) return -1;
  return WriteScalar(&ec->d, private_key);
}

int GenerateEcdsaKeyPair(std::string& public_key, std::string& private_key) {
  Drbg drbg;
  Keypair key;
  int ret = drbg.Seed("ecdsa");
  if (!Ok(ret, "mbedtls_ctr_drbg_seed")) return ret;
  ret = mbedtls_ecdsa_genkey(&key.key, kCurve, mbedtls_ctr_drbg_random, drbg.ctx());
  if (!Ok(ret, "mbedtls_ecdsa_genkey")) return ret;
  LogPublicPoint(&key.key);
  if (PubKeyUtil::WriteEcPoint(&key.key, public_key) != 0) return -1;
  return WriteScalar(&key.key.d, private_key);
}

// The caller passes an initialised key. The group is loaded first because the length of the point
// is judged against the curve.
int LoadEcPublicKey(const std::string& public_key, mbedtls_ecp_keypair* key) {
  int ret = mbedtls_ecp_group_load(&key->grp, kCurve);
  if (ret != 0) {
    LogLoadError("mbedtls_ecp_group_load", ret);
    return ret;
  }
  ret = mbedtls_ecp_point_read_binary(&key->grp, &key->Q, Bytes(public_key), public_key.size());
  // Reading checks the encoding, not the curve equation: a point off the curve, or the single zero
  // byte that encodes infinity, gets through and is refused here.
  if (ret == 0) ret = mbedtls_ecp_check_pubkey(&key->grp, &key->Q);
  if (ret != 0) LogLoadError("mbedtls_ecp_point_read_binary", ret);
  return ret;
}

// The two halves are loaded without being compared; IsMatchingKeyPair makes that check.
int LoadEcKeyPair(const std::string& public_key, const std::string& private_key, mbedtls_ecp_keypair* key) {
  int ret = LoadEcPublicKey(public_key, key);
  if (ret != 0) return ret;
  ret = mbedtls_mpi_read_binary(&key->d, Bytes(private_key), private_key.size());
  if (ret != 0) LogLoadError("mbedtls_mpi_read_binary", ret);
  return ret;
}

bool IsMatchingKeyPair(const std::string& public_key, const std::string& private_key) {
  Keypair key;
  if (LoadEcKeyPair(public_key, private_key, &key.key) != 0) return false;
  // The public part is checked against the scalar: Q == d * G.
  return mbedtls_ecp_check_pub_priv(&key.key, &key.key) == 0;
}

std::string EcdsaSign(const std::string& public_key, const std::string& private_key, const std::string& data) {
  Keypair key;
  if (LoadEcKeyPair(public_key, private_key, &key.key) != 0) return std::string();
  Drbg drbg;
  if (!Ok(drbg.Seed("ecdsa"), "mbedtls_ctr_drbg_seed")) return std::string();
  // The data is hashed here with SHA-1 into 20 bytes, whereas EcdsaVerify takes a finished digest,
  // so its caller must hash the same bytes the same way.
  unsigned char digest[20];
  if (!Ok(mbedtls_sha1_ret(Bytes(data), data.size(), digest), "mbedtls_sha256_ret")) return std::string();
  unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
  size_t sig_len = 0;
  int ret = mbedtls_ecdsa_write_signature(&key.key, MBEDTLS_MD_SHA1, digest, sizeof(digest), sig, &sig_len,
                                          mbedtls_ctr_drbg_random, drbg.ctx());
  if (!Ok(ret, "mbedtls_ecdsa_write_signature")) return std::string();
  return std::string(reinterpret_cast<char*>(sig), sig_len);
}

int EcdsaVerify(const std::string& public_key, const std::string& digest, const std::string& signature) {
  Keypair key;
  int ret = LoadEcPublicKey(public_key, &key.key);
  if (ret != 0) return ret;
  ret = mbedtls_ecdsa_read_signature(&key.key, Bytes(digest), digest.size(), Bytes(signature), signature.size());
  if (ret != 0) CryptoUtil::LogMbedtlsError(ret, "mbedtls_ecdsa_read_signature");
  return ret;
}

std::string GetDHKey(const std::string& peer_public_key, const std::string& private_key) {
  RUX_LOGD(kPubKeyUtilTag, "GetDHKey peer pub key len %u, private key len %u",
           static_cast<unsigned>(peer_public_key.size()), static_cast<unsigned>(private_key.size()));
  Pk peer;
  // The status can be ignored because ParseSubPubKey resets the context on failure, which leaves
  // the type MBEDTLS_PK_NONE for the test below to refuse.
  PubKeyUtil::ParseSubPubKey(&peer.pk, peer_public_key);
  const int type = mbedtls_pk_get_type(&peer.pk);
  if (type != MBEDTLS_PK_ECKEY) {
    RUX_LOGE(kPubKeyUtilTag, "GetDHKey, unsupported public key type %d, expected %d", type, MBEDTLS_PK_ECKEY);
    return std::string();
  }
  const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(peer.pk);
  if (ec == nullptr) {
    RUX_LOGE(kPubKeyUtilTag, "GetDHKey, ecp is null");
    return std::string();
  }
  RUX_LOGD(kPubKeyUtilTag, "GetDHKey peer pub key type=%d group %d len %u", type, ec->grp.id,
           static_cast<unsigned>(mbedtls_mpi_size(&ec->grp.P)));
  // Only P-256: a secret on a weaker curve the peer picked would be accepted as the pairing key.
  if (ec->grp.id != kCurve) {
    RUX_LOGE(kPubKeyUtilTag, "GetDHKey unexpected ecp group id %d, exptected %d", ec->grp.id, kCurve);
    return std::string();
  }
  Mpi d, z;
  if (!Ok(mbedtls_mpi_read_binary(&d.v, Bytes(private_key), private_key.size()), "mbedtls_mpi_read_binary"))
    return std::string();
  Drbg drbg;
  if (!Ok(drbg.Seed(""), "mbedtls_ctr_drbg_seed")) return std::string();
  // The shared-secret call takes a group it may modify, while ec is const, so it works on a copy.
  // The copy has no wrapper and is freed before ret is examined.
  mbedtls_ecp_group grp;
  mbedtls_ecp_group_init(&grp);
  int ret = mbedtls_ecp_group_copy(&grp, &ec->grp);
  if (ret == 0) ret = mbedtls_ecdh_compute_shared(&grp, &z.v, &ec->Q, &d.v, mbedtls_ctr_drbg_random, drbg.ctx());
  mbedtls_ecp_group_free(&grp);
  if (!Ok(ret, "mbedtls_ecdh_compute_shared")) return std::string();
  // The secret is the X coordinate at a fixed 32 bytes. mbedtls pads on the left, so a 31-byte
  // value gets a leading zero and both sides obtain the same bytes; a minimal length as in
  // WriteScalar would vary.
  std::string secret(kSecretSize, '\0');
  if (!Ok(mbedtls_mpi_write_binary(&z.v, reinterpret_cast<unsigned char*>(&secret[0]), secret.size()),
          "mbedtls_mpi_write_binary pri"))
    return std::string();
  return secret;
}

// Verifies the signature alone; dates, names and usage flags are not examined. The signer's key is
// applied to the SHA-256 of the certificate's signed part, so a certificate signed over another
// hash fails.
bool VerifyCertSignature(const std::string& signer_pem, const std::string& cert_pem) {
  Crt signer, cert;
  int ret = signer.Parse(signer_pem);
  if (ret == 0) ret = cert.Parse(cert_pem);
  if (ret != 0) {
    LogCrtError("mbedtls_x509_crt_parse", ret);
    return false;
  }
  unsigned char digest[32];
  ret = mbedtls_sha256_ret(cert.crt.tbs.p, cert.crt.tbs.len, digest, 0);
  if (ret != 0) {
    LogCrtError("mbedtls_sha256_ret", ret);
    return false;
  }
  // ret is 0 on arrival. The key type is tested before mbedtls_pk_ec is used, as an RSA signer has
  // no EC key pair to hand over.
  if (!mbedtls_pk_can_do(&signer.crt.pk, MBEDTLS_PK_ECKEY)) ret = MBEDTLS_ERR_PK_TYPE_MISMATCH;
  if (ret == 0)
    ret = mbedtls_ecdsa_read_signature(mbedtls_pk_ec(signer.crt.pk), digest, sizeof(digest), cert.crt.sig.p,
                                       cert.crt.sig.len);
  if (ret != 0) {
    LogCrtError("mbedtls_ecdsa_read_signature", ret);
    return false;
  }
  return true;
}

bool IsInExpiryTime(const std::string& cert_pem) {
  Crt c;
  if (c.Parse(cert_pem) != 0) {
    RUX_LOGE(kPubKeyUtilTag, "failed!  mbedtls_x509_crt_parse");
    return false;
  }
  const bool ended = mbedtls_x509_time_is_past(&c.crt.valid_to) != 0;
  const bool not_begun = mbedtls_x509_time_is_future(&c.crt.valid_from) != 0;
  if (ended && !not_begun) {
    RUX_LOGE(kPubKeyUtilTag, "%s return false", "IsInExpiryTime");
    return false;
  }
  return true;
}

uint32_t X509TimeToTimestamp(const mbedtls_x509_time& t) {
  uint32_t year = static_cast<uint32_t>(t.year);
  uint32_t month = static_cast<uint32_t>(t.mon);
  // Days from civil, with March as the first month.
  if (month <= 2) {
    // Numbering from March puts the leap day at the end of the year: January and February become
    // months 11 and 12 of the year before, and March becomes 1.
    year -= 1;
    month += 10;
  } else {
    month -= 2;
  }
  // 367 * month / 12 adds up the month lengths in whole numbers: 30 for March and 61 for April, 31
  // days apart.
  uint32_t days = 365 * year + year / 4 - year / 100 + year / 400 + 367 * month / 12 + static_cast<uint32_t>(t.day);
  // Unsigned arithmetic wraps modulo 2^32, and the subtraction is meant for the wrapped value. For
  // 1970-01-01 00:00:00 the days are 719499, their 62164713600 seconds wrap to 2035171456, and the
  // result is 0. Results hold from then until early 2106, where 32 bits run out.
  return ((days * 24 + static_cast<uint32_t>(t.hour)) * 60 + static_cast<uint32_t>(t.min)) * 60 +
         static_cast<uint32_t>(t.sec) - 2035171456u;
}

std::string GetExpiryTime(const std::string& cert_pem) {
  Crt c;
  if (c.Parse(cert_pem) != 0) {
    RUX_LOGE(kPubKeyUtilTag, "failed!  mbedtls_x509_crt_parse");
    return std::string();
  }
  // IsInExpiryTimeByTimeStamp reads this form back: start and end in decimal seconds, as in
  // 100|200.
  std::string result = std::to_string(X509TimeToTimestamp(c.crt.valid_from)) + "|" +
                       std::to_string(X509TimeToTimestamp(c.crt.valid_to));
  RUX_LOGD(kPubKeyUtilTag, "%s,return time:%s", "GetExpiryTime", result.c_str());
  return result;
}

bool IsInExpiryTimeByTimeStamp(const std::string& validity) {
  // Without a bar the end text is empty, which ParseInt64 refuses, so the answer is false. A
  // second bar stays in the end text and is refused as well.
  const size_t bar = validity.find('|');
  const std::string from_text = bar == std::string::npos ? validity : validity.substr(0, bar);
  const std::string to_text = bar == std::string::npos ? std::string() : validity.substr(bar + 1);
  RUX_LOGD(kPubKeyUtilTag, "valid_from_time: %s valid_to_time: %s", from_text.c_str(), to_text.c_str());
  long long from = 0, to = 0;
  if (!ParseInt64(from_text, from) || !ParseInt64(to_text, to)) {
    RUX_LOGE(kPubKeyUtilTag, "%s invalid validity text", "IsInExpiryTimeByTimeStamp");
    return false;
  }
  const long long now = static_cast<long long>(time(nullptr));
  // The end second itself still counts: with 100|200, a clock at 200 passes and one at 201 does
  // not.
  if (now >= from && to < now) {
    RUX_LOGE(kPubKeyUtilTag, "%s return false", "IsInExpiryTimeByTimeStamp");
    return false;
  }
  return true;
}

std::string GetUidFromCert(const std::string& cert_pem) {
  std::string subject;
  if (!SubjectText(cert_pem, subject) || subject.size() < 8) return std::string();
  const size_t start = 7;  // strlen("CN=rux.")
  // Relies on the name that GenerateCsr writes: CN=rux.42.d1.3 has its next dot at index 9, which
  // gives 42. Without a further dot the rest of the text is taken.
  const size_t dot = subject.find('.', start);
  return subject.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

std::string GetCertCommonName(const std::string& cert_pem) {
  std::string subject;
  if (!SubjectText(cert_pem, subject) || subject.empty()) return std::string();
  const size_t eq = subject.find('=');
  return eq == std::string::npos ? std::string() : subject.substr(eq + 1);
}

std::string GetPublicKeyFromCert(const std::string& cert_pem) {
  Crt c;
  int ret = c.Parse(cert_pem);
  if (ret != 0) {
    LogCrtError("mbedtls_x509_crt_parse", ret);
    return std::string();
  }
  if (mbedtls_pk_get_type(&c.crt.pk) != MBEDTLS_PK_ECKEY) return std::string();
  std::string point;
  if (PubKeyUtil::WriteEcPoint(mbedtls_pk_ec(c.crt.pk), point) != 0) return std::string();
  return point;
}

int GenerateCsr(const std::string& public_key, const std::string& private_key, const std::string& uid,
                const std::string& did, uint32_t device_type, std::string& csr) {
  // req has no wrapper, so there is no early return: later steps run only while ret is 0, and
  // control reaches the free call at the end either way. csr is written only on success.
  mbedtls_x509write_csr req;
  mbedtls_x509write_csr_init(&req);
  mbedtls_x509write_csr_set_md_alg(&req, MBEDTLS_MD_SHA256);
  Drbg drbg;
  Pk key;
  int ret = drbg.Seed("csr");
  if (ret != 0) {
    RUX_LOGE(kPubKeyUtilTag, "failed!  mbedtls_ctr_drbg_seed returned %d - %s\n", ret, ErrorText(ret).c_str());
  } else {
    // GetUidFromCert stops at the first dot after the prefix, so a uid with a dot in it would be
    // read back cut short.
    const std::string subject = "CN=rux." + uid + "." + did + "." + std::to_string(device_type);
    ret = mbedtls_x509write_csr_set_subject_name(&req, subject.c_str());
    if (ret != 0) LogLoadError("mbedtls_x509write_crt_set_subject_name", ret);
  }
  if (ret == 0) {
    ret = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (Ok(ret, "mbedtls_pk_setup")) ret = LoadEcKeyPair(public_key, private_key, mbedtls_pk_ec(key.pk));
  }
  if (ret == 0) {
    // The request keeps a pointer to the key, which therefore has to be loaded by now and stay
    // alive until the PEM is written.
    mbedtls_x509write_csr_set_key(&req, &key.pk);
    std::vector<unsigned char> pem(4096, 0);
    ret = mbedtls_x509write_csr_pem(&req, pem.data(), pem.size(), mbedtls_ctr_drbg_random, drbg.ctx());
    if (ret != 0) {
      RUX_LOGE(kPubKeyUtilTag, "failed!  write_certificate -0x%04x - %s\n", static_cast<unsigned>(-ret),
               ErrorText(ret).c_str());
    } else {
      csr.assign(reinterpret_cast<const char*>(pem.data()));
    }
  }
  mbedtls_x509write_csr_free(&req);
  return ret;
}

namespace PubKeyUtil {

int WriteEcPubKey(mbedtls_pk_context* pk, std::string& out) {
  // A P-256 key takes 91 bytes in this encoding, so it starts at offset 128 - 91 = 37.
  unsigned char buf[128];
  int ret = mbedtls_pk_write_pubkey_der(pk, buf, sizeof(buf));
  if (ret < 0) {
    RUX_LOGE("PubKeyUtil", "PubKeyUtil WriteEcPubKey error, ret=%d", ret);
    return -1;
  }
  // The encoder fills the buffer from its end.
  out.assign(reinterpret_cast<char*>(buf) + sizeof(buf) - ret, static_cast<size_t>(ret));
  return 0;
}

int WriteEcPoint(const mbedtls_ecp_keypair* key, std::string& out) {
  // The group in key sets the coordinate size, so it must be loaded: for P-256 the result is 65
  // bytes, a format byte 4 followed by X and Y of 32 bytes each.
  unsigned char buf[300];
  size_t len = 0;
  if (mbedtls_ecp_point_write_binary(&key->grp, &key->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, buf, sizeof(buf)) != 0) {
    RUX_LOGE("PubKeyUtil", "mbedtls_ecp_point_write_binary error\n");
    return -1;
  }
  out.assign(reinterpret_cast<char*>(buf), len);
  return 0;
}

int ParseSubPubKey(mbedtls_pk_context* pk, const std::string& der) {
  // The parser wants a writable pointer and moves it forward, so it gets a copy instead of der.
  std::vector<unsigned char> bytes(der.begin(), der.end());
  unsigned char* p = bytes.data();
  int ret = mbedtls_pk_parse_subpubkey(&p, p + bytes.size(), pk);
  if (ret != 0) {
    CryptoUtil::LogMbedtlsError(ret, "mbedtls_pk_parse_subpubkey");
    // A key that did not parse counts as no key at all.
    mbedtls_pk_free(pk);
    mbedtls_pk_init(pk);
  }
  return ret;
}

}  // namespace PubKeyUtil

}  // namespace rux
