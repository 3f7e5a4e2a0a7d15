// The device information a peer writes (attribute 12, JSON for every version).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "appmanager/app_conn_codec.h"
#include "base/log/rux_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  rux::DeviceInfoMsg info;
  std::string reason;
  if (rux::DecodeDeviceInfo(data, size, &info, &reason)) {
    // A version the peer did not send stays 0; a rejected text always says why.
    if (!info.hasVer && info.ver != 0) __builtin_trap();
  } else if (reason.empty()) {
    __builtin_trap();
  }
  return 0;
}
