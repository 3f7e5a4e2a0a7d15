// The payload message as a peer writes it (attribute 11), in both forms, down to the app's bytes:
// any input decodes or fails cleanly and the Base64 text decodes without reading past it.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "appmanager/app_conn_codec.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  for (bool protobuf : {false, true}) {
    rux::PayloadMsg msg;
    std::string reason;
    if (!rux::DecodePayloadMsg(data, size, protobuf, &msg, &reason)) continue;
    const std::string bytes = base64::decode(msg.payload, true);
    if (bytes.size() > msg.payload.size()) __builtin_trap();
    (void)rux::LowTs(msg.ts);
  }
  return 0;
}
