// The governor for classic Bluetooth: the twin of the BLE governor (same forwarding to a platform
// object, same guarded advertising and discovery, an endpoint table with an expiry tick), with
// these differences: it tracks which endpoints are connected through it and never expires those;
// other endpoints are erased after 20 s unseen; starting and stopping discovery empty the table;
// it keeps no local attribute service (the service and list operations answer 0); it offers the
// local Bluetooth address to the invite manager. This system never installs a platform object;
// tests hand in a fake through SetPlatform.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer/timer.h"
#include "governor/ble/ble_governor.h"

namespace rux {

class IBtGovernorCallback : public IBleGovernorCallback {};

class BtPlatformGovernor : public IGovernor {
 public:
  virtual void SetGovernorCallback(IBtGovernorCallback* callback) = 0;
  virtual void GetLocalBtAddress(uint8_t* buffer, size_t length) = 0;
};

class BtGovernor : public IGovernor, public IBtGovernorCallback, public ITimerCallback {
 public:
  static constexpr int64_t kEraseAfterMs = 20000;
  static constexpr int kTickMs = 200;

  static BtGovernor* GetInstance();
  BtGovernor();
  ~BtGovernor() override;
  BtGovernor(const BtGovernor&) = delete;
  BtGovernor& operator=(const BtGovernor&) = delete;

  // Installs a platform object now and attaches to it (tests only).
  void SetPlatform(std::unique_ptr<BtPlatformGovernor> platform);
  void SetClock(std::function<int64_t()> now);

  bool IsAvailable() override;
  int Init() override;
  int DeInit() override;
  void Destroy() override {}
  void SetAttributeCallback(IAttributeCallback* callback) override { attrCallback_ = callback; }
  void SetAdvertisingCallback(IAdvertisingCallback* callback) override { advCallback_ = callback; }
  void SetDiscoveryCallback(IDiscoveryCallback* callback) override { discCallback_ = callback; }
  int AddService() override { return governor_result::kOk; }
  int RemoveService() override { return governor_result::kOk; }
  int AddAttribute(std::shared_ptr<Attribute>) override { return governor_result::kOk; }
  int RemoveAttribute(std::shared_ptr<Attribute>) override { return governor_result::kOk; }
  int AddAttributeList(AttributeList) override { return governor_result::kOk; }
  int RemoveAttributeList(AttributeList) override { return governor_result::kOk; }
  int NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) override;
  int ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int SetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int UnsetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) override;
  int StartAdvertising(AdvDataPtr adv) override;
  int UpdateAdvertising(AdvDataPtr) override { return governor_result::kOk; }
  int StopAdvertising() override;
  int StartDiscovery(AdvDataPtr adv) override;
  int UpdateDiscovery(AdvDataPtr adv) override;
  int StopDiscovery() override;
  int GetDiscType() override;
  int GetConnType() override;

  void SetEpConnectStatus(const std::string& key, bool connected);
  void SetEpConnectInfo(const std::string& key, int64_t time_ms);
  void GetLocalBtAddress(uint8_t* buffer, size_t length);

  void OnAttributeReadRequest(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override {}
  int OnAttributeWriteRequest(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override {
    return governor_result::kOk;
  }
  void OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override {}
  void OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override {}
  void OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) override;
  void OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) override;
  void OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) override;
  void OnAttributeResult(int, std::shared_ptr<Attribute>) override {}
  void OnAdvertisingResult(int adv_type, int result) override;
  void OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) override;
  void OnEndpointFound(std::shared_ptr<Endpoint>& peer, AdvDataPtr& adv) override;
  void OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) override;
  void OnInvitationFound(std::shared_ptr<Endpoint>, AdvDataPtr) override {}
  bool OnScanResult(ScanRecord record) override;
  void OnTimer(const std::string&) override { OnTimeout(); }
  void OnTimeout();

  std::atomic<bool> discovering{false};  // the discovery manager reads it directly
  bool advertising = false;
  size_t TableSize();
  bool IsConnected(const std::string& key);

 private:
  int64_t Now() const;

  std::mutex discoveryLock_;
  std::mutex advertisingLock_;
  IAdvertisingCallback* advCallback_ = nullptr;
  IAttributeCallback* attrCallback_ = nullptr;
  IDiscoveryCallback* discCallback_ = nullptr;
  std::unique_ptr<BtPlatformGovernor> btGovernor_;
  std::map<std::string, std::shared_ptr<_BTEPContext>> table_;
  std::mutex tableLock_;
  std::function<int64_t()> now_;
  Timer timer_;
};

}  // namespace rux
