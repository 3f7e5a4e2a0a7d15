/*
 * Sends each request to the direct or the station helper by role and turns the helpers' events
 * into WifiSysInfo reports for one callback. The last state of each side is kept in direct_state_
 * and station_state_; an event changes it under mutex_, copies it, and reports the copy after the
 * lock is released. peer_joined_ remembers whether a peer address was ever reported in the current
 * group, which decides how its end is reported. Requests set states too, but apart from a group
 * client's Start they leave the reporting to the events.
 */
#include "governor/wifi/wifi_sys_governor.h"

#include "base/log/rux_log.h"
#include "governor/wifi/wpa_helper.h"

namespace rux {

namespace {
const char* const kWifiSysGovernorTag = "WifiSysGovernor";
// Reported as the local address of a started group without asking the interface.
constexpr const char* kGroupOwnerIp = "192.168.49.1";
}  // namespace

WifiSysGovernor& WifiSysGovernor::GetInstance() {
  static WifiSysGovernor instance;
  return instance;
}

// The station helper's static object is complete before this constructor ends, so at exit it is
// destroyed after this one and the destructor can still reach it.
WifiSysGovernor::WifiSysGovernor()
    : direct_(&WIFI::WifiDirectHelper::GetInstance()), station_(&WIFI::WifiStationHelper::GetInstance()) {
  WIFI::CWpaHelper::GetInstance().Init();
  direct_->SetListener(this);
  station_->SetListener(this);
}

WifiSysGovernor::~WifiSysGovernor() {
  // Both helpers are detached before the bridge is shut down, so later events find no listener
  // instead of an object being destroyed.
  direct_->SetListener(nullptr);
  station_->SetListener(nullptr);
  WIFI::CWpaHelper::GetInstance().Deinit();
}

void WifiSysGovernor::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  direct_state_ = WifiSysInfo();
  station_state_ = WifiSysInfo();
  peer_joined_ = false;
}

bool WifiSysGovernor::RegisterCallback(IWifiGovernorCallback* cb) {
  RUX_LOGI(kWifiSysGovernorTag, "wifi registerCallback");
  callback_ = cb;
  return true;
}

bool WifiSysGovernor::UnregisterCallback() {
  RUX_LOGI(kWifiSysGovernorTag, "wifi unregisterCallback");
  callback_ = nullptr;
  return true;
}

int WifiSysGovernor::Start(const WifiLinkConfig& config) {
  RUX_LOGD(kWifiSysGovernorTag, "wifi director start, config:%s", ToString(config).c_str());
  if (config.role == 1 || config.role == 4) {
    // A group client starts nothing here: Connect joins the group. The configuration is recorded
    // and reported as started at once.
    WifiSysInfo copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      direct_state_.state = kSysStarted;
      direct_state_.ssid = config.ssid;
      direct_state_.local_mac = config.mac;
      direct_state_.pwd = config.pwd;
      direct_state_.role = config.role;
      direct_state_.channel = config.channel;
      copy = direct_state_;
    }
    IWifiGovernorCallback* cb = callback_.load();
    if (cb == nullptr) {
      RUX_LOGE(kWifiSysGovernorTag, "fail, wifi OnAdvertisementStarted cb nullptr");
      return -1;
    }
    // Called with mutex_ released and before Start returns: the requester sees its event first and
    // the result 0 afterwards. Without a callback the state stays recorded, yet the start counts
    // as failed.
    cb->onWifiDirectStateChanged(copy);
    return 0;
  }
  // Held across the helper's Start, so an event from another thread waits and its state lands
  // after the kSysStarted set below, not under it. The helper must therefore not call the listener
  // on this thread from inside Start, as the listener methods take the same lock.
  std::lock_guard<std::mutex> lock(mutex_);
  const int r = direct_->Start(config, true);
  RUX_LOGI(kWifiSysGovernorTag, "Start ret %d", r);
  if (r != 0) return -1;
  direct_state_.state = kSysStarted;
  return 0;
}

// The argument is ignored and the direct helper is stopped whatever the role. The helper is called
// without the lock, and the stop is reported when OnAdvertisementStopped comes in.
int WifiSysGovernor::Stop(const WifiLinkConfig&) {
  const int r = direct_->Stop();
  RUX_LOGI(kWifiSysGovernorTag, "Stop ret %d", r);
  if (r != 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  direct_state_.state = kSysStopped;
  return 0;
}

// The two helpers' codes are separate scales, so a caller has to read the result by the role it
// passed; WifiGovernor maps roles 2 and 3 through different tables.
int WifiSysGovernor::GetStatus(const WifiLinkConfig& config) {
  RUX_LOGD(kWifiSysGovernorTag, "wifi director get status");
  return config.role == 3 ? station_->GetStatus() : direct_->GetStatus();
}

int WifiSysGovernor::Connect(const WifiLinkConfig& config) {
  RUX_LOGI(kWifiSysGovernorTag, "Connect %s", config.ssid.c_str());
  // Keeps a quick result event waiting until kStaConnecting is set; otherwise that late write
  // could cover a state of connected or failed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (config.role == 1 || config.role == 4) {
    const int r = direct_->Start(config, false);
    RUX_LOGI(kWifiSysGovernorTag, "Start ret %d", r);
    return r;
  }
  if (config.role == 3) {
    // Kept here because the station's events bring no passphrase; their reports carry the one
    // stored now.
    station_state_.pwd = config.pwd;
    station_state_.role = 3;
    const int r = station_->Connect(config);
    if (r == 0) {
      RUX_LOGD(kWifiSysGovernorTag, "WifiStationState WIFISTATION_STATE_CONNECTING");
      station_state_.state = kStaConnecting;
    }
    return r;
  }
  RUX_LOGW(kWifiSysGovernorTag, "Unsupport role to connect %d", config.role);
  return -1;
}

// Acts on group joins, roles 1 and 4; for a station the call does nothing.
void WifiSysGovernor::CancelJoin(const WifiLinkConfig& config) {
  if (config.role != 1 && config.role != 4) return;
  std::lock_guard<std::mutex> lock(mutex_);
  direct_->CancelJoin();
}

int WifiSysGovernor::Disconnect() { return station_->Disconnect(); }

void WifiSysGovernor::ReportDirect(const WifiSysInfo& copy, const char* missing) {
  // Loaded once, so an unregistration between the test and the call can't turn the pointer into
  // null.
  IWifiGovernorCallback* cb = callback_.load();
  if (cb == nullptr) {
    RUX_LOGE(kWifiSysGovernorTag, "%s", missing);
    return;
  }
  cb->onWifiDirectStateChanged(copy);
}

void WifiSysGovernor::ReportStation(const WifiSysInfo& copy) {
  IWifiGovernorCallback* cb = callback_.load();
  if (cb == nullptr) {
    RUX_LOGE(kWifiSysGovernorTag, "fail, wifi OnAsyncException cb nullptr");
    return;
  }
  cb->onWifiStationStateChanged(copy);
}

void WifiSysGovernor::OnAdvertisementStarted(std::string ssid, std::string mac, std::string passphrase, int role,
                                             int channel) {
  RUX_LOGI(kWifiSysGovernorTag, "wifi director OnAdvertisementStarted, msg:%s", ssid.c_str());
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    direct_state_.state = kSysStarted;
    direct_state_.ssid = ssid;
    direct_state_.local_mac = mac;
    direct_state_.pwd = passphrase;
    direct_state_.role = role;
    direct_state_.channel = channel;
    direct_state_.local_ip = kGroupOwnerIp;
    copy = direct_state_;
  }
  ReportDirect(copy, "fail, wifi OnAdvertisementStarted cb nullptr");
}

void WifiSysGovernor::OnDeviceConnected(std::string peer_ip, std::string local_ip, std::string local_mac) {
  RUX_LOGI(kWifiSysGovernorTag, "wifi director OnDeviceConnected, name:%s, local: %s", peer_ip.c_str(),
           local_ip.c_str());
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty peer address means the peer has gone. Empty local values are skipped below, so an
    // address learned earlier, such as the one set when the group started, is not wiped.
    if (!peer_ip.empty()) {
      direct_state_.state = kSysPeerConnected;
      peer_joined_ = true;
    } else {
      direct_state_.state = kSysPeerDisconnected;
    }
    direct_state_.peer_ip = peer_ip;
    if (!local_ip.empty()) direct_state_.local_ip = local_ip;
    if (!local_mac.empty()) direct_state_.local_mac = local_mac;
    copy = direct_state_;
  }
  ReportDirect(copy, "fail, wifi OnDeviceConnected cb nullptr");
}

void WifiSysGovernor::OnDeviceDisconnected(std::string peer_ip) {
  RUX_LOGI(kWifiSysGovernorTag, "wifi director OnDeviceDisconnected, name:%s", peer_ip.c_str());
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // For roles other than 0, a loss before any peer joined is dropped, since no connection was
    // reported that could end. A client whose join fails is thus reported once, by
    // OnAdvertisementStopped, and a recorded kSysPskIncorrect is not overwritten here.
    if (direct_state_.role != 0 && !peer_joined_) return;
    direct_state_.state = kSysPeerDisconnected;
    direct_state_.peer_ip = peer_ip;
    copy = direct_state_;
  }
  ReportDirect(copy, "fail, wifi OnDeviceDisconnected cb nullptr");
}

// Recorded without a report: the group's removal that follows reports it as the cause.
void WifiSysGovernor::OnDevicePskIncorrect() {
  RUX_LOGI(kWifiSysGovernorTag, "wifi director OnDevicePskIncorrect");
  std::lock_guard<std::mutex> lock(mutex_);
  direct_state_.state = kSysPskIncorrect;
}

void WifiSysGovernor::OnAdvertisementStopped(std::string group_ifname) {
  RUX_LOGI(kWifiSysGovernorTag, "wifi director OnAdvertisementStopped %s", group_ifname.c_str());
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Role 0, or a group that had a peer, ends as plainly stopped. Otherwise a wrong passphrase
    // recorded earlier stays as the state, and what remains becomes kSysStoppedNoPeer. A role 1
    // join refused for its passphrase therefore reports kSysPskIncorrect, while one that just
    // ended reports kSysStoppedNoPeer.
    if (direct_state_.role == 0 || peer_joined_) {
      direct_state_.state = kSysStopped;
    } else if (direct_state_.state != kSysPskIncorrect) {
      direct_state_.state = kSysStoppedNoPeer;
    }
    // Cleared after the test above has used it, so the next group starts without a peer.
    peer_joined_ = false;
    copy = direct_state_;
  }
  ReportDirect(copy, "fail, wifi OnAdvertisementStopped cb nullptr");
}

void WifiSysGovernor::OnWifiNativeConnectResult(WIFI::WifiStationInfo info, bool success) {
  RUX_LOGI(kWifiSysGovernorTag, "OnWifiNativeConnectResult ssid:%s reason:%s", info.ssid.c_str(),
           success ? "success" : "fail");
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    station_state_.role = 3;
    station_state_.state = success ? kStaConnected : kStaFailed;
    station_state_.ssid = info.ssid;
    // A failed connect carries no addresses, so the earlier ones are left in place.
    if (success) {
      station_state_.local_ip = info.local_ip;
      station_state_.local_mac = info.local_mac;
      station_state_.peer_ip = info.peer_ip;
      station_state_.peer_mac = info.peer_mac;
    }
    copy = station_state_;
  }
  ReportStation(copy);
}

void WifiSysGovernor::OnWifiNativeDisconnected(WIFI::WifiStationInfo info) {
  RUX_LOGI(kWifiSysGovernorTag, "OnWifiNativeDisconnected ssid:%s", info.ssid.c_str());
  WifiSysInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Addresses from the last connection stay in the record and in the reported copy; state, role
    // and SSID are what change.
    station_state_.state = kStaDisconnected;
    station_state_.role = 3;
    station_state_.ssid = info.ssid;
    copy = station_state_;
  }
  ReportStation(copy);
}

}  // namespace rux
