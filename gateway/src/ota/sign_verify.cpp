/*
 * Checks a package's certificates and ECDSA signature against the configured root certificate and
 * minimum serial. The file is read as signed bytes, an open certificate, a developer certificate
 * and a signature reaching to the end. verify_signature() loads the root, then
 * verify_ca_and_signagure() locates the trailer, parses the certificates, and checks chain,
 * serials and signature in that order, stopping at the first failure. The offset of the first
 * certificate marker links the steps: it ends the bytes that are hashed and is what the caller
 * gets back as the signed length.
 */
#include "ota/sign_verify.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "components/base/clock.h"
#include "components/base/logger.h"

namespace velk {

namespace {

constexpr const char* kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndMarker = "-----END CERTIFICATE-----";
// Must equal the length of kEndMarker. Searches return where a marker starts, so this is added to
// reach the byte after it.
constexpr long kEndMarkerLength = 25;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Used for both the validity dates at loading and the chain check, so the two go by the same
// clock.
time_t now() { return Clock::get().wallTime().tv_sec; }

// Pieces cut from the end of the package; s1 is the offset of the first certificate and so also
// the number of signed bytes before it.
struct Trailer {
  long s1 = 0;
  std::vector<uint8_t> openCert;
  std::vector<uint8_t> developerCert;
  std::vector<uint8_t> signature;
};

// Reads the half-open range from..to. An empty range succeeds with an empty vector, while a
// reversed range or a short read fails.
bool readRange(FILE* f, long from, long to, std::vector<uint8_t>* out) {
  if (to < from || fseek(f, from, SEEK_SET) != 0) return false;
  out->assign(static_cast<size_t>(to - from), 0);
  return out->empty() || fread(out->data(), 1, out->size(), f) == out->size();
}

// Each search starts at the previous hit, which fixes the order of the markers. With hits at 1000,
// 1700, 1725 and 2400, the open certificate is 1000..1725, the developer certificate 1725..2425,
// and the signature runs from 2425 to the end of the file.
bool find_cert_from_file(const std::string& path, Trailer* t) {
  long e1 = 0, s2 = 0, e2 = 0;
  if (!kmp_search_from_file(kBeginMarker, path, 0, &t->s1)) {
    VLOGE("can not found open cert start flag:%s!!!", kBeginMarker);
    return false;
  }
  if (!kmp_search_from_file(kEndMarker, path, t->s1, &e1)) {
    VLOGE("can not found open cert end flag:%s!!!", kEndMarker);
    return false;
  }
  if (!kmp_search_from_file(kBeginMarker, path, e1, &s2)) {
    VLOGE("can not found developer cert start flag:%s!!!", kBeginMarker);
    return false;
  }
  if (!kmp_search_from_file(kEndMarker, path, s2, &e2)) {
    VLOGE("can not found developer cert end flag:%s!!!", kEndMarker);
    return false;
  }
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f || fseek(f.get(), 0, SEEK_END) != 0) return false;
  // A failed ftell() gives -1, which readRange() refuses as a range ending before its start.
  const long size = ftell(f.get());
  if (!readRange(f.get(), t->s1, e1 + kEndMarkerLength, &t->openCert)) {
    VLOGE("read open_cert data error!!!");
    return false;
  }
  if (!readRange(f.get(), s2, e2 + kEndMarkerLength, &t->developerCert)) {
    VLOGE("read developer_cert data error!!!");
    return false;
  }
  if (!readRange(f.get(), e2 + kEndMarkerLength, size, &t->signature)) {
    VLOGE("read ecdsa_sha256 data error!!!");
    return false;
  }
  return true;
}

bool ca_chain_verify(X509* root, X509* open, X509* developer) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int result = 0;
  if (store && ctx && X509_STORE_add_cert(store, root) == 1 && X509_STORE_add_cert(store, open) == 1 &&
      X509_STORE_CTX_init(ctx, store, developer, nullptr) == 1) {
    // Replaces OpenSSL's own reading of the current time with the program's Clock.
    X509_STORE_CTX_set_time(ctx, 0, now());
    result = X509_verify_cert(ctx);
    if (result != 1) {
      VLOGE("ca_chain_verify failed!!! %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
  } else {
    VLOGE("ca_chain_verify failed!!!");
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // X509_verify_cert() can also return a negative value on an error, so only exactly 1 counts as
  // success.
  return result == 1;
}

// Hashes only the first signedEnd bytes with SHA-256, so the certificates and the signature itself
// stay out of the digest.
bool verify_file_signature(X509* cert, const std::string& path, long signedEnd, const std::vector<uint8_t>& sig) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || sig.empty()) return false;
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1;
  unsigned char block[1024];
  long left = signedEnd;
  while (ok && left > 0) {
    // The last block is cut to what remains: 2500 signed bytes are read as 1024, 1024 and 452.
    size_t want = left < static_cast<long>(sizeof(block)) ? static_cast<size_t>(left) : sizeof(block);
    size_t got = fread(block, 1, want, f.get());
    // Also ends the loop: at the end of the file fread() returns 0, and `left` would never reach
    // zero.
    if (got != want) ok = false;
    if (ok && EVP_DigestVerifyUpdate(md, block, got) != 1) ok = false;
    left -= static_cast<long>(got);
  }
  ok = ok && EVP_DigestVerifyFinal(md, sig.data(), sig.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

bool verify_ca_and_signagure(const std::vector<uint8_t>& rootPem, const std::string& path,
                             const SignCheckConfig& config, long* signedEnd) {
  if (path.empty()) return false;
  if (rootPem.empty()) {
    VLOGE("can not to verify!!");
    return false;
  }
  Trailer t;
  if (!find_cert_from_file(path, &t)) {
    VLOGE("read cert info error!!");
    return false;
  }
  X509Ptr root(load_cert_from_memory(rootPem.data(), rootPem.size()));
  X509Ptr open(load_cert_from_memory(t.openCert.data(), t.openCert.size()));
  X509Ptr developer(load_cert_from_memory(t.developerCert.data(), t.developerCert.size()));
  if (!root || !open || !developer) {
    VLOGE("verify cert chain error!!!");
    return false;
  }
  if (!ca_chain_verify(root.get(), open.get(), developer.get())) {
    VLOGE("verify cert chain error!!!");
    return false;
  }
  // The configured minimum applies to the developer certificate alone; check_cert_serial() holds
  // the open one to 0.
  if (!check_cert_serial(open.get(), "open_cert", config.minDeveloperSerial) ||
      !check_cert_serial(developer.get(), "developer_cert", config.minDeveloperSerial)) {
    VLOGE("ca verify error.");
    return false;
  }
  if (!verify_file_signature(developer.get(), path, t.s1, t.signature)) {
    VLOGE("firmware signature verify fail.");
    return false;
  }
  // Written only on success. This is the length CheckPackageLayout() expects, so the layout is
  // parsed from signed bytes only.
  if (signedEnd) *signedEnd = t.s1;
  return true;
}

}  // namespace

// Accepts only a regular file with at least one owner permission bit set. An empty file succeeds
// with an empty vector, and `out` is left empty on failure.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0700) == 0 || !S_ISREG(st.st_mode)) return false;
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return false;
  out->assign(static_cast<size_t>(st.st_size), 0);
  if (!out->empty() && fread(out->data(), 1, out->size(), f.get()) != out->size()) {
    out->clear();
    return false;
  }
  return true;
}

// Knuth-Morris-Pratt search that reads the file once, forwards. The match state carries over from
// one buffer to the next, so a marker split across two reads is still found; `pos` is written only
// on a hit.
bool kmp_search_from_file(const std::string& pattern, const std::string& path, long start, long* pos) {
  if (pattern.empty()) return false;
  const size_t m = pattern.size();
  // fail[i] is the length of the longest proper prefix of the pattern that also ends at i. With
  // six dashes before "BEGIN", the sixth mismatches 'B' after five matches, falls back to fail[4]
  // = 4 and matches again, so the hit starts at the second dash.
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f || start < 0 || fseek(f.get(), start, SEEK_SET) != 0) return false;
  size_t matched = 0;
  long offset = start;
  std::vector<char> buf(64 * 1024);
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    for (size_t i = 0; i < got; ++i, ++offset) {
      const char ch = buf[i];
      while (matched > 0 && ch != pattern[matched]) matched = fail[matched - 1];
      if (ch == pattern[matched]) ++matched;
      // `offset` is absolute and stands on the last matched byte: for the 27-character begin
      // marker ending at 1026, the position is 1026 + 1 - 27 = 1000.
      if (matched == m) {
        *pos = offset + 1 - static_cast<long>(m);
        VLOGI("find pattern:%s from file in pos:%ld", pattern.c_str(), *pos);
        return true;
      }
    }
  }
  return false;
}

// Returns a certificate the caller must free, or null if it does not parse or is outside its
// validity period.
X509* load_cert_from_memory(const uint8_t* data, size_t length) {
  if (!data || length == 0) return nullptr;
  // The trailer's certificates stop right after their END line; the PEM reader wants a line end.
  std::string pem(reinterpret_cast<const char*>(data), length);
  pem.push_back('\n');
  // The BIO reads straight from `pem` without copying, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    VLOGE("certificate does not parse");
    return nullptr;
  }
  time_t t = now();
  // X509_cmp_time() returns 0 for a date it cannot read; including 0 in both tests refuses such a
  // certificate.
  if (X509_cmp_time(X509_get0_notBefore(cert), &t) >= 0 || X509_cmp_time(X509_get0_notAfter(cert), &t) <= 0) {
    VLOGE("Load cert fail.");
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool check_cert_serial(X509* cert, const std::string& role, const std::string& developerMin) {
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  BIGNUM* min = nullptr;
  const std::string minText = role == "developer_cert" ? developerMin : "0";
  // Compares as big numbers, not as text: serial 9 is below a minimum of 10, though "9" sorts
  // after "10". A minimum that does not start with a number fails the check.
  bool ok = serial && BN_dec2bn(&min, minText.c_str()) > 0 && BN_cmp(serial, min) >= 0;
  if (!ok) VLOGE("%s serial number is below its minimum", role.c_str());
  BN_free(serial);
  BN_free(min);
  return ok;
}

bool verify_signature(const std::string& path, const SignCheckConfig& config, long* signedEnd) {
  std::vector<uint8_t> root;
  if (!read_whole_file(config.rootCertPath, &root)) {
    VLOGE("load root cert filed!!!");
    return false;
  }
  return verify_ca_and_signagure(root, path, config, signedEnd);
}

}  // namespace velk
