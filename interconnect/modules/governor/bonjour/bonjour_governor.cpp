/*
 * Turns mDNS service records into endpoints for the discovery callback and publishes this device's
 * advert as a service record. StartAdvertising and StartDiscovery create and initialise the
 * responder or browser on first use, so Init has nothing to open. Browser results enter at
 * OnServiceResult, are copied into a BonjourServiceInfo, decoded by Decode and handed on as found
 * or lost. Advertising and discovery each have their own mutex, while the result path takes
 * neither and relies on the atomic callback pointer.
 */
#include "governor/bonjour/bonjour_governor.h"

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "governor/bonjour/txt_record.h"
#include "governor/coap/coap_governor.h"
#include "identity/zeb_identity.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {
const char* const kBonjourGovernorTag = "BonjourGovernor";
const char* const kImplTag = "PosixBonjourLinuxGovernor";
}  // namespace

// The port and device name are passed as functions, so each advertising call reads their current
// values rather than those at construction.
BonjourGovernor& BonjourGovernor::GetInstance() {
  static BonjourGovernor instance(
      std::string(), &CoapGovernor::GetInstance(),
      [] { return static_cast<uint16_t>(CoapGovernor::GetInstance().GetServerPort()); },
      [] { return ZebIdentity::getInstance().getDeviceName(); });
  return instance;
}

// link is a raw pointer that this class does not own; Decode passes it to every endpoint it
// creates.
BonjourGovernor::BonjourGovernor(std::string hostName, IGovernor* link, std::function<uint16_t()> port,
                                 std::function<std::string()> deviceName)
    : hostName_(std::move(hostName)), link_(link), port_(std::move(port)), deviceName_(std::move(deviceName)) {
  RUX_LOGI(kBonjourGovernorTag, "BonjourGovernor");
}

BonjourGovernor::~BonjourGovernor() {
  RUX_LOGI(kBonjourGovernorTag, "~BonjourGovernor");
  // Cleared before the browser is shut down, so a result that reaches OnDeviceAdded or
  // OnDeviceRemoved after this finds null and is not delivered.
  discoveryCallback_ = nullptr;
  if (discovery_) discovery_->deInit();
  if (responder_) responder_->deInit();
}

int BonjourGovernor::Init() {
  RUX_LOGI(kBonjourGovernorTag, "BonjourGovernor Init");
  return 0;
}

int BonjourGovernor::DeInit() {
  RUX_LOGI(kBonjourGovernorTag, "BonjourGovernor DeInit");
  {
    // The inner block releases this mutex before the advertising one is taken, so the two are
    // never held together and need no fixed order.
    std::lock_guard<std::mutex> lock(discoveryLock_);
    if (discovery_) discovery_->deInit();
  }
  std::lock_guard<std::mutex> lock(advertisingLock_);
  if (responder_) responder_->deInit();
  return 0;
}

// This and the next four operations answer the same code without looking at their arguments, so
// null pointers are harmless here.
int BonjourGovernor::NotifyAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
  RUX_LOGI(kBonjourGovernorTag, "NotifyAttribute");
  return governor_result::kNotAvailable;
}
int BonjourGovernor::ConnectService(uint16_t, std::shared_ptr<Endpoint>) {
  RUX_LOGI(kBonjourGovernorTag, "ConnectService");
  return governor_result::kNotAvailable;
}
int BonjourGovernor::ReadAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
  RUX_LOGI(kBonjourGovernorTag, "ReadAttribute");
  return governor_result::kNotAvailable;
}
int BonjourGovernor::WriteAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) {
  RUX_LOGI(kBonjourGovernorTag, "WriteAttribute");
  return governor_result::kNotAvailable;
}
int BonjourGovernor::DisconnectService(uint16_t, std::shared_ptr<Endpoint>) {
  RUX_LOGI(kBonjourGovernorTag, "DisconnectService");
  return governor_result::kNotAvailable;
}

int BonjourGovernor::StartAdvertising(AdvDataPtr adv) {
  RUX_LOGI(kBonjourGovernorTag, "StartAdvertising");
  std::lock_guard<std::mutex> lock(advertisingLock_);
  const std::string name = deviceName_();
  const uint16_t port = port_();
  if (!responder_) responder_ = std::make_shared<MDNSResponder>(hostName_);
  // The responder object outlives StopAdvertising, which only deinitialises it; a later start
  // finds isInited false and runs init on the same object again.
  if (!responder_->isInited() && !responder_->init()) return governor_result::kNoStartAdvertising;
  std::string txt;
  // The null test must come first because the advert is dereferenced right after it.
  // BuildTxtRecord reports success as 0.
  if (!adv || bonjour::BuildTxtRecord(*adv, &txt) != 0) return governor_result::kNoStartAdvertising;
  if (!responder_->registerOneService(name, bonjour::kServiceType, bonjour::kDomain, port, txt))
    return governor_result::kNoStartAdvertising;
  advertising_ = true;
  return governor_result::kAdvertisingStarted;
}

int BonjourGovernor::UpdateAdvertising(AdvDataPtr adv) {
  RUX_LOGI(kBonjourGovernorTag, "UpdateAdvertising");
  // 24 is also the answer when no responder is running: the update is then skipped and not treated
  // as an error. -126 means a null advert, a TXT record that could not be built, or an update the
  // responder refused.
  int ret = 24;
  {
    std::lock_guard<std::mutex> lock(advertisingLock_);
    if (responder_ && responder_->isInited()) {
      std::string txt;
      if (!adv || bonjour::BuildTxtRecord(*adv, &txt) != 0)
        ret = -126;
      else
        ret = responder_->updateService(deviceName_(), txt) ? 24 : -126;
    }
  }
  RUX_LOGI(kBonjourGovernorTag, "UpdateAdvertising ret = %d", ret);
  return ret;
}

int BonjourGovernor::StopAdvertising() {
  RUX_LOGI(kBonjourGovernorTag, "StopAdvertising");
  {
    std::lock_guard<std::mutex> lock(advertisingLock_);
    // Stopping twice, or without a start, skips this call and still answers 24.
    if (responder_ && responder_->isInited()) responder_->deInit();
    advertising_ = false;
  }
  RUX_LOGI(kBonjourGovernorTag, "StopAdvertising ret = %d", 24);
  return 24;
}

int BonjourGovernor::StartDiscovery(AdvDataPtr) {
  RUX_LOGD(kBonjourGovernorTag, "StartDiscovery");
  int ret;
  {
    std::lock_guard<std::mutex> lock(discoveryLock_);
    RUX_LOGD(kImplTag, "StartDiscovery");
    // Test and set happen under one lock, so of two concurrent starts only one reaches the
    // browser.
    if (discovering_) {
      RUX_LOGE(kImplTag, "StartDiscovery has started.");
      ret = governor_result::kDiscoveryRunning;
    } else {
      if (!discovery_) discovery_ = std::make_shared<MDNSDiscovery>();
      // init runs only if the browser is not up yet, and the query starts only if it is. If either
      // step fails, discovering_ stays false and the next call may try again.
      if ((discovery_->isInited() || discovery_->init()) &&
          discovery_->startDiscovery(bonjour::kServiceType, bonjour::kDomain, this)) {
        discovering_ = true;
        RUX_LOGD(kImplTag, "StartDiscovery success.");
        ret = governor_result::kDiscoveryStarted;
      } else {
        RUX_LOGE(kImplTag, "mMDNSDiscoveryPtr init failed!");
        ret = governor_result::kNoStartDiscovery;
      }
    }
  }
  RUX_LOGD(kBonjourGovernorTag, "StartDiscovery ret = %d", ret);
  return ret;
}

int BonjourGovernor::UpdateDiscovery(AdvDataPtr) {
  RUX_LOGI(kBonjourGovernorTag, "UpdateDiscovery");
  RUX_LOGI(kBonjourGovernorTag, "UpdateDiscovery ret = %d", governor_result::kNotAvailable);
  return governor_result::kNotAvailable;
}

int BonjourGovernor::StopDiscovery() {
  RUX_LOGD(kBonjourGovernorTag, "StopDiscovery");
  {
    std::lock_guard<std::mutex> lock(discoveryLock_);
    RUX_LOGD(kImplTag, "BonjourGovernorImpl StopDiscovery");
    // Only the queries are stopped here; deInit is left to DeInit and the destructor.
    if (discovery_) discovery_->stopAllQuery();
    discovering_ = false;
  }
  RUX_LOGD(kBonjourGovernorTag, "StopDiscovery ret = %d", 2);
  return 2;
}

void BonjourGovernor::OnDeviceManualAdded(const BonjourServiceInfo& record) {
  RUX_LOGI(kBonjourGovernorTag, "OnDeviceManualAdded:%s", record.ip().c_str());
}
void BonjourGovernor::OnDeviceManualRemoved(const BonjourServiceInfo& record) {
  RUX_LOGI(kBonjourGovernorTag, "OnDeviceManualRemoved:%s", record.ip().c_str());
}
void BonjourGovernor::RestoreDeviceAdded(const BonjourServiceInfo& record) {
  RUX_LOGI(kBonjourGovernorTag, "RestoreDeviceAdded:%s", record.ip().c_str());
}

void BonjourGovernor::OnServiceResult(const ServiceInfo* info, int kind) {
  // Tested before the null check, so a completion notice may come without a service info.
  if (kind == RESULT_COMPLETE) {
    RUX_LOGD(kImplTag, "BonjourGovernorImpl ReulstService complete");
    return;
  }
  if (info == nullptr) {
    RUX_LOGI(kImplTag, "BonjourGovernorImpl ReulstService serviceInfo is NULL");
    return;
  }
  BonjourServiceInfo record;
  // The slots are positional: Decode reads the TXT payload from slot 2, and the port travels as
  // decimal text, so 5683 becomes "5683".
  record.texts[0] = info->name;
  record.texts[1] = info->fullName;
  record.texts[2] = info->txt;
  record.texts[3] = info->addr;
  record.texts[4] = std::to_string(info->port);
  // Any kind other than found or lost is labelled "Update" in the log, but the branches below
  // deliver only the known kinds.
  const char* what = kind == RESULT_FOUND ? "Found" : kind == RESULT_LOST ? "Lost" : "Update";
  RUX_LOGD(kImplTag, "%s, hostTaget:%s, addr:%s, fullName:%s, portStr:%s", what, info->name.c_str(),
           info->addr.c_str(), info->fullName.c_str(), record.texts[4].c_str());
  // An update is reported as another find, so the discovery callback can get the same endpoint
  // more than once.
  if (kind == RESULT_FOUND || kind == RESULT_UPDATE) {
    RUX_LOGI(kImplTag, "OnDeviceAdded:%s", info->addr.c_str());
    OnDeviceAdded(record);
  } else if (kind == RESULT_LOST) {
    RUX_LOGI(kImplTag, "OnDeviceRemoved:%s", info->addr.c_str());
    OnDeviceRemoved(record);
  }
}

// Returns null both for a payload that does not decode and for an invitation advert, and the
// callers then report nothing. On an invitation, adv is still filled in.
std::shared_ptr<Endpoint> BonjourGovernor::Decode(const BonjourServiceInfo& record, AdvDataPtr* adv,
                                                  const char* what) {
  *adv = ZebConnectAdvData::FromBonjourPayload(record.texts[2]);
  if (!*adv) {
    RUX_LOGE(kBonjourGovernorTag, "advData is null");
    return nullptr;
  }
  auto peer = Endpoint::CreateFromBonjour(*adv, record, link_, QUV_DISC_TYPE_IP_BONJOUR);
  RUX_LOGI(kBonjourGovernorTag, "%s idhash:%s", what, ToHexString((*adv)->idHash()).c_str());
  const std::string& flags = (*adv)->flags();
  // The empty test guards the access to the first byte; an advert without flags counts as an
  // ordinary one.
  if (!flags.empty() && (static_cast<uint8_t>(flags[0]) & ZebConnectAdvData::kFlagDiscovery) != 0) {
    RUX_LOGI(kBonjourGovernorTag, "invite adv");
    return nullptr;
  }
  return peer;
}

bool BonjourGovernor::OnDeviceAdded(const BonjourServiceInfo& record) {
  AdvDataPtr adv;
  auto peer = Decode(record, &adv, "OnEndpointFound");
  if (!peer) return false;
  // The atomic is read once into a local, so the test and the call use the same pointer even if
  // the callback is replaced in between. Without a callback the result is still true.
  if (IDiscoveryCallback* cb = discoveryCallback_) cb->OnEndpointFound(std::move(peer), std::move(adv));
  return true;
}

// No table of seen peers is kept: the endpoint and its app list are rebuilt from the lost record
// itself, so a loss whose TXT does not decode goes unreported.
bool BonjourGovernor::OnDeviceRemoved(const BonjourServiceInfo& record) {
  AdvDataPtr adv;
  auto peer = Decode(record, &adv, "OnEndpointLost");
  if (!peer) return false;
  RUX_LOGD(kBonjourGovernorTag, "advData = %s", adv->ToString().c_str());
  if (IDiscoveryCallback* cb = discoveryCallback_) cb->OnEndpointLost(std::move(peer), adv->apps());
  return true;
}

}  // namespace rux
