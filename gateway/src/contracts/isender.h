// What the rest of the gateway application needs to send hub messages: to the cloud through the
// cloud task's queue, to local programs at once, replies to requests, and requests of its own
// whose replies come back through the intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/result_code.h"

namespace velk {

class iLocalModules;

class ISender {
 public:
  // Code 0 and the whole reply, or kTimeout and JSON null when no reply came in time.
  using ResponseCallback = std::function<void(int code, const nlohmann::json& reply)>;
  // (code, install code with its check value, mac without colons, cloud's code, cloud's message)
  using ReqInstallCodeRspCallback =
      std::function<void(int code, const std::string& installCode, const std::string& mac, int cloudCode,
                         const std::string& message)>;
  // (code, model, product id, template id); on a failed or late reply (code, "", -1, "").
  using ReqTemplateIdRspCallback =
      std::function<void(int code, const std::string& model, int64_t pdid, const std::string& templateId)>;

  // The longest packet the hub takes from a client; it drops a longer one whole.
  static constexpr size_t kHubPacketLimit = 1024;

  // Compact text of a message as it goes on the hub: keys sorted, no blanks, UTF-8 kept.
  static std::string Serialise(const nlohmann::json& msg) {
    return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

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

  // The operations below have bodies that do nothing, so a sender made for a test needs to
  // provide only what it watches.

  // The peers' registry, used for product ids; until it is set, requestTemplateId sends nothing.
  virtual void setLocalModules(std::weak_ptr<iLocalModules> modules) { (void)modules; }
  // A device's answer to one entry of a pending cloud request, handed to the receiver's request
  // table under the request's id.
  virtual void respGetProperties(int reqId, const std::string& did, int siid, int piid, int code,
                                 const nlohmann::json& value) {
    (void)reqId, (void)did, (void)siid, (void)piid, (void)code, (void)value;
  }
  virtual void respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) {
    (void)reqId, (void)did, (void)siid, (void)piid, (void)code;
  }
  virtual void respDoAction(int reqId, const std::string& did, int siid, int aiid, int code,
                            const nlohmann::json& out) {
    (void)reqId, (void)did, (void)siid, (void)aiid, (void)code, (void)out;
  }
  virtual void respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) {
    (void)reqId, (void)did, (void)prop, (void)code;
  }
  // Asks the cloud for the template id of a model ("_sync.query_template_id").
  virtual void requestTemplateId(const std::string& model, ReqTemplateIdRspCallback callback) {
    (void)model, (void)callback;
  }
};

}  // namespace velk
