/*
 * Keeps the advertising and discovery requests of one app and turns them into notices to the app
 * manager and result codes to the app. A start or update stores its parameters first and then
 * notifies, so code that reads the getters from inside the notice sees the new state. A stop
 * clears its flag, notifies, and answers the app last. Calls that name an endpoint change no
 * state: the server side only logs them, while the client side answers most of them with a failed
 * connection result.
 */
#include "appmanager/request_apps.h"

#include "base/log/rux_log.h"
#include "runtime/rux_constants.h"

namespace rux {

namespace {
constexpr const char* kServerTag = "LocalAppServer";
constexpr const char* kClientTag = "LocalAppClient";
// Results handed to the app.
constexpr int kAdvertisingStopped = 4;
// The negative codes refuse a request and the positive ones confirm a stop. A start that succeeds
// is not answered with a code from here.
constexpr int kNotAdvertising = -12;
constexpr int kDiscoveryStopped = 2;
constexpr int kAlreadyDiscovering = -6;
constexpr int kNotDiscovering = -13;
constexpr int kNoRemoteServer = -14;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Server.

void RequestAppServer::Report(int code) {
  if (callback_ == nullptr) {
    RUX_LOGD(kServerTag, "advertisingResult, callback is null.");
    return;
  }
  callback_->onAdvertisingResult(app_id_, code);
}

// Logs and nothing more: the app gets no callback for a server call on an unknown endpoint.
void RequestAppServer::NoPeer(const char* op, uint32_t endpointId) {
  RUX_LOGW(kServerTag, "%s: appId %d, no remote client for endPointId 0x%x", op, app_id_, endpointId);
}

// Unlike startDiscovery, a second start is not refused: it overwrites the stored request and
// notifies again. The advertising modes set by earlier updates are left as they are.
void RequestAppServer::startAdvertising(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                                        const std::string&, uint16_t) {
  RUX_LOGI(kServerTag, "startAdvertising. appId %d discType %u commType %u", app_id_, discType, commType);
  disc_type_ = discType;
  comm_setting_ = commType;
  adv_data_ = data;
  advertising_ = true;
  inner_->OnAdvertisingRequestUpdated(app_id_, kRequestStarted, 0);
  RUX_LOGI(kServerTag, "startAdvertising end. appId %d", app_id_);
}

void RequestAppServer::stopAdvertising() {
  RUX_LOGI(kServerTag, "%s: appId %d", "stopAdvertising", app_id_);
  if (!advertising_) {
    Report(kNotAdvertising);
    return;
  }
  // The flag falls before the notice, so isAdvertising() is already false when the app manager
  // hears of the stop. The data, types and modes stay stored.
  advertising_ = false;
  inner_->OnAdvertisingRequestUpdated(app_id_, kRequestStopped, 0);
  Report(kAdvertisingStopped);
}

void RequestAppServer::updateAdvertising(const std::vector<uint8_t>& data, bool replaceData, uint32_t discTypeMask,
                                         uint32_t advMode, uint32_t value) {
  RUX_LOGI(kServerTag, "%s: appId %d discType %d advMode %d", "updateAdvertising", app_id_,
           static_cast<int>(discTypeMask), static_cast<int>(advMode));
  // An update also turns advertising on, so a later stopAdvertising succeeds even if no start came
  // before it.
  advertising_ = true;
  // The modes are changed in a copy and swapped in afterwards. A listed type is taken when all its
  // bits are in the mask: for a mask of 6, a type 4 gets advMode because 6 & 4 is 4, while a type
  // 8 keeps its earlier mode.
  std::map<uint32_t, uint32_t> modes = adv_modes_;
  for (int bit : AppDiscType::appDiscTypeList)
    if ((discTypeMask & static_cast<uint32_t>(bit)) == static_cast<uint32_t>(bit)) modes[bit] = advMode;
  adv_modes_.swap(modes);
  // Without replaceData the new data is ignored and the stored data stays.
  if (replaceData) adv_data_ = data;
  inner_->OnAdvertisingRequestUpdated(app_id_, kRequestUpdated, value);
  RUX_LOGI(kServerTag, "updateAdvertising end. appId %d", app_id_);
}

void RequestAppServer::acceptConnection(uint32_t endpointId, bool) { NoPeer("acceptConnection", endpointId); }
void RequestAppServer::rejectConnection(uint32_t endpointId) { NoPeer("rejectConnection", endpointId); }
void RequestAppServer::disconnectFromEndPoint(uint32_t endpointId) { NoPeer("disconnectFromEndPoint", endpointId); }
void RequestAppServer::disconnectFromEndPoint(uint32_t endpointId, uint32_t) {
  NoPeer("disconnectFromEndPoint", endpointId);
}
void RequestAppServer::sendPayload(uint32_t endpointId, const std::vector<uint8_t>&) {
  NoPeer("sendPayload", endpointId);
}

void RequestAppServer::disconnectAllEndPointSync() {
  RUX_LOGI(kServerTag, "%s, appId %d", "disconnectAllEndPointSync", app_id_);
}

// ---------------------------------------------------------------------------------------------
// Client.

void RequestAppClient::ReportDiscovery(int code) {
  // A null callback, which is also what destroy() leaves behind, drops the result.
  if (callback_ != nullptr) callback_->onDiscoveryResult(app_id_, code);
}

void RequestAppClient::NoServer(int endpointId) {
  if (callback_ != nullptr) callback_->onConnectionResult(app_id_, endpointId, nullptr, 0, nullptr, kNoRemoteServer);
}

void RequestAppClient::startDiscovery(const std::vector<uint8_t>&, uint32_t discType, uint32_t commType,
                                      uint32_t dataType, uint16_t) {
  RUX_LOGI(kClientTag, "startDiscovery. appId %d discType %u commType %u", app_id_, discType, commType);
  // The refusal comes before any field is written, so the running discovery keeps its own types.
  if (discovering_) {
    RUX_LOGW(kClientTag, "app_id:%d, startDiscovery failed for already discovering", app_id_);
    ReportDiscovery(kAlreadyDiscovering);
    return;
  }
  disc_type_ = discType;
  // A commType of 0 keeps both earlier values. After a discovery with commType 2 and dataType 1, a
  // new one with commType 0 still has 2 and 1, whatever dataType it passes.
  if (commType != 0) {
    comm_type_ = commType;
    comm_data_type_ = dataType;
  }
  discovering_ = true;
  inner_->OnDiscoveringRequestUpdated(app_id_, kRequestStarted);
  RUX_LOGI(kClientTag, "startDiscovery end. appId %d", app_id_);
}

void RequestAppClient::stopDiscovery() {
  int result = kDiscoveryStopped;
  if (discovering_) {
    discovering_ = false;
    inner_->OnDiscoveringRequestUpdated(app_id_, kRequestStopped);
  } else {
    RUX_LOGW(kClientTag, "app_id:%d, stopDiscovery failed for not request discovering", app_id_);
    result = kNotDiscovering;
  }
  // Both paths answer here, after the app manager has been told: 2 for a real stop, -13 when no
  // discovery was running.
  ReportDiscovery(result);
}

void RequestAppClient::requestConnection(uint32_t endpointId, const std::vector<uint8_t>&) {
  RUX_LOGW(kClientTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", app_id_, endpointId);
  // The id goes back to the app as a signed number, so 0xFFFFFFFF arrives as -1.
  NoServer(static_cast<int>(endpointId));
}

void RequestAppClient::requestConnectionOfLevel(uint32_t endpointId, uint32_t, uint32_t, uint32_t, uint32_t,
                                                const std::vector<uint8_t>&, uint16_t) {
  RUX_LOGW(kClientTag, "client:%d, ignore request Connection for invalid endpoint:0x%x", app_id_, endpointId);
  NoServer(static_cast<int>(endpointId));
}

void RequestAppClient::inviteConnection(const RUXServiceProto::InviteParam&) {
  RUX_LOGW(kClientTag, "%s: appId %d, invitations are not part of this build", "inviteConnection", app_id_);
}

void RequestAppClient::abortInvitation(const RUXServiceProto::InviteParam&) {
  RUX_LOGW(kClientTag, "%s: appId %d, invitations are not part of this build", "abortInvitation", app_id_);
}

// Accept, reject and payload for an endpoint without a server answer for endpoint -1.
void RequestAppClient::acceptConnection(uint32_t, bool, uint32_t) { NoServer(-1); }
void RequestAppClient::rejectConnection(uint32_t, uint32_t) { NoServer(-1); }
void RequestAppClient::sendPayload(uint32_t, const std::vector<uint8_t>&) { NoServer(-1); }

void RequestAppClient::disconnectFromEndPoint(uint32_t endpointId) {
  RUX_LOGW(kClientTag, "%s: appId %d, no remote server for endPointId 0x%x", "disconnectFromEndPoint", app_id_,
           endpointId);
}

void RequestAppClient::disconnectFromEndPoint(uint32_t endpointId, uint32_t, uint32_t) {
  // Level and reason play no part without a server; the call is logged and no callback follows.
  disconnectFromEndPoint(endpointId);
}

}  // namespace rux
