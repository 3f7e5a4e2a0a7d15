// The DNS-SD form of this device's advert: the eight TXT strings built from the advertising record
// and the TXT RDATA (one length byte per string) handed to the responder. Peers read it back with
// ZebConnectAdvData::FromBonjourPayload, so the bytes must match theirs exactly.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ipc/zeb_connect_adv_data.h"

namespace rux {
namespace bonjour {

constexpr const char* kServiceType = "_zeb-connect._udp.";
constexpr const char* kDomain = "local.";
// Longest app-data block (mask and length-prefixed entries) before Base64.
constexpr size_t kAppsDataMax = 1024;
// Longest TXT RDATA; each string is also at most 255 bytes.
constexpr size_t kTxtRdataMax = 256;

// Appends "version=", "apps=", "flags=", "name=", "idHash=", "dev=", "sec=" and "appsData=" in
// that order; false (list unchanged) when the app-data block breaks its limit.
bool AdvDataToTxtList(const ZebConnectAdvData& adv, std::vector<std::string>* list);

// The TXT RDATA of the advert: 0 with *out set; -7 when the list cannot be built; -1 when one
// string or the whole RDATA is too long. *out is unchanged on failure.
int8_t BuildTxtRecord(const ZebConnectAdvData& adv, std::string* out);

}  // namespace bonjour
}  // namespace rux
