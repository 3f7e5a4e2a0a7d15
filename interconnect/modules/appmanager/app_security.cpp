/*
 * Builds the JSON text of a connection request twice over from one code path, once to send and
 * once for the log. Both public builders end in RequestObject, which has SettingText render the
 * current and the target setting. Its forLog flag decides the rendering: passwords dropped and
 * plain base64, or the full setting encrypted by the peer's endpoint.
 */
#include "appmanager/app_security.h"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "common/app_types.h"
#include "common/connset/app_setting.h"
#include "identity/endpoint.h"

namespace rux {

// Erases from a copy, so the caller's setting keeps the passwords it still has to send.
std::shared_ptr<AppCurrSetting> WithoutPasswords(const std::shared_ptr<AppCurrSetting>& s) {
  if (!s) return nullptr;
  auto copy = std::make_shared<AppCurrSetting>(*s);
  for (auto item : {IP_AP_PWD, WIFI_P2P_PWD, WIFI_SOFTAP_PWD}) copy->setting.erase(item);
  return copy;
}

namespace {

// A null setting gives an empty string, so both setting keys stay present in the JSON.
std::string SettingText(const EndpointPtr& ep, const std::shared_ptr<AppCurrSetting>& s, bool forLog) {
  if (!s) return std::string();
  const bool pb = IsVersionAtLeast14(ep);
  if (forLog) return base64::encode(WithoutPasswords(s)->Serialize(pb));
  Bytes enc = ep->encrypt(s->Serialize(pb));
  return base64::encode(std::string(enc.begin(), enc.end()));
}

std::string RequestObject(const std::string& name, const std::string& idHash, const EndpointPtr& ep,
                          const std::shared_ptr<AppCurrSetting>& curr, const std::shared_ptr<AppCurrSetting>& target,
                          const char* connLevel, bool forLog) {
  nlohmann::json j;
  j["name"] = name;
  j["idHash"] = idHash;
  j["currSetting"] = SettingText(ep, curr, forLog);
  j["targetSetting"] = SettingText(ep, target, forLog);
  j["security"] = 2;
  j["connLevel"] = connLevel;
  // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so a
  // badly encoded name cannot abort the request.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string BuildRequestObject(const std::string& name, const std::string& idHash, const EndpointPtr& ep,
                               const std::shared_ptr<AppCurrSetting>& curr,
                               const std::shared_ptr<AppCurrSetting>& target, const char* connLevel) {
  return RequestObject(name, idHash, ep, curr, target, connLevel, false);
}

std::string RequestObjectForLog(const std::string& name, const std::string& idHash, const EndpointPtr& ep,
                                const std::shared_ptr<AppCurrSetting>& curr,
                                const std::shared_ptr<AppCurrSetting>& target, const char* connLevel) {
  return RequestObject(name, idHash, ep, curr, target, connLevel, true);
}

}  // namespace rux
