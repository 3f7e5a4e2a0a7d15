// The CoAP governor towards peer governors: the client table and the remote attribute operations.
#include <nlohmann/json.hpp>

#include "CoapMessageProto.pb.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "common/app_types.h"
#include "governor/coap/coap_answers.h"
#include "governor/coap/coap_governor.h"
#include "governor/coap/coap_query.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"

namespace rux {
namespace {

// Keeps one CoapClient per endpoint key in clients_ and turns read, write, notify and subscription
// calls into blocking CoAP requests to a peer. ConnectService has to come before reads, writes and
// subscription changes, which look their client up by app id and peer; notifying builds its own
// client. Peers that pass IsEndpointVersion15OrHigher get a protobuf message posted to one entry
// resource. Other peers get a URI per attribute, so a write or subscription first asks them for
// the attribute's handle through FindAttribute. remoteAttributes_ records the subscriptions
// against which incoming notifications are matched. The table locks are released before a request
// goes out.
constexpr const char* kCoapGovernorClientTag = "CoapGovernor";
constexpr const char* kEntry = "32";
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;  // "handle -1": the peer has not told one yet

using coapgov::CoapClient;
using coapgov::kRequestWaitMs;

// Guards MakeCoapEndpoint and PeerBase, which dereference the peer without a check of their own.
// It proves only that an ip and a port are recorded, not that the peer can be reached.
bool CheckEndpoint(const std::shared_ptr<Endpoint>& peer) {
  if (!peer) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint is null");
    return false;
  }
  BonjourServiceInfo record = peer->getBonjourService();
  if (record.ip().empty() || record.port().empty()) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint ip:%s, port:%s", record.ip().c_str(), record.port().c_str());
    return false;
  }
  return true;
}

// The key of the object built here indexes the client table. Connect, disconnect and lookup all
// come through this function, so they form the key from the same three inputs.
std::shared_ptr<coapgov::CoapEndpoint> MakeCoapEndpoint(int app_id, const std::shared_ptr<Endpoint>& peer) {
  BonjourServiceInfo record = peer->getBonjourService();
  return std::make_shared<coapgov::CoapEndpoint>(app_id, record.ip(), record.port());
}

// The result ends in a slash, so callers append a resource name without a leading one.
std::string PeerBase(const std::shared_ptr<Endpoint>& peer) {
  BonjourServiceInfo record = peer->getBonjourService();
  return "coap://" + record.ip() + ":" + record.port() + "/";
}

// Packs the service number into the upper 16 bits and the characteristic number into the lower 16:
// 0x1234 and 0x0005 give 0x12340005. The mask keeps a wider or negative characteristic number out
// of the upper half. A service number from 0x8000 up makes the result negative, so a reader must
// cast back to unsigned before shifting.
int32_t TargetId(const Attribute& attribute) {
  return static_cast<int32_t>(static_cast<uint32_t>(attribute.serviceNumber) << 16 |
                              (static_cast<uint32_t>(attribute.characteristicNumber) & 0xFFFF));
}

}  // namespace

// The flag, not the text, marks the hash as set, so an empty string also replaces the identity's
// own hash.
void CoapGovernor::SetLocalIdHash(const std::string& id_hash) {
  std::lock_guard<std::mutex> guard(idHashLock_);
  localIdHash_ = id_hash;
  localIdHashSet_ = true;
}

// Prefers the hash given to SetLocalIdHash and otherwise asks ZebIdentity on each call. The inner
// scope ends the lock first, so idHashLock_ is not held while the identity singleton runs.
std::string CoapGovernor::LocalIdHash() {
  {
    std::lock_guard<std::mutex> guard(idHashLock_);
    if (localIdHashSet_) return localIdHash_;
  }
  return ZebIdentity::getInstance().getShortIdHash();
}

size_t CoapGovernor::ClientCount() {
  std::lock_guard<std::mutex> guard(clientLock_);
  return clients_.size();
}

// Uses find rather than operator[], so asking about an unknown peer returns 0 without adding an
// empty entry that would look like a subscription.
size_t CoapGovernor::RemoteAttributeCount(const std::shared_ptr<Endpoint>& peer) {
  std::lock_guard<std::mutex> guard(remoteAttrLock_);
  auto it = remoteAttributes_.find(peer);
  return it == remoteAttributes_.end() ? 0 : it->second.size();
}

// Returns kOk even when the endpoint is refused and no client is stored. The result therefore does
// not prove that a client exists; a later ReadAttribute or WriteAttribute reports its absence with
// kFailed.
int CoapGovernor::ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "ConnectService");
  if (!CheckEndpoint(peer)) return governor_result::kOk;
  auto endpoint = MakeCoapEndpoint(app_id, peer);
  // The client is built outside the lock (its set-up runs on its own thread); the one it replaces
  // goes when its last holder lets go.
  auto client = std::make_shared<CoapClient>(endpoint);
  // Declared outside the locked scope so that, if this is the last holder, the old client is
  // destroyed after clientLock_ is released and cannot stall other users of the table.
  std::shared_ptr<CoapClient> replaced;
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    RUX_LOGI(kCoapGovernorClientTag, "create coap client by (%s)", endpoint->key.c_str());
    // operator[] creates an empty slot for a new key, so a first connect and a reconnect share one
    // path; on a first connect, replaced simply ends up null.
    auto& slot = clients_[endpoint->key];
    replaced = std::move(slot);
    slot = std::move(client);
  }
  return governor_result::kOk;
}

// The app id and peer must give the same key as at ConnectService. An unknown key changes nothing
// and still returns kOk, so a repeated disconnect does no harm.
int CoapGovernor::DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "DisconnectService");
  if (!CheckEndpoint(peer)) return governor_result::kOk;
  std::string key = MakeCoapEndpoint(app_id, peer)->key;
  RUX_LOGI(kCoapGovernorClientTag, "destroy coap client by key(%s)", key.c_str());
  // Outlives the lock for the same reason as in ConnectService. A request running on another
  // thread holds its own shared_ptr, so removing the entry does not destroy the client under it.
  std::shared_ptr<CoapClient> gone;
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    auto it = clients_.find(key);
    if (it != clients_.end()) {
      gone = std::move(it->second);
      clients_.erase(it);
    }
  }
  return governor_result::kOk;
}

// "Connected" means only that the table has an entry for this key. The peer must already have
// passed CheckEndpoint. The returned shared_ptr keeps the client alive through the caller's
// request even if DisconnectService removes it meanwhile.
std::shared_ptr<CoapClient> CoapGovernor::FindConnectedCoapClient(int app_id, const std::shared_ptr<Endpoint>& peer) {
  std::string key = MakeCoapEndpoint(app_id, peer)->key;
  std::lock_guard<std::mutex> guard(clientLock_);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    RUX_LOGI(kCoapGovernorClientTag, "not fond coap client by %s in existing coap client table", key.c_str());
    return nullptr;
  }
  return it->second;
}

// Posts a batch of exactly one message. The type is 0 for a read, 1 for a write and 2 for a
// notification, the values OnRequestProtoMessagesHandle switches on. The return value is that of
// SyncRequest; pass a null answer when the reply body is of no interest.
int CoapGovernor::SendMessageRequest(const std::shared_ptr<CoapClient>& client, const std::shared_ptr<Endpoint>& peer,
                                     int type, int32_t target, const std::vector<uint8_t>& value, const char* name,
                                     std::string* answer) {
  CoapMessageProto::CoapMessages messages;
  auto* message = messages.add_messages();
  message->set_coapmessagetype(type);
  message->set_coapmessagetargetid(target);
  // Built from an iterator range, so zero bytes in the value survive.
  message->set_coapmessagevalue(std::string(value.begin(), value.end()));
  // The receiving handler takes the sender's address from its session, so no ip has to be told
  // here.
  message->set_coapmessageip(0);
  // This governor's own port. The receiver builds its requester endpoint from it, because the port
  // the request leaves from belongs to the client socket.
  message->set_coapmessageport(port_);
  message->set_coapmessageidhash(LocalIdHash());
  std::string body = messages.SerializeAsString();
  std::string uri = PeerBase(peer) + kEntry;
  RUX_LOGD(kCoapGovernorClientTag, "%s uri: %s", name, uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kPost, reinterpret_cast<const uint8_t*>(body.data()),
                                body.size(), context);
  // Handed over whatever the result was, so callers must check the return value before using the
  // answer.
  if (answer) *answer = std::move(context->responseData);
  return ret;
}

// Asks the peer for the handle and properties behind a uuid and writes them into the given
// attribute. A nonzero result is either SyncRequest's code or the parser's. Since the handle and
// the result are set independently, callers preset the handle to kNoHandle and test it afterwards.
int CoapGovernor::FindAttribute(const std::shared_ptr<CoapClient>& client, const std::shared_ptr<Endpoint>& peer,
                                const std::shared_ptr<Attribute>& attribute) {
  RUX_LOGI(kCoapGovernorClientTag, "FindAttribute");
  if (!client || !attribute || !CheckEndpoint(peer)) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint is invalid!");
    return governor_result::kFailed;
  }
  std::string uri = PeerBase(peer) + "gatt-characteristics?uuid=" + attribute->uuid;
  RUX_LOGD(kCoapGovernorClientTag, "FindAttribute uri: %s", uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kGet, nullptr, 0, context);
  if (ret != 0) {
    RUX_LOGE(kCoapGovernorClientTag, "FindAttribute SyncRequest res %d", ret);
    return ret;
  }
  uint32_t handle = 0;
  int properties = 0;
  bool has_handle = false;
  int result = coapgov::ParseFindAnswer(context->responseData, &handle, &properties, &has_handle);
  // Taken whenever the answer carries one, even if the answer as a whole is not kAnswerOk; the
  // properties need the full success.
  if (has_handle) attribute->handle = handle;
  if (result == coapgov::kAnswerOk) attribute->properties = properties;
  return result;
}

// Fills the attribute's value from the peer in one of two ways: a type 0 message for newer peers,
// a GET by uuid for the others. The GET needs no handle beforehand, so no FindAttribute call
// precedes it, and the answer may bring the handle along.
int CoapGovernor::ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "ReadAttribute");
  if (!attribute || !CheckEndpoint(peer)) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint is invalid!");
    return governor_result::kFailed;
  }
  auto client = FindConnectedCoapClient(attribute->appId, peer);
  if (!client) {
    RUX_LOGW(kCoapGovernorClientTag, "findConnectedCoapClient is null");
    return governor_result::kFailed;
  }
  if (IsEndpointVersion15OrHigher(peer)) {
    int32_t target = TargetId(*attribute);
    RUX_LOGD(kCoapGovernorClientTag, "%s, appId = 0x%x, attr id = 0x%x, target id = 0x%x", "ReadAttribute",
             static_cast<unsigned>(attribute->serviceNumber), static_cast<unsigned>(attribute->characteristicNumber),
             static_cast<unsigned>(target));
    std::string answer;
    int ret = SendMessageRequest(client, peer, 0, target, {}, "ReadAttribute", &answer);
    if (ret != 0) return ret;
    std::string value;
    // A reply without a readable value leaves the attribute's earlier value in place, and the call
    // still returns kOk.
    if (coapgov::ReadSingleResponseValue(answer, &value)) attribute->setValue(value);
    return governor_result::kOk;
  }
  std::string uri = PeerBase(peer) + "gatt-characteristics-value?uuid=" + attribute->uuid;
  RUX_LOGD(kCoapGovernorClientTag, "ReadAttribute uri: %s", uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kGet, nullptr, 0, context);
  RUX_LOGD(kCoapGovernorClientTag, "CoapGovernor reqContext->data.size() = %zu", context->responseData.size());
  // Here a request error and an empty body both become kFailed, whereas the message path above
  // passes SyncRequest's own code on.
  if (ret != 0 || context->responseData.empty()) {
    RUX_LOGE(kCoapGovernorClientTag, "CoapGovernor ReadAttribute SyncRequest failed!");
    return governor_result::kFailed;
  }
  uint32_t handle = 0;
  std::vector<uint8_t> value;
  bool has_handle = false;
  int result = coapgov::ParseReadAnswer(context->responseData, &handle, &value, &has_handle);
  if (has_handle) attribute->handle = handle;
  // The old value is replaced only by a fully parsed answer; on another result it stays as it was.
  if (result == coapgov::kAnswerOk) attribute->value = std::move(value);
  return result;
}

// Newer peers take the write in one request. Older ones address attributes by handle, so the
// handle is fetched first and the value then put to the write resource named after it.
int CoapGovernor::WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "WriteAttribute");
  if (!attribute || !CheckEndpoint(peer)) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint is invalid!");
    return governor_result::kFailed;
  }
  auto client = FindConnectedCoapClient(attribute->appId, peer);
  if (!client) {
    RUX_LOGW(kCoapGovernorClientTag, "findConnectedCoapClient is null");
    return governor_result::kFailed;
  }
  if (IsEndpointVersion15OrHigher(peer)) {
    // The target comes from the uuid here, not from the two number fields that TargetId reads.
    // With high 1 and low 2 it is 0x00010002, or 65538.
    uint16_t high = 0, low = 0;
    ParseUuidIds(attribute->uuid, high, low);
    int32_t target = static_cast<int32_t>(static_cast<uint32_t>(high) << 16 | low);
    RUX_LOGD(kCoapGovernorClientTag, "%s, appId = 0x%x, attr id = 0x%x, target id = 0x%x", "WriteAttribute", high, low,
             static_cast<unsigned>(target));
    int ret = SendMessageRequest(client, peer, 1, target, attribute->value, "WriteAttribute", nullptr);
    RUX_LOGD(kCoapGovernorClientTag, "write attribute res:%d", ret);
    return ret;
  }
  // A separate object takes the lookup's result, so the caller's attribute keeps its own handle
  // and properties.
  auto probe = std::make_shared<Attribute>(attribute->uuid);
  // Must be set before the lookup: FindAttribute leaves the handle alone when the peer tells none,
  // and this value then shows it.
  probe->handle = kNoHandle;
  if (FindAttribute(client, peer, probe) != 0)
    RUX_LOGE(kCoapGovernorClientTag, "CoapGovernor WriteAttribute FindAttribute failed!");
  // The handle alone decides. A lookup that returned an error but still delivered a handle goes on
  // to the write.
  if (probe->handle == kNoHandle) return kInvalidHandle;
  // role=client makes the peer treat this as a write to one of its own attributes; the port tells
  // it where this governor listens.
  std::string uri =
      PeerBase(peer) + coapgov::WriteResourceName(probe->handle) + "?role=client&port=" + std::to_string(port_);
  RUX_LOGD(kCoapGovernorClientTag, "WriteAttribute uri: %s", uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kPut, attribute->value.data(), attribute->value.size(),
                                context);
  RUX_LOGD(kCoapGovernorClientTag, "write attribute res:%d", ret);
  return ret;
}

// Sends the caller's value under the handle of the local attribute registered with the same uuid.
// An unregistered uuid gives kNoLocalAttribute, and a registered one without a valid handle gives
// kInvalidHandle; neither causes any network traffic.
int CoapGovernor::NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "NotifyAttribute");
  if (!attribute || attribute->uuid.empty()) {
    RUX_LOGW(kCoapGovernorClientTag, "NotifyAttribute attr && !attr->getUuid().empty() return -2");
    return kNoLocalAttribute;
  }
  {
    std::lock_guard<std::mutex> guard(localAttrLock_);
    auto it = localAttributes_.find(attribute->uuid);
    if (it == localAttributes_.end()) {
      RUX_LOGW(kCoapGovernorClientTag, "NotifyAttribute mLocalGattServer.find else return -2");
      return kNoLocalAttribute;
    }
    // The handle is unsigned and the constant is an int, hence the cast before comparing.
    if (it->second->handle == static_cast<uint32_t>(kInvalidHandle)) {
      RUX_LOGW(kCoapGovernorClientTag, "NotifyAttribute handle RUX_COAP_INVALID_HANDLE");
      return kInvalidHandle;
    }
    // Copied while the lock is held, so the blocking request that follows runs without
    // localAttrLock_.
    attribute->handle = it->second->handle;
  }
  return NotifyAttributeRequest(attribute, peer);
}

// Relies on NotifyAttribute having checked that the attribute is not null and its uuid not empty,
// and having filled in the handle. It can notify a peer for which ConnectService never ran.
int CoapGovernor::NotifyAttributeRequest(const std::shared_ptr<Attribute>& attribute,
                                         const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kCoapGovernorClientTag, "NotifyAttributeRequest");
  if (!CheckEndpoint(peer)) {
    RUX_LOGE(kCoapGovernorClientTag, "endpoint is invalid!");
    return governor_result::kFailed;
  }
  // A short-lived client of its own, not in the client table.
  int app_id = static_cast<int>(strtol(attribute->uuid.substr(0, 4).c_str(), nullptr, 16));
  // The app id is read from the first four characters of the uuid as hex: "00ab" gives 171, and
  // text that does not start with a hex digit gives 0.
  auto client = std::make_shared<CoapClient>(MakeCoapEndpoint(app_id, peer));
  int ret;
  if (IsEndpointVersion15OrHigher(peer)) {
    int32_t target = TargetId(*attribute);
    RUX_LOGD(kCoapGovernorClientTag, "%s, appId = 0x%x, attr id = 0x%x, target id = 0x%x", "NotifyAttribute",
             static_cast<unsigned>(attribute->serviceNumber), static_cast<unsigned>(attribute->characteristicNumber),
             static_cast<unsigned>(target));
    RUX_LOGI(kCoapGovernorClientTag, "NotifyAttributeRequest uri: %s", (PeerBase(peer) + kEntry).c_str());
    ret = SendMessageRequest(client, peer, 2, target, attribute->value, "NotifyAttribute", nullptr);
  } else {
    // role=server sends the peer to its subscription table instead of its own attributes. It finds
    // the entry by address and by this port, so port_ must equal the port in the record the peer
    // subscribed with.
    std::string uri =
        PeerBase(peer) + coapgov::WriteResourceName(attribute->handle) + "?role=server&port=" + std::to_string(port_);
    RUX_LOGI(kCoapGovernorClientTag, "NotifyAttributeRequest uri: %s", uri.c_str());
    auto context = std::make_shared<coapgov::RequestContext>();
    ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kPut, attribute->value.data(), attribute->value.size(),
                              context);
  }
  RUX_LOGI(kCoapGovernorClientTag, "notify attribute request res:%d", ret);
  return ret;
}

// Subscribes to an older peer's attribute. The order matters: the handle is needed for both
// resource names, and the table entry and local resource must exist before the peer is told, since
// its first notification may arrive at once.
int CoapGovernor::SetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "SetAttributeNotification");
  if (!attribute || !CheckEndpoint(peer)) return governor_result::kFailed;
  if (IsEndpointVersion15OrHigher(peer)) {
    // Such peers notify as messages, without a subscription.
    RUX_LOGI(kCoapGovernorClientTag, "higher version(%d.%d) skip set attribute notification", peer->verMajor,
             peer->verMinor);
    return governor_result::kOk;
  }
  auto client = FindConnectedCoapClient(attribute->appId, peer);
  if (!client) {
    RUX_LOGE(kCoapGovernorClientTag, "find connected coap client is null");
    return governor_result::kFailed;
  }
  // Clears a handle left from earlier use, which could otherwise pass for the peer's answer.
  attribute->handle = kNoHandle;
  if (FindAttribute(client, peer, attribute) != 0) RUX_LOGE(kCoapGovernorClientTag, "find attribute failed!");
  if (attribute->handle == kNoHandle) {
    RUX_LOGE(kCoapGovernorClientTag, "invalid handle");
    return kInvalidHandle;
  }
  {
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    auto it = remoteAttributes_.find(peer);
    if (it == remoteAttributes_.end()) {
      // Stores the caller's own object, not a copy: DispatchWrite later sets the notified value on
      // it and hands it to the callback.
      remoteAttributes_[peer].push_back(attribute);
      RUX_LOGI(kCoapGovernorClientTag, "add new endpoint, attr:%s, endpoint ip:%s", attribute->uuid.c_str(),
               peer->getBonjourService().ip().c_str());
    } else {
      bool present = false;
      // Duplicates are recognised by handle. Finding one only skips the insertion; the resource
      // registration and the request to the peer still follow.
      for (const auto& known : it->second) present = present || known->handle == attribute->handle;
      if (present) {
        RUX_LOGI(kCoapGovernorClientTag, "the same attribute already exists, ignore it");
      } else {
        it->second.push_back(attribute);
        RUX_LOGI(kCoapGovernorClientTag, "new attribute added to attribute list of endpoint mapping");
      }
    }
  }
  // The peer's notifications arrive at this resource.
  RegisterUriSource(coapgov::WriteResourceName(attribute->handle), kWriteSource);
  // Two resources take part: the peer's notify resource receives this request, while the values
  // later arrive at the local write resource registered above.
  std::string uri = PeerBase(peer) + coapgov::NotifyResourceName(attribute->handle) + "?notify=1";
  RUX_LOGI(kCoapGovernorClientTag, "set notification uri: %s", uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kPut, nullptr, 0, context);
  RUX_LOGI(kCoapGovernorClientTag, "res:%d", ret);
  return ret;
}

// Reverses SetAttributeNotification: the table entry goes first, then the local resource, and the
// peer is told last. A failed lookup returns before any of these steps, so the subscription is
// then left whole.
int CoapGovernor::UnsetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kCoapGovernorClientTag, "%s:", "UnsetAttributeNotification");
  if (!attribute || !CheckEndpoint(peer)) return governor_result::kFailed;
  if (IsEndpointVersion15OrHigher(peer)) {
    RUX_LOGI(kCoapGovernorClientTag, "higher version(%d.%d) skip set attribute notification", peer->verMajor,
             peer->verMinor);
    return governor_result::kOk;
  }
  auto client = FindConnectedCoapClient(attribute->appId, peer);
  if (!client) {
    RUX_LOGE(kCoapGovernorClientTag, "find connected coap client is null");
    return governor_result::kFailed;
  }
  {
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    // Checked before the lookup so that a peer without subscriptions costs no request.
    if (remoteAttributes_.find(peer) == remoteAttributes_.end()) {
      RUX_LOGE(kCoapGovernorClientTag, "attr:%s, not found endpoint(%s):%p in remote gatt server!",
               attribute->uuid.c_str(), peer->getBonjourService().ip().c_str(), static_cast<void*>(peer.get()));
      return kNotFound;
    }
  }
  // Reset for the same reason as when subscribing: only a handle from this lookup may name the
  // resources below.
  attribute->handle = kNoHandle;
  int found = FindAttribute(client, peer, attribute);
  if (found != 0) {
    RUX_LOGE(kCoapGovernorClientTag, "find attribute failed!");
    return found;
  }
  if (attribute->handle == kNoHandle) {
    RUX_LOGE(kCoapGovernorClientTag, "invalid handle!");
    return kInvalidHandle;
  }
  {
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    // Searched again because the lock was released during the blocking lookup, and another thread
    // may have removed the peer meanwhile.
    auto it = remoteAttributes_.find(peer);
    if (it != remoteAttributes_.end()) {
      auto& list = it->second;
      // Removes by uuid, not by handle, so an entry is found even if the peer now tells a
      // different handle for it.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const std::shared_ptr<Attribute>& a) { return a->uuid == attribute->uuid; }),
                 list.end());
      // No empty list stays behind: the presence of the peer's key is what the check above takes
      // as having subscriptions.
      if (list.empty()) {
        RUX_LOGI(kCoapGovernorClientTag, "attribute list is empty, erase endpoint");
        remoteAttributes_.erase(it);
      }
    }
  }
  DeregisterUriSource(coapgov::WriteResourceName(attribute->handle));
  std::string uri = PeerBase(peer) + coapgov::NotifyResourceName(attribute->handle) + "?notify=0";
  RUX_LOGI(kCoapGovernorClientTag, "unset notification uri: %s", uri.c_str());
  auto context = std::make_shared<coapgov::RequestContext>();
  int ret = client->SyncRequest(uri, kRequestWaitMs, coapgov::kPut, nullptr, 0, context);
  RUX_LOGI(kCoapGovernorClientTag, "sync request res:%d", ret);
  return ret;
}

}  // namespace rux
