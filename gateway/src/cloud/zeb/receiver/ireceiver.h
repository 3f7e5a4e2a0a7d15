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
  // Appends the names to register at the hub, in table order, duplicates included.
  virtual void getMethodNames(std::vector<std::string>& names) = 0;
  // Runs each time the hub link comes up, after bind and registration.
  virtual void onAgentConnected() = 0;
};

}  // namespace velk
