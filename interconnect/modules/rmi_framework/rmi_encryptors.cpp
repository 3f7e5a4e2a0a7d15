/*
 * Turns a plain payload into the form a given peer expects, and a received one back into plain
 * form, by rewriting a single data field inside the serialised message. encryptRequestPayload and
 * decryptPayload pick an encryptor by command; it parses the message, passes the field through
 * Crypt and serialises the result. Outbound the caller supplies the peer record, while inbound the
 * encryptor looks it up through the service manager from ids in the message. Version and key both
 * come from that record, so the lookup has to succeed before anything is decrypted. The encryptors
 * hold no state of their own.
 */
#include "rmi_framework/rmi_encryptors.h"

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "rmi_framework/event_subject.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace rux {
namespace rmi {

namespace {

constexpr const char* kEncryptorBaseTag = "RMI_BASE_ENCRYPTOR";

// The peer on the service side of this device: a remote client of a local service.
bool RemoteClientPeer(ServiceManagerV2* manager, const char* tag, const std::string& clientId,
                      const std::string& serviceId, AgentEndpointInfo& peer) {
  // The lookup runs from the local service to its remote client, and each step tolerates a null
  // from the one before, so a missing manager, service or client all end in the same false. The
  // caller's peer is then left untouched.
  std::shared_ptr<ByoServiceAgent> service = manager ? manager->findServiceAgent(serviceId) : nullptr;
  std::shared_ptr<RemoteClient> client = service ? service->findRemoteClient(clientId) : nullptr;
  if (!client) {
    RUX_LOGE(tag, "service %s, find remote_client %s failed, can't decrypt", serviceId.c_str(), clientId.c_str());
    return false;
  }
  peer = client->getInfo();
  return true;
}

// The peer on the client side of this device: the remote service of a local client.
bool RemoteServicePeer(ServiceManagerV2* manager, const char* tag, const std::string& clientId,
                       const std::string& serviceId, AgentEndpointInfo& peer) {
  // Mirror image of RemoteClientPeer: the local client is found first, then the remote service it
  // is bound to. Messages that travel from service to client need this direction.
  std::shared_ptr<RUXClientAgent> client = manager ? manager->findClientAgent(clientId) : nullptr;
  std::shared_ptr<RemoteServiceAgent> service = client ? client->findRemoteService(serviceId) : nullptr;
  if (!service) {
    RUX_LOGE(tag, "client %s, find remote_service %s failed, can't decrypt", clientId.c_str(), serviceId.c_str());
    return false;
  }
  peer = service->getInfo();
  return true;
}

// Encrypts or decrypts the data field of one parsed message in place.
template <class Msg, class Get, class Set>
bool Crypt(bool encrypt, const AgentEndpointInfo& peer, Msg& m, Get get, Set set) {
  // The result goes to a separate string because get returns a reference into the message itself.
  // The field is replaced only on success, so a failure leaves the message as it was parsed.
  std::string data;
  const bool ok = encrypt ? encryptForEndpoint(peer, get(m), data) : decryptForEndpoint(peer, get(m), data);
  if (ok) set(m, data);
  return ok;
}

}  // namespace

std::string NormaliseClientId(const std::string& clientId) {
  // The length test also keeps substr from throwing, since position 4 then exists. "abc:cli1" has
  // 8 characters and stays whole; "abc:client" has 10 and gives "client", so the result can be
  // shorter than 8.
  if (clientId.size() > 8 && clientId.find(':') != std::string::npos) return clientId.substr(4, 8);
  return clientId;
}

bool encryptForEndpoint(const AgentEndpointInfo& peer, const std::string& data, std::string& out) {
  // The version is checked before the key, so a peer below 1.5 needs no ltk at all.
  if (!IsVersionAtLeast15(static_cast<uint32_t>(peer.quv_version))) {
    RUX_LOGI(kEncryptorBaseTag, "version under 1.5, data no need encrypt");
    out = data;
    return true;
  }
  // An empty field stays empty on the wire and needs no key. decryptForEndpoint has the same rule,
  // and the two must stay in step.
  if (data.empty()) {
    out.clear();
    return true;
  }
  // The cipher is told the key has kAesKeySize bytes whatever ltk holds, so the exact size must be
  // established first.
  if (peer.ltk.size() == CryptoUtil::kAesKeySize) {
    auto v = CryptoUtil::AesEncryptEcb(reinterpret_cast<const uint8_t*>(data.data()), static_cast<unsigned>(data.size()),
                                       reinterpret_cast<const uint8_t*>(peer.ltk.data()), CryptoUtil::kAesKeySize);
    if (!v.empty()) {
      out.assign(v.begin(), v.end());
      return true;
    }
  }
  // Reached for a key of the wrong length and for an empty cipher result; the logged ltk length
  // tells the two apart.
  RUX_LOGE(kEncryptorBaseTag, "encrypt input data len %d, ltk len %d", static_cast<int>(data.size()),
           static_cast<int>(peer.ltk.size()));
  return false;
}

bool decryptForEndpoint(const AgentEndpointInfo& peer, const std::string& data, std::string& out) {
  if (!IsVersionAtLeast15(static_cast<uint32_t>(peer.quv_version))) {
    RUX_LOGI(kEncryptorBaseTag, "version under 1.5, data no need decrypt");
    out = data;
    return true;
  }
  if (data.empty()) {
    out.clear();
    return true;
  }
  if (peer.ltk.size() == CryptoUtil::kAesKeySize) {
    auto v = CryptoUtil::AesDecryptEcb(reinterpret_cast<const uint8_t*>(data.data()), static_cast<unsigned>(data.size()),
                                       reinterpret_cast<const uint8_t*>(peer.ltk.data()), CryptoUtil::kAesKeySize);
    // An empty result counts as failure. This does not clash with empty data, which
    // encryptForEndpoint sends as an empty field and which was handled above.
    if (!v.empty()) {
      out.assign(v.begin(), v.end());
      return true;
    }
  }
  RUX_LOGE(kEncryptorBaseTag, "decrypt input data len %d, ltk len %d", static_cast<int>(data.size()),
           static_cast<int>(peer.ltk.size()));
  return false;
}

bool BaseEncryptor::encrypt(const AgentEndpointInfo&, const std::string& payload, std::string& out) {
  RUX_LOGI(kEncryptorBaseTag, "default encryptor, no need encrypt");
  out = payload;
  return true;
}

// The payload passes through byte for byte without being parsed, and the manager is not used.
bool BaseEncryptor::decrypt(ServiceManagerV2*, const std::string& payload, std::string& out) {
  RUX_LOGI(kEncryptorBaseTag, "default encryptor, no need decrypt");
  out = payload;
  return true;
}

// ---- requests: field 15 of RUXRequest; the peer is a remote client of a local service ----

namespace {
// The explicit reference return type matters: without it the lambda would return a copy of the
// whole data field. These pairs let Crypt serve four message types whose accessors have different
// names.
auto kRequestGet = [](const RUXServiceProto::RUXRequest& m) -> const std::string& { return m.request(); };
auto kRequestSet = [](RUXServiceProto::RUXRequest& m, const std::string& d) { m.set_request(d); };
auto kResponseGet = [](const RUXServiceProto::RUXResponse& m) -> const std::string& { return m.response(); };
auto kResponseSet = [](RUXServiceProto::RUXResponse& m, const std::string& d) { m.set_response(d); };
auto kEventGet = [](const RUXServiceProto::RUXEvent& m) -> const std::string& { return m.event(); };
auto kEventSet = [](RUXServiceProto::RUXEvent& m, const std::string& d) { m.set_event(d); };
auto kEventResponseGet = [](const RUXServiceProto::RUXEventResponse& m) -> const std::string& { return m.response(); };
auto kEventResponseSet = [](RUXServiceProto::RUXEventResponse& m, const std::string& d) { m.set_response(d); };
}  // namespace

bool RequestEncryptor::encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXRequest m;
  m.ParseFromString(payload);
  RUX_LOGD("RequestEncryptor", "before encrypt, data size %d", static_cast<int>(m.request().size()));
  if (!Crypt(true, peer, m, kRequestGet, kRequestSet)) return false;
  RUX_LOGD("RequestEncryptor", "after encrypt, data size %d", static_cast<int>(m.request().size()));
  out = m.SerializeAsString();
  return true;
}

bool RequestEncryptor::decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXRequest m;
  m.ParseFromString(payload);
  RUX_LOGD("RequestEncryptor", "client_id %s", m.clientid().c_str());
  AgentEndpointInfo peer;
  // The ids are readable here because only the data field is encrypted. An unknown client fails
  // the message even when its data is empty or was sent in plain form, since the version itself
  // comes from the peer record.
  if (!RemoteClientPeer(manager, "RequestEncryptor", m.clientid(), m.serviceid(), peer)) return false;
  if (!Crypt(false, peer, m, kRequestGet, kRequestSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool ResponseEncryptor::encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXResponse m;
  m.ParseFromString(payload);
  if (!Crypt(true, peer, m, kResponseGet, kResponseSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool ResponseEncryptor::decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXResponse m;
  m.ParseFromString(payload);
  AgentEndpointInfo peer;
  // A response arrives on the client's device, so the peer is the remote service. The client id is
  // normalised before the search for the local client agent; requests use theirs as it stands.
  if (!RemoteServicePeer(manager, "ResponseEncryptor", NormaliseClientId(m.clientid()), m.serviceid(), peer))
    return false;
  if (!Crypt(false, peer, m, kResponseGet, kResponseSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool EventEncryptor::encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) {
  auto parts = event::splitEventPayload(payload);
  RUX_LOGD("EventEncryptor", "before encrypt, data size %d", static_cast<int>(parts.second.event().size()));
  if (!Crypt(true, peer, parts.second, kEventGet, kEventSet)) return false;
  RUX_LOGD("EventEncryptor", "after encrypt, data size %d", static_cast<int>(parts.second.event().size()));
  // The client id prefix goes back in front unencrypted, because the receiving side needs it to
  // find the key.
  out = parts.first + parts.second.SerializeAsString();
  return true;
}

bool EventEncryptor::decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) {
  auto parts = event::splitEventPayload(payload);
  RUX_LOGD("EventEncryptor", "client_id %s", parts.first.c_str());
  AgentEndpointInfo peer;
  // Subscriptions carry the client id in the prefix, not in the event, so it is taken from
  // parts.first.
  if (!RemoteClientPeer(manager, "EventEncryptor", parts.first, parts.second.serviceid(), peer)) return false;
  if (!Crypt(false, peer, parts.second, kEventGet, kEventSet)) return false;
  out = parts.first + parts.second.SerializeAsString();
  return true;
}

// A notification is a bare RUXEvent without the prefix that subscriptions have. The
// clientidforencrypt field is not filled in here; the payload must already contain it for the
// receiver to look up the key.
bool EventNotifyEncryptor::encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXEvent m;
  m.ParseFromString(payload);
  if (!Crypt(true, peer, m, kEventGet, kEventSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool EventNotifyEncryptor::decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXEvent m;
  m.ParseFromString(payload);
  // Without this id there is no client to search for, so this test must precede the lookup. The
  // original bytes are handed on, not a reserialised copy.
  if (m.clientidforencrypt().empty()) {
    RUX_LOGI("EventNotifyEncryptor", "message received from version under 1.5, return directly");
    out = payload;
    return true;
  }
  AgentEndpointInfo peer;
  if (!RemoteServicePeer(manager, "EventNotifyEncryptor", NormaliseClientId(m.clientidforencrypt()), m.serviceid(),
                         peer))
    return false;
  if (!Crypt(false, peer, m, kEventGet, kEventSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool EventResponseEncryptor::encrypt(const AgentEndpointInfo& peer, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXEventResponse m;
  m.ParseFromString(payload);
  if (!Crypt(true, peer, m, kEventResponseGet, kEventResponseSet)) return false;
  out = m.SerializeAsString();
  return true;
}

bool EventResponseEncryptor::decrypt(ServiceManagerV2* manager, const std::string& payload, std::string& out) {
  RUXServiceProto::RUXEventResponse m;
  m.ParseFromString(payload);
  RUX_LOGD("EventResponseEncryptor", "client_id %s", m.clientid().c_str());
  AgentEndpointInfo peer;
  // Despite being a response, this message travels from client to service, so the peer is looked
  // up as a remote client, as for a request.
  if (!RemoteClientPeer(manager, "EventResponseEncryptor", m.clientid(), m.serviceid(), peer)) return false;
  if (!Crypt(false, peer, m, kEventResponseGet, kEventResponseSet)) return false;
  out = m.SerializeAsString();
  return true;
}

std::shared_ptr<BaseEncryptor> createEncryptor(unsigned cmd) {
  switch (cmd) {
    case REQUEST:
      return std::make_shared<RequestEncryptor>();
    case RESPONSE:
      return std::make_shared<ResponseEncryptor>();
    case EVENT_SUBSCRIBE:
    // Both commands share one encryptor because their payloads have the same layout, a client id
    // followed by a RUXEvent.
    case EVENT_UNSUBSCRIBE:
      return std::make_shared<EventEncryptor>();
    case EVENT_NOTIFY:
      return std::make_shared<EventNotifyEncryptor>();
    case NOTIFY_EVENT_RESPONSE:
      return std::make_shared<EventResponseEncryptor>();
    // Also takes any value outside the known commands, so the result is never null and callers can
    // use it directly.
    default:
      return std::make_shared<BaseEncryptor>();
  }
}

bool encryptRequestPayload(const AgentEndpointInfo& peer, const SM_Request& req, std::string& out) {
  // The request's own payload stays in plain form; only out receives the encrypted message.
  return createEncryptor(req.cmd)->encrypt(peer, req.payload, out);
}

bool decryptPayload(ServiceManagerV2* manager, const std::string& payload, unsigned cmd, std::string& out) {
  // The command decides which message type the payload is parsed as, so it must be the one the
  // sender encrypted under.
  return createEncryptor(cmd)->decrypt(manager, payload, out);
}

}  // namespace rmi
}  // namespace rux
