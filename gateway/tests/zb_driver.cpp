// Drives the Zigbee message layer (and its port and MQTT client) on an event loop for the
// black-box test against the real broker: commands arrive as lines on standard input, every
// handler call, answer and link change leaves as a line "EV ..." on standard output (log lines
// go there too).
//   start | stop | join N | stopjoin | icjoin CODE N | ic CODE | remove DID | clean |
//   identify DID | downgrade DID FLAG | channel | version | info | read DID RES [TIMEOUT] |
//   write DID RES JSON | writeval DID RES int|double|bool|string TEXT | rpcwrite DID RES JSON TIMEOUT |
//   specread DID JSON [TIMEOUT] | specwrite DID JSON | quit
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "components/event_cpp/loop.h"
#include "components/network/buffered_fd.h"
#include "zigbee_msg/zb_msg.h"

using json = nlohmann::json;
using velk::ResValueMap;

namespace {

// Ties a ZbMsg and descriptor 0 to one event loop, so that typed commands and message traffic are
// served in turn by the same loop. Received bytes gather in a pending text, each complete line
// goes to one dispatcher, and that calls the message layer and prints a done line. Results come
// back later through the handler and the answer callbacks, which print them in the order they
// happen. A quit command or closed input sets a flag and makes the loop return, after which the
// layer is stopped and cleaned up. Resource maps are printed as one JSON object.
std::string Show(const ResValueMap& values) {
  // Starts as an object because a default json value is null: an empty map must print {} and not
  // null.
  json out = json::object();
  for (const auto& kv : values) out[kv.first] = kv.second.isEmpty() ? json() : kv.second.toJson();
  return out.dump();
}

// One object takes both roles, message handler and link observer, so link changes and messages
// share one ordered output.
class PrintingHandler : public velk::ZbMsgHandler, public velk::ZbLinkObserver {
 public:
  void onNewDeviceJoin(const velk::NewDeviceInfo& i) override {
    std::printf("EV join %s %s %s %s %s\n", i.did.c_str(), i.mac.c_str(), i.model.c_str(), i.version.c_str(),
                i.zb_ver.c_str());
  }
  void onDeviceLeave(const std::string& did) override { std::printf("EV leave %s\n", did.c_str()); }
  void onDeviceHeartbeat(const std::string& did, const ResValueMap& v, int rssi) override {
    std::printf("EV heartbeat %s %d %s\n", did.c_str(), rssi, Show(v).c_str());
  }
  void onDeviceReport(const std::string& did, const ResValueMap& v, int rssi, const std::string& src) override {
    // The brackets keep an empty source visible as [] and the number of fields constant.
    std::printf("EV report %s %d [%s] %s\n", did.c_str(), rssi, src.c_str(), Show(v).c_str());
  }
  void onSpecReport(const std::string& did, const json& spec, int rssi) override {
    std::printf("EV spec %s %d %s\n", did.c_str(), rssi, spec.dump().c_str());
  }
  void onTemplateRequest(const std::string& value) override { std::printf("EV template %s\n", value.c_str()); }
  void onInstallCodeRequest(const std::string& value) override { std::printf("EV icreq %s\n", value.c_str()); }
  void onSdkConnected() override { std::printf("EV link up\n"); }
  void onSdkDisconnected() override { std::printf("EV link down\n"); }
};

// The label is copied into the closure, since the answer arrives after the dispatcher's strings
// are gone. The pointer is dereferenced without a test: on a time-out it points to a JSON null, so
// a read prints "EV answer read 1 null".
velk::ZbMsg::Callback Answer(const std::string& what) {
  return [what](int code, const json* msg) {
    std::printf("EV answer %s %d %s\n", what.c_str(), code, msg->dump().c_str());
  };
}

}  // namespace

int main() {
  // Standard output to a pipe is fully buffered by default. Line buffering lets the reading test
  // see each EV line when it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::shared_ptr<velk::event_cpp::Loop> loop(velk::event_cpp::Loop::New(velk::event_cpp::kLibeventLoop));
  auto handler = std::make_shared<PrintingHandler>();
  bool quit = false;
  {
    // The enclosing block destroys the layer and the input before the final "EV bye 0", so that
    // line also tells that their destructors have returned.
    velk::ZbMsg zb(loop, "zigbee_gateway_device");
    zb.initialize(handler.get(), handler);

    auto handle = [&](const std::string& line) {
      std::istringstream in(line);
      std::string cmd, did, res, text;
      in >> cmd;
      if (cmd == "start") {
        std::printf("EV start %d\n", zb.start() ? 1 : 0);
      } else if (cmd == "stop") {
        zb.stop();
      } else if (cmd == "join") {
        int n = 0;
        in >> n;
        zb.startZ12DeviceJoin(static_cast<uint16_t>(n));
      } else if (cmd == "stopjoin") {
        zb.stopDeviceJoin();
      } else if (cmd == "icjoin") {
        int n = 0;
        in >> text >> n;
        zb.joinWithInstallCode(text, static_cast<uint16_t>(n));
      } else if (cmd == "ic") {
        in >> text;
        zb.setInstallCode(text, Answer("ic"));
      } else if (cmd == "remove") {
        in >> did;
        zb.removeDevice(did);
      } else if (cmd == "clean") {
        zb.cleanAllDevices();
      } else if (cmd == "identify") {
        in >> did;
        zb.identifyDevice(did);
      } else if (cmd == "downgrade") {
        int flag = 0;
        in >> did >> flag;
        zb.setSubdevDowngrade(did, static_cast<uint8_t>(flag), Answer("downgrade"));
      } else if (cmd == "channel") {
        zb.getZigbeeChannel([](int code, int ch) { std::printf("EV channel %d %d\n", code, ch); });
      } else if (cmd == "version") {
        zb.getZigbeeVersion([](int code, const std::string& v) { std::printf("EV version %d %s\n", code, v.c_str()); });
      } else if (cmd == "info") {
        zb.getCoordinatorInfo([](int code, const std::string& v) { std::printf("EV info %d %s\n", code, v.c_str()); });
      } else if (cmd == "read") {
        // With no number left on the line the extraction leaves -1 in place, which selects the
        // call without a callback. An explicit 0 is a real time-out and does get one.
        int timeout = -1;
        in >> did >> res >> timeout;
        if (timeout < 0) {
          zb.read(did, res);
        } else {
          zb.read(did, res, Answer("read"), static_cast<uint16_t>(timeout));
        }
      } else if (cmd == "write") {
        in >> did >> res;
        // Takes the rest of the line after skipping blanks, so the JSON may contain spaces, as in:
        // write velk.1 4.1.85 {"a": 1}.
        std::getline(in >> std::ws, text);
        zb.write(did, res, json::parse(text));
      } else if (cmd == "writeval") {
        std::string kind;
        in >> did >> res >> kind;
        std::getline(in >> std::ws, text);
        // KIND picks the type of the Value that is written. For bool, text other than exactly
        // "true" writes false, and an unknown kind writes nothing.
        if (kind == "int") zb.write(did, res, velk::Value(static_cast<int64_t>(std::stoll(text))));
        if (kind == "double") zb.write(did, res, velk::Value(std::stod(text)));
        if (kind == "bool") zb.write(did, res, velk::Value(text == "true"));
        if (kind == "string") zb.write(did, res, velk::Value(text));
      } else if (cmd == "rpcwrite") {
        // Here the JSON is read as one blank-delimited word because TIMEOUT follows it: {"a":1}
        // works, {"a": 1} would be split.
        int timeout = 0;
        in >> did >> res >> text >> timeout;
        zb.rpcWrite(did, res, json::parse(text), Answer("rpcwrite"), static_cast<uint16_t>(timeout));
      } else if (cmd == "specread") {
        int timeout = -1;
        in >> did >> text >> timeout;
        if (timeout < 0) {
          zb.specRead(did, text);
        } else {
          zb.specRead(did, text, Answer("specread"), static_cast<uint16_t>(timeout));
        }
      } else if (cmd == "specwrite") {
        in >> did >> text;
        zb.specWrite(did, text);
      } else if (cmd == "quit") {
        // The flag ends the loop in main, while exit makes the current run return. Lines already
        // received behind quit are still handled first.
        quit = true;
        loop->exit({0, 0});
      }
      // Tells that the call has returned, not that its answer has come. Unknown commands get this
      // line too.
      std::printf("EV done %s\n", cmd.c_str());
    };

    velk::network::BufferedFd input(loop.get());
    input.initialize(0, velk::network::BufferedFd::kRead);
    // Keeps an unfinished line between callbacks: "sta" followed by "rt\n" runs start once.
    std::string pending;
    input.setReceiveCallback(
        [&](velk::network::Buffer& b) {
          pending.append(b.peek(), b.readableBytes());
          b.consume(b.readableBytes());
          size_t nl;
          while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            handle(line);
          }
        },
        1);
    // End of input counts as quit, so the driver does not outlive the test that feeds it. A last
    // line without a newline is not run.
    input.setCloseCallback([&] {
      quit = true;
      loop->exit({0, 0});
    });
    input.enable();
    while (!quit) loop->run(true);
    zb.stop();
    zb.cleanup();
  }
  std::printf("EV bye 0\n");
  return 0;
}
