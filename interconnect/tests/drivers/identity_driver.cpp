// Drives the identity, account module, certificate store and cloud client channel for the
// black-box tests: reads one command per line on stdin and prints one JSON object per answer on
// stdout; every runtime log line is echoed as "log L TAG: TEXT".
//
//   identity_driver SETTINGS_DIR
//     identity                    did, didHash, idHash, shortIdHash
//     uid | is_login              AccountModule::getUid / isLogin
//     ot_uid | lv2                OtChannel::GetUid / the second-class certificate request
//     get_cert DID HASH TYPE CSR  the third-class certificate request (CSR in hex)
//     check_dids [HASH...]        the device-check request
//     verify IDHASH STRATEGY      ZebIdentity::verifyDevice; verify_uid IDHASH; now IDHASH
//     set_verify IDHASH STATUS    ZebIdentity::setVerifyStatus
//     logon UID | logout          the delegate's notices, through the registered listener
//     change OLD NEW              the listener's account change
//     certs                       the store's cache; check_certs: checkAndRefreshCerts
//     timeout MS                  the channel's bound on each step
#include <stdio.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_io.h"
#include "base/settings/settings.h"
#include "base/threading/thread_manager.h"
#include "base/utils/string_utils.h"
#include "identity/account_module.h"
#include "identity/cert_saving_manager.h"
#include "identity/ot_channel.h"
#include "identity/zeb_identity.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

nlohmann::json Run(const std::vector<std::string>& w, rux::ZebAccountStateListener& listener) {
  using nlohmann::json;
  rux::ZebIdentity& identity = rux::ZebIdentity::getInstance();
  rux::CertSavingManager& certs = rux::CertSavingManager::getInstance();
  const std::string& cmd = w[0];
  if (cmd == "identity") {
    return {{"did", identity.getDid()}, {"didHash", identity.getDidHash()}, {"idHash", identity.getIdHash()},
            {"shortIdHash", identity.getShortIdHash()}};
  }
  if (cmd == "uid") return {{"uid", rux::AccountModule::getInstance().getUid()}};
  if (cmd == "is_login") return {{"login", rux::AccountModule::getInstance().isLogin()}};
  if (cmd == "ot_uid") {
    rux::OtUidResult r;
    int status = rux::OtChannel::getInstance().GetUid(r);
    return {{"status", status}, {"id", r.id}, {"code", r.code}, {"message", r.message}, {"uid", r.uid},
            {"has_uid", r.has_uid}};
  }
  if (cmd == "lv2" || (cmd == "get_cert" && w.size() == 5)) {
    rux::OtCertResult r;
    int status = cmd == "lv2" ? rux::NetWorkApiManager::getInstance().GetNubraSecondClassCert(r)
                              : rux::NetWorkApiManager::getInstance().GetNubraThirdClassCert(
                                    w[1], w[2], FromHex(w[4]), static_cast<uint32_t>(std::stoul(w[3])), r);
    return {{"status", status}, {"code", r.code}, {"message", r.message}, {"cert", r.cert}};
  }
  if (cmd == "check_dids") {
    rux::OtCheckDidsResult r;
    int status = rux::NetWorkApiManager::getInstance().CheckDids(std::vector<std::string>(w.begin() + 1, w.end()), r);
    return {{"status", status}, {"code", r.code}, {"message", r.message}, {"devices", r.devices}};
  }
  if (cmd == "verify" && w.size() == 3) {
    rux::VerifyResult r = identity.verifyDevice(w[1], std::stoi(w[2]));
    return {{"status", r.status}, {"changed", r.changed}};
  }
  if (cmd == "verify_uid" && w.size() == 2) {
    rux::VerifyResult r = identity.verifyDeviceUid(w[1]);
    return {{"status", r.status}, {"changed", r.changed}};
  }
  if (cmd == "now" && w.size() == 2) return {{"status", identity.verifyDeviceNow(w[1])}};
  if (cmd == "set_verify" && w.size() == 3) return {{"old", identity.setVerifyStatus(w[1], std::stoi(w[2]))}};
  if (cmd == "logon") {
    rux::IZebAccountDelegate::getInstance()->onLogon(w.size() > 1 ? w[1] : "");
    return {{"done", true}};
  }
  if (cmd == "logout") {
    rux::IZebAccountDelegate::getInstance()->onLogout();
    return {{"done", true}};
  }
  if (cmd == "change" && w.size() == 3) {
    listener.onAccountChange(w[1], w[2]);
    return {{"done", true}};
  }
  if (cmd == "certs") {
    auto pair = certs.getKeyPair();
    return {{"cert2", certs.getCert2()}, {"cert3", certs.getCert3()}, {"pub", rux::ToHexString(pair.first)},
            {"has_priv", !pair.second.empty()}, {"cert3_valid", certs.isCert3Valid()}};
  }
  if (cmd == "check_certs") return {{"valid", certs.checkAndRefreshCerts()}};
  if (cmd == "timeout" && w.size() == 2) {
    rux::OtChannel::getInstance().SetTimeoutMs(std::stoi(w[1]));
    return {{"done", true}};
  }
  return {{"error", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SETTINGS_DIR\n", argv[0]);
    return 2;
  }
  // Some texts end in a line break; it is written escaped so every line is one record.
  PrintRuntimeLog(true);
  rux::Settings::GetInstance().Init("Korvex", "__rux__", argv[1]);
  base::threading::CThreadManager::GetInstance().Init();
  rux::ZebAccountStateListener listener;
  rux::AccountModule::getInstance().setAccountStateListener(&listener);
  ServeCommandLines([&listener](const std::vector<std::string>& words) { return Run(words, listener); });
  base::threading::CThreadManager::GetInstance().DeInit();
  rux::log::SetSink(nullptr);
  return 0;
}
