// The RMI codecs over peer bytes: the first-version Base64 decoder, the subscription payload
// split and the client-id normalisation. The decoder's output has exactly the length its rule
// gives, and the split never invents a station id from a shorter payload.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "base/log/rux_log.h"
#include "rmi_framework/event_subject.h"
#include "rmi_framework/rmi_encryptors.h"
#include "rmi_framework/rmi_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = "keep";
  const std::string status = base64::decodeTo(text, out);
  if (status.empty()) {
    size_t want = size / 4 * 3 - (text[size - 1] == '=') - (text[size - 2] == '=');
    if (out.size() != want) abort();
  } else if (out != "keep") {
    abort();
  }
  const auto parts = rux::event::splitEventPayload(text);
  if (size < rux::rmi::kStationIdSize && !parts.first.empty()) abort();
  if (rux::rmi::NormaliseClientId(text).size() > size) abort();
  return 0;
}
