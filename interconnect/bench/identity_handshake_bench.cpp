// One whole signed key agreement, both roles in this process (client hello, reply, final message,
// each serialized and parsed), beside the bare key and certificate operations it performs, in the
// same run: two ECDH secrets, two ECDSA signatures and two verifications, two certificate
// signature checks, and the uid and key read from the peer certificate twice. The row
// "OperationsOnly" runs exactly those calls in sequence; the exchange's excess over it is the
// protocol's own work (protobuf, AES, Base64, bookkeeping). Certificates come from
// tests/identity_pki.sh (openssl): both devices present the same device certificate.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include "HandShakeProto.pb.h"
#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"
#include "testing/support/source_path.h"
#include "testing/support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Pki {
  std::string ca, dev, cert_pub, cert_priv;
  Pki() {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    test_support::TempDir dir("ruxhsbench");
    const std::string src = source_path(__FILE__);
    const std::string script = src.substr(0, src.rfind("/bench/")) + "/tests/identity_pki.sh " + dir.path();
    if (system(script.c_str()) != 0) abort();
    ca = ReadFile(dir.path() + "/ca.pem");
    dev = ReadFile(dir.path() + "/dev.pem");
    // The device key as the certificate store keeps it: raw point and scalar.
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const std::string key = ReadFile(dir.path() + "/dev.key");
    if (mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(key.c_str()), key.size() + 1, nullptr, 0) != 0)
      abort();
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk);
    rux::PubKeyUtil::WriteEcPoint(ec, cert_pub);
    cert_priv.resize(mbedtls_mpi_size(&ec->d));
    mbedtls_mpi_write_binary(&ec->d, reinterpret_cast<unsigned char*>(&cert_priv[0]), cert_priv.size());
    mbedtls_pk_free(&pk);
  }
};

const Pki& pki() {
  static Pki p;
  return p;
}

// One device: its own ECDH key pair, the shared device certificate, account uid 12345.
struct Device : rux::IIdentityProvider, rux::ICertProvider, rux::AccountProvider {
  Device() { rux::GenerateKeyPair(pub, priv); }
  std::string getPublicKey() override { return pub; }
  std::string getDHKey(const std::string& peer) override { return rux::GetDHKey(peer, priv); }
  std::string getIdHash() override { return "abc"; }
  int setVerifyStatus(const std::string&, int) override { return 0; }
  std::pair<std::string, std::string> getKeyPair() override { return {pki().cert_pub, pki().cert_priv}; }
  std::string getCert2() override { return pki().ca; }
  std::string getCert3() override { return pki().dev; }
  bool isLogin() override { return true; }
  std::string getUid() override { return "12345"; }
  std::string pub, priv;
};

HandShakeProto::HandShakeMessage Travel(const HandShakeProto::HandShakeMessage& m) {
  HandShakeProto::HandShakeMessage out;
  out.ParseFromString(m.SerializeAsString());
  return out;
}

void BM_WholeExchange(benchmark::State& state) {
  Device da, db;
  for (auto _ : state) {
    rux::HandShakeSession a("s", 1, &da, nullptr, &da, &da);
    rux::HandShakeSession b("s", 1, &db, nullptr, &db, &db);
    a.preparedSession();
    b.preparedSession();
    if (b.onClientHello(Travel(a.getClientHello().first)) != 0) state.SkipWithError("onClientHello");
    if (a.authServer(Travel(b.getServerHello().first)) != 0) state.SkipWithError("authServer");
    if (b.authClient(Travel(a.getServerHello().first)) != 0) state.SkipWithError("authClient");
    if (a.getSharedKey() != b.getSharedKey()) state.SkipWithError("keys differ");
  }
}

void BM_OperationsOnly(benchmark::State& state) {
  Device da, db;
  const std::string data = da.pub + db.pub;
  const std::string sig = rux::EcdsaSign(pki().cert_pub, pki().cert_priv, data);
  const std::string digest = CryptoUtil::Sha1(data);
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      benchmark::DoNotOptimize(rux::GetDHKey(db.pub, da.priv));
      benchmark::DoNotOptimize(rux::EcdsaSign(pki().cert_pub, pki().cert_priv, data));
      benchmark::DoNotOptimize(rux::VerifyCertSignature(pki().ca, pki().dev));
      benchmark::DoNotOptimize(rux::GetUidFromCert(pki().dev));
      benchmark::DoNotOptimize(rux::EcdsaVerify(rux::GetPublicKeyFromCert(pki().dev), digest, sig));
    }
  }
}

void BM_GetDHKey(benchmark::State& state) {
  Device da, db;
  for (auto _ : state) benchmark::DoNotOptimize(rux::GetDHKey(db.pub, da.priv));
}

void BM_EcdsaSign(benchmark::State& state) {
  const std::string data(182, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(rux::EcdsaSign(pki().cert_pub, pki().cert_priv, data));
}

void BM_EcdsaVerify(benchmark::State& state) {
  const std::string data(182, 'd');
  const std::string sig = rux::EcdsaSign(pki().cert_pub, pki().cert_priv, data);
  const std::string digest = CryptoUtil::Sha1(data);
  for (auto _ : state) benchmark::DoNotOptimize(rux::EcdsaVerify(pki().cert_pub, digest, sig));
}

void BM_VerifyCertSignature(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rux::VerifyCertSignature(pki().ca, pki().dev));
}

void BM_ReadPeerCertificate(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(rux::GetUidFromCert(pki().dev));
    benchmark::DoNotOptimize(rux::GetPublicKeyFromCert(pki().dev));
  }
}

}  // namespace

BENCHMARK(BM_WholeExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OperationsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDHKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyCertSignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPeerCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
