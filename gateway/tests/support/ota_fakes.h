// A sender that keeps what the firmware update sends, and a device model stand-in whose firmware
// callbacks the test drives.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/isender.h"
#include "ota/ota_device_link.h"

namespace velk {
namespace test {

// Records what the firmware update sends and lets a test play the devices' part. OtaSender files
// each message as cloud or local by its flag, and states(), progress() and replies() filter the
// cloud list. FakeOtaDevices keeps the callbacks it is handed, so a test reports progress or a
// result by calling them, and logs targets and writes. The onSend and onWrite hooks run inside the
// call, after the recording, so a test can react at that point.
class OtaSender : public ISender {
 public:
  // The response callback is dropped: a request is recorded like a plain message and never
  // answered from here.
  void sendRequest(const nlohmann::json& msg, ResponseCallback, int, bool local) override { send(msg, local); }
  void send(const nlohmann::json& msg, bool local) override {
    (local ? local_ : cloud_).push_back(msg);
    // The message is already stored, so the hook finds it at the end of cloud() or local().
    if (onSend) onSend(msg);
  }
  void requestInstallCode(const std::string&, ReqInstallCodeRspCallback) override {}
  // The first id given is 501.
  int nextId() override { return ++id_; }
  // Kept apart from the cloud messages, so replies() does not see these; the text argument is
  // dropped.
  void sendResponse(int from, int id, int code, const char*) override {
    responses.push_back({{"from", from}, {"id", id}, {"code", code}});
  }
  bool handleGeneralRsp(int, const nlohmann::json&, std::string&) override { return true; }
  void reportDevJoinFail() override {}
  void reportGatewayProperty(const std::string&, const nlohmann::json&) override {}

  // The "ota_state" texts of the state reports, in order.
  std::vector<std::string> states(const std::string& method = "props") const {
    std::vector<std::string> out;
    for (const auto& m : cloud_) {
      // A report without params gives no state; [] on a constant value that lacks the member is undefined.
      const nlohmann::json params = m.value("params", nlohmann::json::object());
      if (m.value("method", "") == method && params.contains("ota_state")) {
        out.push_back(params["ota_state"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& m : cloud_) {
      const nlohmann::json params = m.value("params", nlohmann::json::object());
      if (m.value("method", "") == "props" && params.contains("ota_progress")) {
        out.push_back(params["ota_progress"].get<int>());
      }
    }
    return out;
  }
  // Replies (messages without a method) to request `id`.
  std::vector<nlohmann::json> replies(int id) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : cloud_) {
      // A message without an id counts as -1, which matches no id from nextId().
      if (!m.contains("method") && m.value("id", -1) == id) out.push_back(m);
    }
    return out;
  }
  const std::vector<nlohmann::json>& cloud() const { return cloud_; }
  const std::vector<nlohmann::json>& local() const { return local_; }

  std::function<void(const nlohmann::json&)> onSend;
  std::vector<nlohmann::json> responses;

 private:
  int id_ = 500;
  std::vector<nlohmann::json> cloud_;
  std::vector<nlohmann::json> local_;
};

class FakeOtaDevices : public OtaDeviceLink {
 public:
  void setOtaProgressCallback(std::function<void(int)> cb) override { progress = std::move(cb); }
  void setOtaResultCallback(std::function<void(int)> cb) override { result = std::move(cb); }
  void setOtaDevice(const std::string& did) override { targets.push_back(did); }
  void writeResource(const std::string& did, const std::string& resource, const nlohmann::json& value,
                     std::function<void(int)> cb) override {
    writes.push_back({{"did", did}, {"res", resource}, {"value", value}});
    // The write completes before writeResource() returns, with writeCode as its result, and
    // onWrite follows. Set writeCode beforehand to make a write report another code.
    if (cb) cb(writeCode);
    if (onWrite) onWrite();
  }
  std::string getDidByCloudDid(const std::string& cloudDid) override {
    auto it = cloudDids.find(cloudDid);
    // An unknown cloud id gives an empty string.
    return it == cloudDids.end() ? std::string() : it->second;
  }

  std::function<void(int)> progress;
  std::function<void(int)> result;
  std::function<void()> onWrite;
  std::vector<std::string> targets;
  std::vector<nlohmann::json> writes;
  std::map<std::string, std::string> cloudDids;
  int writeCode = 0;
};

}  // namespace test
}  // namespace velk
