// Payload encryption of remote method invocation. Peers of protocol 1.5 or later get the data
// field (number 15) of requests, responses, subscriptions, events and event responses encrypted
// with the long-term key shared with them (AES-256-ECB, PKCS#7); every other field stays readable,
// and commands 0, 1, 7, 9 and 10 are never encrypted. Outbound, the destination's record gives
// the version and key; inbound, the decrypting encryptor finds the peer from the ids inside the
// message.
//
// A data field that cannot be encrypted (a key that is not 32 bytes) stops the send; a received
// message whose peer is unknown or whose data does not decrypt is dropped: neither goes on with
// an emptied field.
#pragma once

#include <memory>
#include <string>

#include "rmi_framework/rmi_controller.h"

namespace rux {

class ServiceManagerV2;

namespace rmi {

class BaseEncryptor {
 public:
  virtual ~BaseEncryptor() = default;
  // False when the payload must not go out / must be dropped; out is then unspecified.
  virtual bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out);
  virtual bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out);
};

class RequestEncryptor : public BaseEncryptor {
 public:
  bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) override;
  bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) override;
};

class ResponseEncryptor : public BaseEncryptor {
 public:
  bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) override;
  bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) override;
};

class EventEncryptor : public BaseEncryptor {
 public:
  bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) override;
  bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) override;
};

class EventNotifyEncryptor : public BaseEncryptor {
 public:
  bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) override;
  bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) override;
};

class EventResponseEncryptor : public BaseEncryptor {
 public:
  bool encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) override;
  bool decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) override;
};

std::shared_ptr<BaseEncryptor> createEncryptor(unsigned cmd);
bool encryptRequestPayload(const AgentEndpointInfo& peer, const SM_Request& req, std::string& out);
bool decryptPayload(ServiceManagerV2* manager, const std::string& payload, unsigned cmd, std::string& out);

// The version rule and the cipher: data unchanged below 1.5 or when empty; false for a key that
// is not 32 bytes or data that does not decrypt.
bool encryptForEndpoint(const AgentEndpointInfo& peer, const std::string& data, std::string& out);
bool decryptForEndpoint(const AgentEndpointInfo& peer, const std::string& data, std::string& out);

// "abc:cli00001" -> "cli00001": a client id longer than 8 characters that holds ':' gives its 8
// characters from position 4; any other stays as it is.
std::string NormaliseClientId(const std::string& clientId);

}  // namespace rmi
}  // namespace rux
