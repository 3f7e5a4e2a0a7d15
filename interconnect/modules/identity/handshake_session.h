// One side of the signed key agreement that two devices of one account run before they trust each
// other. Each side shows its device certificate, signs its own ECDH public key followed by the
// peer's with the certificate's key, and sends the signature encrypted under the ECDH secret, so a
// valid signature also proves that the sender holds the secret. Both sides end with the same
// 32-byte secret, the peer's long-term key.
//
// The connecting side (A) sends getClientHello, checks the reply with authServer and sends
// getServerHello as its final message; the accepting side (B) answers the hello with
// onClientHello and getServerHello and checks the final message with authClient.
//
// A signature is accepted only over exactly this exchange's two public keys, the peer's first: a
// relay that runs its own exchange with each side cannot pass one side's signature to the other.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include "HandShakeProto.pb.h"
#include "identity/identity_session.h"

namespace rux {

// Results of the steps, also carried in the message's authStatus.
enum HandShakeStatus : int {
  kHandShakeGeneralSuccess = 0,
  kOnClientHelloSuccess = 1,
  kOnAuthSuccess = 2,
  kAuthClientSuccess = 3,
  kAuthServerSuccess = 4,
  kHandShakeGeneralError = -1,
  kOnClientHelloError = -2,
  kOnAuthError = -3,
  kAuthClientError = -4,
  kAuthServerError = -5,
};

// onClientHello's failures.
enum OnClientHelloResult : int {
  kHelloOk = 0,
  kHelloNoOwnKey = -1,
  kHelloNoCertPrivateKey = -2,
  kHelloNoCertPublicKey = -3,
  kHelloNoPeerKey = -4,
  kHelloNoSharedKey = -5,
  kHelloSignFailed = -6,
  kHelloEncryptFailed = -7,
};

// authServer fails with one code; authClient names what failed.
constexpr int kAuthServerFailed = -149;
enum AuthClientResult : int {
  kAuthClientOk = 0,
  kAuthClientBadCert = -1,
  kAuthClientOtherUid = -2,
  kAuthClientBadSignature = -3,
};

class HandShakeSession : public ZebIdentitySession {
 public:
  HandShakeSession(std::string session_id, int verify_type, IIdentityProvider* identity, ICertRefresher* refresher,
                   ICertProvider* certs, AccountProvider* account)
      : ZebIdentitySession(std::move(session_id), verify_type),
        identity_(identity),
        refresher_(refresher),
        certs_(certs),
        account_(account) {}

  // Loads the own credentials; prepared (authStatus 1) when the device certificate is usable,
  // otherwise a refresh of it is queued.
  void preparedSession();
  uint8_t getAuthStatus() const { return auth_status_; }

  // The message and whether it is complete enough to send.
  std::pair<HandShakeProto::HandShakeMessage, bool> getClientHello() const;
  std::pair<HandShakeProto::HandShakeMessage, bool> getServerHello(int unused = 0) const;

  // B, with the client hello: an OnClientHelloResult.
  int onClientHello(const HandShakeProto::HandShakeMessage& message);
  // A, with B's reply: 0 or kAuthServerFailed.
  int authServer(const HandShakeProto::HandShakeMessage& message);
  // B, with A's final message: an AuthClientResult.
  int authClient(const HandShakeProto::HandShakeMessage& message);

  std::string getSharedKey() const { return data_.sharedKey; }
  IIdentityProvider* getIdentityProvider() const { return identity_; }
  ICertRefresher* getCertRefresher() const { return refresher_; }
  ICertProvider* getCertProvider() const { return certs_; }
  AccountProvider* getAccountProvider() const { return account_; }

 private:
  struct Data {
    std::string certPublicKey;   // raw P-256 point of the certificate key pair
    std::string certPrivateKey;  // its scalar
    std::string publicKey;       // own ECDH public key, DER
    std::string cert2;           // the account's certificate, PEM
    std::string cert3;           // own device certificate, PEM
    std::string sharedKey;       // ECDH secret with the peer
    std::string signature;       // Base64 of the encrypted signature, as sent
    std::string signedData;      // own ECDH public key followed by the peer's
    std::string uid;             // the account uid
    std::string helloPeerKey;    // B: the public key of the client hello
  };

  // Checks the peer certificate against cert2 and the account uid; logs what failed.
  // kAuthClientOk, kAuthClientBadCert or kAuthClientOtherUid.
  int checkPeerCert(const std::string& cert) const;
  // Whether the peer's encrypted signature over signed_data verifies with cert's key under key.
  bool checkPeerSignature(const HandShakeProto::HandShakeMessage& message, const std::string& cert,
                          const std::string& key) const;
  // Signs signed_data with the certificate key and encrypts the signature under key: the Base64
  // text, or empty (logged) with the failing OnClientHelloResult in *failed_step.
  std::string signFor(const std::string& signed_data, const std::string& key, int* failed_step) const;

  Data data_;
  // Process-wide objects, not owned.
  IIdentityProvider* identity_;
  ICertRefresher* refresher_;
  ICertProvider* certs_;
  AccountProvider* account_;
  uint8_t auth_status_ = 0;
};

}  // namespace rux
