// The tolerant Base64 decoder over any text, with and without line-feed stripping; and any bytes
// encoded in both alphabets decode back to themselves.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string plain = base64::decode(text, false);
  if (plain.size() > size / 4 * 3 + 3) abort();
  base64::decode(text, true);
  base64_decode(text);

  for (unsigned alphabet : {0u, 1u}) {
    std::string encoded = base64_encode(data, size, alphabet);
    if (encoded.size() != (size + 2) / 3 * 4) abort();
    if (base64::decode(encoded, false) != text) abort();
  }
  return 0;
}
