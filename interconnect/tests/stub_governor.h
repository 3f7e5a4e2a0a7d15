// A governor that answers every operation with success and does nothing: the tests' stand-in links
// derive from it and override only what they record or script. Base is the governor interface or a
// platform object's (BlePlatformGovernor, BtPlatformGovernor, whose own additions the fake gives).
#pragma once

#include <stdint.h>

#include <memory>

#include "governor/igovernor.h"

template <class Base = rux::IGovernor>
class StubGovernorOf : public Base {
 public:
  explicit StubGovernorOf(int discType = 0, int connType = 0) : discType_(discType), connType_(connType) {}

  bool IsAvailable() override { return true; }
  int Init() override { return 0; }
  int DeInit() override { return 0; }
  void Destroy() override {}
  void SetAttributeCallback(rux::IAttributeCallback*) override {}
  void SetAdvertisingCallback(rux::IAdvertisingCallback*) override {}
  void SetDiscoveryCallback(rux::IDiscoveryCallback*) override {}
  int AddService() override { return 0; }
  int RemoveService() override { return 0; }
  int AddAttribute(std::shared_ptr<rux::Attribute>) override { return 0; }
  int RemoveAttribute(std::shared_ptr<rux::Attribute>) override { return 0; }
  int NotifyAttribute(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override { return 0; }
  int ConnectService(uint16_t, std::shared_ptr<rux::Endpoint>) override { return 0; }
  int ReadAttribute(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override { return 0; }
  int WriteAttribute(std::shared_ptr<rux::Attribute>, std::shared_ptr<rux::Endpoint>) override { return 0; }
  int AddAttributeList(rux::AttributeList) override { return 0; }
  int RemoveAttributeList(rux::AttributeList) override { return 0; }
  int DisconnectService(uint16_t, std::shared_ptr<rux::Endpoint>) override { return 0; }
  int StartAdvertising(rux::AdvDataPtr) override { return 0; }
  int UpdateAdvertising(rux::AdvDataPtr) override { return 0; }
  int StopAdvertising() override { return 0; }
  int StartDiscovery(rux::AdvDataPtr) override { return 0; }
  int UpdateDiscovery(rux::AdvDataPtr) override { return 0; }
  int StopDiscovery() override { return 0; }
  int GetDiscType() override { return discType_; }
  int GetConnType() override { return connType_; }

 private:
  int discType_;
  int connType_;
};

using StubGovernor = StubGovernorOf<>;
