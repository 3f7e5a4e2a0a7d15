// Layout of a gateway firmware package (big-endian): a header, `firmware_number` entries from
// offset `header_len` on, each a 10-byte entry header and its image, then the signature trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velk {

struct PackageHeader {
  char magic[5] = {0};
  uint16_t headerLen = 0;
  uint8_t headerVersion = 0;
  uint32_t utcTime = 0;
  uint8_t firmwareNumber = 0;
  uint8_t compression = 0;
  uint32_t headerCrc = 0;
  static constexpr size_t kSize = 17;
};

enum eFirmwareKind : int {
  kFirmwareLinux = 0,
  kFirmwareRootFs,
  kFirmwareBleBoot,
  kFirmwareBleApp,
  kFirmwareZigbee,
  kFirmwareKinds,
  kFirmwareUnknown = -1,
};

struct FirmwareEntry {
  uint32_t len = 0;  // including the 10-byte entry header
  uint8_t type0 = 0;
  uint8_t type1 = 0;
  uint32_t version = 0;
  uint64_t dataOffset = 0;  // offset of the image in the package
  eFirmwareKind kind = kFirmwareUnknown;
  static constexpr size_t kHeaderSize = 10;
};

enum ePackageCheck : int {
  kPackageOk = 0,
  kPackageShortHeader,     // fewer than 17 bytes
  kPackageBadHeaderLen,    // header_len below 17 or past the signed bytes
  kPackageShortEntry,      // an entry header or its image runs past the signed bytes
  kPackageBadEntryLen,     // an entry shorter than its own header
  kPackageUnknownKind,     // an entry of no known firmware kind
};

// The firmware kind of an entry's type bytes.
eFirmwareKind FirmwareKindOf(uint8_t type0, uint8_t type1);
const char* FirmwareKindName(eFirmwareKind kind);

// Decodes the first 17 bytes (shorter input leaves the missing fields 0); false when short.
bool DecodePackageHeader(const uint8_t* data, size_t length, PackageHeader* out);

// Checks the header and every entry of the signed part of a package (`data`, `length` = the bytes
// before the trailer) and lists the entries. Nothing else is read.
ePackageCheck CheckPackageLayout(const uint8_t* data, size_t length, PackageHeader* header,
                                 std::vector<FirmwareEntry>* entries);
const char* PackageCheckText(ePackageCheck check);

}  // namespace velk
