// The signed part of a downloaded gateway firmware package through the header and entry checks,
// and the first bytes of a downloaded Zigbee image through its header reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ota/package.h"
#include "ota/zigbee_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::PackageHeader header;
  std::vector<velk::FirmwareEntry> entries;
  if (velk::CheckPackageLayout(data, size, &header, &entries) == velk::kPackageOk) {
    // Every listed image lies inside the checked bytes.
    for (const auto& e : entries) {
      if (e.dataOffset + (e.len - velk::FirmwareEntry::kHeaderSize) > size) __builtin_trap();
    }
  }
  velk::ZigbeeImageHeader image;
  velk::DecodeZigbeeImageHeader(data, size, &image);
  return 0;
}
