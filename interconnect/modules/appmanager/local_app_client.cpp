/*
 * Keeps one app id's table of remote servers, turns found and lost reports into callbacks to the
 * app, and passes the app's connection, payload and disconnect requests to the table entry of the
 * endpoint named. Found and lost reports are posted to the app thread and handled there, while
 * requests run on the caller's thread and look their entry up by endpoint id. Table lookups and
 * edits take servers_mutex_ and hand out shared pointers, so an entry outlives the lock, and the
 * app's callback is called after the lock is released. The client must be owned by a shared
 * pointer before reports reach it, because the posted tasks take shared_from_this.
 */
#include "appmanager/local_app_client.h"

#include <exception>

#include "appmanager/app_info.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/utils/string_utils.h"
#include "common/app_types.h"
#include "governor/bt/bt_governor.h"
#include "governor/coap/coap_governor.h"
#include "identity/app_identity.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {
constexpr const char* kLocalAppClientTag = "LocalAppClient";
// Treated by PeerInfo like a missing address, and given to the app in a lost report when the
// endpoint has no classic address.
constexpr const char* kNoMac = "00:00:00:00:00:00";
constexpr uint32_t kDiscBt = QUV_DISC_TYPE_BT;
constexpr uint32_t kClientDiscBonjour = QUV_DISC_TYPE_IP_BONJOUR;
constexpr uint32_t kClientDiscBle = QUV_DISC_TYPE_BLE;
constexpr uint32_t kDiscIpMask = kClientDiscBonjour | 16 | 32;
// Verify types of the discovery session.
constexpr int kVerifyByTable = 1;
// Chosen in startDiscovery for security type 2; CheckAccount acts on the table type alone and
// leaves this one to getVerifyStatus.
constexpr int kVerifyByUid = 3;
// A status and not a verify type: it is the value stored for an id hash, never put in verifyType_.
constexpr int kVerifyFailed = 2;
// The levels a disconnect names, as bits.
constexpr uint32_t kLevelBitBasic = 2;
constexpr uint32_t kLevelBitAdvanced = 4;

// The value is a run of four-byte app ids, low byte first, as readRemoteServerInfo decodes it.
const char* const kAttrAppList = "00000001-09da-4bed-9652-f507366fcfc5";
const char* const kAttrName = "00000003-09da-4bed-9652-f507366fcfc5";
const char* const kAttrIdHash = "00000004-09da-4bed-9652-f507366fcfc5";
const char* const kAttrDeviceType = "00000005-09da-4bed-9652-f507366fcfc5";

// Keeps an exception of the app's callback from unwinding through the client: it is logged and the
// caller goes on. One that does not derive from std::exception still passes through.
template <class Fn>
void Guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppClientTag, "Exception %s", e.what());
  }
}

// Returns what PostCaught returns; the callers here do not look at it, so nothing in them may
// depend on the task having been queued.
template <class Task>
bool PostApp(Task&& task) {
  return base::threading::CThreadManager::GetInstance().PostCaught(base::threading::kAppThread, kLocalAppClientTag,
                                                                   std::forward<Task>(task));
}

std::string HexOf(const std::string& bytes) { return ToHexString(bytes); }

// The found record's link data over the stored one: its ids always; the classic address with the
// first data when it has one; the BLE address with both data when it has one.
void UpdateLinkAddr(EndpointLinkAddr& stored, const EndpointLinkAddr& found) {
  stored.value1 = found.value1;
  stored.value2 = found.value2;
  // An empty address never clears a stored one. A record with only the classic address leaves the
  // stored linkData2 untouched; with both addresses linkData1 is written twice from the same
  // field.
  if (!found.btAddr.empty()) {
    stored.btAddr = found.btAddr;
    stored.linkData1 = found.linkData1;
  }
  if (!found.addr.empty()) {
    stored.addr = found.addr;
    stored.linkData1 = found.linkData1;
    stored.linkData2 = found.linkData2;
  }
}
}  // namespace

// The router is built from the parameter because appId_ gets its value only in the body.
LocalAppClient::LocalAppClient(uint16_t appId, IAppManagerInnerCallback* inner, PeerAttributeReader reader)
    : inner_(inner), reader_(std::move(reader)), router_(appId, this, this) {
  appId_ = appId;
  MakeLinks();
  // readRemoteServerInfo calls the reader without a check, so an empty one is replaced here by the
  // attribute manager's read. A reader passed in takes its place.
  if (!reader_) {
    reader_ = [](uint16_t id, const std::string& uuid, const std::shared_ptr<Endpoint>& peer) {
      return AttributeManager::GetInstance()->readAttribute(id, uuid, peer);
    };
  }
}

// Queued found and lost tasks share ownership of the client, so the last reference may go with
// such a task and this may run on the app thread.
LocalAppClient::~LocalAppClient() {
  RUX_LOGD(kLocalAppClientTag, "~LocalAppClient");
  // A server kept alive by its own queued work must not reach back into a client that is gone.
  for (auto& server : remote_servers_) server->SetOwner(nullptr, nullptr);
  // Comes after the servers have lost their owner, so they can no longer call into the links
  // through this client while these shut down.
  links_->Shutdown();
  RUX_LOGD(kLocalAppClientTag, "~LocalAppClient end");
}

// Also the way to silence everything: destroy passes null, which reaches the client and each
// server in the table.
void LocalAppClient::setCallback(IAppManagerCallback* cb) {
  std::vector<std::shared_ptr<RemoteAppServer>> copy;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    callback_ = cb;
    copy.assign(remote_servers_.begin(), remote_servers_.end());
  }
  // Told from the copy with the mutex released: a server that called back into a lookup here would
  // otherwise wait for a mutex its own thread holds.
  for (auto& server : copy) server->setCallback(cb);
}

void LocalAppClient::ReportDiscovery(int result) {
  if (callback_ != nullptr) Guarded([&] { callback_->onDiscoveryResult(appId_, result); });
}

// ---------------------------------------------------------------------------------------------
// Discovery requests.

void LocalAppClient::startDiscovery(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                                    uint32_t dataType, uint16_t securityType) {
  RUX_LOGD(kLocalAppClientTag, "startDiscovery. appId %d discType %u commType %u", appId_, discType, commType);
  // A second start changes nothing: the running session keeps its discovery type, verify type and
  // communication settings, and the app is only told the result.
  if (discovering_.load()) {
    RUX_LOGW(kLocalAppClientTag, "app_id:%d, startDiscovery failed for already discovering", appId_);
    ReportDiscovery(kAlreadyDiscovering);
    return;
  }
  // Entries left from an earlier session are dropped, and those that must stay lose their
  // found_notified_ mark, so the next report of such an endpoint is announced even when nothing
  // about it changed.
  ClearIdleAppServers();
  const AppIdentity& identity = GetAppIdentity();
  // Other security types go on without certificates and leave verifyType_ as it is.
  if (securityType == 1 || securityType == 2) {
    if (!identity.checkCerts(securityType)) {
      RUX_LOGE(kLocalAppClientTag, "app_id:%d, startDiscovery failed for zebIdentity unavailable", appId_);
      ReportDiscovery(kCertsInvalid);
      return;
    }
    // Logged in, security type 2 gives 3 and type 1 gives 1. Without a login the type stays as it
    // was, which is 0 after a stop, and getVerifyStatus then answers -1.
    if (identity.isLogin()) verifyType_ = securityType == 2 ? kVerifyByUid : kVerifyByTable;
  }
  // Kept for the lost handling, which reports an endpoint lost only when none of these kinds still
  // sees it.
  discType_ = discType;
  // With commType 0 the settings of an earlier start stay in force, and requestConnection goes on
  // using them.
  if (commType != 0) {
    commSetting_ = commType;
    commDataType_ = dataType;
    const std::string prv(data.begin(), data.end());
    initSuppSetting(prv);
    initCurrSetting(prv);
  }
  // Set before the manager is told, so that a stop made from within that call finds a running
  // session. Success is not reported here; onDiscoveryResult passes the result on when it arrives.
  discovering_ = true;
  inner_->OnDiscoveringRequestUpdated(appId_, kRequestStarted);
  RUX_LOGD(kLocalAppClientTag, "startDiscovery end. appId %d", appId_);
}

void LocalAppClient::stopDiscovery() {
  // Reset even when no discovery runs; endpoints announced afterwards carry verify status -1.
  verifyType_ = 0;
  int result = kDiscoveryStopped;
  // The exchange lets just one of two simultaneous stops tell the manager; the other gets
  // kNotDiscovering.
  if (discovering_.exchange(false)) {
    inner_->OnDiscoveringRequestUpdated(appId_, kRequestStopped);
  } else {
    RUX_LOGW(kLocalAppClientTag, "app_id:%d, stopDiscovery failed for not request discovering", appId_);
    result = kNotDiscovering;
  }
  ReportDiscovery(result);
}

void LocalAppClient::onDiscoveryResult(int discType, int result) {
  if (result >= 0)
    RUX_LOGD(kLocalAppClientTag,
             "app_id:%d, startDiscovery success with discType:0x%x result:%d for already discovering", appId_, discType,
             result);
  else
    RUX_LOGI(kLocalAppClientTag,
             "app_id:%d, startDiscovery failed with discType:0x%x result:%d for already discovering", appId_, discType,
             result);
  // ReportDiscovery would drop the result as well, but without a log line.
  if (callback_ == nullptr) {
    RUX_LOGW(kLocalAppClientTag, "app_id:%d, discoveryResult ignored for callback is nullptr", appId_);
    return;
  }
  ReportDiscovery(result);
}

// ---------------------------------------------------------------------------------------------
// Found and lost.

void LocalAppClient::OnRemoteAppServerFound(std::shared_ptr<Endpoint> peer, std::shared_ptr<ZebConnectAdvData> adv) {
  // The task's copy of self keeps the client alive until the task has run, so the lock() inside it
  // succeeds. shared_from_this throws std::bad_weak_ptr when no shared pointer owns the client.
  std::shared_ptr<LocalAppClient> self = shared_from_this();
  PostApp([self, peer, adv] {
    std::weak_ptr<LocalAppClient> thiz = self;
    RUX_LOGD(kLocalAppClientTag, "%s, name = %s", "OnRemoteAppServerFound", peer ? peer->name.c_str() : "");
    auto client = thiz.lock();
    if (!client) {
      RUX_LOGW(kLocalAppClientTag, "%s, thiz is expired!", "OnRemoteAppServerFound");
      return;
    }
    // A report without its endpoint or its adv data is dropped, so the handler may use both
    // without a check.
    if (peer && adv) client->handleRemoteAppServerFound(peer, adv, true);
  });
}

void LocalAppClient::OnRemoteAppServerLost(std::shared_ptr<Endpoint> peer) {
  RUX_LOGD(kLocalAppClientTag, "post handleRemoteAppServerLost");
  // Queued on the same thread as the found reports, so the two kinds change an entry there and not
  // on the thread that reports them.
  std::shared_ptr<LocalAppClient> self = shared_from_this();
  PostApp([self, peer] {
    std::weak_ptr<LocalAppClient> thiz = self;
    RUX_LOGD(kLocalAppClientTag, "%s:%s", "OnRemoteAppServerLost", peer ? peer->name.c_str() : "");
    auto client = thiz.lock();
    if (!client) {
      RUX_LOGW(kLocalAppClientTag, "%s, thiz is expired!", "OnRemoteAppServerLost");
      return;
    }
    if (peer) client->handleRemoteAppServerLost(peer);
  });
}

void LocalAppClient::CheckAccount(const std::shared_ptr<Endpoint>& found,
                                  const std::shared_ptr<ZebConnectAdvData>& adv) {
  const AppIdentity& identity = GetAppIdentity();
  // Only the table type needs this step, and without a login on this device there is no account to
  // compare.
  if (verifyType_.load() != kVerifyByTable || !identity.isLogin()) return;
  const char* fn = "handleRemoteAppServerFound";
  RUX_LOGI(kLocalAppClientTag, "%s, current device is login and need verify same account", fn);
  if (adv->isDeviceLogin()) {
    RUX_LOGI(kLocalAppClientTag, "%s, endpoint device is login, need verify device online", fn);
    // Held weakly, unlike in the found and lost tasks: an online check still waiting does not keep
    // the client alive and is skipped once the client is gone.
    std::weak_ptr<LocalAppClient> thiz = shared_from_this();
    // The check is a task of its own, so a report handled on the app thread is finished first and
    // announced with the status known by then. A check that succeeds announces the endpoint a
    // second time through onVerifyStatusChanged.
    PostApp([thiz, found] {
      auto client = thiz.lock();
      if (client && GetAppIdentity().verifyOnline(found->getIdHash())) client->onVerifyStatusChanged(found);
    });
  } else {
    RUX_LOGI(kLocalAppClientTag,
             "%s, endpoint device is not logged, not the same account with current device, verified failed", fn);
    // Stored at once, before the same report is announced, so getVerifyStatus can already read it
    // for that callback.
    identity.setVerifyStatus(found->getIdHash(), kVerifyFailed);
  }
}

bool LocalAppClient::AddServer(const std::shared_ptr<RemoteAppServer>& server) {
  std::shared_ptr<RemoteAppServer> evicted;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    // At the limit one entry has to go for each one added, so the table never grows past
    // kMaxRemoteServers through here.
    if (remote_servers_.size() >= kMaxRemoteServers) {
      // New servers are added at the back, so the walk from the front gives up the longest-held
      // entry that is idle, disconnected and in neither an advanced nor a basic session.
      auto it = remote_servers_.begin();
      for (; it != remote_servers_.end(); ++it) {
        const RemoteAppServer& s = **it;
        if (s.idle_ && s.connStatus_ == kConnStatusDisconnected && !s.IsInAdvancedConnectSession() &&
            !s.IsInBasicConnectSession())
          break;
      }
      if (it == remote_servers_.end()) {
        RUX_LOGW(kLocalAppClientTag, "client:%d, %d remote servers and none idle, ignore %s", appId_,
                 static_cast<int>(remote_servers_.size()), server->name_.c_str());
        // Every entry is in use, so the new server is refused; AddFoundServer then drops it and
        // the app does not hear of the endpoint.
        return false;
      }
      // This reference keeps the entry alive past the erase, so it is not destroyed while the
      // mutex is held.
      evicted = *it;
      remote_servers_.erase(it);
    }
    remote_servers_.push_back(server);
  }
  if (evicted) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, remote server table full, dropped idle endpoint %s", appId_,
             evicted->name_.c_str());
    evicted->setCallback(nullptr);
  }
  return true;
}

void LocalAppClient::handleRemoteAppServerFound(const std::shared_ptr<Endpoint>& found,
                                                const std::shared_ptr<ZebConnectAdvData>& adv, bool notify) {
  RUX_LOGI(kLocalAppClientTag, "handleRemoteAppServerFound, name = %s", found->name.c_str());
  // Done before the entry is touched, because a failed account check must be stored by the time
  // the announcement reads the verify status.
  CheckAccount(found, adv);
  const std::string data = adv->GetAppData(appId_);
  const std::vector<uint8_t> appData(data.begin(), data.end());
  // The lookup releases the mutex before returning; the shared pointer keeps the entry valid even
  // if it leaves the table during the update.
  if (std::shared_ptr<RemoteAppServer> server = FindServer(found)) {
    UpdateFoundServer(server, found, adv, appData, notify);
  } else {
    AddFoundServer(found, adv, appData, notify);
  }
}

void LocalAppClient::UpdateFoundServer(const std::shared_ptr<RemoteAppServer>& server,
                                       const std::shared_ptr<Endpoint>& found,
                                       const std::shared_ptr<ZebConnectAdvData>& adv,
                                       const std::vector<uint8_t>& appData, bool notify) {
  std::shared_ptr<Endpoint> stored = server->endPoint_;
  // Counts what is worth telling the app again. A longer id hash, a new discovery bit and the
  // fields copied from the adv are stored without raising it.
  int changes = 0;
  if (server->appData_ != appData) {
    RUX_LOGD(kLocalAppClientTag, "update adv data");
    server->appData_ = appData;
    ++changes;
  }
  if (stored->name != found->name) {
    RUX_LOGD(kLocalAppClientTag, "update name from:%s to %s", stored->name.c_str(), found->name.c_str());
    stored->name = found->name;
    server->name_ = found->name;
    ++changes;
  }
  // Only a longer hash replaces the stored one: a 3-byte hash gives way to a 32-byte one, and a
  // later short report does not cut it back.
  if (stored->getIdHash().size() < found->getIdHash().size()) {
    RUX_LOGD(kLocalAppClientTag, "update idHash length from:%d to %d", static_cast<int>(stored->getIdHash().size()),
             static_cast<int>(found->getIdHash().size()));
    stored->setIdHash(found->getIdHash());
  }
  if (found->inviteAbility) {
    RUX_LOGD(kLocalAppClientTag, "update HasInviteAbility from:%s to %s", stored->inviteAbility ? "true" : "false",
             "true");
    stored->inviteAbility = true;
    ++changes;
  }
  const EndpointLinkAddr& fl = found->linkAddr;
  const EndpointLinkAddr& sl = stored->linkAddr;
  // A classic address is taken when it differs from the stored one, a BLE address alone only when
  // none is stored. A different BLE address therefore replaces a stored one only in a record that
  // also brings a new classic address.
  if ((!fl.btAddr.empty() && fl.btAddr != sl.btAddr) || (!fl.addr.empty() && sl.addr.empty())) {
    RUX_LOGD(kLocalAppClientTag, "update ble device from:%s/%s to %s/%s", sl.addr.c_str(), sl.btAddr.c_str(),
             fl.addr.c_str(), fl.btAddr.c_str());
    UpdateLinkAddr(stored->linkAddr, fl);
    ++changes;
  }
  if (stored->addAutoFoundBonjourService(found->getBonjourService())) {
    RUX_LOGD(kLocalAppClientTag, "update bonjour info for different");
    ++changes;
  }
  // Copied from the adv on each report and not counted. The name set here is the one PeerInfo
  // later gives the app.
  stored->verMajor = static_cast<int32_t>(adv->versionMajor());
  stored->verMinor = static_cast<int32_t>(adv->versionMinor());
  stored->devType = static_cast<int32_t>(adv->dev());
  stored->secMode = adv->sec();
  stored->name = adv->name();
  // Zero or less means the report carries no version, so the stored one stays.
  if (found->sdkVersion > 0) {
    RUX_LOGI(kLocalAppClientTag, "update sdk version from %d to %d", stored->sdkVersion, found->sdkVersion);
    stored->sdkVersion = found->sdkVersion;
    ++changes;
  }
  // Bits gather over the reports: 0x1 stored and 0x4 found have nothing in common and give 0x5.
  // The lost handling takes them off again.
  if ((found->discType & stored->discType) == 0) {
    RUX_LOGI(kLocalAppClientTag, "handleRemoteAppServerFound: update disc_type from 0x%x to 0x%x", stored->discType,
             stored->discType | found->discType);
    stored->discType |= found->discType;
  }
  // A true answer ends the handling: the entry stays updated, but the app gets no found callback
  // from this report.
  if (MacInvitationDecides(server)) return;
  // An unchanged endpoint is still announced when found_notified_ is false, which is so after a
  // lost report, after ClearIdleAppServers kept the entry, or when there was no callback earlier.
  if (changes > 0 || !server->found_notified_) {
    RUX_LOGI(kLocalAppClientTag, "Update remote app server idHash %s name %s changed count %d online %d notify %d",
             HexOf(stored->getShortIdHash()).c_str(), found->name.c_str(), changes, server->found_notified_ ? 1 : 0,
             notify ? 1 : 0);
    // LoadServerFromStorage passes false and so updates an entry without the app hearing of it.
    if (notify) notifyEndPointFound(server);
  } else {
    RUX_LOGI(kLocalAppClientTag, "NOT Update remote app server idHash %s name %s online %d",
             HexOf(stored->getShortIdHash()).c_str(), found->name.c_str(), server->found_notified_ ? 1 : 0);
  }
}

void LocalAppClient::AddFoundServer(const std::shared_ptr<Endpoint>& found,
                                    const std::shared_ptr<ZebConnectAdvData>& adv,
                                    const std::vector<uint8_t>& appData, bool notify) {
  RUX_LOGI(kLocalAppClientTag, "handleRemoteAppServerFound: new server, dic_type:%d, idHash %s", found->discType,
           HexOf(found->getIdHash()).c_str());
  // The stored record is looked up by id hash, so the hash must be set before readFromStorage.
  auto stored = std::make_shared<Endpoint>();
  stored->setIdHash(found->getIdHash());
  if (stored->readFromStorage()) {
    RUX_LOGI(kLocalAppClientTag, "read storage ok, trusted %d version-%d.%d", stored->trusted ? 1 : 0, stored->verMajor,
             stored->verMinor);
    // Which discovery sees the endpoint belongs to this report, not to the record, so the value
    // read from storage is overwritten.
    stored->discType = found->discType;
  } else {
    RUX_LOGI(kLocalAppClientTag, "read storage nok.");
    // With no record the reported object itself becomes the table's endpoint, and later updates
    // write into that object.
    stored = found;
  }
  const uint32_t mask = static_cast<uint32_t>(found->discType);
  // The whole mask is compared, not single bits: a mask with several IP kinds set together matches
  // neither branch, and foundByGovernor stays as it was.
  if (mask == kClientDiscBle || mask == kDiscBt) {
    stored->foundByGovernor = BtGovernor::GetInstance();
  } else if (mask != 0 && (mask & ~kDiscIpMask) == 0 && (mask == kClientDiscBonjour || mask == 16 || mask == 32)) {
    stored->addAutoFoundBonjourService(found->getBonjourService());
    RUX_LOGI(kLocalAppClientTag, "handleRemoteAppServerFound, switch governor of endpoint to Coap");
    stored->foundByGovernor = &CoapGovernor::GetInstance();
  }
  // When stored and found are the same object there is nothing to copy; otherwise a report without
  // any address leaves the addresses read from storage.
  if (stored != found && (!found->linkAddr.btAddr.empty() || !found->linkAddr.addr.empty()))
    UpdateLinkAddr(stored->linkAddr, found->linkAddr);
  // What the adv says now replaces the values read from storage, which may date from an earlier
  // meeting.
  stored->verMajor = static_cast<int32_t>(adv->versionMajor());
  stored->verMinor = static_cast<int32_t>(adv->versionMinor());
  stored->devType = static_cast<int32_t>(adv->dev());
  stored->secMode = adv->sec();
  stored->name = adv->name();
  if (found->sdkVersion > 0) stored->sdkVersion = found->sdkVersion;

  auto server = std::make_shared<RemoteAppServer>(appId_);
  // Owner, callback, endpoint and data are all set before AddServer, because other threads can
  // look the server up as soon as it is in the table.
  server->SetOwner(this, this);
  server->setCallback(callback_);
  server->setEndPoint(stored);
  server->appData_ = appData;
  server->name_ = stored->name;
  // When the table refuses the server, the only reference ends with this method and nothing is
  // announced.
  if (!AddServer(server)) return;
  if (MacInvitationDecides(server)) return;
  if (notify) notifyEndPointFound(server);
}

AppEndPointInfo LocalAppClient::PeerInfo(const Endpoint& ep) {
  AppEndPointInfo info;
  // Major version in the high half, minor in the low: 2 and 3 give 0x20003.
  info.version = (ep.verMajor << 16) | ep.verMinor;
  info.sdkVersion = ep.sdkVersion;
  info.name = ep.name;
  if (!ep.linkAddr.btAddr.empty()) info.btAddr = ep.linkAddr.btAddr;
  info.shortIdHash = ep.getShortIdHash();
  info.bonjourIp = ep.getBonjourIp();
  // An empty or all-zero wifiMac counts as unknown, and wifiAddr is given in its place.
  info.mac = ep.wifiMac.empty() || ep.wifiMac == kNoMac ? ep.wifiAddr : ep.wifiMac;
  return info;
}

void LocalAppClient::notifyEndPointFound(const std::shared_ptr<RemoteAppServer>& server) {
  // Leaves found_notified_ false, so a later report announces the endpoint once a callback is set,
  // even without a change.
  if (callback_ == nullptr) {
    RUX_LOGW(kLocalAppClientTag, "notifyEndPointFound, svr appid:%d, ignore for cb null", server->appId_);
    return;
  }
  const std::shared_ptr<Endpoint>& ep = server->endPoint_;
  AppEndPointInfo info = PeerInfo(*ep);
  info.devType = ep->devType;
  info.discType = ep->discType;
  IGovernor* found = ep->foundByGovernor;
  // An endpoint without any discovery bit is reported with the kind of the governor that found it,
  // when one is known.
  if (info.discType == 0 && found != nullptr) info.discType = found->GetDiscType();
  info.verifyStatus = getVerifyStatus(info.shortIdHash);
  // Marked before the call, so a callback that throws still counts as an announcement and is not
  // repeated for an unchanged endpoint.
  server->found_notified_ = true;
  RUX_LOGI(kLocalAppClientTag, "notifyEndPointFound appid:%d short idHash %s name %s QuvVersion 0x%x verify_status %s",
           appId_, HexOf(info.shortIdHash).c_str(), info.name.c_str(), info.version,
           RUXVerifyStatusToString(info.verifyStatus).c_str());
  IAppManagerCallback* cb = callback_;
  // The app gets a pointer to a local, valid only during the call; it has to copy what it wants to
  // keep.
  Guarded([&] { cb->onEndpointFound(appId_, ep->endpointId, &info, server->appData_); });
}

void LocalAppClient::handleRemoteAppServerLost(const std::shared_ptr<Endpoint>& lost) {
  RUX_LOGD(kLocalAppClientTag, "handleRemoteAppServerLost:%s", lost->name.c_str());
  std::shared_ptr<RemoteAppServer> server = FindServer(lost);
  if (!server) {
    RUX_LOGE(kLocalAppClientTag, "handleRemoteAppServerLost server is null");
    return;
  }
  // Without a callback the report changes nothing: discovery bits and Bonjour records stay as they
  // were.
  if (callback_ == nullptr) {
    RUX_LOGW(kLocalAppClientTag, "handleRemoteAppServerLost, ignore for cb null");
    return;
  }
  std::shared_ptr<Endpoint> stored = server->endPoint_;
  // Applies to a report of Bonjour alone. The same endpoint may have several auto-found records,
  // and the Bonjour bit may go only with the last of them.
  if (lost->discType == static_cast<int32_t>(kClientDiscBonjour)) {
    // True when no auto-found record of the endpoint is left.
    if (!stored->removeAutoFoundBonjourService(lost->getBonjourService())) {
      RUX_LOGI(kLocalAppClientTag, "appId:0x%x, ignore lost for bonjour found still exists.", appId_);
      return;
    }
  }
  // Clears just the kinds this report names: 0x5 with 0x4 lost leaves 0x1.
  const int32_t newMask = stored->discType & ~lost->discType;
  RUX_LOGI(kLocalAppClientTag, "handleRemoteAppServerLost: update disc_type from 0x%x to 0x%x", stored->discType,
           newMask);
  stored->discType = newMask;
  // Still seen by a kind that startDiscovery asked for, so the endpoint is not lost to the app.
  // Bits outside discType_ do not hold it.
  if ((static_cast<uint32_t>(newMask) & discType_) != 0) return;
  AppEndPointInfo info;
  info.name = stored->name;
  info.bonjourIp = stored->getBonjourIp();
  info.mac = stored->wifiMac;
  info.btAddr = stored->linkAddr.btAddr.empty() ? kNoMac : stored->linkAddr.btAddr;
  info.shortIdHash = stored->getShortIdHash();
  // The entry itself stays in the table, so its endpoint id can still be used for requests; only
  // the mark goes, and the next found report announces it again.
  server->found_notified_ = false;
  IAppManagerCallback* cb = callback_;
  if (cb == nullptr) {
    RUX_LOGW(kLocalAppClientTag, "handleRemoteAppServerLost, ignore for cb null 2");
    return;
  }
  Guarded([&] { cb->onEndpointLost(server->appId_, lost->endpointId, &info); });
  RUX_LOGI(kLocalAppClientTag, "appId:0x%x, call endpoint lost", appId_);
}

// ---------------------------------------------------------------------------------------------
// Verification.

int LocalAppClient::getVerifyStatus(const std::string& shortIdHash) {
  // Read once, so that both tests and the lookup use the same type even if discovery is stopped
  // meanwhile. The results are -1 when no verification was asked for, 0 for a type not known here,
  // and otherwise the identity's status for the short hash.
  const int type = verifyType_.load();
  if (type == 0) return -1;
  if (type != kVerifyByTable && type != kVerifyByUid) return 0;
  return GetAppIdentity().verifyStatus(shortIdHash, type);
}

void LocalAppClient::onVerifyStatusChanged(const std::shared_ptr<Endpoint>& peer) {
  // Announces without counting changes, since the new verify status is the news; an endpoint that
  // has left the table is skipped.
  if (auto server = FindServer(peer)) notifyEndPointFound(server);
}

// ---------------------------------------------------------------------------------------------
// Lookups.

std::shared_ptr<RemoteAppServer> LocalAppClient::FindServer(const std::shared_ptr<Endpoint>& peer) {
  // A null peer takes the same way as an unknown one: a log line and a null result.
  if (peer) {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (auto& server : remote_servers_)
      if (server->endPoint_ && server->endPoint_->isSameEndpoint(peer)) return server;
  }
  RUX_LOGD(kLocalAppClientTag, "client:%d, cannot find remote app svr by endpoint name:%s ", appId_,
           peer ? peer->name.c_str() : "");
  return nullptr;
}

std::shared_ptr<AppBase> LocalAppClient::getRemoteAppServer(const std::shared_ptr<Endpoint>& peer) {
  return FindServer(peer);
}

std::shared_ptr<RemoteAppServer> LocalAppClient::GetRemoteAppServerByEndpointId(int32_t endpointId, bool checkAppId) {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  for (auto& server : remote_servers_) {
    // An entry without an endpoint can't match and is passed over.
    if (!server->endPoint_ || server->endPoint_->endpointId != endpointId) continue;
    if (checkAppId && server->appId_ != appId_) {
      RUX_LOGW(kLocalAppClientTag, "client:%d, endpoint equal but appid:%d different", appId_, server->appId_);
      // The search goes on, as a later entry may have the same endpoint id and the right app id.
      continue;
    }
    return server;
  }
  RUX_LOGD(kLocalAppClientTag, "client:%d, cannot find remote app svr by endpoint:%d", appId_, endpointId);
  return nullptr;
}

size_t LocalAppClient::RemoteServerCount() {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  return remote_servers_.size();
}

// ---------------------------------------------------------------------------------------------
// Forwarding: the app's requests go to the endpoint's server; an unknown endpoint is -14.

void LocalAppClient::ConnectionResultCallback(int endpointId, const AppEndPointInfo* info, int level,
                                              const AppConnectionInfo* connInfo, int result) {
  // The results reported by the overloads and by reportConnectionResult come through here, so this
  // is the one place where a missing callback drops them.
  IAppManagerCallback* cb = callback_;
  if (cb == nullptr) {
    RUX_LOGE(kLocalAppClientTag, "%s: callback is null", "ConnectionResultCallback");
    return;
  }
  Guarded([&] { cb->onConnectionResult(appId_, endpointId, info, level, connInfo, result); });
}

void LocalAppClient::requestConnection(uint32_t endpointId, const std::vector<uint8_t>& data) {
  // Uses the communication settings of the last startDiscovery that gave any;
  // requestConnectionOfLevel takes its own from the caller.
  router_.requestConnection(static_cast<int>(endpointId), commSetting_, commDataType_, data);
}

void LocalAppClient::requestConnectionOfLevel(uint32_t endpointId, uint32_t commType, uint32_t dataType,
                                              uint32_t connLevel, uint32_t linkRole, const std::vector<uint8_t>& data,
                                              uint16_t securityType) {
  router_.requestConnectionOfLevel(static_cast<int>(endpointId), commType, dataType, static_cast<int>(connLevel),
                                   static_cast<int>(linkRole), data, securityType);
}

void LocalAppClient::acceptConnection(uint32_t endpointId, bool trusted, uint32_t connLevel) {
  auto server = GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), true);
  if (!server) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, ignore accept Connection for invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    // With no server to name, the app receives endpoint id -1 and level 0, not the id it passed
    // in.
    reportConnectionResult(nullptr, kNoServer, nullptr);
    return;
  }
  RUX_LOGI(kLocalAppClientTag, "client:%d, accept connection of %d[Trusted:%d]:%s", appId_,
           static_cast<int>(endpointId), trusted ? 1 : 0, server->name_.c_str());
  server->acceptConnection(trusted, static_cast<int>(connLevel));
}

void LocalAppClient::rejectConnection(uint32_t endpointId, uint32_t connLevel) {
  auto server = GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), true);
  if (!server) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, ignore reject connection for invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    reportConnectionResult(nullptr, kNoServer, nullptr);
    return;
  }
  RUX_LOGI(kLocalAppClientTag, "client:%d, reject connection of %d:%s", appId_, static_cast<int>(endpointId),
           server->name_.c_str());
  server->rejectConnection(static_cast<int>(connLevel));
}

void LocalAppClient::sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) {
  // Found by endpoint id alone; accepting and rejecting a connection also require the entry's app
  // id to match.
  auto server = GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), false);
  if (!server) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, ignore sendPayload invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    reportConnectionResult(nullptr, kNoServer, nullptr);
    return;
  }
  RUX_LOGD(kLocalAppClientTag, "client;%d: sendPayload on ep:%d, data len:%d ", appId_, static_cast<int>(endpointId),
           static_cast<int>(payload.size()));
  server->sendPayload(payload);
}

int LocalAppClient::sendRmiMessage(uint32_t endpointId, uint32_t, const std::vector<uint8_t>& payload) {
  auto server = GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), false);
  if (!server) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, ignore sendRmiMessage invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    // The failure is the return value; unlike sendPayload, no connection result is reported.
    return -1;
  }
  RUX_LOGD(kLocalAppClientTag, "client;%d: sendRmiMessage on ep:%d, data len:%d ", appId_, static_cast<int>(endpointId),
           static_cast<int>(payload.size()));
  return server->sendRmiMessage(payload);
}

void LocalAppClient::AttrNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  auto server = FindServer(peer);
  if (!server) {
    RUX_LOGE(kLocalAppClientTag, "not found remote app server for client:%d, AttrNotification", appId_);
    return;
  }
  // A null attribute for a known endpoint is dropped without a log line.
  if (attribute) server->attrNotification(attribute);
}

void LocalAppClient::onConnectServiceResult(int result, int connType, std::shared_ptr<Endpoint> peer) {
  if (!peer) return;
  // A weak pointer, so a result still waiting in the queue does not prolong the client's life.
  std::weak_ptr<LocalAppClient> thiz = shared_from_this();
  PostApp([thiz, result, connType, peer] {
    auto client = thiz.lock();
    if (!client) return;
    // Looked up when the task runs and not when it is posted, so a server removed in between gets
    // no result.
    auto server = client->GetRemoteAppServerByEndpointId(peer->endpointId, true);
    if (server) server->HandleConnectServiceResult(result, connType);
  });
}

// No level bits are set, so the request takes the branch below that calls the server's own
// disconnect and marks it idle.
void LocalAppClient::disconnectFromEndPoint(uint32_t endpointId) { disconnectFromEndPoint(endpointId, 0, 0); }

void LocalAppClient::disconnectFromEndPoint(uint32_t endpointId, uint32_t levelBits, uint32_t reason) {
  auto server = GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), false);
  if (!server) {
    RUX_LOGW(kLocalAppClientTag, "disconnectFromEndPoint client:%d, ignore for invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    reportConnectionResult(nullptr, kNoServer, nullptr);
    return;
  }
  RUX_LOGI(kLocalAppClientTag, "client:%d, disconnect %d:%s, level 0x%x, reason %d", appId_,
           static_cast<int>(endpointId), server->name_.c_str(), levelBits, static_cast<int>(reason));
  // A disconnect names its levels as bits (2 BASIC, 4 ADVANCED, 0 every level) where a request
  // names one level as a number (2 is ADVANCED there): one that ends nothing is answered, so an
  // app that passed the other form hears it rather than nothing.
  const bool advanced = (levelBits & kLevelBitAdvanced) != 0 &&
                        (server->IsInAdvancedConnectSession() || HoldsAdvancedRequest(server));
  // Each level counts only if it is in use: bits 6 with just a basic session and no advanced
  // request end the basic one alone.
  const bool basic = (levelBits & kLevelBitBasic) != 0 && server->IsInBasicConnectSession();
  if (levelBits != 0 && !advanced && !basic) {
    RUX_LOGW(kLocalAppClientTag, "client:%d, disconnect level 0x%x of %d matches no connection", appId_, levelBits,
             static_cast<int>(endpointId));
    // Turns the bits back into a level number for the answer: 4 gives 2, 2 gives 1, both together
    // give 2, and bits that name neither level give 0.
    const int level = (levelBits & kLevelBitAdvanced) != 0 ? 2 : (levelBits & kLevelBitBasic) != 0 ? 1 : 0;
    ConnectionResultCallback(server->endpointId(), nullptr, level, nullptr, kNoServer);
    return;
  }
  // With both bits set and both levels in use, the advanced level is ended first and the basic one
  // after it.
  if (advanced) DisconnectAdvancedLevel(server, reason);
  if (basic) {
    server->RequestDisconnectBasicConnection(static_cast<int>(reason));
  } else if (levelBits == 0) {
    RUX_LOGI(kLocalAppClientTag, "call remote server disconnect.\n");
    server->disconnect();
    // Allows ClearIdleAppServers to remove the entry, or AddServer to evict it, once their other
    // conditions hold as well.
    server->idle_ = true;
  }
}

void LocalAppClient::disconnectAllEndPoint() {
  RUX_LOGI(kLocalAppClientTag, "%s, appId %d", "disconnectAllEndPoint", appId_);
  std::vector<std::shared_ptr<RemoteAppServer>> copy;
  {
    // The calls below run on a copy with the mutex released, since a server that reports back may
    // need a lookup that takes the same mutex. Entries added after the copy are not disconnected.
    std::lock_guard<std::mutex> lock(servers_mutex_);
    copy.assign(remote_servers_.begin(), remote_servers_.end());
  }
  for (auto& server : copy) {
    server->disconnectAdvancedSync();
    server->disconnect();
    server->DisconnectBasicConnection(true, 0);
  }
}

void LocalAppClient::onAccountChanged() {
  std::lock_guard<std::mutex> lock(servers_mutex_);
  // Runs with servers_mutex_ held, so clearAccountTrust must not come back into a method here that
  // takes it.
  for (auto& server : remote_servers_) server->clearAccountTrust();
}

// ---------------------------------------------------------------------------------------------
// The table's end.

void LocalAppClient::ClearIdleAppServers() {
  RUX_LOGD(kLocalAppClientTag, "client:%d, ClearIdleAppServers", appId_);
  std::vector<std::shared_ptr<RemoteAppServer>> removed;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    for (auto it = remote_servers_.begin(); it != remote_servers_.end();) {
      RemoteAppServer& s = **it;
      // An entry without an endpoint has no id to give; -1 stands in for the comparison and the
      // log line.
      const int32_t id = s.endPoint_ ? s.endPoint_->endpointId : -1;
      const bool adv = s.IsInAdvancedConnectSession();
      const bool basic = s.IsInBasicConnectSession();
      // The endpoint of a pending station request is kept although it may have no session yet,
      // because the request refers to it by id.
      if (adv || basic || id == wifi_request_.req_station_ep_id) {
        RUX_LOGI(kLocalAppClientTag,
                 "client:%d, skip endPoint 0x%x in adv session %d basic session %d req_station_ep_id_ 0x%x", appId_, id,
                 adv ? 1 : 0, basic ? 1 : 0, wifi_request_.req_station_ep_id);
        // A kept entry counts as not yet announced, so the discovery about to start reports it to
        // the app afresh.
        s.found_notified_ = false;
        ++it;
      } else if (!s.idle_) {
        RUX_LOGI(kLocalAppClientTag, "client:%d, skip endPoint 0x%x in normal session", appId_, id);
        s.found_notified_ = false;
        ++it;
      } else {
        // Moved to a second list first, so that the servers are detached, and perhaps destroyed,
        // after the mutex is released.
        removed.push_back(*it);
        it = remote_servers_.erase(it);
      }
    }
  }
  for (auto& server : removed) {
    // Queued work may still hold the server, so both ways back, to the app and to this client, are
    // cut.
    server->setCallback(nullptr);
    server->SetOwner(nullptr, nullptr);
  }
}

void LocalAppClient::clearAppServers() {
  RUX_LOGI(kLocalAppClientTag, "client:%d, clearAppServers", appId_);
  std::list<std::shared_ptr<RemoteAppServer>> removed;
  {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    // The swap empties the table in one step, whatever state the entries are in: sessions are not
    // looked at and no disconnect is sent.
    removed.swap(remote_servers_);
  }
  for (auto& server : removed) {
    server->setCallback(nullptr);
    server->SetOwner(nullptr, nullptr);
  }
}

void LocalAppClient::destroy() {
  RUX_LOGI(kLocalAppClientTag, "LocalAppClient destroy");
  // Only the callbacks end here; the table and its servers stay until clearAppServers or the
  // destructor.
  setCallback(nullptr);
}

std::shared_ptr<RemoteAppServer> LocalAppClient::LoadServerFromStorage(int32_t endpointId) {
  auto stored = std::make_shared<Endpoint>();
  // The endpoint id is turned back into the short hash, which is enough to ask storage for the
  // record.
  stored->setIdHash(Endpoint::EndPointIdToShortIdHash(endpointId));
  if (!stored->readFromStorage()) {
    RUX_LOGE(kLocalAppClientTag, "LoadServerFromStorage failed");
    return nullptr;
  }
  // An adv built from the stored record lets the entry go through the same handling as a
  // discovered one, account check included.
  auto adv = std::make_shared<ZebConnectAdvData>(
      static_cast<uint32_t>(stored->verMajor), static_cast<uint32_t>(stored->verMinor), std::vector<uint32_t>{appId_},
      std::string(), stored->name, stored->getShortIdHash(), static_cast<uint32_t>(stored->devType),
      static_cast<uint8_t>(stored->secMode), std::vector<std::string>{std::string()}, std::vector<uint32_t>{0});
  handleRemoteAppServerFound(stored, adv, false);
  // Looked up again because the handling does not say whether the server was added; a full table
  // with no idle entry ends in a null result.
  return GetRemoteAppServerByEndpointId(endpointId, true);
}

int LocalAppClient::readRemoteServerInfo(const std::shared_ptr<Endpoint>& peer, RemoteServerInfo& out) {
  if (!peer) {
    RUX_LOGE(kLocalAppClientTag, "invalid endpoint!");
    return -1;
  }
  // The app list is read first, so a peer that does not offer this app id costs one read and no
  // more.
  const std::vector<uint8_t> apps = reader_(appId_, kAttrAppList, peer);
  for (size_t i = 0; i < apps.size() && !out.appMatched; i += 4) {
    uint32_t word = 0;
    // Low byte first: the bytes 2A 01 00 00 give 0x12A, that is 298. The check against the size
    // lets a cut-off last group be read with its missing high bytes as zero.
    for (size_t k = 0; k < 4 && i + k < apps.size(); ++k) word |= static_cast<uint32_t>(apps[i + k]) << (8 * k);
    RUX_LOGI(kLocalAppClientTag, "read app_id %d", static_cast<int>(word));
    // All 32 bits are compared, so an entry whose low half equals the 16-bit app id but whose high
    // half is not zero does not match.
    if (word == appId_) out.appMatched = true;
  }
  if (!out.appMatched) {
    RUX_LOGE(kLocalAppClientTag, "read remote server app list, no matched appId!");
    return -1;
  }
  const std::vector<uint8_t> idHash = reader_(appId_, kAttrIdHash, peer);
  out.idHash.assign(idHash.begin(), idHash.end());
  RUX_LOGI(kLocalAppClientTag, "read idhash len %d, %s", static_cast<int>(idHash.size()), HexOf(out.idHash).c_str());
  // Fewer than three bytes are refused. out.idHash is already filled by then, so the caller may
  // use out only when the result is 0.
  if (idHash.size() < 3) {
    RUX_LOGE(kLocalAppClientTag, "read remote server idhash failed!");
    return -1;
  }
  const std::vector<uint8_t> name = reader_(appId_, kAttrName, peer);
  // The name is optional: an empty read leaves out.name as the caller passed it, and the call
  // still succeeds.
  if (!name.empty()) {
    out.name.assign(name.begin(), name.end());
    RUX_LOGI(kLocalAppClientTag, "read name len %d, %s", static_cast<int>(name.size()), out.name.c_str());
  }
  // A value shorter than four bytes is read as far as it goes, the missing high bytes zero.
  const std::vector<uint8_t> dev = reader_(appId_, kAttrDeviceType, peer);
  uint32_t type = 0;
  // Two bytes 05 01 give 0x105, that is 261; an empty value gives device type 0 and is not an
  // error.
  for (size_t k = 0; k < 4 && k < dev.size(); ++k) type |= static_cast<uint32_t>(dev[k]) << (8 * k);
  out.deviceType = static_cast<int32_t>(type);
  RUX_LOGI(kLocalAppClientTag, "read deviceType len %d, devinceType %d", static_cast<int>(dev.size()), out.deviceType);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Remote app servers: owner and connection requests.

void LocalAppClient::reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result,
                                            const AppEndPointInfo* info) {
  // Results that belong to no particular level carry level 0 and no connection info.
  ConnectionResultCallback(server ? server->endpointId() : -1, info, 0, nullptr, result);
}

void LocalAppClient::reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result) {
  reportConnectionResult(server, result, nullptr);
}

void LocalAppClient::ConnectionResultCallback(int endpointId, int level, int result) {
  ConnectionResultCallback(endpointId, nullptr, level, nullptr, result);
}

void LocalAppClient::reportConnectionResultOfLevel(int endpointId, int level, uint32_t commType, int result,
                                                   const EndpointPtr& ep) {
  AppEndPointInfo info;
  // Without an endpoint the app still gets an info, holding just the communication type and the
  // level besides its defaults.
  if (ep) {
    info.version = (ep->verMajor << 16) | ep->verMinor;
    info.sdkVersion = ep->sdkVersion;
    info.name = ep->name;
    info.discType = ep->discType;
    info.shortIdHash = ep->getShortIdHash();
  }
  info.commType = static_cast<int32_t>(commType);
  info.connLevel = level;
  ConnectionResultCallback(endpointId, &info, level, nullptr, result);
}

void LocalAppClient::OnRequestConnectDisconnected(const std::shared_ptr<RemoteAppServer>& server) {
  RUX_LOGI(kLocalAppClientTag, "client:%d, OnRequestConnectDisconnected endpoint 0x%x", appId_,
           server ? server->endpointId() : -1);
  links_->OnRequestConnectDisconnected(server);
}

int LocalAppClient::initialInviteStatus() { return links_->invite_info.initial.invite_status; }

int LocalAppClient::designatedInviteStatus() { return links_->invite_info.designated.invite_status; }

std::shared_ptr<RemoteAppServer> LocalAppClient::GetRemoteAppServerByEndpointId(int endpointId) {
  // Matches the app id too, so callers of this form never get an entry made for another app.
  return GetRemoteAppServerByEndpointId(static_cast<int32_t>(endpointId), true);
}

// The caller gets a plain pointer to a shared instance and must not delete it; the same holds for
// CoapGovernor, whose GetInstance gives a reference, so the address is taken.
IGovernor* LocalAppClient::BtGovernor() { return rux::BtGovernor::GetInstance(); }

IGovernor* LocalAppClient::CoapGovernor() { return &rux::CoapGovernor::GetInstance(); }

}  // namespace rux
