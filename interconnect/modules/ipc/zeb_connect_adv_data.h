// The advertising record of a device that takes part in local discovery: protocol version, the
// ids of the apps it serves, flag bits, name, id hash, device type, security level and one opaque
// data blob per app. The advertising and discovery managers build records for the local apps; the
// BLE, classic Bluetooth and Bonjour governors decode received ones (FromBlePayload,
// FromBonjourPayload). A record is never changed after it is built and is shared read-only between
// threads through shared pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace rux {

namespace payload {
class QuvPayloadBase;
}

class ZebConnectAdvData {
 public:
  // Bit 0 of the first flags byte: a discovery or connection-info record (no device type and
  // security level over BLE). Bit 1: the device is logged in to an account.
  static constexpr uint8_t kFlagDiscovery = 0x01;
  static constexpr uint8_t kFlagLogin = 0x02;

  ZebConnectAdvData() = default;
  ZebConnectAdvData(uint32_t major, uint32_t minor, std::vector<uint32_t> apps, std::string flags,
                    std::string name, std::string idHash, uint32_t dev, uint8_t sec,
                    std::vector<std::string> appsData, std::vector<uint32_t> advModes)
      : versionMajor_(major),
        versionMinor_(minor),
        apps_(std::move(apps)),
        flags_(std::move(flags)),
        name_(std::move(name)),
        idHash_(std::move(idHash)),
        dev_(dev),
        sec_(sec),
        appsData_(std::move(appsData)),
        advModes_(std::move(advModes)) {}
  virtual ~ZebConnectAdvData() = default;

  // A record from a received BLE payload or DNS-SD TXT record; empty without app ids or a
  // non-empty id hash. Neither throws; the Bonjour form logs why it gives none.
  static std::shared_ptr<ZebConnectAdvData> FromBlePayload(const std::string& bytes);
  static std::shared_ptr<ZebConnectAdvData> FromBonjourPayload(const std::string& bytes);

  // The log form, seven lines, numbers in lower-case hex.
  std::string ToString() const;
  bool isDeviceLogin() const { return !flags_.empty() && (static_cast<uint8_t>(flags_[0]) & kFlagLogin) != 0; }
  // The apps-data entry of an app id; empty when the record has none.
  std::string GetAppData(uint32_t appId) const;
  // The BLE payload of this record (the writer of the advertising manager).
  std::vector<uint8_t> ToBlePayload() const;

  uint32_t versionMajor() const { return versionMajor_; }
  uint32_t versionMinor() const { return versionMinor_; }
  const std::vector<uint32_t>& apps() const { return apps_; }
  const std::string& flags() const { return flags_; }
  const std::string& name() const { return name_; }
  const std::string& idHash() const { return idHash_; }
  uint32_t dev() const { return dev_; }
  uint8_t sec() const { return sec_; }
  const std::vector<std::string>& appsData() const { return appsData_; }
  const std::vector<uint32_t>& advModes() const { return advModes_; }
  bool truncated() const { return truncated_; }

 private:
  static std::shared_ptr<ZebConnectAdvData> FromPayload(const std::shared_ptr<payload::QuvPayloadBase>& p);

  uint32_t versionMajor_ = 0;
  uint32_t versionMinor_ = 0;
  std::vector<uint32_t> apps_;
  std::string flags_;
  std::string name_;
  std::string idHash_;
  uint32_t dev_ = 0;
  uint8_t sec_ = 0;
  std::vector<std::string> appsData_;
  std::vector<uint32_t> advModes_;  // per app, in the records the managers build
  bool truncated_ = false;
  std::shared_ptr<payload::QuvPayloadBase> payload_;  // the payload a decoded record came from
};

}  // namespace rux
