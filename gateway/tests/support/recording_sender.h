// A sender that keeps every message and answer it is given, for tests of what the device model
// and the command handlers send.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/isender.h"

namespace velk {
namespace test {

// Files outgoing messages under cloudMsgs or localMsgs by the local flag and keeps answers in
// lists of their own, each in sending order. Nothing is transmitted, and a request's callback is
// dropped here, so a test that must answer requests needs a subclass that overrides sendRequest().
class RecordingSender : public ISender {
 public:
  void sendRequest(const nlohmann::json& msg, ResponseCallback, int, bool local) override { send(msg, local); }
  void send(const nlohmann::json& msg, bool local) override { (local ? localMsgs : cloudMsgs).push_back(msg); }
  void requestInstallCode(const std::string&, ReqInstallCodeRspCallback) override {}
  // The first id is 1001.
  int nextId() override { return ++id; }
  void sendResponse(int from, int reqId, int code, const char*) override {
    responses.push_back({{"from", from}, {"id", reqId}, {"code", code}});
  }
  bool handleGeneralRsp(int, const nlohmann::json&, std::string&) override { return true; }
  void reportDevJoinFail() override {}
  void reportGatewayProperty(const std::string&, const nlohmann::json&) override {}
  void respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) override {
    z12Answers.push_back({{"id", reqId}, {"did", did}, {"prop", prop}, {"code", code}});
  }

  // Cloud messages of one method.
  std::vector<nlohmann::json> cloud(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : cloudMsgs) {
      // A message without a method counts as "", so cloud("") gives the plain replies.
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // Leaves id alone, so ids handed out after a clear() do not repeat those from before it.
  void clear() {
    cloudMsgs.clear();
    localMsgs.clear();
    responses.clear();
    z12Answers.clear();
  }

  int id = 1000;
  std::vector<nlohmann::json> cloudMsgs;
  std::vector<nlohmann::json> localMsgs;
  std::vector<nlohmann::json> responses;
  std::vector<nlohmann::json> z12Answers;
};

}  // namespace test
}  // namespace velk
