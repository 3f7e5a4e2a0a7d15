/*
 * Tracks soft buses (the handles given to callers) and the physical links they share, passing
 * requests to WifiGovernor and its events back to the handles' callbacks. Requests such as Create
 * and Destory post a task to the Connection Thread, and the governor's events are posted there
 * too, so their outcome arrives by callback and not by return value. mutex_ guards the tables and
 * is released before a callback runs. A handle goes through Register, then Create, which enters it
 * in soft_buses_, and ends with Unregister, which frees it.
 */
#include "connection/connection_manager.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "common/icmp_echo.h"
#include "governor/wifi/wifi_encrypt.h"
#include "identity/zeb_identity.h"

namespace rux {

namespace {

const char* const kConnectionManagerTag = "connection_mgr";
// The largest id that fits CreateOption::flag, an int32_t, in which the soft bus id travels
// through the governor and back.
constexpr long kMaxSoftBusId = 0x7fffffffL;

// The values index names[] in FanOutTask, so both must keep the same order.
enum FanOut : int { kFanConnect, kFanDisconnect, kFanDestroy };

// Must be called without mutex_ held: the callback may call back into this class, for example
// GetConnectionInfo, which locks the same non-recursive mutex. A handle without a callback gives
// 0.
int ReportLink(SoftBusObject* h, int code) {
  return h->callback ? h->callback->onLinkExcepted(ConnectionReason(code), static_cast<unsigned>(h->softBusId)) : 0;
}

std::string OptionsText(const LinkCreateOption& o) {
  std::string s = " link_type:" + std::to_string(o.link_type);
  if (o.link_type == 1) s += ", wifi:{" + ToString(o.wifi);
  if (o.link_type == 2) s += "}, bt:{ mac:" + o.bt.mac + "}";
  return s;
}

}  // namespace

ConnectionManager& ConnectionManager::GetInstance() {
  static ConnectionManager instance;
  return instance;
}

// Only the phy buses are owned by the tables. Soft bus objects belong to their holders until
// Unregister.
ConnectionManager::~ConnectionManager() {
  for (auto& p : phy_buses_) delete p.second;
}

bool ConnectionManager::Init() {
  RUX_LOGI(kConnectionManagerTag, "Init");
  // The SSIDs of the links this device starts name it by its short id hash.
  WifiEncrypt::GetInstance().SetShortIdHashSource([] { return ZebIdentity::getInstance().getShortIdHash(); });
  WifiGovernor& gov = WifiGovernor::GetInstance();
  // Registered before the governor starts, so an event raised during its Init already has a
  // receiver.
  gov.RegisterCallback(this);
  if (!gov.Init()) {
    RUX_LOGE(kConnectionManagerTag, "WifiGovernor init fail");
    return false;
  }
  return true;
}

// Stops the events only: the soft buses and phy buses stay in the tables.
bool ConnectionManager::Deinit() {
  RUX_LOGI(kConnectionManagerTag, "Deinit");
  WifiGovernor::GetInstance().UnregisterCallback();
  return true;
}

// False means the task was not queued and will not run; Unregister depends on this to run its own
// task in place.
bool ConnectionManager::Post(std::function<void()> task) {
  return base::threading::CThreadManager::GetInstance().PostCaught(base::threading::kConnectionThread,
                                                                   kConnectionManagerTag, std::move(task));
}

// Blocks the caller until the Connection Thread has answered. It must not be called on that
// thread: the wait would hold up the very task it waits for. The wait also keeps the caller's out
// valid while the task writes to it.
int ConnectionManager::GetConnectionInfoAsyncAndWait(IConnection* connection, SoftBusObject* handle,
                                                     ConnectionInfo* out) {
  if (connection == nullptr) return -1;
  // A std::promise can only be moved, while a task held in a std::function must be copyable, so
  // the lambda holds it through a shared pointer.
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  const bool posted = base::threading::CThreadManager::GetInstance().PostCaught(
      base::threading::kConnectionThread, kConnectionManagerTag,
      [connection, handle, out, promise] { promise->set_value(connection->GetConnectionInfo(handle, out)); });
  if (!posted) {
    RUX_LOGE(kConnectionManagerTag, "GetConnectionInfoAsyncAndWait fail, no Connection Thread");
    return -1;
  }
  return result.get();
}

// The caller must hold mutex_, as next_id_ and live_ids_ are used without locking here.
long ConnectionManager::genSoftbusId() {
  // A counter, so ids fit the 32-bit fields they travel in; a live id is never given twice.
  for (;;) {
    const long id = next_id_;
    // After 2147483647 the counter goes back to 1, so the wrap never yields 0 or a negative id.
    // Ids still in live_ids_ are then stepped over by the loop.
    next_id_ = next_id_ >= kMaxSoftBusId ? 1 : next_id_ + 1;
    if (!live_ids_.count(id)) {
      RUX_LOGD(kConnectionManagerTag, "genSoftbusId, id:%ld", id);
      return id;
    }
  }
}

// The id follows from the create options alone, so handles whose options give the same id share
// one link. Other link types give 0, which ConnectTask also uses for "no link known".
unsigned ConnectionManager::genPhyBusId(const SoftBusObject* handle) {
  if (handle->createOpt.link_type == 1) {
    const unsigned id = WifiGovernor::GenPhyBusId(handle->createOpt.wifi);
    RUX_LOGD(kConnectionManagerTag, "genPhyBusId idhash:%s, phy bus id:%ld", handle->createOpt.wifi.idhash.c_str(),
             static_cast<long>(id));
    return id;
  }
  RUX_LOGE(kConnectionManagerTag, "fail, genPhyBusId type:%d", handle->createOpt.link_type);
  return 0;
}

// The new handle has a reserved id but is not yet in soft_buses_, so IsValidSoftBusId is false for
// it until Create has run. The holder keeps it until Unregister; cb is only borrowed and may be
// null.
SoftBusObject* ConnectionManager::Register(IConnectionCallback* cb) {
  auto* handle = new SoftBusObject();
  handle->callback = cb;
  std::lock_guard<std::mutex> lock(mutex_);
  handle->softBusId = genSoftbusId();
  live_ids_.insert(handle->softBusId);
  RUX_LOGD(kConnectionManagerTag, "Register softBusId:%ld", handle->softBusId);
  return handle;
}

// The delete is posted so that it comes after tasks already queued with the same raw pointer. The
// caller must not use the handle once this returns.
bool ConnectionManager::Unregister(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Unregister fail, handle nullptr");
    return false;
  }
  RUX_LOGD(kConnectionManagerTag, "Unregister softBusId:%ld", handle->softBusId);
  auto task = [this, handle] {
    // The table entries go first, then the id, then the object. Were the id released earlier,
    // Register could give it out while soft_buses_ still held the old handle under it.
    deleteSoftBusById(handle->softBusId);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ids_.erase(handle->softBusId);
    }
    delete handle;
  };
  // Without the Connection Thread nothing else runs on the tables either: free it here.
  if (!Post(task)) task();
  return true;
}

// 0 says only that the handle was not null. The outcome comes later through onLinkCreate,
// onLinkExcepted or onLinkTimeout. The options are copied into the task, so the caller's may go
// away.
int ConnectionManager::Create(SoftBusObject* handle, const LinkCreateOption& options) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Create fail, handle nullptr");
    return -1;
  }
  Post([this, handle, options] { CreateTask(handle, options); });
  return 0;
}

int ConnectionManager::Destory(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Destory fail, handle nullptr");
    return -1;
  }
  Post([this, handle] { DestroyTask(handle); });
  return 0;
}

// Only records the options in attachOpt, from where the one-argument Connect takes them; no join
// starts here. The result is -1 even when the options get stored, so it says nothing about them.
int ConnectionManager::Connect(SoftBusObject* handle, const LinkCreateOption& options) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Connect fail, handle nullptr");
    return -1;
  }
  Post([this, handle, options] {
    if (!IsValidSoftBusId(handle, handle->softBusId)) {
      RUX_LOGE(kConnectionManagerTag, "invalid softBusId:%ld", handle->softBusId);
      return;
    }
    handle->attachOpt = options;
    RUX_LOGI(kConnectionManagerTag, "Connect, link type:%d", options.link_type);
    if (options.link_type == 1 || options.link_type == 2) {
      RUX_LOGD(kConnectionManagerTag, "current version not support");
    } else {
      RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", options.link_type);
    }
  });
  return -1;
}

// Joins with attachOpt.wifi, so the two-argument Connect has to come first; its task is then
// queued ahead of this one.
int ConnectionManager::Connect(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Connect fail, handle nullptr");
    return -1;
  }
  Post([this, handle] { ConnectTask(handle); });
  return 0;
}

int ConnectionManager::Disconnect(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "Disconnect fail, handle nullptr");
    return -1;
  }
  Post([this, handle] { DisconnectTask(handle); });
  return 0;
}

// The peer address is looked up on the caller's thread. When that fails the result is -1 and done
// is never called; otherwise 0 means the check was started, not that the peer answered.
int ConnectionManager::IcmpPingAsync(SoftBusObject* handle, const std::function<int(bool)>& done, int timeout_ms,
                                     int delay_ms) {
  ConnectionInfo info;
  if (GetConnectionInfo(handle, &info) != 0) {
    RUX_LOGE(kConnectionManagerTag, "fail, GetConnectionInfo");
    return -1;
  }
  // The check runs on a thread of its own so the caller's thread is not held for the wait and the
  // echo; done is called once, from that thread.
  const std::string peer = info.wifi.wifisys_info.peer_ip;
  // Copied because done is a reference to the caller's object, which may be gone before the
  // detached thread calls it.
  std::function<int(bool)> cb = done;
  // The lambda captures values only, neither this nor the handle, so the thread may outlive an
  // Unregister.
  std::thread([cb, peer, timeout_ms, delay_ms] {
    if (delay_ms > 0) {
      RUX_LOGD(kConnectionManagerTag, "sleep %d ms to  wait for peer ready", delay_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    bool echoed = false;
    switch (IcmpEcho(peer, timeout_ms)) {
      case IcmpEchoResult::kEchoed: echoed = true; break;
      case IcmpEchoResult::kNoEcho:
        RUX_LOGW(kConnectionManagerTag, "ping %s: no echo", peer.c_str());
        break;
      case IcmpEchoResult::kNotSupported:
        // Without unprivileged ICMP sockets the check is skipped, not failed.
        RUX_LOGW(kConnectionManagerTag, "ping not support, reachability check skipped");
        echoed = true;
        break;
    }
    if (cb) cb(echoed);
  }).detach();
  return 0;
}

// Runs on the calling thread and asks the governor for its current record, not the copy kept in
// the phy bus. Only a created soft bus of link type 1 gets an answer; on -1 nothing has been
// written to out.
int ConnectionManager::GetConnectionInfo(SoftBusObject* handle, ConnectionInfo* out) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "GetConnectionInfo fail, handle nullptr");
    return -1;
  }
  if (out == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "GetConnectionInfo fail, info nullptr");
    return -1;
  }
  if (!IsValidSoftBusId(handle, handle->softBusId)) {
    RUX_LOGE(kConnectionManagerTag, "invalid softBusId:%ld", handle->softBusId);
    return -1;
  }
  const int type = handle->createOpt.link_type;
  RUX_LOGI(kConnectionManagerTag, "GetLinkInfo, link type:%d", type);
  if (type == 1) {
    out->link_type = 1;
    out->wifi = WifiGovernor::GetInstance().GetConnectionInfo();
    return 0;
  }
  if (type == 2) {
    RUX_LOGD(kConnectionManagerTag, "fail, not support");
  } else {
    RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
  }
  return -1;
}

// True while the soft bus is in the table, that is from addSoftBus until it leaves or its link
// ends. The handle is read to compare ids, so it must not have been freed yet. Takes mutex_, so
// callers must not hold it.
bool ConnectionManager::IsValidSoftBusId(SoftBusObject* handle, long id) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "IsValidSoftBusId fail, handle nullptr ");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle->softBusId == id && soft_buses_.count(id)) return true;
  RUX_LOGD(kConnectionManagerTag, "IsValidSoftBusId false softbus_id:%ld", id);
  return false;
}

// 0 is not a valid link type, so it marks the null handle.
int ConnectionManager::GetLinkType(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "fail, nullptr handle");
    return 0;
  }
  return handle->createOpt.link_type;
}

std::string ConnectionManager::Dump(SoftBusObject* handle) {
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "fail, handle nullptr");
    return std::string();
  }
  if (!IsValidSoftBusId(handle, handle->softBusId)) {
    RUX_LOGE(kConnectionManagerTag, "invalid softBusId:%ld", handle->softBusId);
    return std::string();
  }
  std::string s = "createOpt:{" + OptionsText(handle->createOpt) + "}, attachOpt:{" + OptionsText(handle->attachOpt);
  // Locked only now because IsValidSoftBusId above takes the same mutex, which is not recursive.
  // The lock covers phyBus and its info, which OnCreateTask may replace.
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle->phyBus != nullptr) s += "}, connectionInfo: {" + ToString(handle->phyBus->info);
  return s + "}";
}

// Enters the handle in the table and looks for its link. Returns 0 when the id is already entered,
// 1 when the handle joined a known link, and 2 when there is no such link yet and the governor has
// to make it. createOpt must be set beforehand, as the link id is computed from it.
int ConnectionManager::addSoftBus(SoftBusObject* handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (soft_buses_.count(handle->softBusId)) {
      RUX_LOGE(kConnectionManagerTag, "fail, softBusId %ld was created", handle->softBusId);
      return 0;
    }
    soft_buses_[handle->softBusId] = handle;
  }
  const unsigned id = genPhyBusId(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = phy_buses_.find(id);
  // Joining adds the handle to the bus's list and points it back at the bus. Both sides must
  // agree, since DestroyTask counts the list to decide whether the link is still shared.
  if (it != phy_buses_.end()) {
    it->second->handles.push_back(handle);
    handle->phyBus = it->second;
    return 1;
  }
  RUX_LOGD(kConnectionManagerTag, "not any physical connection");
  return 2;
}

// The pointer is used after the lock is released. That holds on the Connection Thread, because
// Unregister posts its delete to the same thread.
SoftBusObject* ConnectionManager::getHandleById(long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = soft_buses_.find(id);
  if (it == soft_buses_.end()) {
    RUX_LOGE(kConnectionManagerTag, "getHandleById fail, phybus_id:%ld not exist", id);
    return nullptr;
  }
  return it->second;
}

// Takes the soft bus out of the tables without freeing it or giving up its id, so the holder may
// call Create again with the same handle. An unknown id is no error. A phy bus whose last handle
// leaves this way stays until DropIdlePhyBuses or the end of the link.
bool ConnectionManager::deleteSoftBusById(long id) {
  RUX_LOGD(kConnectionManagerTag, "deleteSoftBusById, softbus_id:%ld", id);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : phy_buses_) {
    p.second->handles.remove_if([id](SoftBusObject* h) { return h->softBusId == id; });
  }
  auto it = soft_buses_.find(id);
  if (it != soft_buses_.end()) {
    it->second->phyBus = nullptr;
    soft_buses_.erase(it);
  }
  return true;
}

// Ends the bookkeeping of one link. The handles themselves stay allocated, with phyBus cleared,
// for their holders to reuse or unregister.
void ConnectionManager::deletePhyBusById(unsigned id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto phy = phy_buses_.find(id);
  // Only the soft buses of this link leave: those on its phy bus, and pending ones whose options
  // name it. Other links keep theirs.
  for (auto it = soft_buses_.begin(); it != soft_buses_.end();) {
    SoftBusObject* h = it->second;
    const bool on_bus = phy != phy_buses_.end() && h->phyBus == phy->second;
    // Pending means that Create was asked for but OnCreateTask has not yet attached a phy bus, so
    // the link can only be recognised by the id its options give.
    const bool pending = h->phyBus == nullptr && h->createOpt.link_type == 1 && WifiGovernor::GenPhyBusId(h->createOpt.wifi) == id;
    if (on_bus || pending) {
      h->phyBus = nullptr;
      it = soft_buses_.erase(it);
    } else {
      ++it;
    }
  }
  // Tested after the loop, so pending soft buses are removed even when the link never got a phy
  // bus.
  if (phy == phy_buses_.end()) {
    RUX_LOGW(kConnectionManagerTag, "phy bus :%ld  was empty", static_cast<long>(id));
    return;
  }
  // Freed last: the loop compares against this pointer and has cleared it from the handles in the
  // table.
  delete phy->second;
  phy_buses_.erase(phy);
}

bool ConnectionManager::Enable(int type) {
  RUX_LOGI(kConnectionManagerTag, "Enable, link type:%d", type);
  if (type == 1) return WifiGovernor::GetInstance().Enable();
  if (type == 2) {
    RUX_LOGD(kConnectionManagerTag, "fail, not support");
  } else {
    RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
  }
  return false;
}

bool ConnectionManager::Disable(int type) {
  RUX_LOGI(kConnectionManagerTag, "Disable, link type:%d", type);
  if (type == 1) return WifiGovernor::GetInstance().Disable();
  if (type == 2) {
    RUX_LOGD(kConnectionManagerTag, "fail, not support");
  } else {
    RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
  }
  return false;
}

// A refused create is reported before its soft bus leaves the table: the owner checks the id it is
// told about, and a report for an id already gone would be dropped, leaving the owner waiting.
void ConnectionManager::CreateTask(SoftBusObject* handle, const LinkCreateOption& options) {
  // Stored first because addSoftBus derives the link id from createOpt.
  handle->createOpt = options;
  const int added = addSoftBus(handle);
  // The id is still entered from an earlier Create, so the entry is left in place and only the new
  // request is refused.
  if (added == 0) {
    ReportLink(handle, -1);
    return;
  }
  const unsigned id = static_cast<unsigned>(handle->softBusId);
  // The link exists already, so the governor is not asked again and the recorded info answers the
  // request.
  if (added == 1) {
    RUX_LOGD(kConnectionManagerTag, "onCreate softBusId %ld", handle->softBusId);
    ConnectionInfo info;
    {
      // Copied under the lock so the callback can run without it.
      std::lock_guard<std::mutex> lock(mutex_);
      info = handle->phyBus->info;
    }
    if (handle->callback) handle->callback->onLinkCreate(info, id);
    return;
  }
  const int type = handle->createOpt.link_type;
  RUX_LOGI(kConnectionManagerTag, "Create, link type:%d", type);
  if (type != 1) {
    if (type == 2) {
      RUX_LOGD(kConnectionManagerTag, "fail, not support");
    } else {
      RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
    }
    ReportLink(handle, -1);
    deleteSoftBusById(handle->softBusId);
    return;
  }
  WifiGovernor& gov = WifiGovernor::GetInstance();
  if (!Enable(1)) {
    RUX_LOGE(kConnectionManagerTag, "fail, enable wifi");
    ReportLink(handle, -1);
    deleteSoftBusById(handle->softBusId);
    return;
  }
  // A busy governor is reported as -2, which lets the owner tell it from the -1 of an invalid
  // request.
  if (gov.IsBusy()) {
    RUX_LOGE(kConnectionManagerTag, "fail, wifigovernor is busy");
    ReportLink(handle, -2);
    deleteSoftBusById(handle->softBusId);
    return;
  }
  CreateOption wifi = handle->createOpt.wifi;
  // The governor knows nothing of handles, so the soft bus id goes along in flag. With softBusId
  // 7, flag is 7, and OnCreateTask finds the handle again with getHandleById(info.options.flag).
  wifi.flag = static_cast<int32_t>(handle->softBusId);
  const int r = gov.Create(wifi);
  // On 0 nothing is reported yet: the soft bus stays pending until onCreate, onExcepted or
  // onTimeout arrives.
  if (r != 0) {
    RUX_LOGE(kConnectionManagerTag, "fail, create ret:%d", r);
    ReportLink(handle, r);
    deleteSoftBusById(handle->softBusId);
  }
}

// The checks shared by ConnectTask and DisconnectTask. A failure has already been reported to the
// owner when this returns false, so the caller just returns and must not report again: -1 for an
// invalid soft bus or link type, -2 for a busy governor.
bool ConnectionManager::CheckStationRequest(SoftBusObject* handle, const char* what) {
  if (!IsValidSoftBusId(handle, handle->softBusId)) {
    RUX_LOGE(kConnectionManagerTag, "invalid softBusId:%ld", handle->softBusId);
    ReportLink(handle, -1);
    return false;
  }
  const int type = handle->createOpt.link_type;
  RUX_LOGI(kConnectionManagerTag, "%s, link type:%d", what, type);
  if (type != 1) {
    if (type == 2) {
      RUX_LOGD(kConnectionManagerTag, "current version not support");
    } else {
      RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
    }
    ReportLink(handle, -1);
    return false;
  }
  if (WifiGovernor::GetInstance().IsBusy()) {
    RUX_LOGE(kConnectionManagerTag, "fail, wifigovernor is busy");
    ReportLink(handle, -2);
    return false;
  }
  return true;
}

void ConnectionManager::ConnectTask(SoftBusObject* handle) {
  if (!CheckStationRequest(handle, "Connect")) return;
  const int r = WifiGovernor::GetInstance().Connect(handle->attachOpt.wifi);
  if (r == 0) return;
  RUX_LOGE(kConnectionManagerTag, "fail, connect ret:%d", r);
  // -1 is told as a disconnect and leaves the soft bus on its link, so the owner can try Connect
  // again. Other codes go on to end the link below.
  if (r == -1) {
    if (handle->callback) handle->callback->onLinkDisconnect(ConnectionReason(-1), static_cast<unsigned>(handle->softBusId));
    return;
  }
  // A join refused at once ends the link as the governor's own exception event does: every soft
  // bus on it hears the exception and leaves with it, so the owner's next Create starts afresh
  // instead of finding its soft bus still registered.
  unsigned link;
  {
    // Only the id is taken out under the lock, because EndLinkTask locks mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    link = handle->phyBus != nullptr ? static_cast<unsigned>(handle->phyBus->phyBusId) : 0;
  }
  // Without a phy bus the id is computed from the create options, the same way EndLinkTask
  // recognises pending soft buses.
  if (link == 0) link = genPhyBusId(handle);
  EndLinkTask(false, ConnectionReason(r), link);
}

void ConnectionManager::DisconnectTask(SoftBusObject* handle) {
  if (!CheckStationRequest(handle, "Disconnect")) return;
  // On 0 the owner hears of it through the governor's onDisconnect event. The soft bus remains on
  // the link either way.
  const int r = WifiGovernor::GetInstance().Disconnect(0);
  if (r == 0) return;
  RUX_LOGE(kConnectionManagerTag, "fail, disconnect ret:%d", r);
  ReportLink(handle, r);
}

// Takes one soft bus off its link, and takes the link down only when no other soft bus uses it.
// With three sharing, the first two Destory calls just remove their handle; the third finds a
// count of 1 and goes to the governor.
void ConnectionManager::DestroyTask(SoftBusObject* handle) {
  if (!IsValidSoftBusId(handle, handle->softBusId)) {
    RUX_LOGE(kConnectionManagerTag, "invalid softBusId:%ld", handle->softBusId);
    ReportLink(handle, -1);
    return;
  }
  size_t sharing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sharing = handle->phyBus ? handle->phyBus->handles.size() : 0;
  }
  // A soft bus whose link has not been confirmed by OnCreateTask has no phy bus, so there is
  // nothing to take down yet.
  if (sharing == 0) {
    RUX_LOGE(kConnectionManagerTag, "fail, softBusId %ld has null phybus", handle->softBusId);
    ReportLink(handle, -1);
    return;
  }
  // Callbacks take the id as unsigned; ids lie between 1 and 0x7fffffff once wrapped, so the cast
  // loses nothing.
  const unsigned id = static_cast<unsigned>(handle->softBusId);
  if (sharing >= 2) {
    RUX_LOGD(kConnectionManagerTag, "onDestory softBusId %ld", handle->softBusId);
    deleteSoftBusById(handle->softBusId);
    if (handle->callback) handle->callback->onLinkDestory(ConnectionReason(0), id);
    return;
  }
  const int type = handle->createOpt.link_type;
  RUX_LOGI(kConnectionManagerTag, "Destroy, link type:%d", type);
  if (type != 1) {
    if (type == 2) {
      RUX_LOGD(kConnectionManagerTag, "fail, not support");
    } else {
      RUX_LOGE(kConnectionManagerTag, "fail, invalid link type %d", type);
    }
    ReportLink(handle, -1);
    return;
  }
  // On 0 the owner is not told here. The governor's onDestory event follows, and FanOutTask then
  // informs it and frees the phy bus.
  const int r = WifiGovernor::GetInstance().Destory();
  if (r != 0) {
    RUX_LOGE(kConnectionManagerTag, "fail, destory ret:%d", r);
    deleteSoftBusById(handle->softBusId);
    ReportLink(handle, r);
  }
}

// Like the other governor events below, this only logs and posts. The arguments are captured by
// value, since the references need not outlive the call.
void ConnectionManager::onCreate(const WifiLinkInfo& info, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onCreate, info:%s, phybus_id:%ld", ToString(info).c_str(),
           static_cast<long>(phy_bus_id));
  Post([this, info, phy_bus_id] { OnCreateTask(info, phy_bus_id); });
}

void ConnectionManager::onDestory(const ConnectionReason& reason, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onDestory, reason:%s, phybus_id:%ld", ToString(reason).c_str(),
           static_cast<long>(phy_bus_id));
  // A destroy event carries no link record, so a default one fills the parameter; FanOutTask
  // passes only the reason on for this kind.
  Post([this, reason, phy_bus_id] { FanOutTask(kFanDestroy, WifiLinkInfo(), reason, phy_bus_id); });
}

void ConnectionManager::onConnect(const WifiLinkInfo& info, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onConnect, info:%s, phybus_id:%ld", ToString(info).c_str(),
           static_cast<long>(phy_bus_id));
  Post([this, info, phy_bus_id] { FanOutTask(kFanConnect, info, ConnectionReason(), phy_bus_id); });
}

void ConnectionManager::onDisconnect(const ConnectionReason& reason, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onDisconnect, reason:%s, phybus_id:%ld", ToString(reason).c_str(),
           static_cast<long>(phy_bus_id));
  Post([this, reason, phy_bus_id] { FanOutTask(kFanDisconnect, WifiLinkInfo(), reason, phy_bus_id); });
}

void ConnectionManager::onExcepted(const ConnectionReason& reason, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onExcepted reason:%s, phybus %ld ", ToString(reason).c_str(),
           static_cast<long>(phy_bus_id));
  // Exceptions and timeouts both end the link; the flag only selects which callback the owners
  // get.
  Post([this, reason, phy_bus_id] { EndLinkTask(false, reason, phy_bus_id); });
}

void ConnectionManager::onTimeout(const ConnectionReason& reason, unsigned phy_bus_id) {
  RUX_LOGD(kConnectionManagerTag, "onTimeout reason:%s, phybus %ld ", ToString(reason).c_str(),
           static_cast<long>(phy_bus_id));
  Post([this, reason, phy_bus_id] { EndLinkTask(true, reason, phy_bus_id); });
}

// Completes a Create: finds the handle through flag, attaches it to the phy bus, making one if
// needed, and tells the owner. If the handle left the table in the meantime, the event is dropped
// and no phy bus is recorded.
void ConnectionManager::OnCreateTask(const WifiLinkInfo& info, unsigned phy_bus_id) {
  SoftBusObject* handle = getHandleById(info.options.flag);
  if (handle == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "onCreate fail, handle nulllptr");
    return;
  }
  ConnectionInfo conn;
  conn.link_type = 1;
  conn.wifi = info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = phy_buses_.find(phy_bus_id);
    PhyBusObject* phy;
    if (it != phy_buses_.end()) {
      // The link is known already: the soft bus joins it and the record is refreshed.
      phy = it->second;
      phy->info = conn;
    } else {
      phy = new PhyBusObject();
      phy->phyBusId = static_cast<long>(phy_bus_id);
      phy->info = conn;
      phy_buses_[phy_bus_id] = phy;
    }
    // Keeps the handle from being listed twice. A double entry would make DestroyTask count 2 for
    // a single user, and it would remove the handle without asking the governor to take the link
    // down.
    if (handle->phyBus != phy) phy->handles.push_back(handle);
    handle->phyBus = phy;
  }
  if (handle->callback == nullptr) {
    RUX_LOGE(kConnectionManagerTag, "fail, callbaclk nulllptr");
    return;
  }
  // The options the governor reports replace the requested ones, so later uses of createOpt, such
  // as Dump, show the link as made.
  handle->createOpt.wifi = info.options;
  handle->callback->onLinkCreate(conn, static_cast<unsigned>(handle->softBusId));
}

// Tells every soft bus attached to one link about an event. Pending soft buses are not reached,
// because only the phy bus's own list is used; EndLinkTask covers those. An unknown link ends
// here, without callbacks or cleanup.
void ConnectionManager::FanOutTask(int kind, const WifiLinkInfo& info, const ConnectionReason& reason,
                                   unsigned phy_bus_id) {
  static const char* const names[] = {"onConnect", "onDisconnect", "onDestory"};
  std::vector<SoftBusObject*> handles;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = phy_buses_.find(phy_bus_id);
    if (it == phy_buses_.end()) {
      RUX_LOGE(kConnectionManagerTag, "%s fail, phybus %ld not exist", names[kind], static_cast<long>(phy_bus_id));
      return;
    }
    // The callbacks work from a copy, since they run without the lock and may cause the list to
    // change. The pointers stay good because an Unregister made from a callback only queues the
    // delete.
    handles.assign(it->second->handles.begin(), it->second->handles.end());
  }
  ConnectionInfo conn;
  conn.link_type = 1;
  conn.wifi = info;
  for (SoftBusObject* h : handles) {
    const unsigned id = static_cast<unsigned>(h->softBusId);
    if (h->callback == nullptr) {
      RUX_LOGE(kConnectionManagerTag, " fail, softBusId :%ld %s nulllptr", h->softBusId, names[kind]);
      continue;
    }
    if (kind == kFanConnect) h->callback->onLinkConnect(conn, id);
    if (kind == kFanDisconnect) h->callback->onLinkDisconnect(reason, id);
    if (kind == kFanDestroy) h->callback->onLinkDestory(reason, id);
  }
  // Cleanup waits until the owners have been told, so their soft bus ids are still valid during
  // onLinkDestory. Wi-Fi is switched off only for a destroyed link, not for a disconnect.
  if (kind == kFanDestroy) {
    deletePhyBusById(phy_bus_id);
    Disable(1);
  }
}

// Ends a link after an exception or a timeout. It searches the whole soft bus table, not the phy
// bus list, because a Create that fails before onCreate has no phy bus; such soft buses are
// matched by the id of their options.
void ConnectionManager::EndLinkTask(bool timeout, const ConnectionReason& reason, unsigned phy_bus_id) {
  std::vector<SoftBusObject*> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto phy = phy_buses_.find(phy_bus_id);
    for (auto& p : soft_buses_) {
      SoftBusObject* h = p.second;
      const bool on_bus = phy != phy_buses_.end() && h->phyBus == phy->second;
      const bool pending =
          h->phyBus == nullptr && h->createOpt.link_type == 1 && WifiGovernor::GenPhyBusId(h->createOpt.wifi) == phy_bus_id;
      if (on_bus || pending) targets.push_back(h);
    }
  }
  // Runs on the collected pointers with mutex_ released, so a callback may call back into this
  // class.
  for (SoftBusObject* h : targets) {
    RUX_LOGD(kConnectionManagerTag, timeout ? "onTimeout softBusId %ld" : "onExcepted softBusId %ld", h->softBusId);
    if (h->callback == nullptr) {
      RUX_LOGE(kConnectionManagerTag, "callback nullptr softBusId:%ld", h->softBusId);
      continue;
    }
    const unsigned id = static_cast<unsigned>(h->softBusId);
    if (timeout) {
      h->callback->onLinkTimeout(reason, id);
    } else {
      h->callback->onLinkExcepted(reason, id);
    }
  }
  // Comes after the callbacks for the reason given at CreateTask: owners check the id they are
  // told about. It applies the same attached-or-pending test, so the soft buses just notified are
  // the ones that leave.
  deletePhyBusById(phy_bus_id);
}

// Frees the phy buses that no soft bus uses, as deleteSoftBusById leaves them behind. While such
// an entry exists, a Create with the same link id joins it and is answered from its recorded info
// without the governor being asked.
void ConnectionManager::DropIdlePhyBuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = phy_buses_.begin(); it != phy_buses_.end();) {
    if (it->second->handles.empty()) {
      delete it->second;
      // erase returns the next entry, so the iterator is advanced only in the other branch.
      it = phy_buses_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts soft buses entered by Create; a handle that was only registered is not included.
size_t ConnectionManager::SoftBusCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return soft_buses_.size();
}

// Counts links recorded by OnCreateTask, including idle ones not yet dropped; a link still being
// created is not among them.
size_t ConnectionManager::PhyBusCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return phy_buses_.size();
}

}  // namespace rux
