// The single place where the gateway application builds outgoing hub messages. It never touches
// the hub link: texts go to the cloud task, which writes them at once (local) or queues them.
// Replies to its own requests come back through the receiver's pending-reply table. Runs on the
// loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/zeb/receiver/ireceiver.h"
#include "contracts/isender.h"

namespace velk {

class iCloudTask;
class IReceiver;

class Sender : public ISender, public std::enable_shared_from_this<Sender> {
 public:
  static constexpr int kRequestTimeout = 5;  // seconds the sender's own requests wait

  explicit Sender(std::weak_ptr<iCloudTask> task) : cloudTask_(std::move(task)) {}

  void sendRequest(const nlohmann::json& msg, ResponseCallback callback, int timeout, bool local) override;
  void send(const nlohmann::json& msg, bool local) override;
  void requestInstallCode(const std::string& mac, ReqInstallCodeRspCallback callback) override;
  int nextId() override;
  void sendResponse(int from, int id, int code, const char* message = nullptr) override;
  bool handleGeneralRsp(int code, const nlohmann::json& reply, std::string& errorText) override;
  void reportDevJoinFail() override;
  void reportGatewayProperty(const std::string& name, const nlohmann::json& value) override;
  void setLocalModules(std::weak_ptr<iLocalModules> modules) override { localModules_ = std::move(modules); }
  void respGetProperties(int reqId, const std::string& did, int siid, int piid, int code,
                         const nlohmann::json& value) override;
  void respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) override;
  void respDoAction(int reqId, const std::string& did, int siid, int aiid, int code,
                    const nlohmann::json& out) override;
  void respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) override;
  void requestTemplateId(const std::string& model, ReqTemplateIdRspCallback callback) override;

 private:
  void handleReqInstallCodeRsp(int code, const nlohmann::json& reply, const ReqInstallCodeRspCallback& callback);
  void handleReqTemplateIdRsp(int code, const nlohmann::json& reply, const ReqTemplateIdRspCallback& callback);
  std::shared_ptr<IReceiver> receiver() const;

  std::weak_ptr<iCloudTask> cloudTask_;
  std::weak_ptr<iLocalModules> localModules_;
};

// CRC-16/X-25 (reflected polynomial 0x8408, initial 0xFFFF, inverted): the install-code check value.
uint16_t Crc16X25(const uint8_t* data, size_t length);
// An install code of at most 32 characters with its check value appended (four lower-case hex
// digits, low byte first); two hex digits make a byte, a last lone digit a byte of its own, and a
// digit that does not parse counts as 0. A longer text comes back unchanged.
std::string AppendInstallCodeCrc(const std::string& code);
// A mac of 15 hex digits gains a leading "0"; then ":" goes between consecutive pairs.
std::string MacWithColons(const std::string& mac);

}  // namespace velk
