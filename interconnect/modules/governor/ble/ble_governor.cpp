/*
 * Passes requests down to a platform BLE binding and its events up to the registered callbacks,
 * and keeps a table of the peers that scans have seen, keyed by id hash. OnScanResult joins a
 * record with the bytes remembered for its address, decodes it and hands it to OnEndpointFound,
 * which updates the table; OnTimeout later marks silent peers as lost. SetPlatformForInit has to
 * come before Init, or there is no binding and requests fail. Advertising and discovery each have
 * a lock, held across the platform call; tableLock_ may be taken inside the discovery lock and is
 * released before discovery callbacks run.
 */
#include "governor/ble/ble_governor.h"

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "identity/endpoint.h"
#include "identity/endpoint_manager.h"
#include "ipc/zeb_connect_adv_data.h"

// Every line names its source line and function, as the platform bindings' logs do.
#define BLE_LOG(level, letter, fmt, ...)                                                                           \
  ::rux::log::Write(level, kBleGovernorTag, "[%ld]: [" letter "] %s: " fmt, static_cast<long>(__LINE__), __func__, \
                    ##__VA_ARGS__)

namespace rux {
namespace {

constexpr const char* kBleGovernorTag = "BLEGovernor";
using namespace governor_result;

// Only bit 0 of the first flag byte counts: 0x03 is an invitation, while 0x02 and empty flags are
// not. The caller must have checked adv for null.
bool IsInvitation(const AdvDataPtr& adv) {
  return !adv->flags().empty() && (static_cast<uint8_t>(adv->flags()[0]) & 0x01) != 0;
}

}  // namespace

BleGovernor* BleGovernor::GetInstance() {
  static BleGovernor instance;
  return &instance;
}

BleGovernor::BleGovernor() = default;

BleGovernor::~BleGovernor() { timer_.Stop(); }

// Takes ownership and holds the platform until the next Init, which moves it out. Every Init
// therefore needs a platform set before it; without one it still returns kOk but leaves
// bleGovernor_ null.
void BleGovernor::SetPlatformForInit(std::unique_ptr<BlePlatformGovernor> platform) {
  nextPlatform_ = std::move(platform);
}

void BleGovernor::SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

// Last-seen times and the loss check both read this clock, so their differences stay meaningful
// when a test sets its own.
int64_t BleGovernor::Now() const { return now_ ? now_() : Timer::Now(); }

bool BleGovernor::IsAvailable() {
  if (bleGovernor_ && bleGovernor_->IsAvailable()) return true;
  BLE_LOG(log::kInfo, "I", "BleGovernor is not available");
  return false;
}

int BleGovernor::Init() {
  timer_.SetCallback(this);
  // The device's binding would be installed here; this system has none, tests hand in a fake.
  bleGovernor_ = std::move(nextPlatform_);
  if (bleGovernor_) bleGovernor_->SetGovernorCallback(this);
  // Endpoints come from the platform alone: without one, the loss tick has nothing to look at.
  if (bleGovernor_ && !timer_.IsStarted()) timer_.Start(kTickMs);
  return kOk;
}

// The tick stops first, so no losses are reported during shutdown. The platform object is detached
// but kept, so the two stops at the end still reach it and reset the state; the result is that of
// StopAdvertising.
int BleGovernor::DeInit() {
  timer_.Stop();
  if (bleGovernor_) {
    bleGovernor_->SetGovernorCallback(nullptr);
    bleGovernor_->DeInit();
  }
  StopDiscovery();
  return StopAdvertising();
}

// Returns from the enclosing method on both paths, so no statement placed after it would run.
#define BLE_FORWARD_OR_FAIL(call)                              \
  do {                                                         \
    if (!bleGovernor_) {                                       \
      BLE_LOG(log::kError, "E", "fail, bleGovernor_ nullptr"); \
      return kFailed;                                          \
    }                                                          \
    return bleGovernor_->call;                                 \
  } while (0)

int BleGovernor::AddService() { BLE_FORWARD_OR_FAIL(AddService()); }
int BleGovernor::RemoveService() { BLE_FORWARD_OR_FAIL(RemoveService()); }
int BleGovernor::AddAttribute(std::shared_ptr<Attribute> attribute) { BLE_FORWARD_OR_FAIL(AddAttribute(attribute)); }
int BleGovernor::RemoveAttribute(std::shared_ptr<Attribute> attribute) {
  BLE_FORWARD_OR_FAIL(RemoveAttribute(attribute));
}
int BleGovernor::AddAttributeList(AttributeList attributes) { BLE_FORWARD_OR_FAIL(AddAttributeList(attributes)); }
int BleGovernor::RemoveAttributeList(AttributeList attributes) { BLE_FORWARD_OR_FAIL(RemoveAttributeList(attributes)); }

int BleGovernor::NotifyAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
  if (!bleGovernor_) BLE_LOG(log::kError, "E", "fail, bleGovernor_ nullptr");
  return kNotAvailable;  // notifications do not go over BLE
}

// Unlike BLE_FORWARD_OR_FAIL this answers kNotAvailable without a platform, and name must be a
// string literal because it is joined to the log text.
#define BLE_PEER_OP(name, call)                                          \
  do {                                                                   \
    if (!bleGovernor_) {                                                 \
      BLE_LOG(log::kError, "E", name " fail, bleGovernor_ is  nullptr"); \
      return kNotAvailable;                                              \
    }                                                                    \
    return bleGovernor_->call;                                           \
  } while (0)

int BleGovernor::ConnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  BLE_PEER_OP("ConnectService", ConnectService(app_id, peer));
}
int BleGovernor::ReadAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  BLE_PEER_OP("ReadAttribute", ReadAttribute(attribute, peer));
}
int BleGovernor::WriteAttribute(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  BLE_PEER_OP("WriteAttribute", WriteAttribute(attribute, peer));
}
int BleGovernor::DisconnectService(uint16_t app_id, std::shared_ptr<Endpoint> peer) {
  BLE_PEER_OP("DisconnectService", DisconnectService(app_id, peer));
}

int BleGovernor::SetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return bleGovernor_ ? bleGovernor_->SetAttributeNotification(attribute, peer) : kFailed;
}
int BleGovernor::UnsetAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  return bleGovernor_ ? bleGovernor_->UnsetAttributeNotification(attribute, peer) : kFailed;
}

int BleGovernor::StartAdvertising(AdvDataPtr adv) {
  // Held across the platform call so that two starts cannot both find the flag false. The mutex is
  // not recursive, so a callback raised inside that call must not start or stop advertising on the
  // same thread.
  std::lock_guard<std::mutex> guard(advertisingLock_);
  BLE_LOG(log::kInfo, "I", "StartAdvertising");
  if (!bleGovernor_) return kNoStartAdvertising;
  if (advertising) {
    BLE_LOG(log::kInfo, "I", "StartAdvertising has started.");
    return kAdvertisingRunning;
  }
  int r = bleGovernor_->StartAdvertising(adv);
  // Any other answer leaves the flag false, so the next start is tried instead of being turned
  // away as already running.
  advertising = r == kAdvertisingStarted;
  return r;
}

int BleGovernor::StopAdvertising() {
  std::lock_guard<std::mutex> guard(advertisingLock_);
  BLE_LOG(log::kInfo, "I", "StopAdvertising");
  if (!bleGovernor_) return kNoStopAdvertising;
  int r = bleGovernor_->StopAdvertising();
  // After a failed stop the flag stays set, and StartAdvertising keeps answering
  // kAdvertisingRunning until a stop succeeds.
  if (r == kAdvertisingStopped) advertising = false;
  return r;
}

int BleGovernor::StartDiscovery(AdvDataPtr adv) {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BLE_LOG(log::kInfo, "I", "StartDiscovery");
  if (!bleGovernor_) return kNoStartDiscovery;
  if (discovering_) {
    BLE_LOG(log::kError, "E", "StartDiscovery has started.");
    return kDiscoveryRunning;
  }
  int r = bleGovernor_->StartDiscovery(adv);
  discovering_ = r == kDiscoveryStarted;
  return r;
}

// Restarts the scan whatever discovering_ says, which is how a scan that died with the radio is
// revived. It calls the platform's stop directly: this class's StopDiscovery would lock
// discoveryLock_ a second time and would mark every known peer as lost.
int BleGovernor::UpdateDiscovery(AdvDataPtr adv) {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BLE_LOG(log::kInfo, "I", "UpdateDiscovery");
  if (!bleGovernor_) return kNoStartDiscovery;
  bleGovernor_->StopDiscovery();
  int r = bleGovernor_->StartDiscovery(adv);
  discovering_ = r == kDiscoveryStarted;
  return r;
}

int BleGovernor::StopDiscovery() {
  std::lock_guard<std::mutex> guard(discoveryLock_);
  BLE_LOG(log::kInfo, "I", "StopDiscovery");
  if (!bleGovernor_) return kNoStopDiscovery;
  int r = bleGovernor_->StopDiscovery();
  {
    // The entries are marked and not erased, so after a restart a truncated record can still be
    // completed from the endpoint and data stored here.
    std::lock_guard<std::mutex> table(tableLock_);
    for (auto& entry : table_) entry.second->lost = true;  // no loss is reported for them
  }
  // Cleared whatever the platform answered, unlike the advertising flag, so a failed stop does not
  // block the next start.
  discovering_ = false;
  return r;
}

int BleGovernor::GetDiscType() { return bleGovernor_ ? bleGovernor_->GetDiscType() : 0; }
int BleGovernor::GetConnType() { return bleGovernor_ ? bleGovernor_->GetConnType() : -1; }

// ---- platform callbacks

void BleGovernor::OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnAttributeReadRequest fail, attr_callback_ nullptr");
    return;
  }
  attrCallback_->OnAttributeReadRequest(attribute, peer);
}

// kOk means only that the request was handed on; how the callback dealt with it is not returned.
int BleGovernor::OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnAttributeWriteRequest fail, attr_callback_ nullptr");
    return kFailed;
  }
  attrCallback_->OnAttributeWriteRequest(attribute, peer);
  return kOk;
}

void BleGovernor::OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute,
                                                    std::shared_ptr<Endpoint> peer) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnAttributeDescriptorWriteRequest fail, attr_callback_ nullptr");
    return;
  }
  attrCallback_->OnAttributeDescriptorWriteRequest(attribute, peer);
}

void BleGovernor::OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute,
                                                   std::shared_ptr<Endpoint> peer) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnAttributeDescriptorReadRequest fail, attr_callback_ nullptr");
    return;
  }
  attrCallback_->OnAttributeDescriptorReadRequest(attribute, peer);
}

void BleGovernor::OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnConnectServiceResult fail, attr_callback is nullptr");
    return;
  }
  attrCallback_->OnConnectServiceResult(result, conn_type, peer);
}

void BleGovernor::OnWriteAttrResult(int result, std::shared_ptr<Attribute> attribute) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnWriteAttrResult fail, attr_callback is nullptr");
    return;
  }
  attrCallback_->OnWriteAttrResult(result, attribute);
}

void BleGovernor::OnReadAttrResult(int result, std::shared_ptr<Attribute> attribute) {
  if (!attrCallback_) {
    BLE_LOG(log::kError, "E", "OnReadAttrResult fail, attr_callback is nullptr");
    return;
  }
  attrCallback_->OnReadAttrResult(result, attribute);
}

void BleGovernor::OnAttributeResult(int result, std::shared_ptr<Attribute> attribute) {
  if (attrCallback_) attrCallback_->OnAttributeResult(result, attribute);
}

void BleGovernor::OnAdvertisingResult(int adv_type, int result) {
  if (advCallback_) advCallback_->OnAdvertisingResult(adv_type, result);
}

void BleGovernor::OnDiscoveryResult(std::vector<uint32_t> app_ids, int disc_type, int result) {
  if (!discCallback_) {
    BLE_LOG(log::kError, "E", "OnDiscoveryResult fail, bleGovernor_ is  nullptr");
    return;
  }
  discCallback_->OnDiscoveryResult(std::move(app_ids), disc_type, result);
}

void BleGovernor::OnEndpointLost(std::shared_ptr<Endpoint> peer, std::vector<uint32_t> app_ids) {
  if (peer) BLE_LOG(log::kInfo, "I", "OnEndpointLost idhash:%s", ToHexString(peer->getIdHash()).c_str());
  if (discCallback_) discCallback_->OnEndpointLost(peer, std::move(app_ids));
}

// Drops the leading n + 2 bytes, n being the first byte read as signed, and returns the rest.
// Bytes 02 01 06 03 FF 11 22 give n = 2 and p = 4, so the result is FF 11 22. If p is not inside
// the bytes, as with a first byte of 05 in a string of five, the input comes back whole.
std::string BleGovernor::CutPayload(const std::string& c) {
  if (c.empty()) return std::string();
  const int n = static_cast<int8_t>(c[0]);
  const long p = static_cast<long>(n) + 2;
  // p is compared unsigned: a negative first length lands far outside the bytes.
  if (static_cast<unsigned long>(p) < c.size()) {
    // The byte at p is signed as well. In the seven-byte example FF is -1, and -1 + 4 fits; a 16
    // there would be 22, and 22 + 4 runs past the end, so the result would be empty.
    const long next = static_cast<int8_t>(c[static_cast<size_t>(p)]);
    if (next + p > static_cast<long>(c.size())) return std::string();
    return c.substr(static_cast<size_t>(p));
  }
  return c;
}

bool BleGovernor::OnScanResult(ScanRecord record) {
  EndpointManager& registry = EndpointManager::GetInstance();
  // Advert and scan response can arrive in separate records, so the registry keeps the last bytes
  // of each per address and they are decoded together.
  std::shared_ptr<BleDeviceInfo> info = registry.Find(record.address);
  if (!info) {
    bool room;
    {
      std::lock_guard<std::mutex> guard(tableLock_);
      // The slot is counted under the lock before the entry is added. Once kMaxDeviceInfo is
      // reached a new device is no longer remembered, but its record is still decoded on its own.
      room = deviceInfoCount_ < kMaxDeviceInfo;
      if (room) ++deviceInfoCount_;
    }
    if (room) {
      info = std::make_shared<BleDeviceInfo>();
      info->linkValue = -1;
      info->address = record.address;
      info->advData = record.advert;
      info->scanRespData = record.scanResponse;
      registry.Add(record.address, info);
    }
  } else {
    // An empty half never erases the remembered one; the lines below then fill it into the record.
    // If advert A came first and a later record carries only response R, A + R is decoded.
    if (!record.advert.empty()) info->advData = record.advert;
    if (!record.scanResponse.empty()) info->scanRespData = record.scanResponse;
    if (!info->advData.empty()) record.advert = info->advData;
    if (!info->scanRespData.empty()) record.scanResponse = info->scanRespData;
  }
  AdvDataPtr adv = ZebConnectAdvData::FromBlePayload(CutPayload(record.advert + record.scanResponse));
  // The bytes stored above remain, so a record that cannot be decoded yet may succeed once its
  // other half arrives.
  if (!adv) return false;
  std::shared_ptr<Endpoint> endpoint = EndpointOfScan(record, adv, this, QUV_DISC_TYPE_BLE);
  OnEndpointFound(endpoint, adv);
  // True says that the record was decoded; OnEndpointFound may still have dropped it.
  return true;
}

// Both arguments are references because a truncated record is swapped for the stored endpoint and
// data before it is reported.
void BleGovernor::OnEndpointFound(std::shared_ptr<Endpoint>& endpoint, AdvDataPtr& adv) {
  if (!endpoint || !adv) {
    BLE_LOG(log::kError, "E", "endPoint/advData is null");
    return;
  }
  const std::string hex = ToHexString(adv->idHash());
  // Invitations leave before the table is touched, so they neither add a peer nor postpone its
  // loss.
  if (IsInvitation(adv)) {
    BLE_LOG(log::kInfo, "I", "invite adv");
    // The pointer is loaded once, so the one tested is the one called even if it is replaced in
    // between.
    if (IDiscoveryCallback* invites = inviteCallback_.load()) invites->OnInvitationFound(endpoint, adv);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = table_.find(adv->idHash());
    if (it == table_.end()) {
      if (adv->truncated()) return;  // a scan response alone does not make a device known
      BLE_LOG(log::kInfo, "I", "OnEndpointFound (first) idhash:%s", hex.c_str());
      table_[adv->idHash()] = NewEndpointContext(endpoint, adv, Now());
    } else {
      auto& context = it->second;
      if (adv->truncated()) {
        const std::string& stored = context->endpoint->linkAddr.linkData1;
        const std::string& fresh = endpoint->linkAddr.linkData1;
        // A truncated record is accepted only if its advert is a prefix of the stored one: with
        // ABCD stored, ABC passes, while ABX and ABCDE are dropped. An empty advert always passes.
        // A dropped record leaves lastSeen as it was.
        if (stored.compare(0, fresh.size(), fresh) != 0) {
          BLE_LOG(log::kInfo, "I", "ble adv data was changed");
          return;
        }
        BLE_LOG(log::kDebug, "D", "using last srsp data");
        endpoint = context->endpoint;
        adv = context->advData;
      } else {
        context->endpoint = endpoint;
        context->advData = adv;
      }
      if (context->lost) {
        BLE_LOG(log::kInfo, "I", "OnEndpointFound idhash:%s", hex.c_str());
        context->lost = false;
      }
      context->lastSeen = Now();
    }
  }
  // Reached for every accepted record, not just the first, so the callback must expect repeated
  // finds of one peer. tableLock_ is free by now, so the callback may stop discovery, which takes
  // it.
  if (IDiscoveryCallback* callback = discCallback_) callback->OnEndpointFound(endpoint, adv);
}

void BleGovernor::OnTimeout() {
  std::vector<std::shared_ptr<_BTEPContext>> lost;
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    const int64_t now = Now();
    // A negative clock reading ends the pass without changing any entry.
    if (now < 0) return;
    for (auto& entry : table_) {
      auto& context = entry.second;
      if (context->lost) continue;
      const int64_t d = now - context->lastSeen;
      if (d < 0) {
        // The clock went backwards, so the wait starts afresh from the present reading; otherwise
        // the peer could not time out until the clock had caught up.
        context->lastSeen = now;
      } else if (d >= kLostAfterMs) {
        BLE_LOG(log::kInfo, "I", "%s timeout", context->advData ? ToHexString(context->advData->idHash()).c_str() : "");
        // Later passes skip the entry, so a loss is reported once until a new record clears the
        // mark. A silence of exactly kLostAfterMs already counts.
        context->lost = true;
        lost.push_back(context);
      }
    }
  }
  // Reported after the lock is released, since a callback that asks for TableSize or stops
  // discovery would otherwise block on tableLock_.
  ReportEndpointsLost(discCallback_, lost);
}

std::shared_ptr<Endpoint> EndpointOfScan(const ScanRecord& record, const AdvDataPtr& adv, IGovernor* governor,
                                         int discType) {
  EndpointLinkAddr link;
  link.value1 = static_cast<int32_t>(record.linkValue);
  link.addr = record.address;
  link.btAddr = record.classicAddress;
  // Holds the advert alone, without the scan response; OnEndpointFound compares truncated records
  // with this value.
  link.linkData1 = record.advert;
  return Endpoint::CreateFromBleAdv(adv, link, governor, discType);
}

std::shared_ptr<_BTEPContext> NewEndpointContext(const std::shared_ptr<Endpoint>& endpoint, const AdvDataPtr& adv,
                                                 int64_t now) {
  auto context = std::make_shared<_BTEPContext>();
  context->endpoint = endpoint;
  context->advData = adv;
  context->lastSeen = now;
  return context;
}

void ReportEndpointsLost(IDiscoveryCallback* callback, const std::vector<std::shared_ptr<_BTEPContext>>& gone) {
  if (!callback) return;
  for (const auto& context : gone) {
    // A context without advertising data yields an empty id list, for which DiscoveryManager
    // matches no app.
    callback->OnEndpointLost(context->endpoint, context->advData ? context->advData->apps() : std::vector<uint32_t>());
  }
}

// Lost peers are included, since marking a peer as lost leaves its entry in place.
size_t BleGovernor::TableSize() {
  std::lock_guard<std::mutex> guard(tableLock_);
  return table_.size();
}

// False covers two cases: the peer is present, or the hash was never in the table.
bool BleGovernor::IsLost(const std::string& id_hash) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto it = table_.find(id_hash);
  return it != table_.end() && it->second->lost;
}

}  // namespace rux

// This file's own macros end here.
#undef BLE_LOG
#undef BLE_FORWARD_OR_FAIL
#undef BLE_PEER_OP
