// The hub link's intake: cut the bytes into objects as the link does, then parse, mask and log
// each one as the cloud task does.
#include <cstddef>
#include <cstdint>

#include "components/base/json_framer.h"
#include "components/base/log_redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t pos = 0;
  while (pos < size) {
    const velk::FrameScan scan = velk::ScanJsonObject(text + pos, size - pos);
    if (scan.skipped > size - pos) __builtin_trap();
    pos += scan.skipped;
    if (scan.length == 0) break;
    if (scan.length > size - pos || text[pos] != '{' || text[pos + scan.length - 1] != '}') __builtin_trap();
    velk::LogTextOfRaw(text + pos, scan.length);
    pos += scan.length;
  }
  velk::JsonNestingDepth(text, size);
  return 0;
}
