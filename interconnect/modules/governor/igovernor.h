// The governor interface: the runtime's handle on one carrier that finds peers and carries the
// apps' GATT-like attributes to them (CoAP on IP, BLE, classic Bluetooth, DNS-SD). The managers
// above the carriers hold IGovernor pointers and receive results through the three callback
// interfaces below, which they implement themselves. Callback pointers never own their targets:
// the owner clears them with null before it goes away.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

#include "governor/attribute.h"

namespace rux {

class Endpoint;
class ZebConnectAdvData;

using AttributeList = std::list<std::shared_ptr<Attribute>>;
using AdvDataPtr = std::shared_ptr<ZebConnectAdvData>;

// Discovery types between governors and managers.
enum RUXAppDiscType : int {
  QUV_DISC_TYPE_NONE = 0,
  QUV_DISC_TYPE_BT = 1,
  QUV_DISC_TYPE_IP_BONJOUR = 2,
  QUV_DISC_TYPE_BLE = 64,
};

// Connection type bits.
enum RUXAppConnType : int { COAP = 32 };

// Connection levels; any other value is automatic.
enum RUXAppConnLevel : int { BASIC = 1, ADVANCED = 2 };

// Results that governors return and their callers test.
namespace governor_result {
constexpr int kDiscoveryStarted = 1;     // the platform object's StartDiscovery
constexpr int kAdvertisingStarted = 3;   // the only success of StartAdvertising
constexpr int kAdvertisingStopped = 4;
constexpr int kOk = 0;
constexpr int kFailed = -1;              // also: no implementation behind an attribute operation
constexpr int kAdvertisingRunning = -5;
constexpr int kDiscoveryRunning = -6;
constexpr int kNoStartAdvertising = -7;
constexpr int kNoStopAdvertising = -8;
constexpr int kNoStartDiscovery = -9;
constexpr int kNoStopDiscovery = -10;
constexpr int kNotAvailable = -9999;
constexpr int kBleDiscoveryFailed = -139;  // reported through OnDiscoveryResult
}  // namespace governor_result

class IAttributeCallback {
 public:
  virtual ~IAttributeCallback() = default;
  // The callee fills the attribute's value.
  virtual void OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual int OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute,
                                                 std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute,
                                                std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  // result negative on a communication error.
  virtual void OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) = 0;
  virtual void OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) = 0;
  virtual void OnAttributeResult(int result, std::shared_ptr<Attribute> attribute) = 0;
};

class IAdvertisingCallback {
 public:
  virtual ~IAdvertisingCallback() = default;
  virtual void OnAdvertisingResult(int adv_type, int result) = 0;
};

class IDiscoveryCallback {
 public:
  virtual ~IDiscoveryCallback() = default;
  virtual void OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) = 0;
  virtual void OnEndpointFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) = 0;
  virtual void OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) = 0;
  virtual void OnInvitationFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) = 0;
};

class IGovernor {
 public:
  virtual ~IGovernor() = default;
  virtual bool IsAvailable() = 0;
  virtual int Init() = 0;
  virtual int DeInit() = 0;
  virtual void Destroy() = 0;
  virtual void SetAttributeCallback(IAttributeCallback* callback) = 0;
  virtual void SetAdvertisingCallback(IAdvertisingCallback* callback) = 0;
  virtual void SetDiscoveryCallback(IDiscoveryCallback* callback) = 0;
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  // Publishes the attributes added so far as the local service.
  virtual int AddService() = 0;
  virtual int RemoveService() = 0;
  virtual int AddAttribute(std::shared_ptr<Attribute> attribute) = 0;
  virtual int RemoveAttribute(std::shared_ptr<Attribute> attribute) = 0;
  virtual int NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual int ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) = 0;
  virtual int Reserved19() { return governor_result::kOk; }
  virtual int ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual int Reserved21() { return governor_result::kOk; }
  // The attribute carries the value to write.
  virtual int WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual int AddAttributeList(AttributeList attributes) = 0;
  virtual int RemoveAttributeList(AttributeList attributes) = 0;
  virtual int SetAttributeNotification(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
    return governor_result::kOk;
  }
  virtual int UnsetAttributeNotification(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
    return governor_result::kOk;
  }
  virtual int DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) = 0;
  virtual int StartAdvertising(AdvDataPtr adv) = 0;
  virtual int UpdateAdvertising(AdvDataPtr adv) = 0;
  virtual int StopAdvertising() = 0;
  // For discovery, adv is the local device's own advertising data; it may be empty.
  virtual int StartDiscovery(AdvDataPtr adv) = 0;
  virtual int UpdateDiscovery(AdvDataPtr adv) = 0;
  virtual int StopDiscovery() = 0;
  virtual int GetDiscType() = 0;
  virtual int GetConnType() = 0;
};

}  // namespace rux
