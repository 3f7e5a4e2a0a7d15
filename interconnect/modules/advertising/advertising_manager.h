// The advertising manager: the one place that turns the advertising requests of all server apps
// into what the governors advertise. The app manager hands it a snapshot of every server app's
// request after each change; it merges the snapshot into one record per governor (DNS-SD first,
// then BLE) and restarts or updates them. Bonjour results go back to the requesting apps; a BLE
// result only to the apps that advertise over BLE alone. The invitation manager also uses it to advertise a
// connection-info record over BLE for a limited time, ended on the 200 ms tick.
//
// Locks: ops_ serialises the governor sequences of Update, HotUpdate, the connection-info advert,
// StopBleAdvertising and the deadline's expiry; nothing a governor calls back (OnAdvertisingResult
// only logs) takes it. Apps are called after it is given up. The deadline fields are atomics: the
// tick reads them without the lock.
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
#include "discovery/governor_ports.h"

namespace rux {

class ZebConnectAdvData;

// What the manager calls on a server app that advertises (the app layer's local app server): the
// result of its Bonjour advertising (discovery type 2), from any thread.
class IAdvertisingApp {
 public:
  virtual void advertisingResult(int discType, int result) = 0;

 protected:
  ~IAdvertisingApp() = default;
};

// One server app's advertising request, as the app manager copies it from the app.
struct AdvertisingRequest {
  uint16_t appId = 0;
  uint32_t discSetting = 0;  // the app's discovery-type mask
  std::weak_ptr<IAdvertisingApp> app;
  bool advertising = false;               // the app asks to advertise
  std::string appData;                    // its advertising data bytes
  std::map<uint32_t, uint32_t> advModes;  // discovery type to advertising mode
};

class AdvertisingManager : public IAdvertisingCallback, public ITimerCallback {
 public:
  static constexpr int kTickMs = 200;
  static constexpr int64_t kDefaultTimeoutMs = 30000;

  static AdvertisingManager& GetInstance();
  // A manager of its own (tests); the runtime uses GetInstance.
  AdvertisingManager();
  ~AdvertisingManager() override;
  AdvertisingManager(const AdvertisingManager&) = delete;
  AdvertisingManager& operator=(const AdvertisingManager&) = delete;

  // Attaches to the runtime's BLE and Bonjour governors and starts the tick.
  int Init();
  // The same over the given governors and clock (tests).
  int Init(const GovernorPorts& ports, std::function<int64_t()> now);
  int DeInit();

  void Update(const std::vector<AdvertisingRequest>& requests);
  void HotUpdate(const std::vector<AdvertisingRequest>& requests);
  // 3 when BLE advertising of the record began; -7 when BLE is not available; else the governor's
  // result. timeoutMs -1 advertises until stopped.
  int StartAdvertisingConnectionInfo(const std::vector<uint32_t>& apps, const std::vector<std::string>& appData,
                                     int32_t timeoutMs);
  void StopBleAdvertising();

  void OnAdvertisingResult(int adv_type, int result) override;
  void OnTimer(const std::string&) override { OnTimeout(); }
  void OnTimeout();

  // The record of a governor: version 1.6, the local device, the login bit in the first flags byte.
  static std::shared_ptr<ZebConnectAdvData> MakeAdvData(const std::vector<uint32_t>& apps,
                                                        const std::vector<std::string>& appData, std::string flags,
                                                        const std::vector<uint32_t>& modes);
  bool HasDeadline() const { return bleAdvStartMs_.load() > 0; }

 private:
  // The apps of one governor in list order, with their data and modes.
  struct Lists {
    std::vector<uint32_t> ids;
    std::vector<std::string> data;
    std::vector<uint32_t> modes;
  };
  struct Report {
    std::weak_ptr<IAdvertisingApp> app;
    uint32_t discType;
    int result;
  };

  static Lists Collect(const std::vector<AdvertisingRequest>& requests, uint32_t bit);
  static void LogRequests(const std::vector<AdvertisingRequest>& requests);
  static void AddReports(const std::vector<AdvertisingRequest>& requests, int ret, std::vector<Report>* out);
  static void AddBleReports(const std::vector<AdvertisingRequest>& requests, int ret, std::vector<Report>* out);
  static void Deliver(const std::vector<Report>& reports);
  void Stop(const std::vector<AdvertisingRequest>& requests, bool notify, std::vector<Report>* out);
  void Start(const std::vector<AdvertisingRequest>& requests, std::vector<Report>* out);
  int64_t Now() const { return now_ ? now_() : Timer::Now(); }

  std::mutex ops_;
  GovernorPort ble_;
  GovernorPort bonjour_;
  std::function<int64_t()> now_;
  Timer timer_;
  std::atomic<int64_t> bleAdvStartMs_{-1};
  std::atomic<int64_t> bleAdvTimeoutMs_{kDefaultTimeoutMs};
};

}  // namespace rux
