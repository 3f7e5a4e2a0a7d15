// The identity sessions that the device identity keeps by session id: a discovery session, through
// which a discovering app client verifies peers, and a handshake session, which runs the signed
// key agreement with a peer on the identity, certificate store and account module it is given.
#pragma once

#include <string>

#include "identity/account_module.h"
#include "identity/cert_saving_manager.h"

namespace rux {

// What a session needs of the local identity.
class IIdentityProvider {
 public:
  virtual ~IIdentityProvider() = default;
  virtual std::string getPublicKey() = 0;
  virtual std::string getDHKey(const std::string& peer_public_key) = 0;
  virtual std::string getIdHash() = 0;
  virtual int setVerifyStatus(const std::string& id_hash, int status) = 0;
};

// Verify types in use: 1 against the account's device list, 3 by the account character only.
class ZebIdentitySession {
 public:
  ZebIdentitySession(std::string session_id, int verify_type)
      : session_id_(std::move(session_id)), verify_type_(verify_type) {}
  virtual ~ZebIdentitySession() = default;
  const std::string& getSessionId() const { return session_id_; }
  int getVerifyType() const { return verify_type_; }

 private:
  std::string session_id_;
  int verify_type_;
};

class IDiscoverySessionListener {
 public:
  virtual ~IDiscoverySessionListener() = default;
};

class DiscoverySession : public ZebIdentitySession {
 public:
  using ZebIdentitySession::ZebIdentitySession;
  void setListener(IDiscoverySessionListener* listener) { listener_ = listener; }
  IDiscoverySessionListener* getListener() const { return listener_; }

 private:
  IDiscoverySessionListener* listener_ = nullptr;  // not owned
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

  IIdentityProvider* identity() const { return identity_; }
  ICertRefresher* certRefresher() const { return refresher_; }
  ICertProvider* certProvider() const { return certs_; }
  AccountProvider* accountProvider() const { return account_; }

 private:
  // Process-wide objects, not owned.
  IIdentityProvider* identity_;
  ICertRefresher* refresher_;
  ICertProvider* certs_;
  AccountProvider* account_;
};

}  // namespace rux
