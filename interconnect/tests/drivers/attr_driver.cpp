// Stands in for the app manager in the black-box test: runs the attribute manager over the
// runtime's BLE, Bluetooth and CoAP governors and registers recording app servers whose remote app
// clients print what peers write to them. Commands on stdin:
//
//   init | uninit              Init / UnInit: "init AVAILABLE PORT" | "uninit"
//   device NAME IDHASH         the local name and id hash served to peers: "device"
//   server APP                 AddAppServer of a recording app: "server APP"
//   update APP BITS ...        Update with one request per pair: "update"
//   remove APP                 RemoveAppServer: "remove APP"
//   key HEX                    every remote client's endpoint gets this 32-byte key and
//                              transport encryption on: "key"
//   status N                   the remote clients' connection status: "status"
//   clients APP                "clients APP N": remote clients of the app
//   has NAME                   "has NAME 0|1": whether that resource exists on the CoAP server
//
// Remote app client calls print "pair HEX", "auth HEX", "connmsg HEX", "payload HEX" and
// "devinfo HEX NAME"; pairing and auth reads answer "pair-read" and "auth-read". The RMI
// interceptor prints "rmi KIND HEX". Every runtime log line is echoed as "log L TAG: TEXT".
#include <stdio.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../loop_thread.h"
#include "attribute/attribute_manager.h"
#include "base/threading/thread_manager.h"
#include "base/timer/timer.h"
#include "base/utils/uuid_utils.h"
#include "common/app_base.h"
#include "driver_io.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

class RemoteClient : public rux::AppBase, public rux::IRemoteAppClientCallback {
 public:
  void OnPairMsgWritten(const std::vector<uint8_t>& b) override { Print("pair " + Hex(b)); }
  std::vector<uint8_t> OnPairMsgRead() override { return Bytes("pair-read"); }
  std::vector<uint8_t> onAuthRead(int) override { return Bytes("auth-read"); }
  void onAuthWritten(const std::vector<uint8_t>& b) override { Print("auth " + Hex(b)); }
  void OnConnectMsgReceived(const std::vector<uint8_t>& b, std::shared_ptr<rux::Endpoint>) override {
    Print("connmsg " + Hex(b));
  }
  void OnPayloadReceived(const std::vector<uint8_t>& b) override { Print("payload " + Hex(b)); }
  void deviceInfo(const std::vector<uint8_t>& b, std::shared_ptr<rux::Endpoint> p) override {
    Print("devinfo " + Hex(b) + " " + (p->name.empty() ? "-" : p->name));
  }

 private:
  static std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
};

// A local app server whose remote clients are told apart by the peer's IP.
class Server : public rux::AppBase, public rux::ILocalAppServerCallback {
 public:
  std::shared_ptr<rux::AppBase> getRemoteAppClient(const std::shared_ptr<rux::Endpoint>& peer) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = clients.find(peer->getBonjourService().ip());
    return it == clients.end() ? nullptr : it->second;
  }
  void addRemoteAppClient(const std::shared_ptr<rux::Endpoint>& peer) override {
    auto client = std::make_shared<RemoteClient>();
    client->appId_ = appId_;
    client->setEndPoint(peer);
    client->connStatus_ = status;
    std::lock_guard<std::mutex> guard(mutex);
    clients[peer->getBonjourService().ip()] = client;
  }
  std::shared_ptr<rux::Endpoint> findConnectedEndpoint(const std::shared_ptr<rux::Endpoint>& peer) override {
    auto client = getRemoteAppClient(peer);
    return client ? client->endPoint_ : nullptr;
  }
  void onConnectServiceResult(int, int, std::shared_ptr<rux::Endpoint>) override {}

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RemoteClient>> clients;
  int32_t status = 0;
};

class Interceptor : public rux::IRmiInceptor {
 public:
  void intercept(uint8_t kind, int, std::shared_ptr<const std::vector<uint8_t>> payload) override {
    Print("rmi " + std::to_string(kind) + " " + Hex(*payload));
  }
};

}  // namespace

int main() {
  base::threading::CThreadManager::GetInstance().Init();
  LoopThread loop;
  loop.Run([&loop] { rux::Timer::InitLoop(loop.loop()); });
  PrintRuntimeLog();
  rux::AttributeManager& manager = *rux::AttributeManager::GetInstance();
  Interceptor interceptor;
  manager.setRmiInterceptor(&interceptor);
  std::map<uint16_t, std::shared_ptr<Server>> servers;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "init") {
      manager.Init();
      auto& coap = rux::CoapGovernor::GetInstance();
      Print("init " + std::to_string(coap.IsAvailable()) + " " + std::to_string(coap.GetServerPort()));
    } else if (verb == "uninit") {
      manager.UnInit();
      Print("uninit");
    } else if (verb == "device") {
      std::string name, id_hash;
      in >> name >> id_hash;
      manager.SetLocalDevice(name, id_hash);
      Print("device");
    } else if (verb == "server") {
      int app = 0;
      in >> app;
      auto server = std::make_shared<Server>();
      server->appId_ = static_cast<uint16_t>(app);
      server->appUuid_ = rux::MakeAppUuid(static_cast<uint32_t>(app));
      server->appText_ = "text of " + std::to_string(app);
      server->advData_ = {0xde, 0xad};
      servers[static_cast<uint16_t>(app)] = server;
      manager.AddAppServer(static_cast<uint16_t>(app), server);
      Print("server " + std::to_string(app));
    } else if (verb == "update") {
      std::vector<rux::AttrAdvertisingRequest> requests;
      int app = 0;
      unsigned bits = 0;
      while (in >> app >> bits) requests.push_back({static_cast<uint16_t>(app), bits});
      manager.Update(requests);
      Print("update");
    } else if (verb == "remove") {
      int app = 0;
      in >> app;
      manager.RemoveAppServer(static_cast<uint16_t>(app));
      servers.erase(static_cast<uint16_t>(app));
      Print("remove " + std::to_string(app));
    } else if (verb == "key") {
      std::string hex;
      in >> hex;
      std::vector<uint8_t> key = Unhex(hex);
      for (auto& server : servers) {
        std::lock_guard<std::mutex> guard(server.second->mutex);
        for (auto& client : server.second->clients) {
          client.second->endPoint_->setLtk(std::string(key.begin(), key.end()));
          client.second->endPoint_->transEncryptEnabled = true;
        }
      }
      Print("key");
    } else if (verb == "status") {
      int status = 0;
      in >> status;
      for (auto& server : servers) {
        std::lock_guard<std::mutex> guard(server.second->mutex);
        server.second->status = status;
        for (auto& client : server.second->clients) client.second->connStatus_ = status;
      }
      Print("status");
    } else if (verb == "clients") {
      int app = 0;
      in >> app;
      auto it = servers.find(static_cast<uint16_t>(app));
      size_t n = 0;
      if (it != servers.end()) {
        std::lock_guard<std::mutex> guard(it->second->mutex);
        n = it->second->clients.size();
      }
      Print("clients " + std::to_string(app) + " " + std::to_string(n));
    } else if (verb == "has") {
      std::string name;
      in >> name;
      Print("has " + name + " " + (rux::CoapGovernor::GetInstance().HasUriSource(name) ? "1" : "0"));
    } else if (!verb.empty()) {
      Print("unknown " + verb);
    }
  }
  manager.UnInit();
  manager.setRmiInterceptor(nullptr);
  loop.Stop([] { rux::Timer::DeinitLoop(); });
  base::threading::CThreadManager::GetInstance().DeInit();
  return 0;
}
