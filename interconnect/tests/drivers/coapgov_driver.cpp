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
// Callback calls print "read UUID IP PORT", "write UUID HEXVALUE IP PORT IDHASH" and "notify
// UUID HEXVALUE IP PORT IDHASH". Every runtime log line is echoed as "log L TAG: TEXT".
#include <stdio.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log/rux_log.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"

namespace {

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> guard(out_mutex);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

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

}  // namespace

int main() {
  if (!getenv("COAPGOV_QUIET")) {
    rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
      Print(std::string("log ") + rux::log::LevelLetter(level) + " " + tag + ": " + text);
    });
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
    } else if (verb == "has") {
      std::string name;
      in >> name;
      Print("has " + name + " " + std::to_string(governor.HasUriSource(name)));
    }
  }
  governor.SetAttributeCallback(nullptr);
  governor.DeInit();
  return 0;
}
