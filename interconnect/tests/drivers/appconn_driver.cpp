// A remote app client on its own, for the cross test with the phone peer's app protocol
// (testing/phone_peer/app_conn.py): one command per stdin line, "<op> <hex bytes>", one JSON line
// per command on stdout: {"ret": hex of a read's answer, "events": [...], "state": n}. Events are
// what the client sent to a peer ({"notify": attribute, "to": "peer"|"other", "hex": ...}) and what
// it told the app ({"app": "initiated", "compare": ...}, {"app": "result", "code": n},
// {"app": "disconnection"}, {"app": "payload", "hex": ...}, {"app": "sent", "code": n}).
//
// Ops: devinfo, pairw, pairr, authw, authr, conn, payload (the peer's writes and reads), other (a
// connection message from a second device), accept, reject, disconnect, send (the app's payload).
// The App Thread runs after every command. The first line out is {"short": hex of the own short
// id hash}. Argument: the peer's id hash.
#include <stdio.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appmanager/app_manager_callback.h"
#include "appmanager/remote_app_client.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"
#include "../remote_client_link.h"
#include "../stub_governor.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

Bytes Unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

class App : public rux::IAppManagerCallback {
 public:
  json* events = nullptr;
  void onAdvertisingResult(int, int) override {}
  void onDiscoveryResult(int, int) override {}
  void onEndpointFound(int, int, const rux::AppEndPointInfo*, const Bytes&) override {}
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, std::string compare, const std::string&) override {
    events->push_back({{"app", "initiated"}, {"compare", compare}});
  }
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, std::string,
                             const std::string&) override {}
  void onConnectionResult(int, int, const rux::AppEndPointInfo*, int result) override {
    events->push_back({{"app", "result"}, {"code", result}});
  }
  void onConnectionResult(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, int) override {}
  void onDisconnection(int, int) override { events->push_back({{"app", "disconnection"}}); }
  void onDisconnection(int, int, int) override {}
  void onPayloadSentResult(int, int, int result) override { events->push_back({{"app", "sent"}, {"code", result}}); }
  void onPayloadReceived(int, int, const Bytes& p) override { events->push_back({{"app", "payload"}, {"hex", Hex(p)}}); }
  void onEndpointLost(int, int, const rux::AppEndPointInfo*) override {}
  void onInviteConnection(int, int, const std::string&) override {}
  void onInvitationAccepted(int, int, const rux::AppEndPointInfo*, const Bytes&) override {}
  void onOobInfoCreatedResult(int, int, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: appconn_driver PEER_ID_HASH\n");
    return 2;
  }
  rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
    std::cerr << rux::log::LevelLetter(level) << " " << tag << ": " << text << "\n";
  });
  auto& threads = base::threading::CThreadManager::GetInstance();
  threads.SetManualThreads({1});
  threads.Init();

  StubGovernor governor(rux::QUV_DISC_TYPE_BLE, 4);  // connection type 4: BLE
  auto make_peer = [&governor](const std::string& id_hash) {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash(id_hash);
    ep->endpointId = rux::Endpoint::ShortIdHashToEndPointId(id_hash.substr(0, 3));
    ep->foundByGovernor = &governor;
    ep->linkAddr.addr = "11:22:33:44:55:66";
    return ep;
  };
  auto peer = make_peer(argv[1]);
  auto other = make_peer("second-device");

  json events = json::array();
  App app;
  app.events = &events;
  rux::AppBase server;
  RemoteClientLinkStandIn link;
  link.onNotify = [&](uint16_t number, const Bytes& value, const std::shared_ptr<rux::Endpoint>& to) {
    // As the attribute manager: payloads travel under the channel's encryption.
    const Bytes sent = number == 11 ? to->encrypt(value) : value;
    events.push_back({{"notify", number}, {"to", to == peer ? "peer" : "other"}, {"hex", Hex(sent)}});
    return 0;
  };
  auto client = rux::RemoteAppClient::Create(1, &server, peer, &app, link.Link());

  const std::string own_short = rux::ZebIdentity::getInstance().getShortIdHash();
  std::cout << json{{"short", Hex(Bytes(own_short.begin(), own_short.end()))}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string op = line.substr(0, space);
    const Bytes arg = space == std::string::npos ? Bytes() : Unhex(line.substr(space + 1));
    events = json::array();
    json ret = nullptr;
    if (op == "devinfo") {
      client->deviceInfo(arg, peer);
    } else if (op == "pairw") {
      client->OnPairMsgWritten(arg);
    } else if (op == "pairr") {
      ret = Hex(client->OnPairMsgRead());
    } else if (op == "authw") {
      client->onAuthWritten(arg);
    } else if (op == "authr") {
      ret = Hex(client->onAuthRead(0));
    } else if (op == "conn") {
      client->OnConnectMsgReceived(arg, peer);
    } else if (op == "other") {
      client->OnConnectMsgReceived(arg, other);
    } else if (op == "payload") {
      client->OnPayloadReceived(peer->decrypt(arg));
    } else if (op == "accept") {
      client->acceptConnection(true);
    } else if (op == "reject") {
      client->rejectConnection();
    } else if (op == "disconnect") {
      client->disconnect();
    } else if (op == "send") {
      client->sendPayload(arg);
    }
    threads.RunPending(1);
    std::cout << json{{"ret", ret}, {"events", events}, {"state", client->GetCurrentState()},
                      {"tes", peer->transEncryptEnabled.load()}}
                     .dump()
              << std::endl;
  }
  client.reset();
  threads.RunPending(1);
  return 0;
}
