// The handshake message over any bytes: a message that parses writes back bytes that parse to the
// same message, and each step of a prepared session takes it and answers with a result code,
// never a crash (the cryptography runs on whatever key and certificate the input carries).
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "HandShakeProto.pb.h"
#include "base/log/rux_log.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"

namespace {

// Fixed credentials for a session that is ready for every step.
struct Credentials : rux::IIdentityProvider, rux::ICertProvider, rux::AccountProvider {
  Credentials() {
    rux::GenerateKeyPair(pub, priv);
    rux::GenerateEcdsaKeyPair(cert_pub, cert_priv);
  }
  std::string getPublicKey() override { return pub; }
  std::string getDHKey(const std::string& peer) override { return rux::GetDHKey(peer, priv); }
  std::string getIdHash() override { return "abc"; }
  int setVerifyStatus(const std::string&, int) override { return 0; }
  std::pair<std::string, std::string> getKeyPair() override { return {cert_pub, cert_priv}; }
  std::string getCert2() override { return "not a certificate"; }
  std::string getCert3() override { return "own certificate"; }
  bool isLogin() override { return true; }
  std::string getUid() override { return "12345"; }
  std::string pub, priv, cert_pub, cert_priv;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  static Credentials creds;
  (void)quiet;
  HandShakeProto::HandShakeMessage m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::string bytes = m.SerializeAsString();
  HandShakeProto::HandShakeMessage again;
  if (!again.ParseFromString(bytes) || again.SerializeAsString() != bytes) abort();

  rux::HandShakeSession b("s", m.verifytype(), &creds, nullptr, &creds, &creds);
  b.preparedSession();
  if (b.getAuthStatus() != 1) abort();
  const int hello = b.onClientHello(m);
  if (hello > 0 || hello < -7) abort();
  const int client = b.authClient(m);
  if (client > 0 || client < -3) abort();
  rux::HandShakeSession a("s", 1, &creds, nullptr, &creds, &creds);
  a.preparedSession();
  const int server = a.authServer(m);
  if (server != 0 && server != rux::kAuthServerFailed) abort();
  return 0;
}
