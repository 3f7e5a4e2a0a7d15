// The governor for Bluetooth Low Energy. It owns no radio code: every carrier operation goes to a
// platform BLE object, and what that object reports comes back through IBleGovernorCallback. This
// system installs no platform object, so on this device every forwarding operation takes its path
// for a missing one (fixed codes and log lines); tests install a fake through Init.
//
// Its own work: "already running" guards and codes for advertising and discovery; decoding scan
// records into endpoints and advertising data, merging each device's advert with its last scan
// response; a table of the endpoints seen, keyed by the id hash of their advertising data, in
// which an endpoint not seen for 10 s is reported lost once (a 200 ms expiry tick on the runtime
// timer) and found again when it comes back.
//
// Locks: discovery, advertising and the endpoint table each have a mutex; the only nesting is
// discovery then table (StopDiscovery). Managers are called back with no table lock held.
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
#include "governor/igovernor.h"

namespace rux {

// What the platform object reports about one scanned device (BLE and classic Bluetooth alike).
struct ScanRecord {
  int64_t linkValue = 0;
  std::string address;  // BLE address; key of the device-information cache
  std::string classicAddress;
  std::string advert;        // may be empty
  std::string scanResponse;  // may be empty
};

// One endpoint table entry.
struct _BTEPContext {
  std::shared_ptr<Endpoint> endpoint;
  AdvDataPtr advData;
  int64_t lastSeen = 0;
  bool lost = false;
  bool connected = false;  // classic Bluetooth only
};

// What the BLE and classic Bluetooth governors share about a scanned device: the endpoint its
// record stands for (found by governor, of discovery type discType), a new table entry for it seen
// at now, and the report of entries gone from the table with the apps they advertised.
std::shared_ptr<Endpoint> EndpointOfScan(const ScanRecord& record, const AdvDataPtr& adv, IGovernor* governor,
                                         int discType);
std::shared_ptr<_BTEPContext> NewEndpointContext(const std::shared_ptr<Endpoint>& endpoint, const AdvDataPtr& adv,
                                                 int64_t now);
void ReportEndpointsLost(IDiscoveryCallback* callback, const std::vector<std::shared_ptr<_BTEPContext>>& gone);

// The calls a platform BLE object makes into the governor.
class IBleGovernorCallback {
 public:
  virtual ~IBleGovernorCallback() = default;
  virtual void OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual int OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute,
                                                 std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute,
                                                std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) = 0;
  virtual void OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) = 0;
  virtual void OnAttributeResult(int result, std::shared_ptr<Attribute> attribute) = 0;
  virtual void OnAdvertisingResult(int adv_type, int result) = 0;
  virtual void OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) = 0;
  virtual void OnEndpointFound(std::shared_ptr<Endpoint>& peer, AdvDataPtr& adv) = 0;
  virtual void OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) = 0;
  virtual void OnInvitationFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) = 0;
  virtual bool OnScanResult(ScanRecord record) = 0;
};

// A device's BLE binding: the governor interface plus attaching the governor (null detaches). It
// answers StartDiscovery 1, StartAdvertising 3 and StopAdvertising 4 on success.
class BlePlatformGovernor : public IGovernor {
 public:
  virtual void SetGovernorCallback(IBleGovernorCallback* callback) = 0;
};

class BleGovernor : public IGovernor, public IBleGovernorCallback, public ITimerCallback {
 public:
  static constexpr int64_t kLostAfterMs = 10000;
  static constexpr int kTickMs = 200;
  // At most this many device-information records are made; a platform that reports more addresses
  // gets its further records merged without a cache entry.
  static constexpr size_t kMaxDeviceInfo = 1024;

  static BleGovernor* GetInstance();
  BleGovernor();
  ~BleGovernor() override;
  BleGovernor(const BleGovernor&) = delete;
  BleGovernor& operator=(const BleGovernor&) = delete;

  // The platform object the next Init installs (tests); the device provides none.
  void SetPlatformForInit(std::unique_ptr<BlePlatformGovernor> platform);
  // The clock of the expiry tick (tests); Timer::Now by default.
  void SetClock(std::function<int64_t()> now);

  bool IsAvailable() override;
  int Init() override;
  int DeInit() override;
  void Destroy() override {}
  void SetAttributeCallback(IAttributeCallback* callback) override { attrCallback_ = callback; }
  void SetAdvertisingCallback(IAdvertisingCallback* callback) override { advCallback_ = callback; }
  void SetDiscoveryCallback(IDiscoveryCallback* callback) override { discCallback_ = callback; }
  // Where invitation adverts go (the invitation manager); null drops them.
  void SetInvitationCallback(IDiscoveryCallback* callback) { inviteCallback_ = callback; }
  int AddService() override;
  int RemoveService() override;
  int AddAttribute(std::shared_ptr<Attribute> attribute) override;
  int RemoveAttribute(std::shared_ptr<Attribute> attribute) override;
  int NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) override;
  int ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int AddAttributeList(AttributeList attributes) override;
  int RemoveAttributeList(AttributeList attributes) override;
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

  void OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeNotification(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override {}
  void OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) override;
  void OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) override;
  void OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) override;
  void OnAttributeResult(int result, std::shared_ptr<Attribute> attribute) override;
  void OnAdvertisingResult(int adv_type, int result) override;
  void OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) override;
  void OnEndpointFound(std::shared_ptr<Endpoint>& peer, AdvDataPtr& adv) override;
  void OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) override;
  void OnInvitationFound(std::shared_ptr<Endpoint>, AdvDataPtr) override {}
  bool OnScanResult(ScanRecord record) override;
  void OnTimer(const std::string&) override { OnTimeout(); }
  void OnTimeout();

  // The payload of advert + scan response: the part after the first AD structure when that
  // structure's length fits; empty when the second structure overruns; all of it otherwise.
  static std::string CutPayload(const std::string& combined);

  bool discovering() const { return discovering_; }
  std::atomic<bool> advertising{false};  // the advertising manager reads it from its own threads
  size_t TableSize();
  bool IsLost(const std::string& id_hash);

 private:
  int64_t Now() const;

  std::atomic<bool> discovering_{false};
  std::mutex discoveryLock_;
  std::mutex advertisingLock_;
  IAdvertisingCallback* advCallback_ = nullptr;
  IAttributeCallback* attrCallback_ = nullptr;
  IDiscoveryCallback* discCallback_ = nullptr;
  std::atomic<IDiscoveryCallback*> inviteCallback_{nullptr};
  std::unique_ptr<BlePlatformGovernor> bleGovernor_;
  std::unique_ptr<BlePlatformGovernor> nextPlatform_;
  std::map<std::string, std::shared_ptr<_BTEPContext>> table_;
  std::mutex tableLock_;
  std::function<int64_t()> now_;
  size_t deviceInfoCount_ = 0;  // under tableLock_
  Timer timer_;
};

}  // namespace rux
