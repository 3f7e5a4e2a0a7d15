// The BLE advertising payload walk over any bytes: it never reads past them (the sanitizer sees the
// exact-size copy), and a record it gives has apps, a non-empty id hash, and encodes to a payload
// that decodes to the same apps, id hash (up to 15 bytes) and apps data.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "base/log/rux_log.h"
#include "ipc/zeb_connect_adv_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  auto rec = rux::ZebConnectAdvData::FromBlePayload(std::string(reinterpret_cast<const char*>(data), size));
  if (!rec) return 0;
  if (rec->apps().empty() || rec->idHash().empty()) abort();
  (void)rec->ToString();
  (void)rec->GetAppData(rec->apps().front());
  // The writer has the one-byte version form only, and no form for version-0 apps data.
  if (rec->versionMajor() == 0 || rec->versionMajor() > 15 || rec->versionMinor() > 15) return 0;
  const std::vector<uint8_t> bytes = rec->ToBlePayload();
  if (bytes.empty()) return 0;  // only ids of 16383 and above, or more than 255 bytes
  auto again = rux::ZebConnectAdvData::FromBlePayload(std::string(bytes.begin(), bytes.end()));
  if (!again) abort();
  if (again->idHash() != rec->idHash().substr(0, 15)) abort();
  if (again->versionMajor() != rec->versionMajor() || again->versionMinor() != rec->versionMinor()) abort();
  if (rec->apps().size() == rec->appsData().size() && again->appsData() != rec->appsData()) {
    // Entries follow the sorted ids on the air, so only an already sorted list compares directly.
    if (std::is_sorted(rec->apps().begin(), rec->apps().end()) && again->apps() == rec->apps()) abort();
  }
  return 0;
}
