// The fixed table between service type URNs and the 16-bit service type ids used on the air and
// in the app manager, and the service header that leads a service's advertising data.
//
// Advertising data on the air: byte 0 holds the header version in its high nibble. Version 0 is
// the short form: 0x04, the low byte of the RMI port (over 0xD900), then the app data. Version 13
// is the init form: exactly 4 bytes read as one big-endian port value, no app data.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace rux {

class ServiceTypeIds {
 public:
  static const char QUV_ZEB_MIRROR_TYPE[];
  static const char ZEBCAST_TV_TYPE[];
  static const char ZEBPLAY_AUDIO_TYPE[];
  static const char INPUT_TYPE[];
  static const char HANDOFF_TYPE[];
  static const char RUX_TEST_TYPE[];
  static const char NOTIFICATION_LOCAL_TYPE[];
  static const char ZEBHOME_HUB_TYPE[];
  static constexpr uint16_t kUnknownId = 0xFFFF;

  // Installs the eight pairs of type id and name.
  static void init();
  // 0xFFFF when no URN equals type byte for byte.
  static uint16_t getServiceTypeId(const std::string& type);
  static bool isKnownServiceType(const std::string& type);
  // Empty when id is not in the table.
  static std::string getServiceType(uint16_t id);
};

bool isValidServiceTypeId(uint16_t id);

// The header record in memory: version in bits 0-3 and length in bits 4-7 of byte 0 (0x40 as
// written), then the port's low byte. ToAir swaps the nibbles for the on-air form (0x04).
struct ServiceAdvHeader {
  uint8_t version : 4;
  uint8_t length : 4;
  uint8_t rmiPortLow;

  std::string ToAir() const;
};
static_assert(sizeof(ServiceAdvHeader) == 2, "the header record is two bytes");

ServiceAdvHeader* assembleServiceAdvData(ServiceAdvHeader* out, int rmiPort);
// Reads the header of on-air advertising data: 0 with *rmiPort and *headerLength set, the app
// data being the bytes from *headerLength on; -1 (logged) when the header is not one of the two
// forms, *rmiPort then untouched. Never reads past the data: short-form data needs 2 bytes.
int disassembleServiceAdvData(int* rmiPort, const std::vector<uint8_t>& advData, int* headerLength);
int disassembleServiceAdvData(int* rmiPort, const uint8_t* data, size_t size, int* headerLength);

}  // namespace rux
