// The client-app processor's payload handling: the first byte picks the request type, the rest is
// its parameters, sent by a registered client and by one that is not, with a local service present
// so that the local connection paths run too.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/log/rux_log.h"
#include "ipc/protobuf_log.h"
#include "rux_runtime_ipc.pb.h"
#include "runtime/client_proc.h"
#include "runtime/sdk_client.h"
#include "service_manager/service_manager.h"

namespace {

struct World {
  World() : mgr(nullptr, nullptr, nullptr), proc(&client, &mgr) {
    mgr.setIdentity("abc", "dev");
    rux::runtime::ipc::Message reg;
    reg.set_msg_class(1);
    reg.set_msg_type(1);
    reg.set_client_id("cli");
    proc.HandleMessage(reg);
    RUXServiceProto::RUXService s;
    s.set_serviceid("u1");
    s.set_type("urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0");
    mgr.startAdvertising("srv", s, 0, 4, 0);
  }
  rux::SDKClient client;
  rux::ServiceManagerV2 mgr;
  rux::RUXClientProcV2 proc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    rux::log::RouteProtobufLog();  // as the runtime does
    return new World();
  }();
  if (size == 0) return 0;
  rux::runtime::ipc::Message msg;
  msg.set_msg_class(1);
  msg.set_msg_type(data[0] % 32);
  msg.set_client_id(size % 2 ? "cli" : "other");
  msg.set_packed_para(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  // Unregistering would end the registered paths for every later input.
  if (msg.msg_type() == 2 && msg.client_id() == "cli") return 0;
  world->proc.HandleMessage(msg);
  return 0;
}
