// The identity sessions that the device identity keeps by session id: a discovery session, through
// which a discovering app client verifies peers, and the handshake session (handshake_session.h),
// which runs the signed key agreement with a peer.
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

}  // namespace rux
