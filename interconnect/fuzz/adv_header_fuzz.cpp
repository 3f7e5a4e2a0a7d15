// The advertising header reader over any bytes: it succeeds only on the two forms, never reads
// past the data (the sanitizer sees the exact-size copy), and the header length it gives leaves
// the app data inside the input.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/log/rux_log.h"
#include "ipc/service_type_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  std::vector<uint8_t> adv(data, data + size);
  adv.shrink_to_fit();
  int port = -7, header_length = 0;
  int rc = rux::disassembleServiceAdvData(&port, adv, &header_length);
  if (rc == 0) {
    if (static_cast<size_t>(header_length) > size) abort();
    if (header_length == 2 && (adv[0] != 0x04 || port != (0xD900 | adv[1]))) abort();
    if (header_length == 4 && (size != 4 || adv[0] >> 4 != 13)) abort();
  } else if (rc != -1 || port != -7) {
    abort();
  }
  return 0;
}
