/*
 * Splits each snapshot of app requests into a stop list and a start list per discovery type,
 * applies them to the governor ports in one posted task, and routes governor events back through
 * the latest snapshot. Update stores the snapshot and posts StopAndStart; results, finds and
 * losses pass through MatchRequests, which picks the requests, and CallApps, which calls the apps
 * that are left. Init must have attached a port before a start of that type can succeed; until
 * then the apps are told that it failed. A BLE scan cut off by power loss is tracked by
 * blePowerOffPending_, which OnTimeout polls.
 */
#include "discovery/discovery_manager.h"

#include <exception>

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "identity/app_identity.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {
constexpr const char* kDiscoveryManagerTag = "DiscoveryManager";
// The single code for a start that did not happen: no port, governor unavailable, a scan still
// running, or any other answer than kDiscoveryStarted.
constexpr int kDiscoveryStartFailed = governor_result::kNoStartDiscovery;

template <class Task>
void PostDiscovery(Task&& task) {
  base::threading::CThreadManager::GetInstance().PostCaught(base::threading::kDiscoveryThread, kDiscoveryManagerTag,
                                                            std::forward<Task>(task));
}

// Calls fn on each matched app that still exists; an exception ends only that app's call.
template <class Fn>
void CallApps(const std::vector<DiscoveryRequest>& matched, Fn&& fn) {
  for (const DiscoveryRequest& r : matched) {
    // The shared pointer keeps the app alive until its call returns, even if its owner lets go of
    // it meanwhile.
    std::shared_ptr<IDiscoveringApp> app = r.app.lock();
    if (!app) continue;
    try {
      fn(*app);
    } catch (const std::exception& e) {
      RUX_LOGE(kDiscoveryManagerTag, "Exception %s", e.what());
    }
  }
}
}  // namespace

// The order is relied on: Init lists the given ports in the same order, and OnDiscoveryResult and
// OnTimeout take kKinds[0] to be BLE.
const DiscoveryManager::Kind DiscoveryManager::kKinds[3] = {
    {&DiscoveryManager::ble_, QUV_DISC_TYPE_BLE, "ble"},
    {&DiscoveryManager::bt_, QUV_DISC_TYPE_BT, "bt"},
    {&DiscoveryManager::bonjour_, QUV_DISC_TYPE_IP_BONJOUR, "bonjour"},
};

DiscoveryManager& DiscoveryManager::GetInstance() {
  static DiscoveryManager instance;
  return instance;
}

DiscoveryManager::DiscoveryManager() : timer_(this, "DiscoveryManager") {}

DiscoveryManager::~DiscoveryManager() { timer_.Stop(); }

int DiscoveryManager::Init() { return Init(RuntimeGovernorPorts()); }

int DiscoveryManager::Init(const GovernorPorts& ports) {
  RUX_LOGD(kDiscoveryManagerTag, "DiscoveryManager init.");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const GovernorPort* given[3] = {&ports.ble, &ports.bt, &ports.bonjour};
    for (int i = 0; i < 3; ++i) {
      GovernorPort& mine = this->*kKinds[i].port;
      // A port that is already attached is kept, so a repeated Init changes nothing for it but can
      // still add one that was absent before.
      if (mine.present() || !given[i]->present()) continue;
      mine = *given[i];
      mine.governor->SetDiscoveryCallback(this);
    }
  }
  return 0;
}

int DiscoveryManager::DeInit() {
  RUX_LOGD(kDiscoveryManagerTag, "DiscoveryManager deinit.");
  ArmTick(false);
  // The ports are emptied under the lock before any governor is stopped, so a StopAndStart still
  // queued finds none and cannot start a scan again.
  GovernorPort ports[3];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 3; ++i) {
      ports[i] = this->*kKinds[i].port;
      this->*kKinds[i].port = GovernorPort();
    }
  }
  blePowerOffPending_ = false;
  for (GovernorPort& port : ports) {
    if (!port.present()) continue;
    // Detached before the stop, so that events raised by stopping no longer come back to this
    // manager.
    port.governor->SetDiscoveryCallback(nullptr);
    if (port.available() && port.isDiscovering()) port.governor->StopDiscovery();
  }
  return 0;
}

// Gives a copy so that the governor is called with mutex_ released. MatchRequests takes the same
// non-recursive mutex, so a governor that reports from inside StartDiscovery would otherwise block
// itself.
GovernorPort DiscoveryManager::Port(const Kind& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return this->*kind.port;
}

std::shared_ptr<ZebConnectAdvData> DiscoveryManager::MakeDiscoveryAdvData(const std::vector<uint32_t>& apps) {
  const AppIdentity& id = GetAppIdentity();
  return std::make_shared<ZebConnectAdvData>(
      1, 6, apps, std::string(1, static_cast<char>(ZebConnectAdvData::kFlagDiscovery)), id.deviceName(),
      id.shortIdHash(), id.deviceType(), 0, std::vector<std::string>{std::string()}, std::vector<uint32_t>{0});
}

void DiscoveryManager::Update(const std::vector<DiscoveryRequest>& requests) {
  RUX_LOGD(kDiscoveryManagerTag, "Update");
  TypeLists lists[3];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_ = requests;
    for (const DiscoveryRequest& r : requests_) {
      for (int i = 0; i < 3; ++i) {
        if ((r.discType & static_cast<uint32_t>(kKinds[i].type)) == 0) continue;
        // The stop list also takes apps that no longer discover, since their scan has to end. For
        // example, app 7 with the BLE and Bonjour bits and discovering false goes on both stop
        // lists and on no start list; those scans resume only if another app asks for them.
        lists[i].stop.push_back(r.appId);
        if (r.discovering) lists[i].start.push_back(r.appId);
      }
    }
  }
  // The task gets its own copy of the lists, while the results it reports are matched against
  // whatever snapshot is current by then.
  PostDiscovery([this, lists] { StopAndStart(lists); });
}

void DiscoveryManager::StopAndStart(const TypeLists (&lists)[3]) {
  RUX_LOGD(kDiscoveryManagerTag, "StopDiscovery");
  for (int i = 0; i < 3; ++i) {
    if (lists[i].stop.empty()) continue;
    // A requested stop cancels a pending restart; otherwise the tick could bring back a scan that
    // no app wants any more.
    if (kKinds[i].type == QUV_DISC_TYPE_BLE) blePowerOffPending_ = false;
    const GovernorPort port = Port(kKinds[i]);
    if (port.isDiscovering()) port.governor->StopDiscovery();
  }
  RUX_LOGD(kDiscoveryManagerTag, "StartDiscovery");
  for (int i = 0; i < 3; ++i) {
    if (lists[i].start.empty()) continue;
    auto record = MakeDiscoveryAdvData(lists[i].start);
    const GovernorPort port = Port(kKinds[i]);
    int result = kDiscoveryStartFailed;
    // Cleared before the start and not after it, so that a power loss reported while the scan
    // starts still leaves the flag set.
    if (kKinds[i].type == QUV_DISC_TYPE_BLE) blePowerOffPending_ = false;
    if (kKinds[i].type == QUV_DISC_TYPE_IP_BONJOUR)
      RUX_LOGD(kDiscoveryManagerTag, "bonjourGovernor IsAvailable = %d, isDiscovering = %d", port.available() ? 1 : 0,
               port.isDiscovering() ? 1 : 0);
    if (port.available() && !port.isDiscovering()) {
      const int r = port.governor->StartDiscovery(record);
      result = r == governor_result::kDiscoveryStarted ? r : kDiscoveryStartFailed;
    }
    OnDiscoveryResult(lists[i].start, kKinds[i].type, result);
  }
}

// The matches are copies holding weak pointers, so callers can call the apps after the lock is
// released.
std::vector<DiscoveryRequest> DiscoveryManager::MatchRequests(const std::vector<uint32_t>& ids, int discType) {
  std::vector<DiscoveryRequest> matched;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const DiscoveryRequest& r : requests_) {
    if (!r.discovering) continue;
    const bool bits = (r.discType & static_cast<uint32_t>(discType)) != 0;
    // Bonjour results have a second way in: a request with only the BLE bit but bonjourResults set
    // still matches a Bonjour event. For other types the bit alone decides.
    if (!bits && !(discType == QUV_DISC_TYPE_IP_BONJOUR && r.bonjourResults)) continue;
    for (uint32_t id : ids)
      if (id == r.appId) matched.push_back(r);
  }
  return matched;
}

void DiscoveryManager::OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) {
  if (result < 0) {
    RUX_LOGE(kDiscoveryManagerTag, "OnDiscoveryResult failure, discType:%d, result:%d", disc_type, result);
    if (result == governor_result::kBleDiscoveryFailed && disc_type == QUV_DISC_TYPE_BLE) {
      const GovernorPort ble = Port(kKinds[0]);
      // A scan that counts as running on a governor that is unavailable is the sign of a radio
      // switched off. A failure with the radio on, or with no scan running, sets up no restart.
      if (ble.present() && ble.isDiscovering() && !ble.available()) {
        RUX_LOGE(kDiscoveryManagerTag, "BLE power off");
        blePowerOffPending_ = true;
        ArmTick(true);
      }
    }
  } else {
    RUX_LOGD(kDiscoveryManagerTag, "OnDiscoveryResult success, discType:%d, result:%d", disc_type, result);
  }
  CallApps(MatchRequests(app_ids, disc_type), [&](IDiscoveringApp& app) { app.onDiscoveryResult(disc_type, result); });
}

void DiscoveryManager::OnEndpointFound(std::shared_ptr<Endpoint> peer, std::shared_ptr<ZebConnectAdvData> adv) {
  PostDiscovery([this, peer, adv] {
    if (!peer || !adv) {
      RUX_LOGE(kDiscoveryManagerTag, "OnEndpointFound: endPoint/advData is null");
      return;
    }
    RUX_LOGD(kDiscoveryManagerTag, "advData = %s", adv->ToString().c_str());
    // An app is told only if the peer's data lists its id and its request covers the type by which
    // the peer was found.
    CallApps(MatchRequests(adv->apps(), peer->discType),
             [&](IDiscoveringApp& app) { app.OnRemoteAppServerFound(peer, adv); });
  });
}

void DiscoveryManager::OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) {
  RUX_LOGD(kDiscoveryManagerTag, "OnEndpointLost");
  PostDiscovery([this, peer, ids = std::move(app_ids)] {
    if (!peer) {
      RUX_LOGE(kDiscoveryManagerTag, "OnEndpointLost: endPoint is null");
      return;
    }
    CallApps(MatchRequests(ids, peer->discType), [&](IDiscoveringApp& app) { app.OnRemoteAppServerLost(peer); });
  });
}

// The tick has work only while a BLE restart is pending: it runs then and stops with it.
void DiscoveryManager::ArmTick(bool on) {
  // Makes the check and the start or stop one step, so that two callers cannot both act on the
  // same IsStarted answer.
  std::lock_guard<std::mutex> lock(tick_mutex_);
  if (on && !timer_.IsStarted()) timer_.Start(kTickMs);
  if (!on && timer_.IsStarted()) timer_.Stop();
}

void DiscoveryManager::OnTimeout() {
  if (!blePowerOffPending_.load()) {
    ArmTick(false);
    return;
  }
  const GovernorPort ble = Port(kKinds[0]);
  // With the radio still off the tick goes on running and looks again after another kTickMs.
  if (!ble.present() || !ble.available()) return;
  RUX_LOGI(kDiscoveryManagerTag, "BLE power on,restart discovery");
  PostDiscovery([this] {
    // Checked again because an Update may have cancelled the restart while this task was queued.
    if (!blePowerOffPending_.load()) return;
    const GovernorPort port = Port(kKinds[0]);
    if (!port.present()) return;
    // The BLE governor still counts the dead scan as running and would refuse StartDiscovery;
    // UpdateDiscovery stops and starts without that check. On failure the flag stays set and the
    // next tick tries again.
    if (port.governor->UpdateDiscovery(nullptr) == governor_result::kDiscoveryStarted) blePowerOffPending_ = false;
  });
}

}  // namespace rux
