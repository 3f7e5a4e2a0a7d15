// Parameters of the client's connect and discovery requests, and the converters between the
// shared value classes and the wire messages in the client's direction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "ipc/rux_api_types.h"
#include "ipc_param.pb.h"

namespace rux {

using RUXAppCommDataType = int32_t;

// Connection types whose parameters carry a link configuration.
enum ConnTypeValue : int32_t {
  kConnBtRfcomm = 4,
  kConnBtGatt = 8,
  kConnBleGatt = 16,
  kConnWlanP2p = 256,
  kConnWlanSoftAp = 512,
  kConnWlanGcSoftAp = 1024,
};

class ServiceFilter {
 public:
  ServiceFilter();
  ~ServiceFilter();
  ServiceFilter(const ServiceFilter&) = delete;
  ServiceFilter& operator=(const ServiceFilter& other);

  ServiceFilter& AddType(const std::string& type);
  const std::vector<std::string>& GetTypes() const;
  const std::vector<std::string>& GetUUIDs() const;

 private:
  struct Record;
  std::unique_ptr<Record> d_;
};

class StartDiscoveryParam {
 public:
  explicit StartDiscoveryParam(const ServiceFilter& filter);
  ~StartDiscoveryParam();
  StartDiscoveryParam(const StartDiscoveryParam&) = delete;
  StartDiscoveryParam& operator=(const StartDiscoveryParam&) = delete;

  StartDiscoveryParam& SetDiscType(RUXAppDiscType type);
  StartDiscoveryParam& SetServiceSecurityType(RUXServiceSecurityType type);
  RUXAppDiscType GetDiscType() const;
  RUXServiceSecurityType GetServiceSecurityType() const;
  const ServiceFilter& GetServiceFilter() const;

 private:
  struct Record;
  std::unique_ptr<Record> d_;
};

class ConnectServiceParam {
 public:
  explicit ConnectServiceParam(const std::string& service_protobuff);
  ~ConnectServiceParam();
  ConnectServiceParam(const ConnectServiceParam&) = delete;
  ConnectServiceParam& operator=(const ConnectServiceParam&) = delete;

  ConnectServiceParam& SetCommType(RUXAppCommType type);
  ConnectServiceParam& SetCommDataType(RUXAppCommDataType type);
  // The level as a number: 0 AUTO, 1 BASIC, 2 ADVANCED. The runtime's disconnect (DisconnectService
  // on the pipe) names levels as bits instead: 2 BASIC, 4 ADVANCED, 0 every level; a disconnect
  // that matches no connection is answered with -14 and the level it named.
  ConnectServiceParam& SetConnLevel(RUXAppConnLevel level);
  ConnectServiceParam& SetPrivateData(const std::string& data);
  // Also sets the same-account flag: true exactly when the type is not 0.
  ConnectServiceParam& SetServiceSecurityType(RUXServiceSecurityType type);
  RUXAppCommType GetCommType() const;
  RUXAppCommDataType GetCommDataType() const;
  RUXAppConnLevel GetConnLevel() const;
  RUXAppLinkRole GetLinkRole() const;
  RUXServiceSecurityType GetServiceSecurityType() const;
  bool IsSameAccount() const;
  const std::string& GetServiceProtobuff() const;
  const std::string& GetPrivateData() const;

 private:
  struct Record;
  std::unique_ptr<Record> d_;
};

void ToIPCIdentifyParam(const IdentifyParam& in, IPCParam::IdentifyParam& out);
void ToRUXBTConfig(const RUXServiceProto::BTConfig& in, RUXBTConfig& out);
void ToRUXBLEConfig(const RUXServiceProto::BLEConfig& in, RUXBLEConfig& out);
void ToRUXWifiConfig(const RUXServiceProto::WifiConfig& in, RUXWifiConfig& out);
void ToRUXAccountStatusInfo(const RUXServiceProto::OnAccountChangeResult& in, RUXAccountStatusInfo& out);
void ToRUXConnParam(const RUXServiceProto::ConnParam& in, RUXConnParam& out);

}  // namespace rux
