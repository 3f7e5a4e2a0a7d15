// The SDK client's handling of one frame body from a pipe peer: envelope parse, dispatch by class
// and the app-protocol processor's payload parse and checks, with a fresh client per input so
// every input also runs the teardown of what it registered.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/log/rux_log.h"
#include "runtime/sdk_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    return true;
  }();
  (void)quiet;
  rux::SDKClient client;
  const std::string body(reinterpret_cast<const char*>(data), size);
  client.OnTransMsgReceived(body, nullptr);
  // The same body again: a second registration, a second operation on what the first one made.
  client.OnTransMsgReceived(body, nullptr);
  return 0;
}
