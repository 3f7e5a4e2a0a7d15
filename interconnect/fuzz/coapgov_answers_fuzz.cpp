// A peer governor's answers as the client side reads them: the find and read JSON of the URI
// protocol and the CoapResponses list of the message protocol, all from the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/log/rux_log.h"
#include "governor/coap/coap_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    return true;
  }();
  (void)quiet;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  uint32_t handle = 0;
  int properties = 0;
  bool has_handle = false;
  int found = rux::coapgov::ParseFindAnswer(bytes, &handle, &properties, &has_handle);
  if (found == rux::coapgov::kAnswerOk && !has_handle) __builtin_trap();
  std::vector<uint8_t> value;
  int read = rux::coapgov::ParseReadAnswer(bytes, &handle, &value, &has_handle);
  if (read == rux::coapgov::kAnswerOk && !has_handle) __builtin_trap();
  std::string single;
  rux::coapgov::ReadSingleResponseValue(bytes, &single);
  return 0;
}
