// The DNS-SD TXT reader over any bytes: never throws or reads past them; a record it gives has
// apps and a non-empty id hash.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log/rux_log.h"
#include "ipc/zeb_connect_adv_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  auto rec = rux::ZebConnectAdvData::FromBonjourPayload(std::string(reinterpret_cast<const char*>(data), size));
  if (!rec) return 0;
  if (rec->apps().empty() || rec->idHash().empty() || rec->truncated()) abort();
  (void)rec->ToString();
  (void)rec->GetAppData(rec->apps().back());
  return 0;
}
