// The Bluetooth RMI message reader behind the interceptor: the first byte is the controller type,
// the rest the message (payload, then the command byte).
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/rux_log.h"
#include "rmi_framework/rmi_controller.h"
#include "service_manager/service_manager.h"

namespace {

struct World {
  World() : mgr(nullptr, &rmi, nullptr) {
    mgr.setIdentity("abc", "dev");
    rmi.init(&mgr, nullptr, rux::rmi::RmiTransports());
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
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data + 1, data + size);
  world->rmi.handleMsgIntercept(data[0] % 5, 0, bytes);
  return 0;
}
