// What an advertising peer sends to a remote app server: connection messages (attribute 9),
// payloads (11) and current settings (6) in both encodings, and the answers to pairing (8) and
// authentication (13). The first byte picks the input and the peer's version; the rest is the
// value. Nothing a peer sends may crash the server or change a stored key.
#include <stddef.h>
#include <stdint.h>

#include "../tests/remserver_fakes.h"
#include "ipc/protobuf_log.h"

namespace {

struct World {
  ManualWorkers workers;
  remtest::FakePort port;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  RecordingCallback cb;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    rux::log::RouteProtobufLog();  // as the runtime does
    return new World();
  }();
  if (size < 1) return 0;
  const int pick = data[0] % 8;
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash("PQRSTUVWXYZ0123456789");
  ep->verMajor = 1;
  ep->verMinor = (data[0] & 0x80) ? 6 : 3;
  ep->secMode = 2;
  const std::string key(32, 'k');
  ep->setLtk(key);
  auto server = std::make_shared<rux::RemoteAppServer>(0x20, &world->port, &world->owner, &world->wifi);
  server->setCallback(&world->cb);
  server->setEndPoint(ep);
  static const uint16_t kAttrs[] = {9, 9, 11, 11, 6, 10};
  if (pick < 6) {
    server->attrNotification(remtest::Notification(0x20, kAttrs[pick], value));
  } else {
    world->port.readAnswer = rux::Bytes(value.begin(), value.end());
    if (pick == 6) {
      std::string compare;
      rux::PairOnTrans(world->port, 0x20, ep, 1, &compare);
      if (ep->getLtk() != key) __builtin_trap();  // an answer not derived from our key never replaces it
    } else {
      rux::AuthOnTrans(world->port, 0x20, ep, 1);
    }
    world->port.readAnswer.reset();
  }
  while (world->workers.Drain(base::threading::kAppThread) + world->workers.Drain(base::threading::kBasicConnThread) >
         0) {
  }
  world->port.calls.clear();
  world->port.sentMsgs.clear();
  world->cb.Take();
  return 0;
}
