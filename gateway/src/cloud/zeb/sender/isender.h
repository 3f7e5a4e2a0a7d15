// What the rest of the gateway application needs to send hub messages: to the cloud through the
// cloud task's queue, to local programs at once, replies to requests, and requests of its own
// whose replies come back through the intake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/zeb/result_code.h"

namespace velk {

class ISender {
 public:
  // Code 0 and the whole reply, or kTimeout and JSON null when no reply came in time.
  using ResponseCallback = std::function<void(int code, const nlohmann::json& reply)>;
  // (code, install code with its check value, mac without colons, cloud's code, cloud's message)
  using ReqInstallCodeRspCallback =
      std::function<void(int code, const std::string& installCode, const std::string& mac, int cloudCode,
                         const std::string& message)>;

  virtual ~ISender() = default;

  // Registers `callback` for the message's id (0 without one) before the message leaves, so an
  // immediate reply finds it; `timeout` in seconds.
  virtual void sendRequest(const nlohmann::json& msg, ResponseCallback callback, int timeout, bool local) = 0;
  // local: written to the hub at once; otherwise queued for the cloud.
  virtual void send(const nlohmann::json& msg, bool local) = 0;
  virtual void requestInstallCode(const std::string& mac, ReqInstallCodeRspCallback callback) = 0;
  virtual int nextId() = 0;
  // Answers request `id`; `from` is the asking local program's bind address (-1 for the cloud).
  // `message` replaces the code's own text when not null.
  virtual void sendResponse(int from, int id, int code, const char* message = nullptr) = 0;
  // Whether a reply means success; sets `errorText` when it does not.
  virtual bool handleGeneralRsp(int code, const nlohmann::json& reply, std::string& errorText) = 0;
  virtual void reportDevJoinFail() = 0;
  virtual void reportGatewayProperty(const std::string& name, const nlohmann::json& value) = 0;
};

}  // namespace velk
