// What the cloud task needs of the intake of hub messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk {

class IReceiver {
 public:
  virtual ~IReceiver() = default;
  virtual void initialize() = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
  // Every object that arrives on the hub link, parsed; JSON null when it did not parse.
  virtual void handleMessage(const nlohmann::json& msg) = 0;
  // Waits `ttl` seconds for the reply with this id: `callback` gets (0, reply), or (-5033, null)
  // when none came in time.
  virtual void addResponseCallback(int id, std::function<void(int, const nlohmann::json&)> callback, int ttl) = 0;
  // The request waiting under `id` went to the local program at bind address `peer`: that
  // program's answer may carry a method of its own (the central service answers its status
  // question with one) and still counts as the reply. Does nothing unless replies are kept.
  virtual void expectReplyFrom(int id, int peer) { (void)id, (void)peer; }
  // Appends the names to register at the hub, in table order, duplicates included.
  virtual void getMethodNames(std::vector<std::string>& names) = 0;
  // Runs each time the hub link comes up, after bind and registration.
  virtual void onAgentConnected() = 0;

  // A device's answer to one entry of the pending cloud request `reqId` (a property read, write
  // or action of a Zigbee 3.0 device; a property write of a Zigbee 1.2 device). An id that is no
  // longer pending is logged and dropped. These do nothing unless the receiver keeps requests.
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
};

}  // namespace velk
