// The CoAP governor's heartbeats and its table of connected remotes. Every step runs on the
// governor's task thread in posting order; timers only post. Only peers of version 1.5 and later
// take part.
#include <chrono>

#include "base/log/rux_log.h"
#include "base/timer/clock.h"
#include "base/utils/uuid_utils.h"
#include "common/app_types.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"

namespace rux {
namespace {

// Tracks which remotes are alive and tells the apps using them when one falls silent. One table
// holds a device per ip and role, and each device holds its apps, so several apps share one
// heartbeat. Remote servers are probed: the device's own timer leads to a ReadAttribute call, and
// two failures in a row count as a loss. Remote clients are watched: RefreshConnectedRemote stamps
// the time and MonitorCheck measures the silence since. Both ways end in OnConnectionLost, which
// calls the apps back and drops the device. remoteLock_ guards the table, appLock_ the apps of one
// device.
constexpr const char* kCoapHeartbeatTag = "CoapGovernor";

// Builds a peer from bare values, for calls that have no discovered Endpoint at hand. The address
// goes into the service record because ConnEndpoint takes ip and port from there.
std::shared_ptr<Endpoint> PeerAt(const std::string& ip, const std::string& port, int major, int minor) {
  auto peer = std::make_shared<Endpoint>();
  peer->verMajor = major;
  peer->verMinor = minor;
  BonjourServiceInfo record;
  record.texts[3] = ip;
  record.texts[4] = port;
  peer->setBonjourService(record);
  return peer;
}

}  // namespace

// ---- records

ConnEndpoint::ConnEndpoint(RemoteRole r, int app, const std::shared_ptr<Endpoint>& peer)
    : ConnEndpoint(r, app, peer ? peer->getBonjourService().ip() : std::string(),
                   peer ? peer->getBonjourService().port() : std::string(), peer ? peer->getIdHash() : std::string()) {}

// The port and the hash stay out of both keys. DisableHeartbeat and QuitHeartbeat know just the
// ip, and still arrive at the key under which the device was added.
ConnEndpoint::ConnEndpoint(RemoteRole r, int app, std::string address, std::string port_text, std::string hash)
    : appId(app), ip(std::move(address)), port(std::move(port_text)), idHash(std::move(hash)), role(r) {
  // Keys read "<ip>-<role>" and "<app>-<ip>-<role>", so one ip can be present as a server and as a
  // client at once. The members are used here because the parameters have been moved from.
  deviceKey = ip + "-" + std::to_string(static_cast<int>(role));
  appKey = std::to_string(appId) + "-" + deviceKey;
}

void CoapGovernor::ConnectedRemoteDevice::AddRemoteApp(const std::shared_ptr<ConnEndpoint>& endpoint,
                                                       std::weak_ptr<IConnectionEventCallback> callback,
                                                       std::shared_ptr<HeartbeatContxet> context) {
  std::lock_guard<std::mutex> guard(appLock_);
  RUX_LOGI(kCoapHeartbeatTag, "add remote app %s", endpoint->appKey.c_str());
  auto app = std::make_shared<ConnectedRemoteApp>();
  app->endpoint = endpoint;
  app->callback = std::move(callback);
  app->context = std::move(context);
  apps_.emplace(endpoint->appKey, std::move(app));
}

void CoapGovernor::ConnectedRemoteDevice::DelRemoteApp(const std::shared_ptr<ConnEndpoint>& endpoint) {
  std::lock_guard<std::mutex> guard(appLock_);
  RUX_LOGI(kCoapHeartbeatTag, "del remote app %s", endpoint->appKey.c_str());
  apps_.erase(endpoint->appKey);
}

// Returns a snapshot, so callers walk the apps without holding appLock_. That mutex is not
// recursive: a callback that led back to AddRemoteApp or DelRemoteApp under it would deadlock. The
// shared pointers keep a record usable even if it is removed during the walk.
std::vector<std::shared_ptr<ConnectedRemoteApp>> CoapGovernor::ConnectedRemoteDevice::Apps() {
  std::lock_guard<std::mutex> guard(appLock_);
  std::vector<std::shared_ptr<ConnectedRemoteApp>> out;
  for (auto& entry : apps_) out.push_back(entry.second);
  return out;
}

bool CoapGovernor::ConnectedRemoteDevice::HasApps() {
  std::lock_guard<std::mutex> guard(appLock_);
  return !apps_.empty();
}

// ---- clock and table views

int64_t CoapGovernor::MonotonicMs() {
  ClockSource& clock = GetClock();
  // A manual clock replaces the steady one, so silence can be measured in controlled time. Stamps
  // and the checks against them must both come from this method, since the two sources need not
  // share a zero point.
  if (clock.IsManual()) return static_cast<int64_t>(clock.NowMs());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t CoapGovernor::ConnectedRemoteCount() {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  return connectedRemotes_.size();
}

std::shared_ptr<CoapGovernor::ConnectedRemoteDevice> CoapGovernor::GetConnectedRemote(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  auto it = connectedRemotes_.find(key);
  // The shared pointer keeps the device alive for the caller after the lock is released, even if
  // the entry is erased meanwhile.
  return it == connectedRemotes_.end() ? nullptr : it->second;
}

// ---- public operations

void CoapGovernor::EnableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer,
                                   std::weak_ptr<IConnectionEventCallback> cb,
                                   std::shared_ptr<HeartbeatContxet> context) {
  // Everything is captured by value because the task runs after this call may have returned. The
  // callback stays weak, so it can expire in between; DoEnableHeartbeat tests for that.
  RunOnGovernorThread([this, app_id, peer, cb, context] { DoEnableHeartbeat(app_id, peer, cb, context); });
}

void CoapGovernor::DisableHeartbeat(uint16_t app_id, const std::string& ip, int major, int minor) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "DisableHeartbeat");
  // The port can be empty since the table key ignores it. The version is needed: the posted task
  // returns before touching the table when it is below 1.5.
  auto peer = PeerAt(ip, "", major, minor);
  RunOnGovernorThread([this, app_id, peer] { DoDisableHeartbeat(app_id, peer); });
}

void CoapGovernor::JoinHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer,
                                 std::weak_ptr<IConnectionEventCallback> cb,
                                 std::shared_ptr<HeartbeatContxet> context) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "JoinHeartbeat");
  RunOnGovernorThread([this, app_id, peer, cb, context] { DoJoinHeartbeat(app_id, peer, cb, context); });
}

void CoapGovernor::QuitHeartbeat(uint16_t app_id, const std::string& ip, int major, int minor) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "QuitHeartbeat");
  auto peer = PeerAt(ip, "", major, minor);
  RunOnGovernorThread([this, app_id, peer] { DoQuitHeartbeat(app_id, peer); });
}

void CoapGovernor::StartHeartbeatMonitoring() {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "StartHeartbeatMonitoring");
  base::threading::SetThreadName(-1, "COSH");
  if (monitorTimer_.IsStarted()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: the monitoring is in progress and the repeated opening is ignored", __func__);
    return;
  }
  // The zero delay makes the first check due at once, and later ones follow every
  // kMonitorPeriodMs. Clients that join afterwards need no timer of their own.
  if (!monitorTimer_.Start(std::chrono::milliseconds(0), std::chrono::milliseconds(kMonitorPeriodMs),
                           [this] { RunOnGovernorThread([this] { MonitorCheck(); }); })) {
    RUX_LOGE(kCoapHeartbeatTag, "%s: failed to start timer!", __func__);
  }
}

// ---- the request path

void CoapGovernor::RefreshConnectedRemote(const ConnEndpoint& sender) {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  auto it = connectedRemotes_.find(sender.deviceKey);
  // An unknown sender is logged and not added: a request alone does not make a client monitored,
  // it has to go through JoinHeartbeat first.
  if (it == connectedRemotes_.end()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: not in the heartbeat table(num:%zu) by %s", __func__, connectedRemotes_.size(),
             sender.deviceKey.c_str());
    return;
  }
  // The cast leaves server entries alone; their health is judged by the result of our own reads.
  if (auto client = std::dynamic_pointer_cast<ConnectedRemoteClient>(it->second)) {
    client->alive = 1;
    client->lastHeartbeat = MonotonicMs();
  }
}

bool CoapGovernor::FindConnectedRemote(const ConnEndpoint& sender) {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  if (connectedRemotes_.count(sender.deviceKey)) return true;
  RUX_LOGI(kCoapHeartbeatTag, "%s: not found (%s)", __func__, sender.deviceKey.c_str());
  return false;
}

// ---- table

bool CoapGovernor::IsHeartbeatPeer(const char* name, const std::shared_ptr<Endpoint>& peer) {
  int major = peer ? peer->verMajor : 0;
  int minor = peer ? peer->verMinor : 0;
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s, version = %d.%d", name, name, major, minor);
  // A null peer was logged as version 0.0 above and is refused here, so callers may use the peer
  // freely after a true result.
  if (peer && IsVersionAtLeast15(major, minor)) return true;
  RUX_LOGI(kCoapHeartbeatTag, "%s: not version 1.5 or higher. heartbeat is not supported", name);
  return false;
}

// Finds or creates the device and registers the app with it. If apps 7 and 9 enable the same
// server, the first call creates the device and the second finds it, leaving one device with two
// apps. The result is not null.
std::shared_ptr<CoapGovernor::ConnectedRemoteDevice> CoapGovernor::AddRemote(
    RemoteRole role, int app_id, const std::shared_ptr<Endpoint>& peer, std::weak_ptr<IConnectionEventCallback> cb,
    std::shared_ptr<HeartbeatContxet> context) {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  auto endpoint = std::make_shared<ConnEndpoint>(role, app_id, peer);
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s, add remote %s", __func__, "AddRemote", endpoint->deviceKey.c_str());
  // operator[] inserts a null pointer for a new key. It is filled below under the same lock, so
  // other holders of the lock never see the empty slot.
  auto& device = connectedRemotes_[endpoint->deviceKey];
  if (!device) {
    // The role chooses the class, and the dynamic casts in the callers and in the checks rely on
    // this match.
    if (role == kRemoteServer)
      device = std::make_shared<ConnectedRemoteServer>(endpoint->deviceKey);
    else
      device = std::make_shared<ConnectedRemoteClient>(endpoint->deviceKey);
  } else {
    RUX_LOGI(kCoapHeartbeatTag, "%s: existence connnected remote %s", __func__, endpoint->deviceKey.c_str());
  }
  device->AddRemoteApp(endpoint, std::move(cb), std::move(context));
  RUX_LOGI(kCoapHeartbeatTag, "%s: add connected remote by %s", __func__, endpoint->appKey.c_str());
  return device;
}

std::shared_ptr<CoapGovernor::ConnectedRemoteDevice> CoapGovernor::DelRemote(RemoteRole role, int app_id,
                                                                             const std::shared_ptr<Endpoint>& peer) {
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "DelRemote");
  auto endpoint = std::make_shared<ConnEndpoint>(role, app_id, peer);
  RUX_LOGI(kCoapHeartbeatTag, "%s: del remote %s", __func__, endpoint->deviceKey.c_str());
  auto it = connectedRemotes_.find(endpoint->deviceKey);
  if (it == connectedRemotes_.end()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: not found %s", __func__, endpoint->deviceKey.c_str());
    return nullptr;
  }
  // This copy keeps the device alive past the erase below, so that DoDisableHeartbeat can still
  // stop its timer.
  auto device = it->second;
  if (!device) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: connected remote (%s) is nullptr", __func__, endpoint->deviceKey.c_str());
    return nullptr;
  }
  RUX_LOGI(kCoapHeartbeatTag, "%s: existence connnected remote %s", __func__, endpoint->deviceKey.c_str());
  device->DelRemoteApp(endpoint);
  // The device leaves the table with its last app. With apps 7 and 9 registered, removing 7 keeps
  // the entry and removing 9 erases it.
  if (!device->HasApps()) connectedRemotes_.erase(it);
  return device;
}

// ---- remote servers: sending heartbeats

void CoapGovernor::DoEnableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer,
                                     std::weak_ptr<IConnectionEventCallback> cb,
                                     std::shared_ptr<HeartbeatContxet> context) {
  if (!IsHeartbeatPeer(__func__, peer)) return;
  // Tested before AddRemote, so a heartbeat whose loss nobody could be told about leaves no entry
  // behind.
  if (cb.expired()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: iConnectionEventCallback expired", __func__);
    return;
  }
  auto device = AddRemote(kRemoteServer, app_id, peer, cb, context);
  if (!device) {
    RUX_LOGI(kCoapHeartbeatTag, "%s:  remote ptr is nullptr", __func__);
    return;
  }
  auto server = std::dynamic_pointer_cast<ConnectedRemoteServer>(device);
  if (!server) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: connetedRemoteServer is nullptr", __func__);
    return;
  }
  StartServerHeartbeat(server);
}

void CoapGovernor::StartServerHeartbeat(const std::shared_ptr<ConnectedRemoteServer>& server) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s", __func__, "EnableHeartbeat");
  if (server->timer->IsStarted()) {
    // A second app on the same server shares the heartbeat.
    RUX_LOGI(kCoapHeartbeatTag, "%s: heartbeat sending, no need to enable on again", __func__);
    return;
  }
  RUX_LOGI(kCoapHeartbeatTag, "%s: start heartbeat timer", __func__);
  base::threading::SetThreadName(-1, "COCH");
  std::string key = server->key;
  // The timer's own callback gets a weak pointer, since a strong one would make the timer keep
  // itself alive. It also tells devices apart: one added later under the same key has another
  // timer, so a late task of the old device can be recognised by its expired pointer.
  std::weak_ptr<Timer> weak = server->timer;
  if (!server->timer->Start(std::chrono::milliseconds(kHeartbeatFirstMs), std::chrono::milliseconds(kHeartbeatPeriodMs),
                            [this, key, weak] { DoHeartbeatTask(key, weak); })) {
    RUX_LOGE(kCoapHeartbeatTag, "%s: failed to start timer!", __func__);
  }
  base::threading::SetThreadName(-1, "coapgov serv");
}

void CoapGovernor::DoHeartbeatTask(const std::string& device_key, std::weak_ptr<Timer> timer) {
  RunOnGovernorThread([this, device_key, timer] { SendHeartbeat(device_key, timer); });
}

void CoapGovernor::SendHeartbeat(const std::string& device_key, std::weak_ptr<Timer> timer) {
  std::shared_ptr<ConnectedRemoteServer> server =
      std::dynamic_pointer_cast<ConnectedRemoteServer>(GetConnectedRemote(device_key));
  if (!server || timer.expired()) return;  // gone since the timer fired
  auto apps = server->Apps();
  if (apps.empty()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: without an connected remote app", __func__);
    return;
  }
  // One read serves the whole device, sent in the name of the first app; the others share its
  // outcome.
  const auto& app = apps.front();
  auto attribute = std::make_shared<Attribute>(MakeAttrUuid(0, kHeartbeatAttrId));
  attribute->appId = app->endpoint->appId;
  // Any peer of 1.5 or later takes the message protocol; the version only selects it.
  auto peer = PeerAt(app->endpoint->ip, app->endpoint->port, 6, 1);
  // Counted before the read, so failed attempts are included. The total is used for logging and
  // does not affect the loss decision.
  ++server->heartbeats;
  const uint64_t total = server->heartbeats * (kHeartbeatPeriodMs / 1000);
  RUX_LOGD(kCoapHeartbeatTag, "%s: send first heartbeat packet, total heartbeat time is %llus", __func__,
           static_cast<unsigned long long>(total));
  int ret = ReadAttribute(attribute, peer);
  if (ret == 0) {
    RUX_LOGD(kCoapHeartbeatTag, "%s: first heartbeat packet was sent successfully, total heartbeat time is %llus",
             __func__, static_cast<unsigned long long>(total));
    // Success clears the count, so failures must be consecutive: fail, success, fail ends at 1 and
    // nothing is reported, while fail, fail reaches 2 and is a loss.
    server->failures = 0;
    return;
  }
  RUX_LOGW(kCoapHeartbeatTag, "%s: first heartbeat packet failed!, total heartbeat time is %llus", __func__,
           static_cast<unsigned long long>(total));
  ++server->failures;
  RUX_LOGW(kCoapHeartbeatTag, "%s: heartbeat detection failure times = %d, total heartbeat time is %llus", __func__,
           server->failures, static_cast<unsigned long long>(total));
  if (server->failures > 1) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: remote server heartbeat loss", __func__);
    // Posted as a separate step with the weak timer. If the last app disables the heartbeat first
    // and the timer goes with the device, HeartbeatLoss finds it expired and reports nothing.
    RunOnGovernorThread([this, device_key, total, timer] { HeartbeatLoss(device_key, total, timer); });
  }
}

void CoapGovernor::HeartbeatLoss(const std::string& device_key, uint64_t total_seconds, std::weak_ptr<Timer> timer) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: stop heartbeat timer", __func__);
  auto live = timer.lock();
  if (!live) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: heartbeat timer expired!", __func__);
    return;
  }
  RUX_LOGE(kCoapHeartbeatTag, "%s: two heartbeats in the cycle failed to send, total heartbeat time is %llus", __func__,
           static_cast<unsigned long long>(total_seconds));
  // Stopped before the callbacks run, so no further heartbeats are started for a device about to
  // be dropped. A task already posted finds no entry once it is erased.
  live->Stop();
  live.reset();
  OnConnectionLost(device_key);
}

void CoapGovernor::DoDisableHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  if (!IsHeartbeatPeer(__func__, peer)) return;
  auto device = DelRemote(kRemoteServer, app_id, peer);
  if (!device) {
    RUX_LOGI(kCoapHeartbeatTag, "%s:  remote ptr is nullptr", __func__);
    return;
  }
  auto server = std::dynamic_pointer_cast<ConnectedRemoteServer>(device);
  if (!server) {
    RUX_LOGW(kCoapHeartbeatTag, "%s: remote server is nullptr", __func__);
    return;
  }
  // DelRemote has already removed the app, so HasApps tells whether others still need the
  // heartbeat. The timer may be stopped already, for example when it failed to start. It is
  // stopped here just when the last app has left.
  if (!server->timer->IsStarted()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: heartbeat stop, no need to disable on again", __func__);
  } else if (server->HasApps()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: has connected remote app, need to continue sending heartbeat packets", __func__);
  } else {
    RUX_LOGI(kCoapHeartbeatTag, "%s: stop heartbeat timer", __func__);
    server->timer->Stop();
  }
}

// ---- remote clients: monitoring

void CoapGovernor::DoJoinHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer,
                                   std::weak_ptr<IConnectionEventCallback> cb,
                                   std::shared_ptr<HeartbeatContxet> context) {
  if (!IsHeartbeatPeer(__func__, peer)) return;
  if (cb.expired()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: iConnectionEventCallback expired", __func__);
    return;
  }
  auto device = AddRemote(kRemoteClient, app_id, peer, cb, context);
  if (!device) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: remote ptr is nullptr", __func__);
    return;
  }
  auto client = std::dynamic_pointer_cast<ConnectedRemoteClient>(device);
  if (!client) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: connectedRemoteClient is nullptr", __func__);
    return;
  }
  // Joining counts as a sign of life, giving the client the full silence allowance before its
  // first request. A second app joining from the same client renews the stamp for the shared
  // device too.
  client->alive = 1;
  client->lastHeartbeat = MonotonicMs();
}

void CoapGovernor::DoQuitHeartbeat(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  if (!IsHeartbeatPeer(__func__, peer)) return;
  // The returned device can be ignored: a client has no timer to stop, and leaving the table ends
  // its monitoring.
  DelRemote(kRemoteClient, app_id, peer);
}

void CoapGovernor::MonitorCheck() {
  const int64_t now = MonotonicMs();
  std::string lost;
  {
    std::lock_guard<std::recursive_mutex> guard(remoteLock_);
    for (auto& entry : connectedRemotes_) {
      auto client = std::dynamic_pointer_cast<ConnectedRemoteClient>(entry.second);
      if (!client) continue;
      int64_t silence = now - client->lastHeartbeat;
      // Silence of exactly kClientSilenceMs still passes. If clients A and B are both over it, B
      // is reported now; A keeps its old stamp and is picked up by a later check unless it is
      // heard from first.
      if (silence > kClientSilenceMs) {
        RUX_LOGI(kCoapHeartbeatTag, "%s: time difference greater than monitoring period", __func__);
        client->alive = 0;
        lost = entry.first;  // one per check: the last in key order
      }
    }
  }
  // Called after the loop because OnConnectionLost erases from the same map, which would
  // invalidate the iterator in use. An empty key means that no client was over the limit.
  if (!lost.empty()) OnConnectionLost(lost);
}

void CoapGovernor::OnConnectionLost(const std::string& device_key) {
  RUX_LOGI(kCoapHeartbeatTag, "%s: %s, on retemote lost", __func__, "OnConnectionLost");
  std::lock_guard<std::recursive_mutex> guard(remoteLock_);
  auto it = connectedRemotes_.find(device_key);
  if (it == connectedRemotes_.end()) {
    RUX_LOGI(kCoapHeartbeatTag, "%s: not found connected remote by %s", __func__, device_key.c_str());
    return;
  }
  auto device = it->second;
  // Runs with remoteLock_ held, so callbacks should be brief; other threads wait for the table
  // meanwhile. An app whose callback has expired is skipped, and the rest get back the context
  // they registered with.
  for (const auto& app : device->Apps()) {
    if (auto callback = app->callback.lock()) callback->OnConnectionLost(app->context);
  }
  RUX_LOGI(kCoapHeartbeatTag, "%s: del connected remote by %s", __func__, device_key.c_str());
  // A callback may have changed the table meanwhile (the lock is recursive): erase what is there now.
  it = connectedRemotes_.find(device_key);
  // Comparing the pointer as well as the key spares a new device that was put under the same key
  // during the callbacks.
  if (it != connectedRemotes_.end() && it->second == device) connectedRemotes_.erase(it);
}

// Drops all remotes without reporting a loss to their apps. The monitor stops first; then the
// table is swapped out, so the lock is held just for the swap and the server timers are stopped
// outside it.
void CoapGovernor::ClearHeartbeats() {
  monitorTimer_.Stop();
  std::map<std::string, std::shared_ptr<ConnectedRemoteDevice>> gone;
  {
    std::lock_guard<std::recursive_mutex> guard(remoteLock_);
    gone.swap(connectedRemotes_);
  }
  for (auto& entry : gone)
    if (auto server = std::dynamic_pointer_cast<ConnectedRemoteServer>(entry.second)) server->timer->Stop();
}

}  // namespace rux
