/*
 * Forwards the calls of the public client class to the RUXClientImpl it creates and owns, adding
 * only a log line, so threading, locking and failure handling are found there. The extern "C" part
 * at the end stands apart from that object: it answers version queries from a constant and from
 * the message handler singleton, so a caller needs no client for it.
 */
#include "rux_client.h"

#include <cstdio>

#include "base/log/rux_log.h"
#include "rux_client_impl.h"
#include "rux_message_handler.h"

namespace rux {

namespace {
const char* const kRuxClientTag = "RUXClient";
}

RUXClient::RUXClient(const std::string& client_id, RUXServiceFactoryBase* factory,
                     RUXProcessCallback* process_callback)
    : impl_(new RUXClientImpl(client_id, factory, this, process_callback)) {
  RUX_LOGI(kRuxClientTag, "construct RUXClient %p", static_cast<void*>(this));
}

RUXClient::~RUXClient() {
  RUX_LOGI(kRuxClientTag, "destruct RUXClientApi %p", static_cast<void*>(this));
  // impl_ is owned through a raw pointer; the class forbids copying, which keeps two objects from
  // freeing the same one.
  delete impl_;
}

void RUXClient::Init() {
  RUX_LOGI(kRuxClientTag, "RUXClient::Init");
  impl_->Init();
}

int RUXClient::RegisterRUX(RUXClientCallback* callback, const IdentifyParam& identity) {
  RUX_LOGI(kRuxClientTag, "RegisterRUX");
  return impl_->RegisterRUX(callback, identity);
}

void RUXClient::StartDiscovery(const StartDiscoveryParam& param) {
  RUX_LOGD(kRuxClientTag, "StartDiscovery");
  impl_->StartDiscovery(param);
}

void RUXClient::StopDiscovery() {
  RUX_LOGD(kRuxClientTag, "StopDiscovery");
  impl_->StopDiscovery();
}

std::shared_ptr<RUXService> RUXClient::ConnectService(const ConnectServiceParam& param) {
  RUX_LOGI(kRuxClientTag, "ConnectService");
  return impl_->ConnectService(param);
}

void RUXClient::AcceptConnection(const std::string& service_id) {
  RUX_LOGI(kRuxClientTag, "AcceptConnection");
  impl_->AcceptConnection(service_id);
}

int RUXClient::SendBlock(const std::string& service_id, const std::string& data,
                         std::function<void(RUXSendBlockResult)> done) {
  RUX_LOGI(kRuxClientTag, "%s", "SendBlock");
  return impl_->SendBlock(service_id, data, std::move(done));
}

void RUXClient::SetBlockCallback(std::function<void(const std::string&, const std::string&)> callback) {
  RUX_LOGI(kRuxClientTag, "%s", "SetBlockCallback");
  impl_->SetBlockCallback(std::move(callback));
}

void RUXClient::Destroy() {
  RUX_LOGI(kRuxClientTag, "RUXClient::Destroy");
  impl_->Destroy();
}

}  // namespace rux

extern "C" {

__attribute__((visibility("default"))) const char* RUXGetSdkVersion() { return rux::kSdkVersion; }

__attribute__((visibility("default"))) int RUXGetRuntimeVersion(char* buffer, unsigned int size) {
  // The cast turns sizes above INT_MAX negative, so they are refused together with 0.
  if (buffer == nullptr || static_cast<int>(size) <= 0) return -1;
  std::string version = rux::RUXMessageHandler::GetInstance()->GetRuntimeVersion();
  // The >= keeps a byte for the NUL: a version of 7 characters needs a size of 8, and at 7 the
  // answer is -1 instead of a cut text.
  if (version.empty() || version.size() >= size) return -1;
  snprintf(buffer, size, "%s", version.c_str());
  return 0;
}

}
