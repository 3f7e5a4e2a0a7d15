/*
 * Answers class 4 messages by switching on the message type. Types 1 to 4 each send one string or
 * number back through the base class's reply helpers, type 5 passes a log-on or log-off to the
 * account delegate on another thread, and a type without a case goes to the base class. The
 * handlers keep no state between messages beyond the manager pointer set at construction.
 */
#include "runtime/basic_info_proc.h"

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "identity/account_module.h"
#include "identity/zeb_identity.h"
#include "rux_runtime_data.pb.h"
#include "service_manager/service_manager.h"

namespace rux {

namespace {
constexpr const char* kBasicInfoProcTag = "RUXBasicInfoProc";
constexpr int kLoggedOn = 0;
constexpr int kLoggedOff = 1;
}  // namespace

// A null manager selects the process-wide ServiceManagerV2, so manager_ is set either way and
// GetShortIdHash uses it without a check.
RUXBasicInfoProc::RUXBasicInfoProc(SDKClient* client, ServiceManagerV2* manager)
    : RUXMessageHandlerBase(client, kMsgClass), manager_(manager ? manager : &ServiceManagerV2::GetInstance()) {}

void RUXBasicInfoProc::HandleMessage(const runtime::ipc::Message& msg) {
  RUX_LOGD(kBasicInfoProcTag, "RUXBasicInfoProc::HandleMessage msg_type = %d", msg.msg_type());
  switch (msg.msg_type()) {
    case 1:
      GetIdHash(msg);
      break;
    case 2:
      RUX_LOGD(kBasicInfoProcTag, "HandleGetRuntimeVersion...");
      RUX_LOGD(kBasicInfoProcTag, "runtime_version = %s", kRuntimeVersion);
      ReturnStringValue(msg, kRuntimeVersion);
      break;
    case 3:
      RUX_LOGD(kBasicInfoProcTag, "HandleGetRuntimeApiLevel...");
      RUX_LOGD(kBasicInfoProcTag, "runtime_api_level = %d", kRuntimeApiLevel);
      ReturnIntValue(msg, kRuntimeApiLevel);
      break;
    case 4:
      GetShortIdHash(msg);
      break;
    case 5:
      HandleNotifyAccountStatus(msg);
      break;
    case 6:
      RUX_LOGI(kBasicInfoProcTag, "HandleUpdateServerKey...");
      break;
    default:
      RUXMessageHandlerBase::HandleMessage(msg);
      break;
  }
}

void RUXBasicInfoProc::GetIdHash(const runtime::ipc::Message& msg) {
  RUX_LOGD(kBasicInfoProcTag, "GetIdHash...");
  const std::string hash = ZebIdentity::getInstance().getIdHash();
  RUX_LOGD(kBasicInfoProcTag, "id_hash = %s", hash.c_str());
  ReturnStringValue(msg, hash);
}

// The short hash comes from the service manager, while GetIdHash asks ZebIdentity for the full
// one.
void RUXBasicInfoProc::GetShortIdHash(const runtime::ipc::Message& msg) {
  RUX_LOGD(kBasicInfoProcTag, "GetShortIdHash...");
  const std::string hash = manager_->getShortIdHash();
  RUX_LOGD(kBasicInfoProcTag, "id_hash = %s", hash.c_str());
  ReturnStringValue(msg, hash);
}

// Parses and validates on the calling thread and posts only a valid state. A payload that does not
// parse, or a status other than 0 or 1 (2, for example), is logged and dropped before the delegate
// hears of it.
void RUXBasicInfoProc::HandleNotifyAccountStatus(const runtime::ipc::Message& msg) {
  RUX_LOGI(kBasicInfoProcTag, "HandleNotifyAccountStatus...");
  runtime::data::AccountStatus status;
  if (!status.ParseFromString(msg.packed_para())) {
    RUX_LOGE(kBasicInfoProcTag, "account_status.ParseFromString(message.packed_para()) error");
    return;
  }
  if (status.status() != kLoggedOn && status.status() != kLoggedOff) {
    RUX_LOGE(kBasicInfoProcTag, "account status invalid, status = %d", status.status());
    return;
  }
  // The delegate's listeners refresh the identity and talk to the cloud: never on the loop.
  const bool logon = status.status() == kLoggedOn;
  // Copied out because status is local to this call, while the posted task may run after it has
  // returned.
  const std::string uid = status.uid();
  base::threading::CThreadManager::GetInstance().PostCaught(base::threading::kZebAccountThread, kBasicInfoProcTag,
                                                            [logon, uid] {
                                                              // Only a log-on passes the uid on; for a log-off the
                                                              // captured uid goes unused.
                                                              if (logon)
                                                                IZebAccountDelegate::getInstance()->onLogon(uid);
                                                              else
                                                                IZebAccountDelegate::getInstance()->onLogout();
                                                            });
}

}  // namespace rux
