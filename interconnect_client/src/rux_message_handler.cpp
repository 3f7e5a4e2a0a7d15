/*
 * Wraps client requests into runtime messages and routes incoming messages to the right client
 * object. A request goes through Build and then either waits for a reply or is sent one way, in
 * which case any outcome comes back as a message of its own. Incoming messages of class 1 are led
 * by client id and message type to a RUXClientImpl handler. client_callbacks_map_ joins both
 * halves: registering fills it, unregistering and ForgetClient take entries out, all under
 * client_mutex_.
 */
#include "rux_message_handler.h"

#include "base/log/rux_log.h"
#include "rux_client_impl.h"

namespace rux {

namespace {
const char* const kRuxMessageHandlerTag = "RUXMessageHandler";

// The client handler of each client-class message type.
using ClientHandler = int (RUXClientImpl::*)(const std::string& payload);
// Built on first use and only read afterwards. ClientProcess logs a type without an entry as
// unsupported, so a new client message needs a line here besides its handler.
const std::map<int, ClientHandler>& ClientHandlers() {
  static const std::map<int, ClientHandler> table = {
      {kOnServiceFound, &RUXClientImpl::OnServiceFound},
      {kOnServiceLost, &RUXClientImpl::OnServiceLost},
      {kOnResponse, &RUXClientImpl::OnResponse},
      {kOnEvent, &RUXClientImpl::OnNotifyEvent},
      {kOnConnectServiceResponse, &RUXClientImpl::OnServiceConnectStatus},
      {kOnInviteConnection, &RUXClientImpl::OnInviteConnection},
      {kOnInvitationAccepted, &RUXClientImpl::OnInvitationAccepted},
      {kOnDiscoveryResult, &RUXClientImpl::OnDiscoveryResult},
      {kOnSubscribeEventResult, &RUXClientImpl::OnSubscribeEventResult},
      {kOnAccountChanged, &RUXClientImpl::OnAccountChanged},
      {kOnBlock, &RUXClientImpl::OnBlockReceived},
      {kOnBlockSendResult, &RUXClientImpl::OnBlockResultReceived},
  };
  return table;
}
}  // namespace

int ParseResponse(const runtime::ipc::Message& message, int& value) {
  runtime::ipc::IntValue v;
  // value is written only on success, so a caller's preset, such as the -1 used below, survives a
  // failure. A reply whose msg_mode is not 2 is refused before its payload is looked at.
  if (message.msg_mode() != 2 || !v.ParseFromString(message.packed_para())) {
    RUX_LOGE("ResponseMessageHelper", "ParseResponse error");
    return -1;
  }
  value = v.value();
  return 0;
}

int ParseResponse(const runtime::ipc::Message& message, std::string& value) {
  runtime::ipc::StringValue v;
  if (message.msg_mode() != 2 || !v.ParseFromString(message.packed_para())) {
    RUX_LOGE("ResponseMessageHelper", "ParseResponse error");
    return -1;
  }
  value = v.value();
  return 0;
}

RUXMessageHandler* RUXMessageHandler::GetInstance() {
  // Never destroyed, like the runtime service it is installed in (whose loop thread may still
  // dispatch to it while the process exits).
  static RUXMessageHandler* instance = new RUXMessageHandler();
  return instance;
}

RUXMessageHandler::RUXMessageHandler() { RuntimeService::GetInstance()->InstallMessageHandler(this); }

RUXMessageHandler::~RUXMessageHandler() { RuntimeService::GetInstance()->UninstallMessageHandler(this); }

// Classes 0 and 4, for example, are turned down. Class 4 is what the version and API level queries
// are sent with; their answers are read as the reply of InvokeMessage and need no dispatch.
bool RUXMessageHandler::Accept(const runtime::ipc::Message& message) {
  return message.msg_class() >= 1 && message.msg_class() <= 3;
}

void RUXMessageHandler::Dispatch(const runtime::ipc::Message& message) {
  switch (message.msg_class()) {
    case 1:
      ClientProcess(message);
      break;
    case 2:
      RUX_LOGE(kRuxMessageHandlerTag, "RUXServiceProcess cant find clientid(%s) in the service_callbacks_map_",
               message.client_id().c_str());
      break;
    case 3:
      RUX_LOGI(kRuxMessageHandlerTag, "RUXConnectionProcess");
      if (message.msg_type() != 1 && message.msg_type() != 2)
        RUX_LOGE(kRuxMessageHandlerTag, "RUXConnectionProcess unsupport cmd=%d", message.msg_type());
      break;
    default:
      RUX_LOGE(kRuxMessageHandlerTag, "msg_class : %d is invalid", message.msg_class());
  }
}

void RUXMessageHandler::ClientProcess(const runtime::ipc::Message& message) {
  // Held while the client's handler runs, not just for the lookup: ForgetClient needs the same
  // mutex, so a client's destructor cannot get past it while a handler is using the object. In
  // return, a handler must not register, unregister or forget a client on this thread, and a slow
  // one delays the others.
  std::lock_guard<std::mutex> lock(client_mutex_);
  auto it = client_callbacks_map_.find(message.client_id());
  if (it == client_callbacks_map_.end()) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXClientProcess cant find clientid(%s) in the client_callbacks_map_",
             message.client_id().c_str());
    return;
  }
  auto handler = ClientHandlers().find(message.msg_type());
  if (handler == ClientHandlers().end()) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXClientProcess unsupport cmd=%d", message.msg_type());
    return;
  }
  (it->second->*(handler->second))(message.packed_para());
}

// payload is an already serialised inner message and goes in as plain bytes; requests without
// parameters pass an empty string.
runtime::ipc::Message RUXMessageHandler::Build(int msg_class, int msg_type, const std::string& client_id,
                                               const std::string& payload) {
  runtime::ipc::Message m;
  m.set_msg_id(RuntimeService::GetInstance()->GenMessageId());
  m.set_msg_class(msg_class);
  m.set_msg_type(msg_type);
  m.set_client_id(client_id);
  m.set_packed_para(payload);
  return m;
}

// 0 with the reply's integer, or -1 (logged).
int RUXMessageHandler::CallInt(runtime::ipc::Message& request, int& value) {
  runtime::ipc::Message reply;
  // Waits for the reply, with kCallTimeoutMs as the limit. The 0 returned below speaks of the
  // exchange only: the runtime's verdict is in value and may itself be non-zero.
  if (RuntimeService::GetInstance()->InvokeMessage(request, reply, kCallTimeoutMs) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "runtimeservice InvokeMessage error");
    return -1;
  }
  if (ParseResponse(reply, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "parse response error");
    return -1;
  }
  return 0;
}

int RUXMessageHandler::SendOneWay(const runtime::ipc::Message& request) {
  return RuntimeService::GetInstance()->SendMessage(request);
}

int RUXMessageHandler::RegisterRUXClient(const std::string& client_id, const std::string& payload,
                                         RUXClientImpl* client) {
  RUX_LOGI(kRuxMessageHandlerTag, "RegisterRUXClient, client_id = %s", client_id.c_str());
  auto request = Build(1, kRegisterClient, client_id, payload);
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Entered before the request is sent, so messages that arrive ahead of the reply already find
    // their client. emplace leaves an existing entry for the id as it is. The lock ends before the
    // call, because ClientProcess needs it while this thread waits.
    client_callbacks_map_.emplace(client_id, client);
  }
  int value = -1;
  if (CallInt(request, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::RegisterRUXClient: InvokeMessage error");
    return -1;
  }
  RUX_LOGI(kRuxMessageHandlerTag, "RegisterRUXClient, ret_int = %d", value);
  return value;
}

int RUXMessageHandler::UnregisterRUXClient(const std::string& client_id) {
  RUX_LOGI(kRuxMessageHandlerTag, "UnregisterRUXClient, client_id = %s", client_id.c_str());
  auto request = Build(1, kUnregisterClient, client_id, std::string());
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Removed first: once the lock is released, no handler is running through this entry and none
    // will start, even if the runtime call below fails. The erase goes by id alone, whichever
    // object is registered.
    client_callbacks_map_.erase(client_id);
  }
  int value = -1;
  if (CallInt(request, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::UnregisterRUXClient: InvokeMessage error");
    return -1;
  }
  RUX_LOGI(kRuxMessageHandlerTag, "RUXMessageHandler::UnregisterRUXClient, ret_int = %d", value);
  return value;
}

void RUXMessageHandler::ForgetClient(const std::string& client_id, RUXClientImpl* client) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  auto it = client_callbacks_map_.find(client_id);
  // The pointer test protects another client with the same id: if A registered "x" first, B's
  // emplace changed nothing, and ForgetClient("x", B) finds A and leaves it in place. After an
  // unregister the id is absent and nothing happens.
  if (it != client_callbacks_map_.end() && it->second == client) client_callbacks_map_.erase(it);
}

// Returns the runtime's own integer, or -1 when the call or its reply failed; if the runtime
// itself answers -1, only the log tells the two apart.
int RUXMessageHandler::StartDiscoveryRUX(const std::string& client_id, const std::string& payload) {
  RUX_LOGD(kRuxMessageHandlerTag, "StartDiscoveryRUX , client_id = %s", client_id.c_str());
  auto request = Build(1, kStartDiscovery, client_id, payload);
  int value = -1;
  if (CallInt(request, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::StartDiscoveryRUX: InvokeMessage error");
    return -1;
  }
  RUX_LOGD(kRuxMessageHandlerTag, "RUXMessageHandler::StartDiscoveryRUX: return_int_value = %d", value);
  return value;
}

int RUXMessageHandler::StopDiscoveryRUX(const std::string& client_id, const std::string& payload) {
  RUX_LOGD(kRuxMessageHandlerTag, "StopDiscoveryRUX , client_id = %s", client_id.c_str());
  auto request = Build(1, kStopDiscovery, client_id, payload);
  int value = -1;
  if (CallInt(request, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::StopDiscoveryRUX: InvokeMessage error");
    return -1;
  }
  RUX_LOGD(kRuxMessageHandlerTag, "return_int_value = %d", value);
  return value;
}

int RUXMessageHandler::ConnectService(const std::string& client_id, const std::string& payload) {
  RUX_LOGI(kRuxMessageHandlerTag, "ConnectService , client_id = %s", client_id.c_str());
  // A 0 means the message was handed over, not that the connection stands. The answer arrives as
  // kOnConnectServiceResponse and ends in the client's OnServiceConnectStatus.
  int ret = SendOneWay(Build(1, kConnectService, client_id, payload));
  if (ret != 0) RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::ConnectService: SendMessage error");
  return ret;
}

int RUXMessageHandler::ClientAcceptConnection(const std::string& client_id, const std::string& payload) {
  RUX_LOGI(kRuxMessageHandlerTag, "ClientAcceptConnection , client_id = %s", client_id.c_str());
  int ret = SendOneWay(Build(1, kClientAcceptConnection, client_id, payload));
  if (ret != 0) RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::ClientAcceptConnection: SendMessage error");
  return ret;
}

void RUXMessageHandler::EventResponse(const std::string& client_id, const std::string& payload) {
  RUX_LOGD(kRuxMessageHandlerTag, "EventResponse, client_id = %s", client_id.c_str());
  if (SendOneWay(Build(1, kEventResponse, client_id, payload)) != 0)
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::EventResponse: SendMessage error");
}

int RUXMessageHandler::ClientSendBlock(const std::string& client_id, const std::string& payload) {
  // Any send failure is reported as kRequestServiceNotConnected; the code SendMessage gave is not
  // passed on, unlike in ConnectService.
  if (SendOneWay(Build(1, kClientBlock, client_id, payload)) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "%s: SendMessage error", "ClientSendBlock");
    return kRequestServiceNotConnected;
  }
  return 0;
}

int RUXMessageHandler::ServerSendBlock(const std::string& client_id, const std::string& payload) {
  RUX_LOGD(kRuxMessageHandlerTag, "%s, server_client_id = %s", "ServerSendBlock", client_id.c_str());
  if (SendOneWay(Build(2, kServerBlock, client_id, payload)) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "%s: SendMessage error", "ServerSendBlock");
    return kRequestServiceNotConnected;
  }
  return 0;
}

std::string RUXMessageHandler::GetRuntimeVersion() {
  RUX_LOGD(kRuxMessageHandlerTag, "GetRuntimeVersion");
  // The question concerns the runtime itself, so the client id is empty and no client has to be
  // registered with this handler.
  auto request = Build(4, kGetRuntimeVersion, std::string(), std::string());
  runtime::ipc::Message reply;
  std::string version;
  // InvokeMessage is called directly because CallInt reads only integer replies. Both failures
  // fall through to one empty string, which RUXGetRuntimeVersion turns into -1.
  if (RuntimeService::GetInstance()->InvokeMessage(request, reply, kCallTimeoutMs) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "runtimeservice InvokeMessage error");
  } else if (ParseResponse(reply, version) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "parse response error");
  } else {
    RUX_LOGD(kRuxMessageHandlerTag, "GetRuntimeVersion, runtime_version = %s", version.c_str());
    return version;
  }
  RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::GetRuntimeVersion: InvokeMessage error");
  return std::string();
}

int RUXMessageHandler::GetRuntimeApiLevel() {
  RUX_LOGD(kRuxMessageHandlerTag, "GetRuntimeApiLevel");
  auto request = Build(4, kGetRuntimeApiLevel, std::string(), std::string());
  int value = -1;
  // A failed call gives -1, which lies below kMinBlockApiLevel (4), so in a plain comparison an
  // unknown level counts as too old.
  if (CallInt(request, value) != 0) {
    RUX_LOGE(kRuxMessageHandlerTag, "RUXMessageHandler::GetRuntimeApiLevel: InvokeMessage error");
    return -1;
  }
  RUX_LOGD(kRuxMessageHandlerTag, "GetRuntimeApiLevel, runtime_api_level = %d", value);
  return value;
}

}  // namespace rux
