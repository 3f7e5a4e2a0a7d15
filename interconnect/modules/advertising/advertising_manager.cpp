/*
 * Combines the advertising requests of several apps into one record per transport, BLE and DNS-SD,
 * and hands each record to that transport's governor. Init must supply the governor ports first;
 * without them the start calls have nothing to drive. Update stops and restarts the transports,
 * while HotUpdate changes a DNS-SD record in place. Governor calls run under ops_, and results are
 * collected as reports that go to the apps once the lock is released. A separate BLE advert for
 * connection info can carry a deadline, which a periodic timer checks.
 */
#include "advertising/advertising_manager.h"

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "identity/app_identity.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {
constexpr const char* kAdvertisingManagerTag = "AdvertisingManager";
constexpr uint32_t kDiscBle = QUV_DISC_TYPE_BLE;
constexpr uint32_t kDiscBonjour = QUV_DISC_TYPE_IP_BONJOUR;
constexpr uint32_t kVersionMajor = 1;
constexpr uint32_t kVersionMinor = 6;
constexpr uint8_t kSecurityLevel = 2;
// The connection-info record's flags are the character "1", not the byte 1.
constexpr const char* kConnectionInfoFlags = "1";
}  // namespace

AdvertisingManager& AdvertisingManager::GetInstance() {
  static AdvertisingManager instance;
  return instance;
}

AdvertisingManager::AdvertisingManager() : timer_(this, "AdvertisingManager") {}

AdvertisingManager::~AdvertisingManager() { timer_.Stop(); }

int AdvertisingManager::Init() { return Init(RuntimeGovernorPorts(), nullptr); }

int AdvertisingManager::Init(const GovernorPorts& ports, std::function<int64_t()> now) {
  RUX_LOGD(kAdvertisingManagerTag, "AdvertisingManager init.");
  std::lock_guard<std::mutex> lock(ops_);
  now_ = std::move(now);
  // A port that is already present is kept, so a repeated Init only fills in a transport that was
  // missing before. The clock, in contrast, is replaced on each call.
  if (!ble_.present() && ports.ble.present()) {
    ble_ = ports.ble;
    ble_.governor->SetAdvertisingCallback(this);
  }
  if (!bonjour_.present() && ports.bonjour.present()) {
    bonjour_ = ports.bonjour;
    bonjour_.governor->SetAdvertisingCallback(this);
  }
  return 0;
}

int AdvertisingManager::DeInit() {
  RUX_LOGD(kAdvertisingManagerTag, "AdvertisingManager deinit.");
  // This takes ops_ itself, so it has to run before the lock below; std::mutex is not recursive.
  StopBleAdvertising();
  std::lock_guard<std::mutex> lock(ops_);
  // The callbacks are cleared while the ports still lead to the governors. After the ports are
  // reset there is no way left to detach this object.
  if (ble_.present()) ble_.governor->SetAdvertisingCallback(nullptr);
  if (bonjour_.present()) bonjour_.governor->SetAdvertisingCallback(nullptr);
  ble_ = GovernorPort();
  bonjour_ = GovernorPort();
  return 0;
}

std::shared_ptr<ZebConnectAdvData> AdvertisingManager::MakeAdvData(const std::vector<uint32_t>& apps,
                                                                   const std::vector<std::string>& appData,
                                                                   std::string flags,
                                                                   const std::vector<uint32_t>& modes) {
  const AppIdentity& id = GetAppIdentity();
  // The login bit goes into the first byte, so there must be one. The OR below keeps the bits the
  // caller set there.
  if (flags.empty()) flags.push_back('\0');
  if (id.isLogin()) flags[0] = static_cast<char>(static_cast<uint8_t>(flags[0]) | ZebConnectAdvData::kFlagLogin);
  return std::make_shared<ZebConnectAdvData>(kVersionMajor, kVersionMinor, apps, std::move(flags), id.deviceName(),
                                             id.shortIdHash(), id.deviceType(), kSecurityLevel, appData, modes);
}

// Picks the active requests that use the given transport. The three lists run parallel: index i
// describes the same app in each, which is why a missing mode is stored as 0 instead of being
// skipped. With A on BLE and B on both, the BLE lists hold A and B, the DNS-SD lists only B.
AdvertisingManager::Lists AdvertisingManager::Collect(const std::vector<AdvertisingRequest>& requests, uint32_t bit) {
  Lists lists;
  for (const AdvertisingRequest& r : requests) {
    if (!r.advertising || (r.discSetting & bit) == 0) continue;
    lists.ids.push_back(r.appId);
    lists.data.push_back(r.appData);
    auto mode = r.advModes.find(bit);
    lists.modes.push_back(mode == r.advModes.end() ? 0 : mode->second);
  }
  return lists;
}

void AdvertisingManager::LogRequests(const std::vector<AdvertisingRequest>& requests) {
  for (const AdvertisingRequest& r : requests) {
    RUX_LOGD(kAdvertisingManagerTag, "iter->discSetting:%d", static_cast<int>(r.discSetting));
    RUX_LOGD(kAdvertisingManagerTag, "iter->appId:%d", r.appId);
    RUX_LOGD(kAdvertisingManagerTag, "iter->appData:%s", ToHexString(r.appData).c_str());
    for (const auto& m : r.advModes)
      RUX_LOGD(kAdvertisingManagerTag, "iter discType:%d advMode:%d", static_cast<int>(m.first),
               static_cast<int>(m.second));
  }
}

void AdvertisingManager::AddReports(const std::vector<AdvertisingRequest>& requests, int ret,
                                    std::vector<Report>* out) {
  for (const AdvertisingRequest& r : requests)
    if (r.advertising && (r.discSetting & kDiscBonjour) != 0) out->push_back({r.app, kDiscBonjour, ret});
}

// An app that advertises over BLE alone hears the BLE result; with DNS-SD too, the DNS-SD result
// speaks for it. Without this a BLE-only app on a device without BLE would never hear back.
void AdvertisingManager::AddBleReports(const std::vector<AdvertisingRequest>& requests, int ret,
                                       std::vector<Report>* out) {
  for (const AdvertisingRequest& r : requests)
    if (r.advertising && (r.discSetting & kDiscBle) != 0 && (r.discSetting & kDiscBonjour) == 0)
      out->push_back({r.app, kDiscBle, ret});
}

// Call this without ops_ held, since an app may call back into the manager from its result. The
// reports hold weak references, so an app that has gone away in the meantime is skipped.
void AdvertisingManager::Deliver(const std::vector<Report>& reports) {
  for (const Report& report : reports) {
    std::shared_ptr<IAdvertisingApp> app = report.app.lock();
    if (app) app->advertisingResult(static_cast<int>(report.discType), report.result);
  }
}

// Unlike Collect, this ignores the advertising flag: a request that was just switched off must
// still stop its transport. A transport that no request names is left running. With notify set,
// only the DNS-SD result is reported.
void AdvertisingManager::Stop(const std::vector<AdvertisingRequest>& requests, bool notify, std::vector<Report>* out) {
  bool anyBle = false;
  bool anyBonjour = false;
  for (const AdvertisingRequest& r : requests) {
    anyBle = anyBle || (r.discSetting & kDiscBle) != 0;
    anyBonjour = anyBonjour || (r.discSetting & kDiscBonjour) != 0;
  }
  std::lock_guard<std::mutex> lock(ops_);
  if (anyBle && ble_.available()) ble_.governor->StopAdvertising();
  if (anyBonjour && bonjour_.available()) {
    const int ret = bonjour_.governor->StopAdvertising();
    RUX_LOGI(kAdvertisingManagerTag, "bonjourGovernor StopAdvertising, ret:%d, notify:%d", ret, notify ? 1 : 0);
    if (notify) AddReports(requests, ret, out);
  }
}

void AdvertisingManager::Start(const std::vector<AdvertisingRequest>& requests, std::vector<Report>* out) {
  std::lock_guard<std::mutex> lock(ops_);
  RUX_LOGI(kAdvertisingManagerTag, "AdvertisingManager start.");
  LogRequests(requests);
  const Lists bonjour = Collect(requests, kDiscBonjour);
  const Lists ble = Collect(requests, kDiscBle);
  if (!bonjour.ids.empty() && bonjour_.present()) {
    auto record = MakeAdvData(bonjour.ids, bonjour.data, std::string(1, '\0'), bonjour.modes);
    // The new record lists every active app on this transport, so it replaces a running advert
    // instead of adding to it.
    if (bonjour_.isAdvertising()) bonjour_.governor->StopAdvertising();
    const int ret = bonjour_.governor->StartAdvertising(record);
    RUX_LOGI(kAdvertisingManagerTag, "bonjourGovernor StartAdvertising, ret:%d", ret);
    AddReports(requests, ret, out);
  }
  if (!ble.ids.empty() && ble_.present()) {
    auto record = MakeAdvData(ble.ids, ble.data, std::string(1, '\0'), ble.modes);
    if (ble_.isAdvertising()) ble_.governor->StopAdvertising();
    const int ret = ble_.governor->StartAdvertising(record);
    RUX_LOGI(kAdvertisingManagerTag, "bleGovernor StartAdvertising, ret:%d", ret);
    AddBleReports(requests, ret, out);
  }
}

void AdvertisingManager::Update(const std::vector<AdvertisingRequest>& requests) {
  std::vector<Report> reports;
  // No reports are taken from the stop, so apps hear only how the restart went.
  Stop(requests, false, &reports);
  Start(requests, &reports);
  Deliver(reports);
}

// Touches DNS-SD only: a running BLE advert keeps its old record, and apps on BLE alone get no
// report. The inner block ends the lock before Deliver.
void AdvertisingManager::HotUpdate(const std::vector<AdvertisingRequest>& requests) {
  std::vector<Report> reports;
  {
    std::lock_guard<std::mutex> lock(ops_);
    RUX_LOGI(kAdvertisingManagerTag, "AdvertisingManager HotUpdate.");
    LogRequests(requests);
    const Lists bonjour = Collect(requests, kDiscBonjour);
    if (!bonjour.ids.empty() && bonjour_.present()) {
      auto record = MakeAdvData(bonjour.ids, bonjour.data, std::string(1, '\0'), bonjour.modes);
      const int ret = bonjour_.governor->UpdateAdvertising(record);
      RUX_LOGI(kAdvertisingManagerTag, "bonjourGovernor UpdateAdvertising, ret:%d", ret);
      AddReports(requests, ret, &reports);
    }
  }
  Deliver(reports);
}

int AdvertisingManager::StartAdvertisingConnectionInfo(const std::vector<uint32_t>& apps,
                                                       const std::vector<std::string>& appData, int32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(ops_);
  RUX_LOGI(kAdvertisingManagerTag, "StartAdvertisingConnectionInfo");
  // One mode of 0 per app keeps the modes as long as the app list.
  auto record = MakeAdvData(apps, appData, kConnectionInfoFlags, std::vector<uint32_t>(apps.size(), 0));
  if (!ble_.available()) {
    RUX_LOGE(kAdvertisingManagerTag, "BleGovernor is not Available");
    return governor_result::kNoStartAdvertising;
  }
  if (ble_.isAdvertising()) ble_.governor->StopAdvertising();
  const int result = ble_.governor->StartAdvertising(record);
  if (result != governor_result::kAdvertisingStarted) return result;
  // A timeout of -1 means no deadline. The start time is then set to -1, and a timer still running
  // from an earlier advert stops itself at its next tick.
  if (timeoutMs == -1) {
    RUX_LOGI(kAdvertisingManagerTag, "start adv without timeout");
    bleAdvStartMs_ = -1;
  } else {
    RUX_LOGI(kAdvertisingManagerTag, "start adv with timeout %d", timeoutMs);
    // The value is read as unsigned, so -2 becomes 4294967294 ms, about 49 days, and not a
    // deadline already past.
    bleAdvTimeoutMs_ = static_cast<int64_t>(static_cast<uint32_t>(timeoutMs));
    bleAdvStartMs_ = Now();
    // The tick runs only while an advert has a deadline.
    if (!timer_.IsStarted()) timer_.Start(kTickMs);
  }
  return result;
}

void AdvertisingManager::StopBleAdvertising() {
  std::lock_guard<std::mutex> lock(ops_);
  if (ble_.isAdvertising()) ble_.governor->StopAdvertising();
  bleAdvStartMs_ = -1;
  if (timer_.IsStarted()) timer_.Stop();
}

// Only logs. The results apps receive come from the return values of the governor calls.
void AdvertisingManager::OnAdvertisingResult(int adv_type, int result) {
  RUX_LOGI(kAdvertisingManagerTag, "OnAdvertisingResult advType:%d, result:%d", adv_type, result);
}

void AdvertisingManager::OnTimeout() {
  std::lock_guard<std::mutex> lock(ops_);
  const int64_t start = bleAdvStartMs_.load();
  // No deadline is set, so the tick has no more work and ends itself.
  if (start <= 0) {
    if (timer_.IsStarted()) timer_.Stop();
    return;
  }
  const int64_t now = Now();
  // A negative time is not usable, so the advert stays up until a later tick. With start 1000 and
  // timeout 30000, a tick at 30999 returns here and one at 31000 goes on to stop the advert; the
  // real end therefore falls on the first tick at or after the deadline.
  if (now < 0 || now - start < bleAdvTimeoutMs_.load()) return;
  RUX_LOGI(kAdvertisingManagerTag, "OnTimeout");
  if (ble_.isAdvertising()) ble_.governor->StopAdvertising();
  bleAdvStartMs_ = -1;
  timer_.Stop();
}

}  // namespace rux
