// A peer's TXT record read, written again as our own advert and read once more: the reader never
// crashes, and whatever it accepts survives the writer unchanged (the device type and the name aside:
// the reader saturates a value the writer prints as unsigned, and its name cut is not idempotent).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log/rux_log.h"
#include "governor/bonjour/txt_record.h"
#include "ipc/zeb_connect_adv_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  auto rec = rux::ZebConnectAdvData::FromBonjourPayload(std::string(reinterpret_cast<const char*>(data), size));
  if (!rec) return 0;
  std::string rdata;
  if (rux::bonjour::BuildTxtRecord(*rec, &rdata) != 0) return 0;
  if (rdata.size() > rux::bonjour::kTxtRdataMax) abort();
  auto again = rux::ZebConnectAdvData::FromBonjourPayload(rdata);
  if (!again) abort();
  if (again->apps() != rec->apps() || again->idHash() != rec->idHash() || again->flags() != rec->flags() ||
      again->sec() != rec->sec())
    abort();
  return 0;
}
