// Plays one device of the signed key agreement for the black-box tests: reads one command per
// line on stdin and prints one JSON object per answer on stdout; messages travel as hex of the
// serialized HandShakeMessage, and every runtime log line is echoed as "log L TAG: TEXT". The
// credentials are the certificate store's, loaded from SETTINGS_DIR's settings file for the
// account the uid command reports.
//
//   handshake_driver SETTINGS_DIR
//     prepare              loads the certificates (as at login)
//     hello VERIFY_TYPE    A: a new session, prepared; its client hello
//     reply HEX            B: a session for the hello, prepared, onClientHello; the reply to send
//     auth_server HEX      A: authServer on the reply; the final message and the shared key
//     auth_client HEX      B: authClient on the final message; the shared key
#include <stdio.h>

#include <iostream>
#include <memory>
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
#include "identity/handshake_session.h"
#include "identity/zeb_identity.h"

namespace {

using nlohmann::json;
using rux::HandShakeSession;
using HandShakeMessage = HandShakeProto::HandShakeMessage;

bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value;
    if (sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    out.push_back(static_cast<char>(value));
  }
  return true;
}

std::string Serialize(const HandShakeMessage& m) { return rux::ToHexString(m.SerializeAsString()); }

struct Driver {
  rux::ZebIdentity& identity = rux::ZebIdentity::getInstance();
  std::shared_ptr<HandShakeSession> client;  // A's session
  std::string server_id;                      // B: the session id of the last client hello

  std::shared_ptr<HandShakeSession> Create(const std::string* id, int verify_type) {
    auto s = id ? identity.createSessionWithId(*id, rux::ZebIdentity::kHandShakeSession, verify_type)
                : identity.createSession(rux::ZebIdentity::kHandShakeSession, verify_type);
    return std::dynamic_pointer_cast<HandShakeSession>(s);
  }

  json Run(const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    if (cmd == "prepare") {
      identity.queryCertWhenLogin();
      return {{"cert3_valid", rux::CertSavingManager::getInstance().isCert3Valid()},
              {"pub", rux::ToHexString(identity.getPublicKey())}};
    }
    if (cmd == "hello" && w.size() == 2) {
      client = Create(nullptr, std::stoi(w[1]));
      client->preparedSession();
      auto hello = client->getClientHello();
      return {{"prepared", client->getAuthStatus() != 0}, {"valid", hello.second},
              {"session", client->getSessionId()}, {"msg", Serialize(hello.first)}};
    }
    std::string bytes;
    if (w.size() != 2 || !FromHex(w[1], bytes)) return {{"error", "bad command"}};
    HandShakeMessage in;
    if (!in.ParseFromString(bytes)) return {{"parsed", false}};
    if (cmd == "reply") {
      server_id = in.sessionid();
      auto s = Create(&server_id, in.verifytype());
      s->preparedSession();
      const bool prepared = s->getAuthStatus() != 0;
      const int result = prepared ? s->onClientHello(in) : rux::kHandShakeGeneralError;
      HandShakeMessage out;
      if (result != 0) {
        out.set_sessionid(server_id);
        out.set_authstatus(rux::kOnClientHelloError);
      } else {
        auto reply = s->getServerHello(0);
        out = reply.first;
        if (!reply.second) {
          out.set_sessionid(server_id);
          out.set_authstatus(rux::kOnAuthError);
        }
      }
      return {{"prepared", prepared}, {"result", result}, {"msg", Serialize(out)}};
    }
    if (cmd == "auth_server" && client) {
      const int result = client->authServer(in);
      json answer = {{"result", result}};
      if (result != 0) return answer;
      auto final_message = client->getServerHello(0);
      answer["valid"] = final_message.second;
      answer["msg"] = Serialize(final_message.first);
      answer["key"] = rux::ToHexString(client->getSharedKey());
      answer["common_name"] = identity.getCertCommonName(in.cert());
      answer["expiry"] = identity.getCertExpiryTime(in.cert());
      return answer;
    }
    if (cmd == "auth_client") {
      auto s = std::dynamic_pointer_cast<HandShakeSession>(identity.getSession(server_id));
      if (!s) return {{"error", "no session"}};
      const int result = s->authClient(in);
      json answer = {{"result", result}};
      if (result == 0) answer["key"] = rux::ToHexString(s->getSharedKey());
      return answer;
    }
    return {{"error", "unknown command"}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SETTINGS_DIR\n", argv[0]);
    return 2;
  }
  PrintRuntimeLog(true);
  rux::Settings::GetInstance().Init("Korvex", "__rux__", argv[1]);
  base::threading::CThreadManager::GetInstance().Init();
  {
    Driver driver;
    ServeCommandLines([&driver](const std::vector<std::string>& words) { return driver.Run(words); });
  }
  base::threading::CThreadManager::GetInstance().DeInit();
  rux::log::SetSink(nullptr);
  return 0;
}
