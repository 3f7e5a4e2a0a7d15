// The server-app processor's payload handling: the first byte picks the request type, the rest is
// its parameters, sent by a registered server and by one that is not.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/log/rux_log.h"
#include "rux_runtime_ipc.pb.h"
#include "runtime/sdk_client.h"
#include "runtime/server_proc.h"
#include "service_manager/service_manager.h"

namespace {

struct World {
  World() : mgr(nullptr, nullptr, nullptr), proc(&client, &mgr) {
    mgr.setIdentity("abc", "dev");
    rux::runtime::ipc::Message reg;
    reg.set_msg_class(2);
    reg.set_msg_type(1);
    reg.set_client_id("srv");
    proc.HandleMessage(reg);
  }
  rux::SDKClient client;
  rux::ServiceManagerV2 mgr;
  rux::RUXServerProcV2 proc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    return new World();
  }();
  if (size == 0) return 0;
  rux::runtime::ipc::Message msg;
  msg.set_msg_class(2);
  msg.set_msg_type(data[0] % 24);
  msg.set_client_id(size % 2 ? "srv" : "other");
  msg.set_packed_para(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  // Unregistering would end the registered paths for every later input.
  if (msg.msg_type() == 2 && msg.client_id() == "srv") return 0;
  world->proc.HandleMessage(msg);
  return 0;
}
