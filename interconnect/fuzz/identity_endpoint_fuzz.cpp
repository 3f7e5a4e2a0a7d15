// The stored endpoint record over any text: read without a crash or an exception, and a record
// that was read writes a text that reads back to the same record.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/log/rux_log.h"
#include "identity/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rux::Endpoint e;
  if (!e.applyStorageJson(text)) return 0;
  std::string stored;
  try {
    stored = e.toStorageJson();
  } catch (const nlohmann::json::exception&) {
    return 0;  // a text member that is not UTF-8 is not stored (writeToStorage logs it)
  }
  rux::Endpoint back;
  if (!back.applyStorageJson(stored) || back.toStorageJson() != stored) abort();
  return 0;
}
