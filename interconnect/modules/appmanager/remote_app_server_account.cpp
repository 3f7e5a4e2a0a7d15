// The account handshake of the connecting side: with a stored account key only authentication,
// otherwise the device identity's handshake session over the pairing attribute (client hello, the
// peer's certificate, client authentication), whose key and certificate the endpoint then keeps.
#include "appmanager/remote_app_server.h"

#include "appmanager/app_security.h"
#include "appmanager/remote_app_server_internal.h"
#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"

namespace rux {

using namespace remote_server;

void RemoteAppServer::TakeRequestEpoch() { request_epoch_ = endPoint_ ? endPoint_->accountEpoch() : 0; }

int RemoteAppServer::negotiationWithAccount(int level, uint16_t type, uint64_t epoch) {
  // The work of a request can run after an account change that already ended the request (it was
  // posted before the change): the account it was made under is gone, so it neither
  // authenticates nor pairs. A change from here on cancels the store below.
  if (endPoint_->accountEpoch() != epoch) {
    RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, the account changed since the request was made: cancelled",
             appId_, endpointId());
    return kResHandshakeFailed;
  }
  if (!port_->LoggedIn()) {
    RUX_LOGE(kRemoteAppServerTag, "%s, SA_ERROR_NOT_LOGGED, return", "negotiationWithAccount");
    return kResNotLoggedIn;
  }
  if (endPoint_->isLtkValid(type)) {
    RUX_LOGI(kRemoteAppServerTag, "already paired:%s, do auth", endPoint_->name.c_str());
    int ret = TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, level) : kResFailed;
    if (ret == 0) {
      RUX_LOGI(kRemoteAppServerTag, "already paired, auth ok.");
      port_->SetVerifyStatus(endPoint_->getShortIdHash(), 1);
      return 0;
    }
    if (level == 1 && appId_ == 3) {
      RUX_LOGE(kRemoteAppServerTag, "Basic connection paired but auth failed!");
      disconnectService(1);
      return kResLtkInvalid;
    }
  }
  int ret = pairEndPointWithAccountVerify(type, epoch);
  if (ret != 0) return ret;
  if ((TransMode(endPoint_->secMode) ? AuthOnTrans(*port_, appId_, endPoint_, 0) : kResFailed) != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Auth endpoint with new ltk failed");
    return kResFailed;
  }
  return 0;
}

int RemoteAppServer::pairEndPointWithAccountVerify(uint16_t type, uint64_t epoch) {
  RUX_LOGI(kRemoteAppServerTag, "%s enter", "pairEndPointWithAccountVerify");
  RUX_LOGD(kRemoteAppServerTag, "%s,set security_type is:%d ", "pairEndPointWithAccountVerify", type);
  auto hs = port_->CreateHandshake(type == 2 ? 3 : 1);
  if (!hs) {
    RUX_LOGE(kRemoteAppServerTag, "Cannot create such handshakesession");
    return kResHandshakeFailed;
  }
  identity_session_id_ = hs->sessionId();
  Bytes hello;
  if (!hs->Prepare()) {
    RUX_LOGE(kRemoteAppServerTag, "Session is not prepared");
    DestroySession();
    return kResHandshakeFailed;
  }
  if (!hs->ClientHello(&hello)) {
    RUX_LOGE(kRemoteAppServerTag, "retrieve client hello message failed");
    DestroySession();
    return kResHandshakeFailed;
  }
  int ret = port_->Write(appId_, APP_ATTRIBUTE_ID_APP_PAIR, hello, endPoint_, -1);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Send client hello failed with ret = %d", ret);
    DestroySession();
    return kResServiceFailed;
  }
  Bytes server = port_->Read(appId_, APP_ATTRIBUTE_ID_APP_PAIR, endPoint_, -1);
  if (server.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "read auth server value NULL");
    DestroySession();
    return kResServiceFailed;
  }
  std::string cn, expiry;
  ret = hs->AuthServer(server, &cn, &expiry);
  if (cn.empty() || expiry.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "cert_common_name_ or  cert_expiry_time_ is empty!");
    return kResFailed;
  }
  if (ret != 0) {
    if (ret == kResHandshakeFailed) port_->SetVerifyStatus(endPoint_->getShortIdHash(), -1);
    RUX_LOGE(kRemoteAppServerTag, "Auth server fail with ret = %d", ret);
    DestroySession();
    return kResHandshakeFailed;
  }
  if (endPoint_->accountEpoch() != epoch) {
    // The peer's answer arrived after an account change: the handshake is not completed for the
    // account that was.
    RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, the account changed during the handshake: cancelled", appId_,
             endpointId());
    DestroySession();
    return kResHandshakeFailed;
  }
  Bytes auth;
  if (!hs->ClientAuth(&auth)) {
    RUX_LOGE(kRemoteAppServerTag, "Client auth message not ready");
    DestroySession();
    return kResHandshakeFailed;
  }
  ret = port_->Write(appId_, APP_ATTRIBUTE_ID_APP_PAIR, auth, endPoint_, -1);
  if (ret != 0) {
    RUX_LOGE(kRemoteAppServerTag, "Write client auth message failed with ret = %d", ret);
    DestroySession();
    return kResServiceFailed;
  }
  const std::string key = hs->Key();
  if (key.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "ltk is empty!");
    return kResServiceFailed;
  }
  const std::string before = endPoint_->getLtk();
  if (!endPoint_->storeAccountTrust({key, type, CertInfo{cn, expiry}}, epoch)) {
    RUX_LOGW(kRemoteAppServerTag, "appId:0x%x, ep:%d, the account changed during the handshake: its key is dropped",
             appId_, endpointId());
    DestroySession();
    return kResHandshakeFailed;
  }
  if (!before.empty() && before != key.substr(0, Endpoint::kLtkSize)) endPoint_->trusted = false;
  paired_in_session_ = true;
  hs->MarkVerified(endPoint_->getShortIdHash());
  RUX_LOGI(kRemoteAppServerTag, "ConnectserverWithAccountVerify succeed");
  return 0;
}

void RemoteAppServer::DestroySession() {
  if (identity_session_id_.empty()) {
    RUX_LOGE(kRemoteAppServerTag, "Try destroy an empty session");
    return;
  }
  port_->RemoveSession(identity_session_id_);
  identity_session_id_.clear();
}

}  // namespace rux
