/*
 * Translates between service type URNs and numeric ids, and packs and parses the header in front
 * of a service's advertising data. The two halves share no state. The id table sits behind one
 * mutex and is empty until init() fills it, so lookups made earlier miss, log and return the
 * unknown id or an empty string. The header half keeps nothing between calls:
 * assembleServiceAdvData fills a record, ToAir turns it into bytes, and disassembleServiceAdvData
 * recovers the port on the receiving side.
 */
#include "ipc/service_type_ids.h"

#include <mutex>

#include "base/log/rux_log.h"
#include "ipc/rux_constants.h"

namespace rux {

const char ServiceTypeIds::QUV_ZEB_MIRROR_TYPE[] = "urn:zanth-spec-v3:service:multi-screen-collaboration:00000001:1";
const char ServiceTypeIds::ZEBCAST_TV_TYPE[] = "urn:zanth-spec-v3:com.zeb.rux:service:zebcast-tv:00017802:1.0";
const char ServiceTypeIds::ZEBPLAY_AUDIO_TYPE[] = "urn:zanth-spec-v3:com.zeb.rux:service:zebplay-audio:00017803:1.0";
const char ServiceTypeIds::INPUT_TYPE[] = "urn:zanth-spec-v3:service:input:00000001:1";
const char ServiceTypeIds::HANDOFF_TYPE[] = "urn:zanth-spec-v3:service:handoff:00000001:1";
const char ServiceTypeIds::RUX_TEST_TYPE[] = "urn:zanth-spec-v3:service:rux-test:00000001:1";
const char ServiceTypeIds::NOTIFICATION_LOCAL_TYPE[] =
    "urn:zanth-spec-v3:com.zeb.rux:service:notification-local:00017804:1.0";
const char ServiceTypeIds::ZEBHOME_HUB_TYPE[] = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0";

namespace {
const char kServiceTypeIdsTag[] = "SMGR_ServiceTypeIds";
const char kAdvTag[] = "rux-tag";
std::mutex table_lock;
// Guarded by table_lock and keyed by id, so finding an id by its URN takes a scan.
std::map<uint16_t, std::string> serviceTypeIds;
const std::string kEmpty;
}  // namespace

void ServiceTypeIds::init() {
  std::lock_guard<std::mutex> lock(table_lock);
  serviceTypeIds = {
      {3, QUV_ZEB_MIRROR_TYPE},  {4, ZEBCAST_TV_TYPE},      {5, ZEBPLAY_AUDIO_TYPE},
      {6, ZEBHOME_HUB_TYPE},     {8193, HANDOFF_TYPE},      {8194, INPUT_TYPE},
      {8195, NOTIFICATION_LOCAL_TYPE}, {16382, RUX_TEST_TYPE},
  };
}

uint16_t ServiceTypeIds::getServiceTypeId(const std::string& type) {
  std::lock_guard<std::mutex> lock(table_lock);
  if (serviceTypeIds.empty()) RUX_LOGI(kServiceTypeIdsTag, "%s, serviceTypeIds is empty", "getServiceTypeId");
  for (const auto& e : serviceTypeIds)
    if (e.second == type) return e.first;
  RUX_LOGE(kServiceTypeIdsTag, "%s(%s) fail", "getServiceTypeId", type.c_str());
  return kUnknownId;
}

// A miss here logs an error too, since the answer comes from getServiceTypeId.
bool ServiceTypeIds::isKnownServiceType(const std::string& type) { return getServiceTypeId(type) != kUnknownId; }

// Returns a copy made under the lock, so the caller's string does not depend on the table
// afterwards.
std::string ServiceTypeIds::getServiceType(uint16_t id) {
  std::lock_guard<std::mutex> lock(table_lock);
  if (serviceTypeIds.empty()) RUX_LOGI(kServiceTypeIdsTag, "%s, serviceTypeIds is empty", "getServiceType");
  auto it = serviceTypeIds.find(id);
  if (it != serviceTypeIds.end()) return it->second;
  RUX_LOGE(kServiceTypeIdsTag, "%s(%d) fail", "getServiceType", id);
  return kEmpty;
}

// Rules out only the sentinel: 7 passes although init() installs no such id.
bool isValidServiceTypeId(uint16_t id) { return id != ServiceTypeIds::kUnknownId; }

std::string ServiceAdvHeader::ToAir() const {
  return std::string{static_cast<char>(version << 4 | length), static_cast<char>(rmiPortLow)};
}

ServiceAdvHeader* assembleServiceAdvData(ServiceAdvHeader* out, int rmiPort) {
  RUX_LOGD(kAdvTag, "%s: version %d, length %d", "assembleServiceAdvData", 0, 4);
  out->version = 0;
  out->length = 4;
  // Only the low byte travels: 55683 (0xD983) is sent as 0x83 and read back as 0xD900 | 0x83. A
  // port outside 0xD900..0xD9FF would come back as a different one.
  out->rmiPortLow = static_cast<uint8_t>(rmiPort & 0xFF);
  return out;
}

int disassembleServiceAdvData(int* rmiPort, const uint8_t* data, size_t size, int* headerLength) {
  if (size == 0) {
    RUX_LOGE(kAdvTag, "Empty advdata");
    return -1;
  }
  const uint8_t h = data[0];
  const int version = h >> 4;
  RUX_LOGD(kAdvTag, "%s: version %d, length %d", "disassembleServiceAdvData", version, h);
  if (version == 0) {
    *headerLength = 2;
    // The high nibble is zero here, so comparing the whole byte checks the length. More than 2
    // bytes is fine, as app data may follow.
    if (h != 4 || size < 2) {
      RUX_LOGE(kAdvTag, "Length not match the spec of version %d", 0);
      return -1;
    }
    *rmiPort = ports::kRmiAdvPortBase | data[1];
    return 0;
  }
  // The version nibble is also the top of the port value, so it is not masked off. Bytes are
  // widened to unsigned before shifting because 0xD0 << 24 does not fit a signed int.
  if (version == 13) {
    *headerLength = 4;
    if (size != 4) {
      RUX_LOGE(kAdvTag, "Length not match the spec of version init");
      return -1;
    }
    *rmiPort = static_cast<int>(static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                static_cast<uint32_t>(data[2]) << 8 | data[3]);
    return 0;
  }
  RUX_LOGE(kAdvTag, "Unrecongnised version %d", version);
  return -1;
}

// An empty vector may give a null data(), which is never read because size 0 returns first.
int disassembleServiceAdvData(int* rmiPort, const std::vector<uint8_t>& advData, int* headerLength) {
  return disassembleServiceAdvData(rmiPort, advData.data(), advData.size(), headerLength);
}

}  // namespace rux
