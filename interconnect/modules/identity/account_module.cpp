/*
 * Answers account questions through two process-wide singletons, with the facade passing its
 * queries down to the delegate. The delegate asks the system anew for each query, while logon and
 * logout notices enter at the delegate and go up to the one registered listener. The stored uid
 * and the listener pointer share one mutex. AccountInfo is a snapshot, so it follows a later
 * account change only when refresh() is called.
 */
#include "identity/account_module.h"

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "base/utils/sysinfo.h"
#include "identity/ot_channel.h"

namespace rux {

namespace {
const char* const kDelegateTag = "ZebAccountDelegate";
const char* const kModuleTag = "AccountModule";
}  // namespace

IZebAccountDelegate* IZebAccountDelegate::getInstance() { return &ZebAccountDelegate::getInstance(); }

ZebAccountDelegate& ZebAccountDelegate::getInstance() {
  static ZebAccountDelegate delegate;
  return delegate;
}

std::string ZebAccountDelegate::GetUid() { return UidFrom(sysinfo::GetUid()); }

std::string ZebAccountDelegate::UidFrom(const std::string& system_uid) {
  std::string uid = system_uid;
  if (uid.empty()) {
    RUX_LOGE(kDelegateTag, "sys get uid error try to get from OT");
    // The cloud client is asked only when the system gave nothing. A numeric reply of 12345
    // becomes the text "12345".
    OtUidResult result;
    // A reply without a uid leaves the account unknown.
    if (OtChannel::getInstance().GetUid(result) == kOtOk && result.has_uid) uid = std::to_string(result.uid);
  }
  // Taken only after the cloud query, so a slow reply does not hold up a logon, a logout or
  // setListener. An empty result is stored as well and replaces an earlier uid.
  std::lock_guard<std::mutex> lock(mutex_);
  uid_ = uid;
  return uid;
}

void ZebAccountDelegate::setListener(IZebAccountStateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

bool ZebAccountDelegate::isLogin() { return !sysinfo::GetUid().empty(); }

void ZebAccountDelegate::onLogon(const std::string& uid) {
  if (!uid.empty()) {
    IZebAccountStateListener* listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uid_ = uid;
      // The pointer is copied under the lock and called after it, because a listener that calls
      // back into GetUid or setListener would otherwise deadlock on this non-recursive mutex.
      listener = listener_;
    }
    if (listener != nullptr) listener->onAccountLogin(uid);
  }
  RUX_LOGI(kDelegateTag, "new Account logon");
}

void ZebAccountDelegate::onLogout() {
  std::string old_uid;
  IZebAccountStateListener* listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap takes the old uid and empties uid_ in one step, so a second logout in a row reports
    // an empty uid.
    old_uid.swap(uid_);
    listener = listener_;
  }
  if (listener != nullptr) listener->onAccountLogout(old_uid);
  RUX_LOGI(kDelegateTag, "one Account logout");
}

AccountModule::AccountModule() : delegate_(IZebAccountDelegate::getInstance()) {}

AccountModule& AccountModule::getInstance() {
  static AccountModule module;
  return module;
}

bool AccountModule::isLogin() { return delegate_->isLogin(); }

std::string AccountModule::getUid() { return delegate_->GetUid(); }

void AccountModule::setAccountStateListener(IZebAccountStateListener* listener) {
  if (listener == nullptr) {
    RUX_LOGE(kModuleTag, "%s: listener is null", "setAccountStateListener");
    return;
  }
  delegate_->setListener(listener);
}

int AccountModule::verifyDevice(const std::string& did_hash) {
  OtCheckDidsResult result;
  int status = NetWorkApiManager::getInstance().CheckDids(did_hash, result);
  RUX_LOGD(kModuleTag, "%s: status:%d", "verifyDevice", status);
  if (status != kOtOk) return kAccountCheckFailed;
  RUX_LOGD(kModuleTag, "%s: devices length:%d", "verifyDevice", static_cast<int>(result.devices.size()));
  // A successful reply that lists no device, or only others, means kOtherAccount;
  // kAccountCheckFailed is kept for a query that failed.
  for (const auto& device : result.devices)
    if (device.first == did_hash) return kSameAccount;
  return kOtherAccount;
}

void AccountInfo::refresh() { set(AccountModule::getInstance().getUid()); }

void AccountInfo::set(const std::string& uid) {
  uid_ = uid;
  uid_hash_ = uid_.empty() ? std::string() : CryptoUtil::Sha1Hex(uid_);
}

}  // namespace rux
