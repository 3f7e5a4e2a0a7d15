// The stored key-pair record over any text: read without a crash, never larger than its input, and
// a pair read from a record is a pair the certificate functions take or refuse without a crash.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log/rux_log.h"
#include "identity/cert_saving_manager.h"
#include "identity/pub_key_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  const std::string record(reinterpret_cast<const char*>(data), size);
  rux::KeyPair pair = rux::ParseKeyPairRecord(record);
  if (pair.publicKey().size() + pair.privateKey().size() > size) abort();
  if (!pair.isEmpty()) rux::IsMatchingKeyPair(pair.publicKey(), pair.privateKey());
  return 0;
}
