/*
 * Passes calls down to a platform object and its results up to three callbacks, and keeps a table
 * of the endpoints seen, keyed by the advert's id hash. A scan record is decoded, filtered and
 * filed in the table, then reported as found; a timer tick later removes stale entries and reports
 * them lost. Connecting marks an entry so that the tick spares it. Discovery and advertising each
 * have a lock held across the platform call, while the table lock is released before platform
 * calls and callbacks, which may come back into the table. Where both are needed, the discovery
 * lock is taken before the table lock.
 */
#include "governor/bt/bt_governor.h"

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"

#define BT_LOG(level, letter, fmt, ...)                                                                           \
  ::rux::log::Write(level, kBtGovernorTag, "[%ld]: [" letter "] %s: " fmt, static_cast<long>(__LINE__), __func__, \
                    ##__VA_ARGS__)

namespace rux {
namespace {

constexpr const char* kBtGovernorTag = "BTGovernor";
using namespace governor_result;

}  // namespace

BtGovernor* BtGovernor::GetInstance() {
  static BtGovernor instance;
  return &instance;
}

BtGovernor::BtGovernor() = default;

// The timer calls back into this object, so it is stopped before the table and its lock are
// destroyed.
BtGovernor::~BtGovernor() { timer_.Stop(); }

// Takes ownership and destroys the platform object held before. A null platform is allowed: the
// forwarding calls then answer with their failure codes or defaults.
void BtGovernor::SetPlatform(std::unique_ptr<BtPlatformGovernor> platform) {
  btGovernor_ = std::move(platform);
  if (btGovernor_) btGovernor_->SetGovernorCallback(this);
}

void BtGovernor::SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

// An empty clock function falls back to the timer's own clock. Ages are differences between two of
// these values, in milliseconds.
int64_t BtGovernor::Now() const { return now_ ? now_() : Timer::Now(); }

bool BtGovernor::IsAvailable() {
  if (btGovernor_ && btGovernor_->IsAvailable()) return true;
  BT_LOG(log::kInfo, "I", "BtGovernor is not available");
  return false;
}

// Must run before the first endpoint is found, because that starts the timer and the tick needs
// its callback. The platform object is not touched here; SetPlatform attaches it.
int BtGovernor::Init() {
  // The erase tick starts with the first endpoint in the table and stops when it is empty.
  timer_.SetCallback(this);
  return kOk;
}

// The tick ends first and the platform is detached before the stops, so that their results are no
// longer sent here. Only the advertising result is returned; that of StopDiscovery is dropped.
int BtGovernor::DeInit() {
  timer_.Stop();
  if (btGovernor_) btGovernor_->SetGovernorCallback(nullptr);
  StopDiscovery();
  return StopAdvertising();
}

int BtGovernor::NotifyAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return btGovernor_ ? btGovernor_->NotifyAttribute(attribute, peer) : kFailed;
}
int BtGovernor::ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return btGovernor_ ? btGovernor_->ReadAttribute(attribute, peer) : kFailed;
}
int BtGovernor::WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return btGovernor_ ? btGovernor_->WriteAttribute(attribute, peer) : kFailed;
}
int BtGovernor::SetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return btGovernor_ ? btGovernor_->SetAttributeNotification(attribute, peer) : kFailed;
}
int BtGovernor::UnsetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return btGovernor_ ? btGovernor_->UnsetAttributeNotification(attribute, peer) : kFailed;
}

// The entry is marked before the platform call so that the tick can't erase it while the
// connection is being made. A non-zero result takes the mark back. On success the mark is not set
// again, so a failure reported through OnConnectServiceResult during the call stays in force.
int BtGovernor::ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  if (!btGovernor_) return kFailed;
  const std::string key = peer ? peer->getShortIdHash() : std::string();
  SetEpConnectStatus(key, true);
  int r = btGovernor_->ConnectService(app_id, peer);
  if (r != 0) {
    SetEpConnectStatus(key, false);
  } else {
    SetEpConnectInfo(key, Now());
  }
  return r;
}

// The mark is cleared even when the platform reports a failure. lastSeen is not refreshed, so an
// endpoint last seen 60 s ago is erased on the next tick after this.
int BtGovernor::DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  if (!btGovernor_) return kFailed;
  int r = btGovernor_->DisconnectService(app_id, peer);
  SetEpConnectStatus(peer ? peer->getShortIdHash() : std::string(), false);
  return r;
}

int BtGovernor::StartAdvertising(AdvDataPtr adv) {
  std::lock_guard<std::mutex> guard(advertisingLock_);
  BT_LOG(log::kInfo, "I", "StartAdvertising");
  if (!btGovernor_) return kNoStartAdvertising;
  if (advertising) {
    BT_LOG(log::kInfo, "I", "StartAdvertising has started.");
    return kAdvertisingRunning;
  }
  int r = btGovernor_->StartAdvertising(adv);
  // Any result other than kAdvertisingStarted leaves the flag false, so that the caller can try
  // again.
  advertising = r == kAdvertisingStarted;
  return r;
}

int BtGovernor::StopAdvertising() {
  std::lock_guard<std::mutex> guard(advertisingLock_);
  BT_LOG(log::kInfo, "I", "StopAdvertising");
  if (!btGovernor_) return kNoStopAdvertising;
  int r = btGovernor_->StopAdvertising();
  // A failed stop keeps the flag, and StartAdvertising goes on answering kAdvertisingRunning until
  // a stop succeeds. StopDiscovery differs: it clears its flag whatever the platform answers.
  if (r == kAdvertisingStopped) advertising = false;
  return r;
}

int BtGovernor::StartDiscovery(AdvDataPtr adv) {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BT_LOG(log::kInfo, "I", "StartDiscovery");
  if (!btGovernor_) return kNoStartDiscovery;
  if (discovering) {
    BT_LOG(log::kError, "E", "StartDiscovery has started.");
    return kDiscoveryRunning;
  }
  {
    // Emptied before the platform starts, so endpoints found during the start are kept. The inner
    // scope frees the table lock first: a scan result delivered from within StartDiscovery needs
    // it, and std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> table(tableLock_);
    table_.clear();
  }
  int r = btGovernor_->StartDiscovery(adv);
  discovering = r == kDiscoveryStarted;
  return r;
}

// Restarts the platform with new data but keeps the table, so known endpoints and their connected
// marks survive. It also works when no discovery is running; if the new start fails, discovering
// becomes false.
int BtGovernor::UpdateDiscovery(AdvDataPtr adv) {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BT_LOG(log::kInfo, "I", "UpdateDiscovery");
  if (!btGovernor_) return kNoStartDiscovery;
  btGovernor_->StopDiscovery();
  int r = btGovernor_->StartDiscovery(adv);
  discovering = r == kDiscoveryStarted;
  return r;
}

int BtGovernor::StopDiscovery() {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BT_LOG(log::kInfo, "I", "StopDiscovery");
  if (!btGovernor_) return kNoStopDiscovery;
  int r = btGovernor_->StopDiscovery();
  {
    // Entries go without an OnEndpointLost report, connected ones included. The timer is left
    // running; its next tick finds the table empty and stops it.
    std::lock_guard<std::mutex> table(tableLock_);
    table_.clear();
  }
  discovering = false;
  return r;
}

int BtGovernor::GetDiscType() { return btGovernor_ ? btGovernor_->GetDiscType() : 0; }
int BtGovernor::GetConnType() { return btGovernor_ ? btGovernor_->GetConnType() : -1; }

// A key that is not in the table is ignored. Callers pass the endpoint's short id hash, so a mark
// takes hold only where that equals the id hash under which the advert was filed.
void BtGovernor::SetEpConnectStatus(const std::string& key, bool connected) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto it = table_.find(key);
  if (it == table_.end()) return;
  it->second->connected = connected;
  BT_LOG(log::kDebug, "D", "SetEpConnectStatus %s, %s", ToHexString(key).c_str(), connected ? "true" : "false");
}

void BtGovernor::SetEpConnectInfo(const std::string& key, int64_t time_ms) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto it = table_.find(key);
  if (it != table_.end()) it->second->lastSeen = time_ms;
}

void BtGovernor::GetLocalBtAddress(uint8_t* buffer, size_t length) {
  if (btGovernor_) btGovernor_->GetLocalBtAddress(buffer, length);
}

void BtGovernor::OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  if (attrCallback_) attrCallback_->OnAttributeNotification(attribute, peer);
}

void BtGovernor::OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) {
  // Takes back the mark set by ConnectService when the connection fails later on; the result is
  // passed on in either case.
  if (result < 0 && peer) SetEpConnectStatus(peer->getShortIdHash(), false);
  if (attrCallback_) attrCallback_->OnConnectServiceResult(result, conn_type, peer);
}

void BtGovernor::OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) {
  if (attrCallback_) attrCallback_->OnWriteAttrResult(result, attribute);
}

void BtGovernor::OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) {
  if (attrCallback_) attrCallback_->OnReadAttrResult(result, attribute);
}

void BtGovernor::OnAdvertisingResult(int adv_type, int result) {
  if (advCallback_) advCallback_->OnAdvertisingResult(adv_type, result);
}

void BtGovernor::OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) {
  if (discCallback_) discCallback_->OnDiscoveryResult(std::move(app_ids), disc_type, result);
}

// Only passes the report on. The table entry stays until the tick, or a start or stop of
// discovery, removes it.
void BtGovernor::OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) {
  if (peer) BT_LOG(log::kInfo, "I", "OnEndpointLost idhash:%s", ToHexString(peer->getIdHash()).c_str());
  if (discCallback_) discCallback_->OnEndpointLost(peer, std::move(app_ids));
}

// True means that the advert could be decoded, even if OnEndpointFound then drops it as an
// invitation.
bool BtGovernor::OnScanResult(ScanRecord record) {
  AdvDataPtr adv = ZebConnectAdvData::FromBlePayload(record.advert);
  if (!adv) return false;
  std::shared_ptr<Endpoint> endpoint = EndpointOfScan(record, adv, this, QUV_DISC_TYPE_BT);
  OnEndpointFound(endpoint, adv);
  return true;
}

void BtGovernor::OnEndpointFound(std::shared_ptr<Endpoint>& endpoint, AdvDataPtr& adv) {
  if (!endpoint || !adv) {
    BT_LOG(log::kError, "E", "endPoint/advData is null");
    return;
  }
  // Bit 0 of the first flag byte marks an invitation: 0x03 is dropped here before it reaches the
  // table, 0x02 goes on.
  if (!adv->flags().empty() && (static_cast<uint8_t>(adv->flags()[0]) & 0x01) != 0) {
    BT_LOG(log::kInfo, "I", "invite adv");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = table_.find(adv->idHash());
    if (it == table_.end()) {
      BT_LOG(log::kInfo, "I", "OnEndpointFound idhash:%s", ToHexString(adv->idHash()).c_str());
      table_[adv->idHash()] = NewEndpointContext(endpoint, adv, Now());
      if (!timer_.IsStarted()) timer_.Start(kTickMs);
    } else {
      it->second->endpoint = endpoint;
      it->second->advData = adv;
      it->second->lastSeen = Now();
    }
  }
  // Every accepted sighting is reported, not only the first. The table lock is free by now, so the
  // handler may call ConnectService, which takes it.
  if (IDiscoveryCallback* callback = discCallback_) callback->OnEndpointFound(endpoint, adv);
}

void BtGovernor::OnTimeout() {
  std::vector<std::shared_ptr<_BTEPContext>> erased;
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    const int64_t now = Now();
    if (now < 0) return;
    for (auto it = table_.begin(); it != table_.end();) {
      auto& context = it->second;
      const int64_t d = now - context->lastSeen;
      // Handles a clock that went backwards. With lastSeen 90000 and now 10000, the entry would
      // otherwise live until 110000; with the reset it expires at 30000.
      if (d < 0) context->lastSeen = now;
      // An entry last seen at 1000 is kept at 20999 and erased at 21000, or on the first tick
      // after that.
      if (!context->connected && d >= kEraseAfterMs) {
        BT_LOG(log::kInfo, "I", "%s timeout", context->advData ? ToHexString(context->advData->idHash()).c_str() : "");
        erased.push_back(context);
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    // Stopping under the table lock pairs with the start in OnEndpointFound. Otherwise an endpoint
    // added between the test and the stop could be left with no tick to expire it.
    if (table_.empty() && timer_.IsStarted()) timer_.Stop();
  }
  ReportEndpointsLost(discCallback_, erased);
}

size_t BtGovernor::TableSize() {
  std::lock_guard<std::mutex> guard(tableLock_);
  return table_.size();
}

bool BtGovernor::IsConnected(const std::string& key) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto it = table_.find(key);
  return it != table_.end() && it->second->connected;
}

}  // namespace rux

// This file's own macros end here.
#undef BT_LOG
