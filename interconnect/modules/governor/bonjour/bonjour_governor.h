// The governor of the local IP network: advertises this device as one DNS-SD instance of
// "_zeb-connect._udp." in "local." (SRV port: the CoAP governor's server port, TXT: the advert)
// and browses the same type. It carries no attributes and no connections: a peer found here
// becomes an endpoint reached through the CoAP governor. Results arrive on the browser's event
// thread and go to the discovery callback there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "governor/bonjour/mdns_discovery.h"
#include "governor/bonjour/mdns_responder.h"
#include "governor/igovernor.h"
#include "identity/endpoint.h"

namespace rux {

class BonjourGovernor : public IGovernor, public ResultService {
 public:
  static BonjourGovernor& GetInstance();
  // For tests: a governor with its own host name and the endpoints' link governor (the CoAP
  // governor in the runtime), and the port it advertises.
  BonjourGovernor(std::string hostName, IGovernor* link, std::function<uint16_t()> port,
                  std::function<std::string()> deviceName);
  ~BonjourGovernor() override;

  bool IsAvailable() override { return true; }
  int Init() override;
  int DeInit() override;
  void Destroy() override {}
  void SetAttributeCallback(IAttributeCallback* callback) override { attributeCallback_ = callback; }
  void SetAdvertisingCallback(IAdvertisingCallback* callback) override { advertisingCallback_ = callback; }
  void SetDiscoveryCallback(IDiscoveryCallback* callback) override { discoveryCallback_ = callback; }
  int AddService() override { return 0; }
  int RemoveService() override { return 0; }
  int AddAttribute(std::shared_ptr<Attribute>) override { return 0; }
  int RemoveAttribute(std::shared_ptr<Attribute>) override { return 0; }
  int NotifyAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int ConnectService(uint16_t, std::shared_ptr<Endpoint>) override;
  int ReadAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int WriteAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int AddAttributeList(AttributeList) override { return 0; }
  int RemoveAttributeList(AttributeList) override { return 0; }
  int DisconnectService(uint16_t, std::shared_ptr<Endpoint>) override;
  int StartAdvertising(AdvDataPtr adv) override;
  int UpdateAdvertising(AdvDataPtr adv) override;
  int StopAdvertising() override;
  int StartDiscovery(AdvDataPtr adv) override;
  int UpdateDiscovery(AdvDataPtr adv) override;
  int StopDiscovery() override;
  int GetDiscType() override { return QUV_DISC_TYPE_IP_BONJOUR; }
  int GetConnType() override { return COAP; }

  bool IsDiscovering() const { return discovering_; }
  bool IsAdvertising() const { return advertising_; }
  // Address changes of remote servers reached over a soft access point: logged, nothing kept.
  void OnDeviceManualAdded(const BonjourServiceInfo& record);
  void OnDeviceManualRemoved(const BonjourServiceInfo& record);
  void RestoreDeviceAdded(const BonjourServiceInfo& record);

  // A found or updated (kind FOUND, UPDATE) or lost (LOST) instance; false when it is not reported.
  bool OnDeviceAdded(const BonjourServiceInfo& record);
  bool OnDeviceRemoved(const BonjourServiceInfo& record);
  void OnServiceResult(const ServiceInfo* info, int kind) override;

 private:
  std::shared_ptr<Endpoint> Decode(const BonjourServiceInfo& record, AdvDataPtr* adv, const char* what);

  std::string hostName_;
  IGovernor* link_;
  std::function<uint16_t()> port_;
  std::function<std::string()> deviceName_;
  IAttributeCallback* attributeCallback_ = nullptr;
  IAdvertisingCallback* advertisingCallback_ = nullptr;
  std::atomic<IDiscoveryCallback*> discoveryCallback_{nullptr};
  std::mutex discoveryLock_;
  std::mutex advertisingLock_;
  std::atomic<bool> discovering_{false};
  std::atomic<bool> advertising_{false};
  std::shared_ptr<MDNSDiscovery> discovery_;
  std::shared_ptr<MDNSResponder> responder_;
};

}  // namespace rux
