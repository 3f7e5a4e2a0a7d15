// Stands in for the attribute manager in the black-box tests and the benchmark: runs the CoAP
// governor with an attribute callback and prints what happens on stdout. Commands on stdin:
//
//   init                       Init: "init AVAILABLE PORT"
//   deinit                     DeInit: "deinit"
//   cycle N                    N rounds of Init and DeInit, then Init: "cycled N AVAILABLE"
//   attr UUID HANDLE PROPS     AddAttribute: "attr UUID"
//   service | unservice        AddService | RemoveService: "service" | "unservice"
//   result N                   the write callback's result from now on
//   readsize N                 the read callback answers N bytes (i % 251), -1 the uuid's text
//   callback on|off            sets or clears the attribute callback
//   has NAME                   "has NAME 0|1": whether that resource exists on the server
//   reenter on|off             the write callback itself adds an attribute of handle 11, calls
//                              AddService and DeInit: "reentered DEINIT_RESULT"
//
// Towards a peer governor (the client side), on the peer set last:
//   peer IP PORT MAJOR MINOR   the peer endpoint: "peer"
//   idhash TEXT                the short id hash sent in messages: "idhash"
//   connect APP | disconnect APP          "connect R" | "disconnect R"
//   rread APP UUID             "rread R HANDLE HEXVALUE"
//   rwrite APP UUID HEX|xN     the value, or N bytes (i % 251): "rwrite R"
//   rnotify UUID HEX           "rnotify R"
//   sub APP UUID | unsub APP UUID         "sub R" | "unsub R"
// Heartbeats, on a runtime timer loop whose clock is manual when COAPGOV_CLOCK=manual:
//   advance MS                 moves the manual clock: "advanced MS"
//   enable APP TYPE | disable APP | join APP TYPE | quit APP   towards the current peer
//   monitor                    StartHeartbeatMonitoring: "monitor"
//   lost KEY                   OnConnectionLost(KEY): "lost-called"
//   remotes                    "remotes N": entries of the connected-remote table
//   sync                       waits for the governor's task thread: "synced"
// A lost connection prints "lost TYPE IP"; the callback then posts a DisableHeartbeat and a
// QuitHeartbeat for its app and asks FindConnectedRemote, as app endpoints may.
//
// Callback calls print "read UUID IP PORT", "write UUID HEXVALUE IP PORT IDHASH" and "notify
// UUID HEXVALUE IP PORT IDHASH". Every runtime log line is echoed as "log L TAG: TEXT".
#include <stdio.h>

#include <atomic>
#include <future>
#include <vector>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "../loop_thread.h"
#include "driver_io.h"
#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "base/timer/timer.h"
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

std::string Peer(const std::shared_ptr<rux::Endpoint>& peer) {
  auto record = peer->getBonjourService();
  return record.ip() + " " + (record.port().empty() ? "-" : record.port());
}

class Callback : public rux::IAttributeCallback {
 public:
  std::atomic<int> write_result{0};
  std::atomic<int> read_size{-1};
  std::atomic<bool> reenter{false};

  void OnAttributeReadRequest(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint> p) override {
    int size = read_size;
    if (size < 0) {
      a->setValue("value of " + a->uuid);
    } else {
      a->value.resize(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) a->value[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
    }
    if (!quiet) Print("read " + a->uuid + " " + Peer(p));
  }
  int OnAttributeWriteRequest(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint> p) override {
    Print("write " + a->uuid + " " + Hex(a->value) + " " + Peer(p) + " " + Id(p));
    if (reenter) {
      auto& governor = rux::CoapGovernor::GetInstance();
      governor.AddAttribute(std::make_shared<rux::Attribute>("0001000b-09da-4bed-9652-f507366fcfc5", 11, 0x1a, 0x11));
      governor.AddService();
      Print("reentered " + std::to_string(governor.DeInit()));
    }
    return write_result;
  }
  void OnAttributeDescriptorWriteRequest(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override {}
  void OnAttributeDescriptorReadRequest(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override {}
  void OnAttributeNotification(std::shared_ptr<rux::Attribute> a, std::shared_ptr<rux::Endpoint> p) override {
    Print("notify " + a->uuid + " " + Hex(a->value) + " " + Peer(p) + " " + Id(p));
  }
  void OnConnectServiceResult(int, int, std::shared_ptr<rux::Endpoint>) override {}
  void OnWriteAttrResult(int, std::shared_ptr<rux::Attribute>) override {}
  void OnReadAttrResult(int, std::shared_ptr<rux::Attribute>) override {}
  void OnAttributeResult(int, std::shared_ptr<rux::Attribute>) override {}

  bool quiet = getenv("COAPGOV_QUIET") != nullptr;

 private:
  static std::string Id(const std::shared_ptr<rux::Endpoint>& p) {
    return p->getIdHash().empty() ? "-" : p->getIdHash();
  }
};

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  if (!text.empty() && text[0] == 'x') {
    int n = atoi(text.c_str() + 1);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i % 251));
    return out;
  }
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// An app connection's view of heartbeat loss.
class Connection : public rux::IConnectionEventCallback {
 public:
  Connection(uint16_t app, std::shared_ptr<rux::Endpoint> peer) : app_(app), peer_(std::move(peer)) {}
  void OnConnectionLost(const std::shared_ptr<rux::HeartbeatContxet>& context) override {
    Print("lost " + std::to_string(context ? context->connType : -1) + " " + (context ? context->peerIp : "-"));
    auto& governor = rux::CoapGovernor::GetInstance();
    auto record = peer_->getBonjourService();
    governor.DisableHeartbeat(app_, record.ip(), peer_->verMajor, peer_->verMinor);
    governor.QuitHeartbeat(app_, record.ip(), peer_->verMajor, peer_->verMinor);
    governor.FindConnectedRemote(rux::ConnEndpoint(rux::kRemoteClient, app_, peer_));
  }

 private:
  uint16_t app_;
  std::shared_ptr<rux::Endpoint> peer_;
};

}  // namespace

int main() {
  std::unique_ptr<rux::ManualClock> clock;
  if (getenv("COAPGOV_CLOCK") && std::string(getenv("COAPGOV_CLOCK")) == "manual") clock.reset(new rux::ManualClock);
  base::threading::CThreadManager::GetInstance().Init();
  LoopThread loop;
  loop.Run([&loop] { rux::Timer::InitLoop(loop.loop()); });
  auto peer = std::make_shared<rux::Endpoint>();
  std::vector<std::shared_ptr<Connection>> connections;
  if (!getenv("COAPGOV_QUIET")) {
    PrintRuntimeLog();
  } else {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
  }
  Callback callback;
  rux::CoapGovernor& governor = rux::CoapGovernor::GetInstance();
  governor.SetAttributeCallback(&callback);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "init") {
      governor.Init();
      Print("init " + std::to_string(governor.IsAvailable()) + " " + std::to_string(governor.GetServerPort()));
    } else if (verb == "deinit") {
      governor.DeInit();
      Print("deinit");
    } else if (verb == "cycle") {
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        governor.Init();
        governor.DeInit();
      }
      governor.Init();
      Print("cycled " + std::to_string(n) + " " + std::to_string(governor.IsAvailable()));
    } else if (verb == "attr") {
      std::string uuid;
      uint32_t handle = 0;
      int props = 0;
      in >> uuid >> handle >> props;
      governor.AddAttribute(std::make_shared<rux::Attribute>(uuid, handle, props, rux::Attribute::kPermRead));
      Print("attr " + uuid);
    } else if (verb == "service") {
      governor.AddService();
      Print("service");
    } else if (verb == "unservice") {
      governor.RemoveService();
      Print("unservice");
    } else if (verb == "result") {
      int n = 0;
      in >> n;
      callback.write_result = n;
      Print("result " + std::to_string(n));
    } else if (verb == "readsize") {
      int n = -1;
      in >> n;
      callback.read_size = n;
      Print("readsize " + std::to_string(n));
    } else if (verb == "callback") {
      std::string mode;
      in >> mode;
      governor.SetAttributeCallback(mode == "on" ? &callback : nullptr);
      Print("callback " + mode);
    } else if (verb == "reenter") {
      std::string mode;
      in >> mode;
      callback.reenter = mode == "on";
      Print("reenter " + mode);
    } else if (verb == "peer") {
      std::string ip, port;
      peer = std::make_shared<rux::Endpoint>();
      in >> ip >> port >> peer->verMajor >> peer->verMinor;
      rux::BonjourServiceInfo record;
      record.texts[3] = ip;
      record.texts[4] = port;
      peer->setBonjourService(record);
      Print("peer");
    } else if (verb == "idhash") {
      std::string hash;
      in >> hash;
      governor.SetLocalIdHash(hash);
      Print("idhash");
    } else if (verb == "connect" || verb == "disconnect") {
      int app = 0;
      in >> app;
      int r = verb == "connect" ? governor.ConnectService(static_cast<uint16_t>(app), peer)
                                : governor.DisconnectService(static_cast<uint16_t>(app), peer);
      Print(verb + " " + std::to_string(r));
    } else if (verb == "rread" || verb == "rwrite" || verb == "sub" || verb == "unsub") {
      int app = 0;
      std::string uuid, value;
      in >> app >> uuid >> value;
      auto attribute = std::make_shared<rux::Attribute>(uuid);
      attribute->appId = app;
      int r;
      if (verb == "rread") {
        r = governor.ReadAttribute(attribute, peer);
        Print("rread " + std::to_string(r) + " " + std::to_string(static_cast<int32_t>(attribute->handle)) + " " +
              Hex(attribute->value));
        continue;
      }
      if (verb == "rwrite") {
        attribute->value = Unhex(value);
        r = governor.WriteAttribute(attribute, peer);
      } else if (verb == "sub") {
        r = governor.SetAttributeNotification(attribute, peer);
      } else {
        r = governor.UnsetAttributeNotification(attribute, peer);
      }
      Print(verb + " " + std::to_string(r));
    } else if (verb == "rnotify") {
      std::string uuid, value;
      in >> uuid >> value;
      auto attribute = std::make_shared<rux::Attribute>(uuid);
      attribute->value = Unhex(value);
      Print("rnotify " + std::to_string(governor.NotifyAttribute(attribute, peer)));
    } else if (verb == "advance") {
      uint64_t ms = 0;
      in >> ms;
      if (clock) clock->Advance(ms);
      Print("advanced " + std::to_string(ms));
    } else if (verb == "enable" || verb == "join") {
      int app = 0, type = 0;
      in >> app >> type;
      auto connection = std::make_shared<Connection>(static_cast<uint16_t>(app), peer);
      connections.push_back(connection);
      auto context = std::make_shared<rux::HeartbeatContxet>(type, peer->getBonjourService().ip());
      if (verb == "enable")
        governor.EnableHeartbeat(static_cast<uint16_t>(app), peer, connection, context);
      else
        governor.JoinHeartbeat(static_cast<uint16_t>(app), peer, connection, context);
      Print(verb);
    } else if (verb == "disable" || verb == "quit") {
      int app = 0;
      in >> app;
      auto ip = peer->getBonjourService().ip();
      if (verb == "disable")
        governor.DisableHeartbeat(static_cast<uint16_t>(app), ip, peer->verMajor, peer->verMinor);
      else
        governor.QuitHeartbeat(static_cast<uint16_t>(app), ip, peer->verMajor, peer->verMinor);
      Print(verb);
    } else if (verb == "monitor") {
      governor.StartHeartbeatMonitoring();
      Print("monitor");
    } else if (verb == "lost") {
      std::string key;
      in >> key;
      governor.OnConnectionLost(key);
      Print("lost-called");
    } else if (verb == "remotes") {
      Print("remotes " + std::to_string(governor.ConnectedRemoteCount()));
    } else if (verb == "sync") {
      std::promise<void> done;
      governor.RunOnGovernorThread([&done] { done.set_value(); });
      done.get_future().wait();
      Print("synced");
    } else if (verb == "has") {
      std::string name;
      in >> name;
      Print("has " + name + " " + std::to_string(governor.HasUriSource(name)));
    }
  }
  governor.SetAttributeCallback(nullptr);
  governor.DeInit();
  loop.Stop([] { rux::Timer::DeinitLoop(); });
  base::threading::CThreadManager::GetInstance().DeInit();
  return 0;
}
