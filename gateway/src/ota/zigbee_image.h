// The two fields of a Zigbee OTA upgrade file header that the sub-device update reads (both
// little-endian 32-bit): the file version at offset 14 and the total image size at offset 52; and
// the repair of a file that carries bytes behind its declared image: they are wrapped in one
// sub-element with tag 0xF004 and the size field is set to the new file length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk {

struct ZigbeeImageHeader {
  static constexpr size_t kVersionOffset = 14;
  static constexpr size_t kTotalSizeOffset = 52;
  static constexpr size_t kMinLength = 56;
  static constexpr uint16_t kTrailerTag = 0xF004;
  static constexpr size_t kTagHeaderSize = 6;
  uint32_t version = 0;
  uint32_t totalSize = 0;
};

// False when the input is shorter than the two fields.
bool DecodeZigbeeImageHeader(const uint8_t* data, size_t length, ZigbeeImageHeader* out);

enum eImageRepair : int {
  kImageUnchanged = 0,  // the size field equals the file length
  kImageRepaired,       // trailing bytes wrapped, size field = new length
  kImageShort,          // the file is shorter than its size field or than the header
  kImageUnreadable,     // cannot be opened, read or written
};

// Reads the header of `path` (version into *version) and repairs the file when it is longer
// than its declared image.
eImageRepair RepairZigbeeImage(const std::string& path, uint32_t* version);

}  // namespace velk
