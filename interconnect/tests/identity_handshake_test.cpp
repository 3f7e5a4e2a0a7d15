// The handshake session's own rules over in-memory credentials: what a session sends before its
// steps ran, the order of onClientHello's refusals, a failed step leaving the session as it was,
// an unprepared session asking for a certificate refresh, and a secret with a leading zero byte. The exchange between two devices
// with real certificates is the black-box test_handshake.py.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"
#include "log_sink.h"

namespace {

using rux::log::kError;

struct Fake : rux::IIdentityProvider, rux::ICertProvider, rux::ICertRefresher, rux::AccountProvider {
  Fake() {
    rux::GenerateKeyPair(pub, priv);
    rux::GenerateEcdsaKeyPair(cert_pub, cert_priv);
  }
  std::string getPublicKey() override { return pub; }
  std::string getDHKey(const std::string& peer) override {
    std::string k = rux::GetDHKey(peer, priv);
    return short_secret && !k.empty() ? k.substr(1) : k;
  }
  std::string getIdHash() override { return "abc"; }
  int setVerifyStatus(const std::string&, int) override { return 0; }
  std::pair<std::string, std::string> getKeyPair() override { return {cert_pub, cert_priv}; }
  std::string getCert2() override { return "cert2"; }
  std::string getCert3() override { return cert3; }
  bool isCertValid(const std::string& c) override { return !c.empty(); }
  void refreshCert2Async() override {}
  void refreshCert3Async() override { ++refreshes; }
  bool isLogin() override { return true; }
  std::string getUid() override { return "12345"; }

  std::string pub, priv, cert_pub, cert_priv, cert3 = "cert3";
  bool short_secret = false;
  int refreshes = 0;
};

HandShakeProto::HandShakeMessage HelloFrom(Fake& peer) {
  rux::HandShakeSession a("sid", 1, &peer, nullptr, &peer, &peer);
  a.preparedSession();
  return a.getClientHello().first;
}

TEST(HandShakeSession, NothingToSendBeforeItsSteps) {
  Fake f;
  rux::HandShakeSession s("sid", 3, &f, &f, &f, &f);
  EXPECT_EQ(s.getAuthStatus(), 0);
  EXPECT_FALSE(s.getClientHello().second);
  s.preparedSession();
  EXPECT_EQ(s.getAuthStatus(), 1);
  auto hello = s.getClientHello();
  ASSERT_TRUE(hello.second);
  EXPECT_EQ(hello.first.sessionid(), "sid");
  EXPECT_EQ(hello.first.verifytype(), 3);
  EXPECT_EQ(hello.first.publickey().size(), 91u);
  EXPECT_FALSE(s.getServerHello(0).second);  // no signature yet
}

TEST(HandShakeSession, UnusableCertificateAsksForARefresh) {
  LogSink sink;
  Fake f;
  f.cert3.clear();
  rux::HandShakeSession s("sid", 1, &f, &f, &f, &f);
  s.preparedSession();
  EXPECT_EQ(s.getAuthStatus(), 0);
  EXPECT_EQ(f.refreshes, 1);
  EXPECT_TRUE(sink.has(kError, "HandShakeSession", "preparedSession, cert3 is invalid, refresh asynchronous"));
}

TEST(HandShakeSession, OnClientHelloRefusals) {
  Fake peer;
  const auto hello = HelloFrom(peer);
  struct Case {
    const char* name;
    bool no_key, no_priv, no_pub, short_secret;
    int result;
    const char* line;
  } cases[] = {
      {"own key missing", true, false, false, false, -1, nullptr},
      {"certificate private key missing", false, true, false, false, -2, nullptr},
      {"certificate public key missing", false, false, true, false, -3, nullptr},
      // A secret that is not 32 bytes cannot key AES-256 (the real secret always is 32 bytes).
      {"short secret", false, false, false, true, -7, "Cannot encrypt signature"},
  };
  for (const auto& c : cases) {
    LogSink sink;
    Fake f;
    if (c.no_key) f.pub.clear();
    if (c.no_priv) f.cert_priv.clear();
    if (c.no_pub) f.cert_pub.clear();
    f.short_secret = c.short_secret;
    rux::HandShakeSession s("sid", 1, &f, &f, &f, &f);
    s.preparedSession();
    EXPECT_EQ(s.onClientHello(hello), c.result) << c.name;
    if (c.line) {
      EXPECT_TRUE(sink.has(kError, "HandShakeSession", c.line)) << c.name;
    }
    // A failed step leaves nothing to send and no key.
    EXPECT_FALSE(s.getServerHello(0).second) << c.name;
    EXPECT_EQ(s.getSharedKey(), "") << c.name;
  }

  Fake f;
  rux::HandShakeSession s("sid", 1, &f, &f, &f, &f);
  s.preparedSession();
  ASSERT_EQ(s.onClientHello(hello), 0);
  auto reply = s.getServerHello(0);
  ASSERT_TRUE(reply.second);
  EXPECT_EQ(reply.first.signeddata(), f.pub + peer.pub);
  EXPECT_EQ(reply.first.signature().size(), 108u);
  EXPECT_EQ(s.getSharedKey(), rux::GetDHKey(f.pub, peer.priv));
}

// About one exchange in 256 agrees on a secret whose first byte is zero: it is still 32 bytes, so
// it keys the signature's AES step, and the peer decrypts and verifies what was signed.
TEST(HandShakeSession, SecretWithALeadingZeroByteStillKeysTheSignature) {
  Fake a, b;
  int draws = 0;
  while (rux::GetDHKey(a.pub, b.priv)[0] != '\0' && ++draws < 20000) rux::GenerateKeyPair(a.pub, a.priv);
  ASSERT_EQ(rux::GetDHKey(a.pub, b.priv)[0], '\0') << "no such secret in " << draws << " draws";

  rux::HandShakeSession s("sid", 1, &b, &b, &b, &b);
  s.preparedSession();
  ASSERT_EQ(s.onClientHello(HelloFrom(a)), 0);
  const std::string key = s.getSharedKey();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key, a.getDHKey(b.pub));
  const auto reply = s.getServerHello(0);
  ASSERT_TRUE(reply.second);
  EXPECT_EQ(reply.first.signature().size(), 108u);
  const std::string sig = CryptoUtil::AesDecryptEcb(a.getDHKey(b.pub), base64_decode(reply.first.signature()));
  EXPECT_EQ(rux::EcdsaVerify(b.cert_pub, CryptoUtil::Sha1(reply.first.signeddata()), sig), 0);
}

}  // namespace
