// Replies of wpa_supplicant as the helpers read them: network lists of both kinds, the status
// state and numeric replies.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "governor/wifi/wpa_cli_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  (void)WIFI::ParseDirectNetworks(reply);
  (void)WIFI::ParseStationNetworks(reply);
  (void)WIFI::StatusState(reply);
  (void)WIFI::LeadingInt(reply);
  return 0;
}
