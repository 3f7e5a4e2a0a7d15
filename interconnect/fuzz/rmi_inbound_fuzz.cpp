// The inbound path of every RMI command: the first byte picks the command (0..11) and the route
// (the chain controllers' receive path, which decrypts first, or the second-generation service's,
// which does not); the rest is the payload. The runtime has one local client without an app, so
// client lookups find something.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/log/rux_log.h"
#include "rmi_framework/rmi_controller.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace {

struct World {
  World() : mgr(nullptr, &rmi, nullptr) {
    mgr.setIdentity("abc", "dev");
    rmi.init(&mgr, nullptr, rux::rmi::RmiTransports());
    auto agent = std::make_shared<rux::RUXClientAgent>(&mgr, nullptr);
    agent->setClientId("cli00001");
    mgr.fileClientAgent(agent);
  }
  rux::rmi::RMIController rmi;
  rux::ServiceManagerV2 mgr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    return new World();
  }();
  if (size == 0) return 0;
  const unsigned cmd = data[0] % 12;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80)
    world->rmi.dispatchCommand(payload, cmd);
  else
    world->rmi.chainHead()->service_handler(payload, cmd);
  return 0;
}
