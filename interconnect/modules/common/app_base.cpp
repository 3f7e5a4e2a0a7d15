/*
 * Builds the connection settings an app object offers and reconciles its live peer endpoint with
 * the stored record. The init methods read commSetting_ and linkRole_ at the time of the call and
 * put a new object in the matching pointer, so a later change of those fields has no effect until
 * they run again. CurrItems and SuppItems supply the items for one comm type. updateEndPoint and
 * storeEndPoint both load the record into a temporary Endpoint found by the id hash, then copy
 * selected parts into the live one.
 */
#include "common/app_base.h"

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "common/net_common_api.h"
#include "identity/endpoint.h"
#include "ipc/rux_constants.h"

namespace rux {

namespace {

const char* const kAppBaseTag = "AppBase";
// The order is the priority initCurrSetting uses when several bits are set.
constexpr uint32_t kCommBits[] = {AppCommType::QUV_COMM_TYPE_BT, AppCommType::QUV_COMM_TYPE_IP,
                                  AppCommType::QUV_COMM_TYPE_WIFI_P2P, AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP};

// Shared by the current and the supported setting, so a change here alters both.
SettingItems P2pItems() {
  return {{WIFI_P2P_MAC_ADDR, ""},   {WIFI_P2P_IPV4_ADDR, ""},   {WIFI_P2P_IPV6_ADDR, ""},
          {WIFI_P2P_CHANNEL, "11"},  {WIFI_P2P_5G, "true"},      {WIFI_P2P_DBS, "true"},
          {WIFI_P2P_GO_MAC_ADDR, ""}, {WIFI_P2P_SSID, ""},       {WIFI_P2P_PWD, ""}};
}

// Channel and dbs are parameters because the current and the supported setting differ in them.
// WIFI_IS_AP is false only for link role 1; the default role 0 gives true.
SettingItems SoftapItems(const std::string& channel, const std::string& dbs, int32_t linkRole) {
  return {{WIFI_SOFTAP_MAC_ADDR, NetCommonAPI::getWirelessMacAddress()},
          {WIFI_SOFTAP_IPV4_ADDR, ""},
          {WIFI_SOFTAP_IPV6_ADDR, ""},
          {WIFI_SOFTAP_CHANNEL, channel},
          {WIFI_SOFTAP_5G, "true"},
          {WIFI_SOFTAP_DBS, dbs},
          {WIFI_SOFTAP_SSID, ""},
          {WIFI_SOFTAP_PWD, ""},
          {WIFI_IS_AP, linkRole == 1 ? AppCurrSetting::kFalse : AppCurrSetting::kTrue}};
}

}  // namespace

// Expects a single bit: a combination of bits matches no case and gives no items.
SettingItems AppBase::CurrItems(uint32_t commType) const {
  switch (commType) {
    case AppCommType::QUV_COMM_TYPE_BT:
      return {{BT_BDADDR, ""}};
    case AppCommType::QUV_COMM_TYPE_IP: {
      const std::string ip = NetCommonAPI::getLocalIpAddress();
      RUX_LOGD(kAppBaseTag, "initCurrSetting: ipv4 %s", ip.c_str());
      return {{IP_MAC_ADDR, "curr-mac"},     {IP_IPV4_ADDR, ip},          {IP_IPV6_ADDR, ""},
              {IP_AP_MAC_ADDR, "curr-apmac"}, {IP_AP_SSID, "curr-ssid"},  {IP_AP_PWD, "curr-pwd"},
              {IP_TDLS, AppCurrSetting::kTrue}};
    }
    case AppCommType::QUV_COMM_TYPE_WIFI_P2P:
      return P2pItems();
    case AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP:
      // The current setting names one channel, while SuppItems lists "1 6 11" as the choice.
      return SoftapItems("11", AppCurrSetting::kTrue, linkRole_);
    default:
      return {};
  }
}

SettingItems AppBase::SuppItems(uint32_t commType) const {
  switch (commType) {
    case AppCommType::QUV_COMM_TYPE_BT:
      return {{BT_BDADDR, "need-fill-bt-addr"}};
    case AppCommType::QUV_COMM_TYPE_IP:
      return {{IP_MAC_ADDR, "support-mac"},
              {IP_IPV4_ADDR, NetCommonAPI::getLocalIpAddress()},
              {IP_IPV6_ADDR, "support-ipv6"},
              {IP_AP_MAC_ADDR, "support-ap-mac"},
              {IP_AP_SSID, "support-ssid"},
              {IP_AP_PWD, "support-pwd"},
              {IP_TDLS, AppSuppSetting::kTrue}};
    case AppCommType::QUV_COMM_TYPE_WIFI_P2P:
      return P2pItems();
    case AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP:
      return SoftapItems("1 6 11", AppSuppSetting::kFalse, linkRole_);
    default:
      return {};
  }
}

void AppBase::initCurrSetting(const std::string& prv) {
  RUX_LOGI(kAppBaseTag, "initCurrSetting: commSetting %d linkRole %d prv size:%d:%s", static_cast<int>(commSetting_),
           linkRole_, static_cast<int>(prv.size()), prv.c_str());
  // With no comm type requested the object is still created, so currSetting_ is not null and
  // carries prv with type NONE.
  if (commSetting_ == 0) {
    currSetting_ = std::make_shared<AppCurrSetting>(prv, AppCommType::QUV_COMM_TYPE_NONE, SettingItems());
    return;
  }
  // The first match ends the search: with IP and WIFI_SOFTAP both set, the current setting is
  // built for IP alone. Without a match currSetting_ keeps its earlier value, which is null if
  // none was built.
  for (uint32_t bit : kCommBits) {
    if (commSetting_ & bit) {
      currSetting_ = std::make_shared<AppCurrSetting>(prv, bit, CurrItems(bit));
      return;
    }
  }
}

void AppBase::initSuppSetting(const std::string& prv) {
  RUX_LOGI(kAppBaseTag, "initSuppSetting: commSetting %d linkRole %d prv size:%d:%s", static_cast<int>(commSetting_),
           linkRole_, static_cast<int>(prv.size()), prv.c_str());
  // Unlike the current setting, this collects every matching type, keyed by its bit. A
  // commSetting_ of 0 gives a setting without entries, not a null pointer.
  std::map<uint32_t, SettingItems> entries;
  for (uint32_t bit : kCommBits) {
    if (commSetting_ & bit) entries.emplace(bit, SuppItems(bit));
  }
  suppSetting_ = std::make_shared<AppSuppSetting>(prv, std::move(entries));
}

void AppBase::initBasicCurrSetting(const std::string& prv) {
  RUX_LOGI(kAppBaseTag, "initBasicCurrSetting");
  // The basic pair does not look at commSetting_: the current one is fixed to Bluetooth with an
  // empty address, and the supported one has no entries.
  basicCurrSetting_ =
      std::make_shared<AppCurrSetting>(prv, AppCommType::QUV_COMM_TYPE_BT, SettingItems{{BT_BDADDR, ""}});
}

void AppBase::initBasicSuppSetting(const std::string& prv) {
  RUX_LOGI(kAppBaseTag, "initBasicSuppSetting");
  basicSuppSetting_ = std::make_shared<AppSuppSetting>(prv, std::map<uint32_t, SettingItems>());
}

void AppBase::updateEndPoint() {
  // The id hash is the key of the stored record, so without it there is nothing to look up.
  if (!endPoint_ || endPoint_->getIdHash().empty()) {
    RUX_LOGE(kAppBaseTag, "updateEndPoint %s", endPoint_ ? "id-hash empty" : "endPoint nullptr");
    return;
  }
  // Reading into a separate object leaves the live endpoint as it is when no record exists, and
  // lets the code below choose which fields to take over.
  Endpoint stored;
  stored.setIdHash(endPoint_->getIdHash());
  const std::string hex = ToHexString(endPoint_->getIdHash());
  // An account change while the record is read withdraws the trust it holds: it is not applied.
  const uint64_t epoch = endPoint_->accountEpoch();
  if (!stored.readFromStorage()) {
    RUX_LOGI(kAppBaseTag, "updateEndPoint never saved yet, name %s id-hash %s.", endPoint_->name.c_str(), hex.c_str());
    return;
  }
  endPoint_->trusted = stored.trusted.load();
  const Endpoint::Trust trust = stored.getTrust();
  // The stored key has to be valid for the security type it was stored with, and applyStoredTrust
  // has to accept it under the epoch taken before the read. Only then is encryption switched on;
  // this method never switches it off.
  if (stored.isLtkValid(trust.srvSecType) && endPoint_->applyStoredTrust(trust, epoch))
    endPoint_->transEncryptEnabled = true;
  // An address the live endpoint already has wins over the stored one.
  if (endPoint_->linkAddr.btAddr.empty() && !stored.linkAddr.btAddr.empty()) {
    endPoint_->linkAddr.btAddr = stored.linkAddr.btAddr;
  }
  RUX_LOGI(kAppBaseTag, "updateEndPoint name %s id-hash %s trusted %d EncryptEnabled %d bt addr %s",
           endPoint_->name.c_str(), hex.c_str(), endPoint_->trusted ? 1 : 0, endPoint_->transEncryptEnabled ? 1 : 0,
           endPoint_->linkAddr.btAddr.c_str());
}

void AppBase::storeEndPoint() {
  if (!endPoint_ || endPoint_->getIdHash().empty()) {
    RUX_LOGE(kAppBaseTag, "storeEndPoint %s", endPoint_ ? "id-hash nullptr" : "endPoint nullptr");
    return;
  }
  // Untrusted peers are not saved, except those with service security type 1.
  if (!endPoint_->trusted && endPoint_->getSrvSecType() != 1) {
    RUX_LOGD(kAppBaseTag, "storeEndPoint exit on trusted %d", endPoint_->trusted ? 1 : 0);
    return;
  }
  RUX_LOGI(kAppBaseTag, "storeEndPoint name %s id-hash %s", endPoint_->name.c_str(),
           ToHexString(endPoint_->getIdHash()).c_str());
  Endpoint stored;
  stored.setIdHash(endPoint_->getIdHash());
  // The stored record must be read before the write below, or a live endpoint lacking the ssid or
  // type would be saved without them. The service record is taken whole, and only if the stored
  // one has both: a live ssid without a type is replaced together with the type, so the two stay a
  // matching pair.
  if (stored.readFromStorage() && !stored.wirelessService.ssid.empty() && !stored.wirelessService.type.empty() &&
      (endPoint_->wirelessService.ssid.empty() || endPoint_->wirelessService.type.empty())) {
    RUX_LOGI(kAppBaseTag, "update wireless service info");
    endPoint_->wirelessService = stored.wirelessService;
  }
  // Also reached when the read found nothing, which is how a peer is saved for the first time.
  endPoint_->writeToStorage();
}

}  // namespace rux
