// The remote app server's messages with the peer: the connection messages it sends (request
// answers, disconnects, device information, setting updates) with strictly increasing stamps, the
// app's payloads and remote calls, and what the peer notifies (connection messages, payloads, its
// current setting), with retransmissions dropped.
#include "appmanager/remote_app_server.h"

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_server_internal.h"
#include "attribute/attribute_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/uuid_utils.h"
#include "common/app_types.h"
#include "common/conn_msg_utils.h"
#include "governor/attribute.h"

namespace rux {

using namespace remote_server;

// ---- messages to the peer ----

int RemoteAppServer::sendConnMsg(const std::string& name, const std::string& payload) {
  // Each call takes a fresh stamp, even for a repeated name. A receiver that drops repeats the way
  // ProcessOnConnectMsgReceived does would take a reused stamp for a retransmission and ignore the
  // new message.
  const int64_t ts = NextStamp();
  std::string bytes;
  if (UseProtobuf()) {
    ConnectionProto::ConnectionMsg m;
    m.set_ver(kProtocolVersion);
    m.set_ts(ts);
    if (!payload.empty()) m.set_payload(payload);
    m.set_msg(name);
    bytes = m.SerializeAsString();
  } else {
    nlohmann::json j{{"msg", name}, {"ver", kProtocolVersion}, {"ts", ts}};
    // The payload travels as a string that itself holds JSON text, not as a nested object, so the
    // receiver parses twice: first the envelope, then the payload. An empty one is left out, and
    // the reader treats a missing field as empty.
    if (!payload.empty()) j["payload"] = payload;
    // With the replace handler, invalid UTF-8 is substituted; the default handler would throw from
    // dump.
    bytes = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_CONNECT_MSG, Bytes(bytes.begin(), bytes.end()), endPoint_, -1);
  if (ret != 0) RUX_LOGE(kRemoteAppServerTag, "sendConnMsg: FAILED!! ret = %d", ret);
  return ret;
}

// The message name is written from the peer's point of view: our local accept is its remote
// accept. Level 2 sends {"connLevel":"Advanced"}; level 0 sends no payload, and a receiver like
// ours then falls back to its default level.
void RemoteAppServer::SendAcceptToRemote(int level) {
  sendConnMsg("MSG_CON_REMOTE_ACCEPT_CONNECTION",
              level == 1 || level == 2 ? nlohmann::json{{"connLevel", LevelName(level)}}.dump() : std::string());
}

// Levels 1 and 2 need at least one of the two control channels, and either will do. Level 0 is
// sent without this check.
void RemoteAppServer::SendRejectToRemote(int level) {
  if ((level == 1 || level == 2) && !basic_ctrl_up_ && !adv_ctrl_up_) {
    RUX_LOGW(kRemoteAppServerTag, "SendRejectToRemote cancelled as control channel is down");
    return;
  }
  sendConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION",
              level == 1 || level == 2 ? nlohmann::json{{"connLevel", LevelName(level)}}.dump() : std::string());
}

// The mode tells the receiver why the connection ended: ProcessOnConnectMsgReceived turns passive
// into kResLost and other modes into kResPeerDisconnected.
void RemoteAppServer::SendRemoteDisconnect(int level, int mode) {
  if (!basic_ctrl_up_ && !adv_ctrl_up_) {
    RUX_LOGW(kRemoteAppServerTag, "SendRemoteDisconnect msg dropped as control channel down");
    return;
  }
  nlohmann::json j{{"mode", DisconnectModeToString(mode)}};
  if (level == 1 || level == 2) j["connLevel"] = LevelName(level);
  RUX_LOGI(kRemoteAppServerTag, "%s, json_str %s", "SendRemoteDisconnect", j.dump().c_str());
  sendConnMsg("MSG_CON_REMOTE_DISCONNECT", j.dump());
}

// Levels 1 and 2 go through SendRemoteDisconnect and carry the mode. Level 0 sends the bare
// message name, so mode is not transmitted for it.
void RemoteAppServer::SendDisconnectRequestToRemote(int level, int mode) {
  if (level == 2) {
    if (!basic_ctrl_up_ && !adv_ctrl_up_) {
      RUX_LOGW(kRemoteAppServerTag, "SendDisconnectRequestToRemote cancelled as control channel is down");
      return;
    }
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote advanced connection");
    SendRemoteDisconnect(2, mode);
  } else if (level == 1) {
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote basic connection");
    SendRemoteDisconnect(1, mode);
  } else {
    RUX_LOGI(kRemoteAppServerTag, "SendDisconnectRequestToRemote normal connection");
    sendConnMsg("MSG_CON_REMOTE_DISCONNECT", std::string());
  }
}

// Describes this device to the peer for one level. Peers below version 1.2 get nothing: 1.1 is
// skipped, 1.2 and 2.0 pass. The skip returns 0, the same value as a successful write, so a caller
// cannot tell them apart. endPoint_ must be set.
int RemoteAppServer::sendDeviceInfoForConnLevel(int level) {
  if (endPoint_->verMajor < 1 || (endPoint_->verMajor == 1 && endPoint_->verMinor < 2)) {
    RUX_LOGE(kRemoteAppServerTag, "sendDeviceInfoForConnLevel");
    return 0;
  }
  nlohmann::json j;
  j["name"] = port_->LocalName();
  j["idHash"] = port_->LocalIdHash().substr(0, 3);
  j["tes"] = endPoint_->transEncryptEnabled.load();
  j["type"] = port_->LocalDeviceType();
  j["ver"] = kProtocolVersion;
  const int comm = getCommTypeForLevel(level);
  if (comm != 0) j["commType"] = static_cast<uint32_t>(comm);
  if (level == 1 || level == 2) j["connLevel"] = LevelName(level);
  if (level == 1) j["basicSupportPair"] = true;
  AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
  // Level 1 has its own setting, while levels 0 and 2 share currSetting_. Without an owner or a
  // private setting only prvData is left out; the information is still sent.
  auto prvSetting = app ? (level == 1 ? app->basicCurrSetting_ : app->currSetting_) : nullptr;
  if (prvSetting && !prvSetting->appPrivSetting.empty()) j["prvData"] = prvSetting->appPrivSetting;
  if (appId_ != 3) j["fullBasic"] = true;
  // A missing wifi_ counts as role 0, so linkType is added only for level 2 with a started role of
  // 1.
  const int started = wifi_ ? wifi_->startedRole() : 0;
  if (level == 2 && started == 1) j["linkType"] = 7;
  RUX_LOGI(kRemoteAppServerTag, "client_->getWlanRole() = %d", started);
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return port_->Write(appId_, APP_ATTRIBUTE_ID_DEVICE_INFO, Bytes(text.begin(), text.end()), endPoint_, level);
}

// Sends the app's setting in the peer's format, without the name and stamp that sendConnMsg adds.
// With no owner or no setting it returns without writing or logging.
void RemoteAppServer::SendCurrSettingUpdate() {
  AppBase* app = owner_ ? &owner_->ClientApp() : nullptr;
  if (!app || !app->currSetting_) return;
  const std::string bytes = app->currSetting_->Serialize(UseProtobuf());
  port_->Write(appId_, APP_ATTRIBUTE_ID_CLIENT_SETTING, Bytes(bytes.begin(), bytes.end()), endPoint_, -1);
}

// The outcome goes to callback_ rather than to the caller, for failures too. The exception is
// empty input, which ends here with a log line and no callback.
void RemoteAppServer::sendPayload(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "sendPayload: appData is empty");
    return;
  }
  int result;
  // One level out of the disconnected state is enough; it does not have to be connected.
  if (MachineIs(0, kStateDisconnected) && MachineIs(1, kStateDisconnected) && MachineIs(2, kStateDisconnected)) {
    RUX_LOGE(kRemoteAppServerTag, "appId:0x%x, cannot send payload in DISCONNECTED status", appId_);
    result = kResPayloadNotSent;
  } else {
    const int64_t ts = NextStamp();
    // Base64 turns arbitrary bytes into plain ASCII, three bytes into four characters, so the JSON
    // dump below cannot meet invalid UTF-8. The protobuf form uses it as well, so the receiver
    // decodes both alike.
    const std::string b64 = base64::encode(std::string(bytes.begin(), bytes.end()));
    std::string msg;
    if (UseProtobuf()) {
      ConnectionProto::AppPayloadMsg m;
      m.set_ver(kProtocolVersion);
      m.set_ts(ts);
      m.set_payload(b64);
      msg = m.SerializeAsString();
    } else {
      msg = nlohmann::json{{"ver", kProtocolVersion}, {"ts", ts}, {"payload", b64}}.dump();
    }
    RUX_LOGI(kRemoteAppServerTag, "appId:0x%x, sendPayload as %d bytes", appId_, static_cast<int>(msg.size()));
    int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_PAYLOAD, Bytes(msg.begin(), msg.end()), endPoint_, -1);
    // Written means that the port accepted the write, not that the peer's app has received the
    // payload.
    result = ret == 0 ? kResPayloadWritten : kResPayloadNotSent;
  }
  if (callback_) callback_->onPayloadSentResult(appId_, endpointId(), result);
}

// ---- remote method invocation ----

// The same road as the advertising side's: a copy of the endpoint whose governor is the one of
// connection level 1, and the call written as the app's RMI attribute through it.
int RemoteAppServer::sendRmiMessage(const std::vector<uint8_t>& bytes) {
  const std::shared_ptr<Endpoint> ep = endPoint_;
  if (!ep) {
    RUX_LOGE(kRemoteAppServerTag, "%s: endpoint is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  IGovernor* governor = ep->GetGovernor(1);
  if (!governor) {
    RUX_LOGE(kRemoteAppServerTag, "%s: governor is invalid!!", "sendRmiMsgViaGovernor");
    return -1;
  }
  // The governor is changed on a copy because endPoint_ is shared with the other send paths, which
  // must keep the governor they use.
  auto copy = std::make_shared<Endpoint>(ep);
  copy->foundByGovernor = governor;
  auto attribute = std::make_shared<Attribute>(MakeRmiUuid(appId_, APP_ATTRIBUTE_ID_RMI));
  // The bytes go out as they are, with no stamp, envelope or base64, unlike sendPayload.
  attribute->value = bytes;
  return governor->WriteAttribute(attribute, copy);
}

// ---- messages from the peer ----

void RemoteAppServer::attrNotification(const std::shared_ptr<Attribute>& attribute) {
  // Routes a notification by the low 16 bits of its UUID. Settings, connection messages and
  // payloads are posted to the App Thread, while the status byte is stored directly on the calling
  // thread. Other ids are ignored.
  RUX_LOGD(kRemoteAppServerTag, "attrNotification: ");
  if (!attribute) {
    RUX_LOGE(kRemoteAppServerTag, "attrNotification: attr is nullptr!!");
    return;
  }
  const uint16_t id = GetUuidLow16(attribute->uuid);
  // Taken as a copy, so the posted work owns its bytes and does not depend on the attribute after
  // this method returns.
  const Bytes value = attribute->value;
  switch (id) {
    case APP_ATTRIBUTE_ID_CURR_SETTING:
      Post(base::threading::kAppThread, [value](RemoteAppServer& s) { s.handleCurrSettingReceived(value); });
      break;
    case APP_ATTRIBUTE_ID_CONNECT_MSG:
      OnConnectMsgReceived(std::string(value.begin(), value.end()));
      break;
    case APP_ATTRIBUTE_ID_APP_STATUS:
      if (value.empty()) {
        RUX_LOGE(kRemoteAppServerTag, "attrId:%d value is empty", id);
      } else {
        status_byte_ = value[0];
      }
      break;
    case APP_ATTRIBUTE_ID_PAYLOAD:
      onPayloadReceived(std::string(value.begin(), value.end()));
      break;
    default:
      break;
  }
}

// The parse, the repeat check and the machine calls all run on the App Thread, where OnTimer and
// OnConnectionLost also post their machine messages.
void RemoteAppServer::OnConnectMsgReceived(const std::string& text) {
  Post(base::threading::kAppThread, [text](RemoteAppServer& s) { s.ProcessOnConnectMsgReceived(text); });
}

void RemoteAppServer::onPayloadReceived(const std::string& payload) {
  RUX_LOGI(kRemoteAppServerTag, "%s", "onPayloadReceived");
  Post(base::threading::kAppThread, [payload](RemoteAppServer& s) { s.HandlePayloadReceived(payload); });
}

// Decodes the envelope, drops repeats, works out level and mode, then routes the message to the
// machine of that level. Empty text is only logged at first; in the JSON form it then fails the
// object check and ends there.
void RemoteAppServer::ProcessOnConnectMsgReceived(const std::string& text) {
  if (text.empty()) RUX_LOGE(kRemoteAppServerTag, "onConnectMsgReceived: error!");
  std::string name, payload;
  int32_t ver = 0;
  int64_t ts = 0;
  if (UseProtobuf()) {
    ConnectionProto::ConnectionMsg m;
    if (!m.ParseFromArray(text.data(), static_cast<int>(text.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return;
    }
    name = m.msg();
    ver = m.ver();
    ts = m.ts();
    payload = m.payload();
  } else {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the throw
    // below brings it to the same catch as a field of the wrong type. Both drop the message.
    auto j = nlohmann::json::parse(text, nullptr, false);
    try {
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      if (j.contains("msg")) {
        name = j["msg"].get<std::string>();
        ver = j.value("ver", 0);
        ts = j.value("ts", int64_t{0});
      }
      if (j.contains("payload")) payload = j["payload"].get<std::string>();
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s", e.what());
      return;
    }
  }
  // Only the low 32 bits of the stamp are compared: 4294967301, which is 2^32 + 5, becomes 5.
  // Going through uint32_t makes the cut plain modular arithmetic.
  const int32_t ts32 = static_cast<int32_t>(static_cast<uint32_t>(ts));
  // Tested before any flag or machine is touched, so a retransmitted disconnect or accept has no
  // second effect.
  if (msgs_taken_.Repeat(name, ts32)) {
    RUX_LOGD(kRemoteAppServerTag, "Receive the same message retransmitted, not handle");
    return;
  }
  (void)ver;
  int level = 0;
  // Peers from version 1.6 on, or an unknown endpoint, start from level 0. For an older one, such
  // as 1.5, the level is inferred: 2 while the advanced machine is not disconnected, else 0. A
  // connLevel in the payload overrides either.
  const bool newPeer = !endPoint_ || endPoint_->verMajor > 1 || (endPoint_->verMajor == 1 && endPoint_->verMinor >= 6);
  if (!newPeer && !MachineIs(2, kStateDisconnected)) level = 2;
  int mode = -1;
  if (!payload.empty()) {
    // The payloads of these two messages are settings, so the log shows a placeholder instead of
    // their content.
    RUX_LOGD(kRemoteAppServerTag, "OnConnectMsgReceived: payload %s",
             name == "MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS" || name == "MSG_DATA_REMOTE_P2P_GO_START_SUCCESS"
                 ? "(setting)"
                 : payload.c_str());
    // A payload that is not a JSON object, such as a protobuf setting, is no error here: level and
    // mode keep their defaults.
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (p.is_object()) {
      auto cl = p.find("connLevel");
      if (cl != p.end() && cl->is_string()) {
        if (*cl == "Basic") level = 1;
        if (*cl == "Advanced") level = 2;
      }
      auto m = p.find("mode");
      if (m != p.end() && m->is_string()) mode = DisconnectModeFromString(m->get<std::string>());
    }
  }
  const int code = MsgTypeFromString(name);
  RUX_LOGI(kRemoteAppServerTag, "OnConnectMsgReceived: msg_type %d, conn_level 0x%x", code, level);
  if (!machines_[0]) return;
  if (code == MSG_CON_REMOTE_DISCONNECT) {
    RUX_LOGI(kRemoteAppServerTag, "%s, remote_disconn_mode %s", "ProcessOnConnectMsgReceived",
             DisconnectModeToString(mode).c_str());
    // Basic does not go through its machine's message here; DisconnectBasicConnection gets the
    // mode directly and the method returns before Send.
    if (level == 1) {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect basic");
      DisconnectBasicConnection(false, mode);
      return;
    }
    if (level == 2) {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect advanced");
      if (adv_link_on_) remote_rejected_adv_ = true;
    } else {
      RUX_LOGI(kRemoteAppServerTag, "remote server request to disconnect auto");
    }
    // Passive mode, sent when the peer lost the link, gives kResLost. Active mode, or the -1 of a
    // message without one, gives kResPeerDisconnected.
    Send(level, code,
         Data({{kKeyResultCode, mode == kModePassive ? kResLost : kResPeerDisconnected}, {kKeyConnLevel, level}}));
    return;
  }
  if (code == MSG_CON_REMOTE_REJECT_CONNECTION) {
    RUX_LOGI(kRemoteAppServerTag, "remote server reject advanced");
    if (adv_link_on_) remote_rejected_adv_ = true;
  } else if (code == MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS || code == MSG_DATA_REMOTE_P2P_GO_START_SUCCESS) {
    // The setting is stored before Send, so whoever handles the message finds it in place. One
    // that does not parse is skipped, but the message is still sent on.
    if (auto s = AppCurrSetting::Parse(UseProtobuf(), payload)) setRemoteCurrSetting(s);
  }
  Send(level, code);
}

// Undoes sendPayload: opens the envelope, decodes the base64, drops repeats and hands the bytes to
// the app. A parse failure ends it without a callback.
void RemoteAppServer::HandlePayloadReceived(const std::string& text) {
  if (text.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "onPayloadReceived: value is nullptr.");
    return;
  }
  std::string data;
  int64_t ts = 0;
  if (UseProtobuf()) {
    ConnectionProto::AppPayloadMsg m;
    if (!m.ParseFromArray(text.data(), static_cast<int>(text.size()))) {
      RUX_LOGE(kRemoteAppServerTag, "parse fromArray failed!");
      return;
    }
    ts = m.ts();
    data = base64::decode(m.payload(), true);
  } else {
    auto j = nlohmann::json::parse(text, nullptr, false);
    try {
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      if (j.contains("payload")) {
        ts = j.value("ts", int64_t{0});
        data = base64::decode(j["payload"].get<std::string>(), true);
      } else {
        RUX_LOGD(kRemoteAppServerTag, "onPayloadReceived: jsonObj has not payload!");
        // An object without a payload field is passed to the app as its whole JSON text, not
        // decoded.
        data = text;
      }
    } catch (const std::exception& e) {
      RUX_LOGE(kRemoteAppServerTag, "Json exception %s", e.what());
      return;
    }
  }
  // This is only logged: unless it is a repeat, the app still gets a callback with no bytes.
  if (data.empty()) RUX_LOGE(kRemoteAppServerTag, "onPayloadReceived: payload is empty!");
  const int32_t ts32 = static_cast<int32_t>(static_cast<uint32_t>(ts));
  // Payloads have their own record, apart from msgs_taken_, so a payload and a connection message
  // with equal stamps do not cancel each other.
  if (payloads_taken_.Repeat("", ts32)) {
    RUX_LOGW(kRemoteAppServerTag, "Receive the same payload message retransmitted, not handle");
    return;
  }
  if (callback_) callback_->onPayloadReceived(appId_, endpointId(), Bytes(data.begin(), data.end()));
}

// Takes over the peer's current setting. One that does not parse is dropped, and the setting
// stored earlier stays in force.
void RemoteAppServer::handleCurrSettingReceived(const Bytes& bytes) {
  auto s = AppCurrSetting::Parse(UseProtobuf(), bytes);
  if (!s) {
    RUX_LOGE(kRemoteAppServerTag, "received currsetting is invalid");
    return;
  }
  RUX_LOGD(kRemoteAppServerTag, "%s, currSetting: %s", "handleCurrSettingReceived", s->ToJson().c_str());
  setRemoteCurrSetting(s);
  // commSetting_ is tested as a bit mask: 12, which is kP2p and kSoftAp together, passes, while 4
  // alone does not. An advanced level that is already connected then reports success again, now
  // with the new setting stored.
  if ((commSetting_ & kSoftAp) && MachineIs(2, kStateConnected) && adv_link_on_)
    connectionResultCallback(2, kSoftAp, kResOk);
  // The value is compared as text, and a missing key reads as empty and fails the test. The result
  // of the start is only logged, so a failure does not change the machine here.
  if (Item(s->setting, WIFI_IS_AP) == "true" && !MachineIs(2, kStateDisconnected) && wifi_ && wifi_->linkRole() == 1) {
    int ret = wifi_->DostartWlan(3, port_->LocalIdHash());
    RUX_LOGI(kRemoteAppServerTag, "startWlan ret:%d", ret);
  }
}

}  // namespace rux
