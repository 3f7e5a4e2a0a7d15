/*
 * Serves one pipe connection: it parses each received body into a message, gives it to the first
 * handler that claims it, and sends answers and callbacks back over the transport. Handlers reach
 * the peer through the client they were built with. Init must supply the transport before anything
 * can be sent; after DeInit sends yield -1 and answers are dropped with a log line.
 */
#include "runtime/sdk_client.h"

#include "base/log/rux_log.h"
#include "ipc/response_message_helper.h"
#include "ipc/transport.h"
#include "runtime/basic_info_proc.h"
#include "runtime/client_proc.h"
#include "runtime/server_proc.h"
#include "runtime/zebapp_proc.h"

namespace rux {

namespace {
constexpr const char* kSdkClientTag = "sdkclient";
}

// Reached when a handler claims a message without overriding this; it logs and sends the peer no
// answer.
void RUXMessageHandlerBase::HandleMessage(const runtime::ipc::Message& msg) {
  RUX_LOGE("RUXMessageHandlerBase",
           "RUXMessageHandlerBase::HandleMessage: invalid message, msg_class(%d), msg_type(%d), msg_id(%d)",
           msg.msg_class(), msg.msg_type(), msg.msg_id());
}

int RUXMessageHandlerBase::SendMessage(runtime::ipc::Message& msg) { return sdk_client_->SendMessage(msg); }

void RUXMessageHandlerBase::ReturnIntValue(const runtime::ipc::Message& request, int value) {
  sdk_client_->ReturnIntValue(request, value);
}

void RUXMessageHandlerBase::ReturnStringValue(const runtime::ipc::Message& request, const std::string& value) {
  sdk_client_->ReturnStringValue(request, value);
}

SDKClient::SDKClient() {
  RUX_LOGI(kSdkClientTag, "SDKClient___________________construct");
  // Dispatch asks the handlers in this order and stops at the first that accepts.
  handlers_.emplace_back(new RUXClientProcV2(this));
  handlers_.emplace_back(new RUXServerProcV2(this));
  handlers_.emplace_back(new RUXBasicInfoProc(this));
  handlers_.emplace_back(new RUXZebAppProc(this));
}

SDKClient::~SDKClient() {
  RUX_LOGI(kSdkClientTag, "SDKClient___________________deconstruct");
  // Handlers keep a pointer to this client, so they are destroyed here, while its other members
  // still exist.
  handlers_.clear();
}

void SDKClient::Init(Transport* t) {
  RUX_LOGI(kSdkClientTag, "Init sdk:%p with transport:%p", static_cast<void*>(this), static_cast<void*>(t));
  transport_.store(t);
}

// Only forgets the transport; closing it is left to the caller.
void SDKClient::DeInit() {
  RUX_LOGI(kSdkClientTag, "DeInit sdk id = %p", static_cast<void*>(this));
  transport_.store(nullptr);
}

void SDKClient::OnTransMsgReceived(const std::string& body, Transport*) {
  runtime::ipc::Message msg;
  // A body that does not parse is dropped without an answer, and the connection stays open.
  if (!msg.ParseFromString(body)) {
    RUX_LOGE(kSdkClientTag, "Message parse error");
    return;
  }
  RUX_LOGD(kSdkClientTag, "OnTransMsgReceived msg_class = %d, msg_type = %d, msg_id = %d", msg.msg_class(),
           msg.msg_type(), msg.msg_id());
  OnInvokeFunc(msg);
}

void SDKClient::OnInvokeFunc(const runtime::ipc::Message& msg) {
  Transport* t = transport_.load();
  // Only a dirty transport stops the message; with a null one it is still dispatched, though no
  // answer can go out.
  if (t != nullptr && t->IsDirty()) {
    RUX_LOGW(kSdkClientTag, "[client:%s] [msg_type:%d][[msg_id:%d] OnInvokeFunc leave for transport dirty",
             msg.client_id().c_str(), msg.msg_type(), msg.msg_id());
    return;
  }
  Dispatch(msg);
}

void SDKClient::Dispatch(const runtime::ipc::Message& msg) {
  for (auto& h : handlers_) {
    if (h->CanHandle(msg)) {
      h->HandleMessage(msg);
      return;
    }
  }
  RUX_LOGE(kSdkClientTag, "not match msg_class : %d , msg_type :%d ", msg.msg_class(), msg.msg_type());
}

int SDKClient::SendData(const std::string& bytes) {
  // Loaded once into a local, so the null check and the call use the same pointer even if DeInit
  // clears the member in between.
  Transport* t = transport_.load();
  return t ? t->SendMsg(bytes) : -1;
}

int SDKClient::SendMessage(runtime::ipc::Message& msg) {
  // Overwrites any id the caller set. fetch_add gives concurrent senders different ids.
  msg.set_msg_id(msg_counter_.fetch_add(1));
  return SendData(msg.SerializeAsString());
}

void SDKClient::ReturnIntValue(const runtime::ipc::Message& request, int value) {
  if (transport_.load() == nullptr) {
    RUX_LOGE(kSdkClientTag, "SendReturnValue : transport_ is null");
    return;
  }
  RUX_LOGD(kSdkClientTag, "ReturnIntValue, return int = %d", value);
  runtime::ipc::Message response;
  ResponseMessageHelper::BuildResponse(request, response, value);
  // Set after BuildResponse so that the answer carries its own id, drawn from the same counter as
  // SendMessage uses.
  response.set_msg_id(msg_counter_.fetch_add(1));
  if (SendData(response.SerializeAsString()) != 0) RUX_LOGE(kSdkClientTag, "SendReturnValue error");
}

void SDKClient::ReturnStringValue(const runtime::ipc::Message& request, const std::string& value) {
  if (transport_.load() == nullptr) {
    RUX_LOGE(kSdkClientTag, "SendReturnValue : transport_ is null");
    return;
  }
  RUX_LOGD(kSdkClientTag, "ReturnStringValue, return string = %s", value.c_str());
  runtime::ipc::Message response;
  ResponseMessageHelper::BuildResponse(request, response, value);
  response.set_msg_id(msg_counter_.fetch_add(1));
  SendData(response.SerializeAsString());
}

}  // namespace rux
