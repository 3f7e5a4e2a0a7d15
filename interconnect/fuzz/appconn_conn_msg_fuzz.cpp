// The connection message as a peer writes it (attribute 9), in both forms, and the request object a
// connection request carries in its payload: any bytes decode or fail cleanly, and what decodes
// encodes again to a message that decodes to the same name and stamp.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "appmanager/app_conn_codec.h"
#include "base/log/rux_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  for (bool protobuf : {false, true}) {
    rux::ConnMsg msg;
    std::string reason;
    if (!rux::DecodeConnectionMsg(data, size, protobuf, &msg, &reason)) continue;
    rux::ConnectRequestMsg req;
    rux::DecodeConnectRequest(msg.payload, &req, &reason);
    if (req.security > 3) __builtin_trap();
    try {
      const std::string again = rux::EncodeConnectionMsg(msg.name, msg.payload, msg.ts, protobuf);
      rux::ConnMsg back;
      const auto* p = reinterpret_cast<const uint8_t*>(again.data());
      if (!rux::DecodeConnectionMsg(p, again.size(), protobuf, &back, &reason)) __builtin_trap();
      if (back.name != msg.name || back.ts != msg.ts) __builtin_trap();
    } catch (const std::exception&) {
      // A name that is not UTF-8 cannot be written as JSON; the sender logs and drops it.
    }
  }
  return 0;
}
