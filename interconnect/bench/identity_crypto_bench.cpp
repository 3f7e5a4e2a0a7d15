// The identity's key functions beside the bare mbedtls calls that do the same cryptography, in one
// run: key generation, ECDH, ECDSA signing and verification on P-256. The functions set up and
// seed fresh contexts on every call (no state is shared between threads); the bare rows keep one
// seeded generator and parsed keys, so the difference is the cost of that choice. Compare ratios,
// not absolute figures.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha1.h>

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "identity/pub_key_util.h"

namespace {

// The 64-byte message that the signing and verifying rows share, so their hashing cost is equal.
const std::string kData(64, 'd');

// The global object's constructor runs before main, which BENCHMARK_MAIN supplies, so logging is
// silenced before the first benchmark starts.
struct Quiet {
  Quiet() { rux::log::SetSink([](int, const std::string&, const std::string&) {}); }
} quiet;

// One seeded generator for the bare rows.
struct Rng {
  // The entropy source must be initialised before seeding, which draws from it. The generator
  // keeps a pointer to it for later reseeding, so an Rng must stay where it was built.
  Rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr);
    mbedtls_ctr_drbg_seed(&ctr, mbedtls_entropy_func, &entropy, nullptr, 0);
  }
  // Freed in reverse order, because the generator refers to the entropy context.
  ~Rng() {
    mbedtls_ctr_drbg_free(&ctr);
    mbedtls_entropy_free(&entropy);
  }
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr;
};

void BM_GenerateKeyPair(benchmark::State& state) {
  std::string pub, priv;
  for (auto _ : state) benchmark::DoNotOptimize(rux::GenerateKeyPair(pub, priv));
}

// The group is loaded once and d and q are overwritten in each iteration, so the loop times the
// random private key and the point multiplication, without turning keys into strings.
void BM_BareGenerateKeyPair(benchmark::State& state) {
  Rng rng;
  mbedtls_ecp_group grp;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_ecp_point_init(&q);
  for (auto _ : state) benchmark::DoNotOptimize(mbedtls_ecdh_gen_public(&grp, &d, &q, mbedtls_ctr_drbg_random, &rng.ctr));
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_group_free(&grp);
}

// Both key pairs are made before the loop; only combining the private key of a with the public key
// of b is timed.
void BM_GetDHKey(benchmark::State& state) {
  std::string a_pub, a_priv, b_pub, b_priv;
  rux::GenerateKeyPair(a_pub, a_priv);
  rux::GenerateKeyPair(b_pub, b_priv);
  for (auto _ : state) benchmark::DoNotOptimize(rux::GetDHKey(b_pub, a_priv));
}

// The same combination as in BM_GetDHKey, on keys that are already parsed. The generator is still
// passed in because mbedtls uses it to blind the multiplication.
void BM_BareEcdh(benchmark::State& state) {
  Rng rng;
  mbedtls_ecp_keypair a, b;
  mbedtls_ecp_keypair_init(&a);
  mbedtls_ecp_keypair_init(&b);
  mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &a, mbedtls_ctr_drbg_random, &rng.ctr);
  mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &b, mbedtls_ctr_drbg_random, &rng.ctr);
  mbedtls_mpi z;
  mbedtls_mpi_init(&z);
  for (auto _ : state)
    benchmark::DoNotOptimize(mbedtls_ecdh_compute_shared(&a.grp, &z, &b.Q, &a.d, mbedtls_ctr_drbg_random, &rng.ctr));
  mbedtls_mpi_free(&z);
  mbedtls_ecp_keypair_free(&b);
  mbedtls_ecp_keypair_free(&a);
}

// EcdsaSign is given the message itself, not a digest, so this row includes the hashing.
void BM_EcdsaSign(benchmark::State& state) {
  std::string pub, priv;
  rux::GenerateEcdsaKeyPair(pub, priv);
  for (auto _ : state) benchmark::DoNotOptimize(rux::EcdsaSign(pub, priv, kData));
}

void BM_BareEcdsaSign(benchmark::State& state) {
  Rng rng;
  mbedtls_ecdsa_context key;
  mbedtls_ecdsa_init(&key);
  mbedtls_ecdsa_genkey(&key, MBEDTLS_ECP_DP_SECP256R1, mbedtls_ctr_drbg_random, &rng.ctr);
  unsigned char digest[20], sig[MBEDTLS_ECDSA_MAX_LEN];
  size_t len = 0;
  for (auto _ : state) {
    // Hashed inside the loop to match EcdsaSign, which does it on each call. A SHA-1 digest is 20
    // bytes, the size of the array.
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(kData.data()), kData.size(), digest);
    // The signature is DER-encoded and varies in length, so sig has the largest possible size and
    // len receives the bytes used.
    benchmark::DoNotOptimize(mbedtls_ecdsa_write_signature(&key, MBEDTLS_MD_SHA1, digest, sizeof(digest), sig, &len,
                                                           mbedtls_ctr_drbg_random, &rng.ctr));
  }
  mbedtls_ecdsa_free(&key);
}

// EcdsaVerify takes a digest where EcdsaSign takes the message, so the hash is computed once,
// outside the loop, and is not part of the timing. A result of 0 means the signature is valid.
void BM_EcdsaVerify(benchmark::State& state) {
  std::string pub, priv;
  rux::GenerateEcdsaKeyPair(pub, priv);
  const std::string sig = rux::EcdsaSign(pub, priv, kData), digest = CryptoUtil::Sha1(kData);
  for (auto _ : state) {
    if (rux::EcdsaVerify(pub, digest, sig) != 0) state.SkipWithError("signature did not verify");
  }
}

// Key, signature and digest are made as in BM_EcdsaVerify, so both rows check the same kind of
// input.
void BM_BareEcdsaVerify(benchmark::State& state) {
  std::string pub, priv;
  rux::GenerateEcdsaKeyPair(pub, priv);
  const std::string sig = rux::EcdsaSign(pub, priv, kData), digest = CryptoUtil::Sha1(kData);
  mbedtls_ecdsa_context key;
  mbedtls_ecdsa_init(&key);
  // The public key is parsed once here, so the loop leaves out the parsing that EcdsaVerify
  // repeats on each call.
  rux::LoadEcPublicKey(pub, &key);
  for (auto _ : state) {
    if (mbedtls_ecdsa_read_signature(&key, reinterpret_cast<const unsigned char*>(digest.data()), digest.size(),
                                     reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) != 0)
      state.SkipWithError("signature did not verify");
  }
  mbedtls_ecdsa_free(&key);
}

}  // namespace

// Each function is registered right before its bare counterpart, so the two rows to compare stand
// next to each other in the output, in the same unit.
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGenerateKeyPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetDHKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcdh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcdsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcdsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
