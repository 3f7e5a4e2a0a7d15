// One GATT-like attribute of an app: its uuid and the two numbers read from it, its handle in the
// local table, GATT-style property and permission bits, and its current value. Always held by a
// shared pointer; the governors and the attribute manager share the records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace rux {

class Attribute : public std::enable_shared_from_this<Attribute> {
 public:
  // Property bits.
  static constexpr int kPropRead = 0x02;
  static constexpr int kPropWrite = 0x08;
  static constexpr int kPropNotify = 0x10;
  // Permission bits.
  static constexpr int kPermRead = 0x01;
  static constexpr int kPermWrite = 0x10;

  explicit Attribute(const std::string& uuid);
  Attribute(const std::string& uuid, uint32_t handle, int properties, int permissions);
  virtual ~Attribute() = default;

  const std::string& getUuid() const { return uuid; }
  void setValue(const uint8_t* data, size_t length) { value.assign(data, data + length); }
  void setValue(const std::string& bytes) { value.assign(bytes.begin(), bytes.end()); }

  // Hex value of uuid characters 0 to 3 (service) and 4 to 11 (characteristic), each read as far
  // as they are hex digits; 0 when none is.
  static int32_t ParseServiceNumber(const std::string& uuid);
  static int32_t ParseCharacteristicNumber(const std::string& uuid);

  std::string uuid;
  int32_t serviceNumber = 0;
  int32_t characteristicNumber = 0;
  uint32_t handle = 0;
  int properties = 0;
  int permissions = 0;
  std::vector<uint8_t> value;
  int appId = 0;  // the service number when that is not 0; may be set later
};

}  // namespace rux
