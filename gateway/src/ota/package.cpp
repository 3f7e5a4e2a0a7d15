/*
 * Decodes the big-endian package header and walks the firmware entries behind it.
 * CheckPackageLayout() first has DecodePackageHeader() read the fixed fields, then steps from
 * entry to entry by their stored lengths and classifies each with FirmwareKindOf(). The first
 * violation ends the walk with a code that PackageCheckText() turns into words.
 */
#include "ota/package.h"

#include "ota/byte_reader.h"

namespace velk {

eFirmwareKind FirmwareKindOf(uint8_t type0, uint8_t type1) {
  switch (type0) {
    case 0:
      // Every non-zero second byte means the root file system here, while type 1 accepts only 0
      // and 1 and type 2 ignores the second byte.
      return type1 == 0 ? kFirmwareLinux : kFirmwareRootFs;
    case 1:
      if (type1 == 0) return kFirmwareBleBoot;
      if (type1 == 1) return kFirmwareBleApp;
      return kFirmwareUnknown;
    case 2:
      return kFirmwareZigbee;
    default:
      return kFirmwareUnknown;
  }
}

const char* FirmwareKindName(eFirmwareKind kind) {
  switch (kind) {
    case kFirmwareLinux:
      return "linux";
    case kFirmwareRootFs:
      return "rootfs";
    case kFirmwareBleBoot:
      return "ble bootloader";
    case kFirmwareBleApp:
      return "ble application";
    case kFirmwareZigbee:
      return "zigbee";
    default:
      return "unknown";
  }
}

bool DecodePackageHeader(const uint8_t* data, size_t length, PackageHeader* out) {
  // Short input is padded with zeros in this copy, so the field reads below stay within 17 bytes
  // whatever the length.
  uint8_t raw[PackageHeader::kSize] = {0};
  for (size_t i = 0; i < length && i < sizeof(raw); ++i) raw[i] = data[i];
  ByteReader r(raw, sizeof(raw));
  *out = PackageHeader();
  // Fills four of the five characters; the last stays 0 and ends the string.
  r.bytes(reinterpret_cast<uint8_t*>(out->magic), 4);
  out->headerLen = r.be16();
  out->headerVersion = r.u8();
  out->utcTime = r.be32();
  out->firmwareNumber = r.u8();
  out->compression = r.u8();
  out->headerCrc = r.be32();
  return length >= PackageHeader::kSize;
}

ePackageCheck CheckPackageLayout(const uint8_t* data, size_t length, PackageHeader* header,
                                 std::vector<FirmwareEntry>* entries) {
  entries->clear();
  if (!DecodePackageHeader(data, length, header)) return kPackageShortHeader;
  if (header->headerLen < PackageHeader::kSize || header->headerLen > length) return kPackageBadHeaderLen;
  ByteReader r(data, length);
  // Starts at the stored length, not at 17, so a longer header is stepped over.
  r.seek(header->headerLen);
  for (unsigned i = 0; i < header->firmwareNumber; ++i) {
    FirmwareEntry e;
    e.len = r.be32();
    e.type0 = r.u8();
    e.type1 = r.u8();
    e.version = r.be32();
    if (r.overflow()) return kPackageShortEntry;
    // Must come before the skip below: a length of 4 minus the 10 header bytes would wrap to a
    // huge unsigned number.
    if (e.len < FirmwareEntry::kHeaderSize) return kPackageBadEntryLen;
    e.dataOffset = r.position();
    e.kind = FirmwareKindOf(e.type0, e.type1);
    // With a 17-byte header and a first entry of length 110, the image starts at 27, 100 bytes are
    // skipped and the next entry starts at 127.
    if (!r.skip(e.len - FirmwareEntry::kHeaderSize)) return kPackageShortEntry;
    if (e.kind == kFirmwareUnknown) return kPackageUnknownKind;
    // Entries found before a failure stay in the list, so it is complete only with kPackageOk.
    entries->push_back(e);
  }
  return kPackageOk;
}

const char* PackageCheckText(ePackageCheck check) {
  switch (check) {
    case kPackageOk:
      return "ok";
    case kPackageShortHeader:
      return "package shorter than its header";
    case kPackageBadHeaderLen:
      return "header length out of range";
    case kPackageShortEntry:
      return "firmware entry runs past the signed data";
    case kPackageBadEntryLen:
      return "firmware entry shorter than its header";
    case kPackageUnknownKind:
      return "unknown firmware_type.";
  }
  return "";
}

}  // namespace velk
