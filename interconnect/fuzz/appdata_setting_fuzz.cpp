// Both setting parsers in both forms over any bytes (the first byte chooses): no exception escapes,
// and a parsed setting serializes again without throwing. A protobuf setting that re-serializes
// parses back to the same items.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log/rux_log.h"
#include "common/connset/app_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool proto = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2) {
    auto s = rux::AppSuppSetting::Parse(proto, input);
    if (!s) return 0;
    (void)s->ToJson();
    (void)s->Serialize(false);
    const std::string wire = s->Serialize(true);
    if (proto && !wire.empty()) {
      auto again = rux::AppSuppSetting::Parse(true, wire);
      if (again && again->settings != s->settings) abort();
    }
  } else {
    auto s = rux::AppCurrSetting::Parse(proto, input);
    if (!s) return 0;
    (void)s->ToJson();
    (void)s->Serialize(false);
    const std::string wire = s->Serialize(true);
    if (proto && !wire.empty()) {
      auto again = rux::AppCurrSetting::Parse(true, wire);
      if (again && (again->setting != s->setting || again->commType != s->commType)) abort();
    }
  }
  return 0;
}
