// One frame body from the runtime, as the runtime service receives it: parsed, matched to a
// waiting call or dispatched to the client registered under its id, whose handlers run on the
// work thread (services found and lost, connect outcomes, block fragments and results).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <future>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "base/log/rux_log.h"
#include "rux_client.h"
#include "rux_client_impl.h"

namespace {

class Factory : public rux::RUXServiceFactoryBase {
 public:
  std::shared_ptr<rux::RUXService> CreateRUXService(rux::RUXClient*, const rux::RUXServiceInfo& info) override {
    if (info.GetServiceId().size() % 3 == 2) return nullptr;
    return std::make_shared<rux::RUXService>(info);
  }
};

class Callback : public rux::RUXClientCallback {
 public:
  void OnDiscoveryResult(rux::RUXDiscoveryCode) override {}
  void OnServiceFound(std::shared_ptr<rux::RUXService> s) override { (void)s->ToProtobuff(); }
  void OnServiceLost(std::shared_ptr<rux::RUXService>) override {}
  void OnServiceConnectStatus(rux::RUXConnectServiceCode, const std::string&, const rux::RUXEndpointInfo* e,
                              const rux::RUXConnParam* p) override {
    if (e) (void)e->GetIdhash().size();
    if (p && p->GetWifiConfig()) (void)p->GetWifiConfig()->GetSSID().size();
  }
  void OnInviteConnection(rux::RUXInvitationCode, const std::string&) override {}
  void OnInvitationAccepted(std::shared_ptr<rux::RUXService>) override {}
};

struct Setup {
  Factory factory;
  Callback callback;
  rux::RUXClient* client;
  Setup() {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field is expected here
    client = new rux::RUXClient("fuzz-client", &factory, nullptr);
    rux::IdentifyParam identity;
    // No runtime: the call fails at once, but the client is in the dispatch table.
    client->RegisterRUX(&callback, identity);
    client->SetBlockCallback([](const std::string&, const std::string& block) { (void)block.size(); });
  }
};

void Drain(base::threading::TaskThread* worker) {
  for (;;) {
    std::promise<size_t> left;
    worker->PostTask([&] { left.set_value(worker->ReadyCount()); });
    if (left.get_future().get() == 0) return;
  }
}

}  // namespace

static Setup* setup = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (setup == nullptr) {
    setup = new Setup();
    // The client's work thread ends before the log's static objects are destroyed at exit.
    atexit([] {
      delete setup->client;
      delete setup;
    });
  }
  std::string body(reinterpret_cast<const char*>(data), size);
  rux::runtime::ipc::Message message;
  // Client-class messages are addressed to the registered client so that they reach its handlers.
  if (message.ParseFromString(body) && message.msg_class() == 1 && !message.client_id().empty()) {
    message.set_client_id("fuzz-client");
    body = message.SerializeAsString();
  }
  rux::RuntimeService::GetInstance()->OnTransMsgReceived(nullptr, body);
  Drain(setup->client->impl());
  return 0;
}
