/*
 * Decodes the version and size from an image header and, in place, wraps bytes lying behind the
 * declared image. RepairZigbeeImage() passes the start of the file to DecodeZigbeeImageHeader(),
 * then compares the real length with the declared one. Only a longer file is modified; other
 * outcomes are just reported.
 */
#include "ota/zigbee_image.h"

#include <cstdio>
#include <vector>

#include "components/base/logger.h"
#include "ota/byte_reader.h"

namespace velk {

bool DecodeZigbeeImageHeader(const uint8_t* data, size_t length, ZigbeeImageHeader* out) {
  ByteReader r(data, length);
  r.seek(ZigbeeImageHeader::kVersionOffset);
  out->version = r.le32();
  r.seek(ZigbeeImageHeader::kTotalSizeOffset);
  out->totalSize = r.le32();
  return !r.overflow();
}

namespace {

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

eImageRepair RepairZigbeeImage(const std::string& path, uint32_t* version) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (!f) {
    VLOGE("open file:%s failed", path.c_str());
    return kImageUnreadable;
  }
  eImageRepair result = kImageUnreadable;
  uint8_t head[ZigbeeImageHeader::kMinLength];
  ZigbeeImageHeader h;
  long fileSize = -1;
  if (fseek(f, 0, SEEK_END) == 0) fileSize = ftell(f);
  const size_t got = fileSize >= 0 && fseek(f, 0, SEEK_SET) == 0 ? fread(head, 1, sizeof(head), f) : 0;
  // The upper limit leaves room for the 6-byte tag header: 0xFFFFFFF9 + 6 is 0xFFFFFFFF, the
  // largest value the size field holds.
  if (!DecodeZigbeeImageHeader(head, got, &h) || fileSize > 0xFFFFFFF9L) {
    result = kImageShort;
  } else {
    *version = h.version;
    const uint32_t size = static_cast<uint32_t>(fileSize);
    if (size == h.totalSize) {
      VLOGI("total image size = file_size, ota 1.2 devices...");
      result = kImageUnchanged;
    } else if (size < h.totalSize) {
      VLOGE("total image size %u is beyond the file size %u", h.totalSize, size);
      result = kImageShort;
    } else {
      VLOGI("total image size != file_size, ota 3.0 devices...");
      // With 1000 bytes declared and 1010 present, n is 10, tail takes 16 bytes and the new size
      // is 1016.
      const uint32_t n = size - h.totalSize;
      std::vector<uint8_t> tail(n + ZigbeeImageHeader::kTagHeaderSize);
      tail[0] = static_cast<uint8_t>(ZigbeeImageHeader::kTrailerTag & 0xFF);
      tail[1] = static_cast<uint8_t>(ZigbeeImageHeader::kTrailerTag >> 8);
      putLe32(&tail[2], n);
      uint8_t sizeField[4];
      putLe32(sizeField, size + ZigbeeImageHeader::kTagHeaderSize);
      // The old tail must be read before the longer one overwrites it. The size field goes last,
      // so it stays untouched when an earlier step fails.
      bool ok = fseek(f, static_cast<long>(h.totalSize), SEEK_SET) == 0 &&
                fread(&tail[ZigbeeImageHeader::kTagHeaderSize], 1, n, f) == n &&
                fseek(f, static_cast<long>(h.totalSize), SEEK_SET) == 0 && fwrite(tail.data(), 1, tail.size(), f) == tail.size() &&
                fseek(f, ZigbeeImageHeader::kTotalSizeOffset, SEEK_SET) == 0 && fwrite(sizeField, 1, 4, f) == 4;
      result = ok ? kImageRepaired : kImageUnreadable;
    }
  }
  // Closing flushes buffered writes, so a failure here means the repair may not have reached the
  // file.
  if (fclose(f) != 0 && result == kImageRepaired) result = kImageUnreadable;
  return result;
}

}  // namespace velk
