// The attribute manager's side of the governors: the reads and writes peers make of the app
// attributes of this device's app servers (pairing, authentication, settings, connect messages,
// payloads), the notifications of the apps' remote servers, and the remote-method messages handed
// to the RMI interceptor.
#include "attribute/attribute_manager.h"

#include <nlohmann/json.hpp>

#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "common/app_base.h"
#include "common/app_types.h"
#include "identity/endpoint.h"

namespace rux {

// ---- requests from the governors

void AttributeManager::OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  // The result is dropped because a read has no return path here; the answer is whatever the
  // handlers leave in the attribute. Reads of the RMI number are not intercepted and take this
  // ordinary path.
  handleAttributeRequest(attribute, kOpRead, peer);
}

// A null attribute skips the RMI test and falls through to handleAttributeRequest, which logs it
// and returns -1, so the test can dereference the uuid without a separate error branch.
int AttributeManager::OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  // Just the low half of the uuid is compared, so a remote-method message is intercepted whatever
  // app id the high half carries.
  if (attribute && GetUuidLow16(attribute->uuid) == APP_ATTRIBUTE_ID_RMI) return handleRmiMsgIntercept(attribute, peer);
  // handleAppAttribute and what it calls compare the operation with kOpRead alone, so any other
  // value, such as this 2, is treated as a write.
  return handleAttributeRequest(attribute, 2, peer);
}

void AttributeManager::OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute,
                                                         std::shared_ptr<Endpoint>) {
  if (!attribute) RUX_LOGE(kLogTag, "handleAttributeDescriptorRequest: attr is nullptr!!");
}

void AttributeManager::OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute,
                                                        std::shared_ptr<Endpoint>) {
  if (!attribute) RUX_LOGE(kLogTag, "handleAttributeDescriptorRequest: attr is nullptr!!");
}

void AttributeManager::OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  // The same interception as for writes: a remote-method message must leave here, or it would be
  // looked up as a notification for a local client app.
  if (attribute && GetUuidLow16(attribute->uuid) == APP_ATTRIBUTE_ID_RMI) {
    handleRmiMsgIntercept(attribute, peer);
    return;
  }
  handleAttributeNotification(attribute, peer);
}

void AttributeManager::OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) {
  RUX_LOGI(kLogTag, "OnConnectServiceResult communication %s, result %d connType %d endPointId x%x",
           result < 0 ? "Error" : "OK", result, conn_type, peer ? peer->endpointId : -1);
  // Held while the apps are called, as the apps expect; they post their reaction.
  std::lock_guard<std::mutex> guard(lock_);
  // The maps hold weak pointers. An app that is gone locks to null, the cast of null gives null,
  // and the entry is skipped; for a live app the local shared pointer keeps it alive during the
  // callback. Since lock_ is held, a callback must not synchronously enter a method that takes
  // lock_, such as handleAttributeNotification.
  for (const auto& entry : clients_) {
    auto app = entry.second.lock();
    if (auto* callback = dynamic_cast<ILocalAppClientCallback*>(app.get())) {
      callback->onConnectServiceResult(result, conn_type, peer);
    }
  }
  for (const auto& entry : servers_) {
    auto app = entry.second.app.lock();
    if (auto* callback = dynamic_cast<ILocalAppServerCallback*>(app.get())) {
      callback->onConnectServiceResult(result, conn_type, peer);
    }
  }
}

// Splits the uuid into app id (high half) and attribute number (low half) and dispatches on them.
// A null attribute or peer gives -1; otherwise the handler's own result goes back to the writer.
int AttributeManager::handleAttributeRequest(const std::shared_ptr<Attribute>& attribute, int operation,
                                             const std::shared_ptr<Endpoint>& peer) {
  if (!attribute || !peer) {
    RUX_LOGE(kLogTag, "handleAttributeRequest: attr or endPoint is nullptr!!");
    return -1;
  }
  const uint16_t app_id = GetUuidHigh16(attribute->uuid);
  const uint16_t number = GetUuidLow16(attribute->uuid);
  RUX_LOGD(kLogTag, "handleAttributeRequest: endpoint ip: %s", peer->getBonjourService().ip().c_str());
  RUX_LOGI(kLogTag, "handleAttributeRequest: endpoint Id: %d", peer->endpointId);
  RUX_LOGI(kLogTag, "handleAttributeRequest: endpoint appId: %d", app_id);
  RUX_LOGI(kLogTag, "handleAttributeRequest: op: %s uuid: %s attrId %d",
           operation == kOpRead ? "read" : "write", attribute->uuid.c_str(), number);
  // App id 0 belongs to no app server, so it must branch off before handleAppAttribute, which
  // would look for a server under that id.
  if (app_id == 0) return handleCommonAttribute(attribute, operation);
  return handleAppAttribute(attribute, app_id, number, operation, peer);
}

int AttributeManager::handleAppAttribute(const std::shared_ptr<Attribute>& attribute, uint16_t app_id, uint16_t number,
                                         int operation, const std::shared_ptr<Endpoint>& peer) {
  // This shared pointer and the one to the remote client below must live until ServeAppAttribute
  // returns, because the request carries raw pointers taken from them.
  std::shared_ptr<AppBase> app = getAppServer(app_id);
  // One test covers two cases: no app under this id, and an app that does not implement the server
  // callbacks. Both give kAttrNoAppServer.
  auto* server = dynamic_cast<ILocalAppServerCallback*>(app.get());
  if (!server) {
    RUX_LOGE(kLogTag, "appServer was not found.");
    return kAttrNoAppServer;
  }
  // Must run before the client lookup: a device info write is what creates the remote client for a
  // new peer, and without this step its first write would end in kAttrNoRemoteClient. On success
  // the request goes on, so the client also receives the raw info in ServeAppAttribute.
  if (number == APP_ATTRIBUTE_ID_DEVICE_INFO && operation != kOpRead) {
    const int result = TakeDeviceInfo(attribute, server, peer);
    if (result != 0) return result;
  }
  RUX_LOGD(kLogTag, "endPoint id =%d, name = %s", peer->endpointId, peer->name.c_str());
  std::shared_ptr<AppBase> remote = server->getRemoteAppClient(peer);
  if (!remote) {
    RUX_LOGE(kLogTag, "remote client was not created yet.");
    return kAttrNoRemoteClient;
  }
  // The endpoint held by the client may be another object than the peer that sent the request.
  // Values are decoded and encoded with this one, while callbacks that need the sender get the
  // peer.
  std::shared_ptr<Endpoint> client_peer = remote->endPoint_;
  auto* client = dynamic_cast<IRemoteAppClientCallback*>(remote.get());
  if (!client_peer) {
    RUX_LOGE(kLogTag, "clientEndPoint is null");
    return kAttrNoRemoteClient;
  }
  if (!client) {
    RUX_LOGE(kLogTag, "remoteAppClient is null");
    return kAttrNoRemoteClient;
  }
  // Checked after the client lookup, so an unknown number from a peer without a client yields
  // kAttrNoRemoteClient, and with a client it is logged and answered with 0.
  if (!ValidNumber(number)) {
    RUX_LOGE(kLogTag, "attr %d was not handled", number);
    return 0;
  }
  return ServeAppAttribute({attribute, number, operation == kOpRead, peer, app.get(), server, remote.get(), client,
                            client_peer});
}

// The peer is not authenticated here: its name and id hash are taken as given, never as verified.
int AttributeManager::TakeDeviceInfo(const std::shared_ptr<Attribute>& attribute, ILocalAppServerCallback* server,
                                     const std::shared_ptr<Endpoint>& peer) {
  // Read raw, with no endpoint to decode by, since no remote client may exist yet. An empty value
  // returns 0 and creates nothing, so the caller's lookup then decides the result.
  std::vector<uint8_t> raw = getRawAttributeValue(attribute);
  if (raw.empty()) return 0;
  std::string name, id_hash;
  bool has_name = false, has_hash = false;
  // Both fields are read into locals first, so a failure leaves the peer untouched. With
  // {"name":"A","idHash":5} the name is read, the number then throws as it is no string, and the
  // call returns kAttrBadDeviceInfo with the old name still in place.
  try {
    nlohmann::json info = nlohmann::json::parse(raw.begin(), raw.end());
    // The replace handler makes dump substitute ill-formed UTF-8 instead of throwing, so logging
    // cannot be the reason a message is refused.
    RUX_LOGD(kLogTag, "deviceInfo: %s", info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (info.is_object() && info.contains("name")) {
      name = info.at("name").get<std::string>();
      has_name = true;
    }
    if (info.is_object() && info.contains("idHash")) {
      id_hash = info.at("idHash").get<std::string>();
      has_hash = true;
    }
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kLogTag, "Ignore Device Info. Json exception %s", e.what());
    return kAttrBadDeviceInfo;
  }
  // The flags tell an absent field from an empty one: a missing name keeps the old name, while a
  // present empty string overwrites it.
  if (has_name) peer->name = name;
  if (has_hash) peer->setIdHash(id_hash);
  // Runs after the peer is updated, so the server sees the new name and hash. A repeated device
  // info write refreshes those fields without adding a second client. JSON that is not an object,
  // such as [1], changes no field but still gets this far.
  if (!server->getRemoteAppClient(peer)) server->addRemoteAppClient(peer);
  return 0;
}

int AttributeManager::ServeAppAttribute(const AppAttrRequest& r) {
  const std::shared_ptr<Attribute>& attribute = r.attribute;
  const uint16_t number = r.number;
  const bool read = r.read;
  AppBase* app = r.app;
  // A wrong direction is logged and answered with 0, so the requester sees no error and the
  // attribute keeps its value.
  auto unsupported = [](uint16_t n) {
    RUX_LOGE(kLogTag, n == APP_ATTRIBUTE_ID_APP_STATUS ? "operation not supported " : "operation not supported");
    return 0;
  };
  switch (number) {
    case APP_ATTRIBUTE_ID_APP_UUID:
      if (!read) return unsupported(number);
      setTextAttributeValue(attribute, UuidToBytes(app->appUuid_));
      break;
    case APP_ATTRIBUTE_ID_APP_TEXT:
      if (!read) return unsupported(number);
      setTextAttributeValue(attribute, app->appText_);
      break;
    case APP_ATTRIBUTE_ID_APP_NUMBER:
      if (!read) return unsupported(number);
      // Low byte first: an app id of 0x1234 goes out as 34 12.
      setRawAttributeValue(attribute,
                           {static_cast<uint8_t>(app->appId_ & 0xFF), static_cast<uint8_t>(app->appId_ >> 8)});
      break;
    case APP_ATTRIBUTE_ID_APP_BYTES:
      if (!read) return unsupported(number);
      setRawAttributeValue(attribute, app->advData_);
      break;
    case APP_ATTRIBUTE_ID_SUPP_SETTING:
    case APP_ATTRIBUTE_ID_CURR_SETTING:
    case APP_ATTRIBUTE_ID_CLIENT_SETTING:
      return ServeSettingAttribute(r);
    case APP_ATTRIBUTE_ID_APP_PAIR:
      if (read) {
        setRawAttributeValue(attribute, r.client->OnPairMsgRead());
      } else {
        r.client->OnPairMsgWritten(getAttributeValue(attribute, number, r.clientPeer));
      }
      break;
    case APP_ATTRIBUTE_ID_CONNECT_MSG:
      if (read) return unsupported(number);
      // The writer, not the client's endpoint: another device that reaches this client through a
      // shared address must be answered at its own.
      r.client->OnConnectMsgReceived(getAttributeValue(attribute, number, r.clientPeer), r.peer);
      break;
    case APP_ATTRIBUTE_ID_APP_STATUS: {
      if (!read) return unsupported(number);
      RUX_LOGD(kLogTag, "Handle msg APP_ATTRIBUTE_ID_APP_STATUS");
      // The status travels as a single byte, so its values must stay within 0 to 255.
      const uint8_t status = static_cast<uint8_t>(r.remote->connStatus_);
      RUX_LOGI(kLogTag, "appClient GetStatus = %d", status);
      setEncryptedAttributeValue(attribute, number, {status}, r.clientPeer);
      break;
    }
    case APP_ATTRIBUTE_ID_PAYLOAD:
      if (read) return unsupported(number);
      r.client->OnPayloadReceived(getAttributeValue(attribute, number, r.clientPeer));
      break;
    case APP_ATTRIBUTE_ID_DEVICE_INFO:
      if (read) return unsupported(number);
      // The peer's name and hash were already taken over in TakeDeviceInfo; here the client gets
      // the same bytes, still raw, together with the sender.
      r.client->deviceInfo(getRawAttributeValue(attribute), r.peer);
      break;
    case APP_ATTRIBUTE_ID_APP_AUTH:
      RUX_LOGD(kLogTag, "Handle msg APP_ATTRIBUTE_ID_APP_AUTH");
      if (read) {
        setEncryptedAttributeValue(attribute, number, r.client->onAuthRead(0), r.clientPeer);
      } else {
        r.client->onAuthWritten(getAttributeValue(attribute, number, r.clientPeer));
      }
      break;
    // Numbers that ValidNumber accepts but that have no case end here: the attribute stays as it
    // is and the result is 0.
    default:
      break;
  }
  return 0;
}

// The supported and current settings of the app, and the current setting of the peer's client: a
// peer of 1.4 or later reads and writes their protobuf form.
int AttributeManager::ServeSettingAttribute(const AppAttrRequest& r) {
  const std::shared_ptr<Attribute>& attribute = r.attribute;
  const uint16_t number = r.number;
  switch (number) {
    case APP_ATTRIBUTE_ID_SUPP_SETTING: {
      if (!r.read) {
        RUX_LOGE(kLogTag, "operation not supported");
        return 0;
      }
      // The format follows the endpoint the server has stored as connected, not the one passed
      // with the request. If none is found, the older text form is used.
      std::shared_ptr<Endpoint> stored = r.server->findConnectedEndpoint(r.peer);
      const bool new_format = stored && IsVersionAtLeast14(stored);
      // A missing supported setting is answered with an empty text, unlike a missing current
      // setting, which leaves the attribute unset.
      std::string text = r.app->suppSetting_ ? r.app->suppSetting_->Serialize(new_format) : std::string();
      RUX_LOGD(kLogTag, "getSuppSetting %s", new_format ? "(protobuf)" : text.c_str());
      setEncryptedAttributeValue(attribute, number, Bytes(text), r.clientPeer);
      break;
    }
    case APP_ATTRIBUTE_ID_CURR_SETTING:
      if (r.read) {
        if (!r.app->currSetting_) {
          RUX_LOGE(kLogTag, "CurrSetting is null");
          return 0;
        }
        std::shared_ptr<Endpoint> stored = r.server->findConnectedEndpoint(r.peer);
        const bool new_format = stored && IsVersionAtLeast14(stored);
        std::string text = r.app->currSetting_->Serialize(new_format);
        RUX_LOGD(kLogTag, "getCurrSetting %s", new_format ? "(protobuf)" : text.c_str());
        setEncryptedAttributeValue(attribute, number, Bytes(text), r.clientPeer);
      } else {
        // Replaces the setting of the app itself, so a write by one peer changes what the others
        // read next. The format here follows the client's endpoint.
        r.app->currSetting_ =
            AppCurrSetting::Parse(IsVersionAtLeast14(r.clientPeer), getAttributeValue(attribute, number, r.clientPeer));
      }
      break;
    // ServeAppAttribute sends just three numbers here, so with two handled above the default can
    // be nothing but the client setting.
    default:  // the client setting
      if (r.read) {
        RUX_LOGE(kLogTag, "operation not supported");
        return 0;
      }
      // Stored on the remote client, not on the app, so each peer's client keeps its own value.
      r.remote->currSetting_ =
          AppCurrSetting::Parse(IsVersionAtLeast14(r.clientPeer), getAttributeValue(attribute, number, r.clientPeer));
      break;
  }
  return 0;
}

void AttributeManager::handleAttributeNotification(const std::shared_ptr<Attribute>& attribute,
                                                   const std::shared_ptr<Endpoint>& peer) {
  if (!attribute || !peer) {
    RUX_LOGE(kLogTag, "handleAttributeNotification: attr or endPoint is nullptr!!");
    return;
  }
  const uint16_t app_id = GetUuidHigh16(attribute->uuid);
  const uint16_t number = GetUuidLow16(attribute->uuid);
  std::shared_ptr<AppBase> app;
  {
    // The lock covers the map lookup alone. It is released before the app is called, so the app
    // may enter the manager again from its callback.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = clients_.find(app_id);
    if (it == clients_.end()) {
      RUX_LOGE(kLogTag, "handleAttributeNotification: cannot find client, appId 0x%x", app_id);
      return;
    }
    app = it->second.lock();
  }
  auto* client = dynamic_cast<ILocalAppClientCallback*>(app.get());
  // Null both when the app expired after it was registered and when it lacks the client callbacks.
  if (!client) {
    RUX_LOGE(kLogTag, "handleAttributeNotification: client no longer exists, appId 0x%x", app_id);
    return;
  }
  std::shared_ptr<AppBase> server = client->getRemoteAppServer(peer);
  if (!server) {
    RUX_LOGE(kLogTag, "handleAttributeNotification: server is nullptr!!");
    return;
  }
  // The value is decoded with the endpoint of the app's remote server and written back into the
  // attribute before the callback, because the app reads it from there. Calling first would hand
  // it the undecoded bytes.
  std::vector<uint8_t> value = getAttributeValue(attribute, number, server->endPoint_);
  attribute->setValue(value.data(), value.size());
  client->AttrNotification(attribute, peer);
}

// A Wi-Fi or Bluetooth address gives 1 and takes precedence; a peer with just a Bonjour address
// gives 2, and one with none of these 0. The peer must not be null, which the caller checks.
int AttributeManager::RmiLinkKind(const std::shared_ptr<Endpoint>& peer) {
  if (!peer->wifiAddr.empty() || !peer->linkAddr.btAddr.empty()) return 1;
  if (!peer->getBonjourService().ip().empty()) return 2;
  return 0;
}

int AttributeManager::handleRmiMsgIntercept(const std::shared_ptr<Attribute>& attribute,
                                            const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kLogTag, "%s enter, msg intercept by rmiInterceptor", "handleRmiMsgIntercept");
  if (!attribute || !peer) {
    RUX_LOGE(kLogTag, "%s, invalid attr or endpoint", "handleRmiMsgIntercept");
    return -1;
  }
  const int kind = RmiLinkKind(peer);
  // Kind 0 is a warning, not a refusal: the message still goes to the interceptor with that kind.
  if (kind == 0) RUX_LOGW(kLogTag, "%s, unRecognized endpoint, not supported yet.", "operator()");
  // Copied once so that the null test and the call use the same pointer. A message dropped for
  // want of an interceptor still returns 0, so the writer is not told.
  IRmiInceptor* interceptor = interceptor_;
  if (!interceptor) {
    RUX_LOGE(kLogTag, "%s, no interceptor set, message dropped", "handleRmiMsgIntercept");
    return 0;
  }
  // The value as it arrived, length prefix included.
  interceptor->intercept(static_cast<uint8_t>(kind), 0, std::make_shared<const std::vector<uint8_t>>(attribute->value));
  return 0;
}

}  // namespace rux
