// The discovery manager: merges the discovery requests of all client apps into what the BLE,
// classic Bluetooth and Bonjour governors scan for, and hands what they find back to exactly the
// apps that asked. The app manager gives it a snapshot of every client app's request after each
// change; the scans are stopped and started again on the "Discovery Thread", which also runs the
// found and lost dispatch, so one Update's stop and start never interleave with another's. A BLE
// scan that died with the radio is restarted on the 500 ms tick once BLE is back.
//
// Locks: mutex_ guards the snapshot only; governors and apps are called without it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/timer/timer.h"
#include "discovery/governor_ports.h"

namespace rux {

class Endpoint;
class ZebConnectAdvData;

// What the manager calls on a client app that discovers (the app layer's local app client), on
// the thread that reports them; found and lost only post their work to the app's own thread.
class IDiscoveringApp {
 public:
  virtual void onDiscoveryResult(int discType, int result) = 0;
  virtual void OnRemoteAppServerFound(std::shared_ptr<Endpoint> peer, std::shared_ptr<ZebConnectAdvData> adv) = 0;
  virtual void OnRemoteAppServerLost(std::shared_ptr<Endpoint> peer) = 0;

 protected:
  ~IDiscoveringApp() = default;
};

// One client app's discovery request, as the app manager copies it from the app.
struct DiscoveryRequest {
  uint16_t appId = 0;
  uint32_t discType = 0;  // the app's discovery-type mask
  std::weak_ptr<IDiscoveringApp> app;
  bool discovering = false;     // the app asks to discover
  bool bonjourResults = false;  // also receives every Bonjour result, whatever its bits
};

class DiscoveryManager : public IDiscoveryCallback, public ITimerCallback {
 public:
  static constexpr int kTickMs = 500;

  static DiscoveryManager& GetInstance();
  // A manager of its own (tests); the runtime uses GetInstance.
  DiscoveryManager();
  ~DiscoveryManager() override;
  DiscoveryManager(const DiscoveryManager&) = delete;
  DiscoveryManager& operator=(const DiscoveryManager&) = delete;

  // Attaches to the runtime's governors and starts the tick.
  int Init();
  int Init(const GovernorPorts& ports);
  int DeInit();
  void Update(const std::vector<DiscoveryRequest>& requests);

  void OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) override;
  void OnEndpointFound(std::shared_ptr<Endpoint> peer, std::shared_ptr<ZebConnectAdvData> adv) override;
  void OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) override;
  void OnInvitationFound(std::shared_ptr<Endpoint>, std::shared_ptr<ZebConnectAdvData>) override {}
  void OnTimer(const std::string&) override { OnTimeout(); }
  void OnTimeout();

  // The record handed to a governor's StartDiscovery.
  static std::shared_ptr<ZebConnectAdvData> MakeDiscoveryAdvData(const std::vector<uint32_t>& apps);
  // One copy of a matching request per occurrence of its app id in ids.
  std::vector<DiscoveryRequest> MatchRequests(const std::vector<uint32_t>& ids, int discType);
  bool BlePowerOffPending() const { return blePowerOffPending_.load(); }

 private:
  struct TypeLists {
    std::vector<uint32_t> stop;
    std::vector<uint32_t> start;
  };
  // A governor port with its discovery type and its slot in the lists.
  struct Kind {
    GovernorPort DiscoveryManager::*port;
    int type;
    const char* name;
  };
  static const Kind kKinds[3];

  void StopAndStart(const TypeLists (&lists)[3]);
  GovernorPort Port(const Kind& kind);

  std::mutex mutex_;  // requests_ and the governor ports
  std::mutex tick_mutex_;  // the timer's start and stop
  void ArmTick(bool on);
  std::vector<DiscoveryRequest> requests_;
  GovernorPort ble_;
  GovernorPort bt_;
  GovernorPort bonjour_;
  std::atomic<bool> blePowerOffPending_{false};
  Timer timer_;
};

}  // namespace rux
