// The two wire forms of a device's advertising record: the compact BLE payload (a length byte, a
// header byte, then byte-coded elements) and the DNS-SD TXT record (length-prefixed "key=value"
// strings). QuvPayloadBase holds the decoded or to-be-written fields; ZebConnectAdvData
// (zeb_connect_adv_data.h) is the record the rest of the runtime sees.
//
// Every decoder takes (bytes, length) of any content and never throws or reads outside them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rux {
namespace payload {

// A blob of at most 255 bytes (a name or an id hash while a payload is decoded).
class QuvAppDataPayload {
 public:
  static constexpr size_t kMaxSize = 255;
  explicit QuvAppDataPayload(const std::string& bytes)
      : bytes_(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kMaxSize))) {}
  const std::vector<uint8_t>& GetBytes() const { return bytes_; }
  std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }
  size_t Length() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class QuvPayloadBase {
 public:
  // BLE element types (low nibble of an element's header byte).
  enum ElementType : int {
    kVersion = 0,
    kApps = 1,
    kFlags = 2,
    kName = 3,
    kIdHash = 4,
    kDevType = 5,
    kSecurity = 6,
    kAppsData = 7,
    kAppsDataNibble = 8,  // version 0 only
    kAppsDataRaw = 9,     // version 0 only
    kEnd = 10,            // 10 to 15 end the walk
  };
  static constexpr size_t kMaxBlePayload = 255;

  // The BLE payload of the fields; cached, so later calls return the same bytes. Empty without app
  // ids, or when the payload would not fit in 255 bytes.
  const std::vector<uint8_t>& Encode();
  bool DecodeBle(const uint8_t* data, size_t length);
  bool DecodeBonjour(const uint8_t* data, size_t length);
  // Replaces appsData from an apps-data value over the count of apps.
  bool DecodeAppsData(const std::string& value);
  // Appends the apps-data element of appsData; false (nothing written) when its count differs from
  // apps' or an entry or the whole value is too long for the element.
  bool EncodeAppsData(std::vector<uint8_t>& out) const;

  // A received name: a trailing 0xFF (cut by the sender) becomes "..", and only whole UTF-8
  // sequences are kept.
  static std::shared_ptr<QuvAppDataPayload> MakeNamePayload(const std::string& bytes);
  static std::shared_ptr<QuvAppDataPayload> MakeDataPayload(const std::string& bytes);

  uint8_t lengthByte = 0;
  uint8_t headerByte = 0x11;
  uint8_t versionMajor = 1;
  uint8_t versionMinor = 0;
  std::vector<uint16_t> apps;
  std::vector<uint8_t> flags;
  std::shared_ptr<QuvAppDataPayload> namePayload;
  std::shared_ptr<QuvAppDataPayload> idHashPayload;
  int32_t dev = 3;
  uint8_t sec = 0;
  std::vector<std::string> appsData;
  bool truncated = false;
  bool appsMalformed = false;  // a TXT "apps" value that is not a JSON number or list of numbers
  // An apps-data value that does not fit the app list read before it (a mask shorter than the
  // list, an entry running past the end); set by DecodeAppsData.
  bool appsDataMalformed = false;

 private:
  // The apps-data element of entries (one per app, in the order the ids are written).
  static bool AppendAppsData(const std::vector<std::string>& entries, std::vector<uint8_t>& out);

  std::vector<uint8_t> encoded_;
};

}  // namespace payload
}  // namespace rux
