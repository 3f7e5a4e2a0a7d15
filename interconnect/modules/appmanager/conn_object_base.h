// The small class frame under the runtime's per-connection objects.
//
// AgentEndpointInfo describes one device (the host of a service, or a remote client) and
// LevelConnInfo one connection of a peer at one connection level. RUXServiceAgent is the base of
// the service agents the service manager keeps: the service's name, type, id and app data and the
// description of the device that hosts it, every member behind one mutex per agent and handed out
// as copies, because the manager, the remote-method layer and the app manager's threads read and
// write them at once.
//
// AppBase (common/app_base.h) is the base of the app-layer endpoint objects and of the agents'
// connection state managers; AppTaskRunner adds sendMessage, which runs processMessage later on one of the
// registry's workers (one message at a time, in posting order) and holds the object only weakly
// while the message waits: a message for an object gone in the meantime is dropped.
// StateMachineRunner names the state machine such a runner drives.
#pragma once

#include <stdint.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/state_machine/state_machine.h"
#include "common/app_base.h"

namespace rux {

class IAppManagerCallback;
class Endpoint;

struct AgentEndpointInfo {
  int32_t app_endpoint_id = -1;
  int32_t quv_version = 0;
  int32_t sdk_version = 0;
  std::string name;
  std::string id_hash;
  std::string ltk;  // only ever a 32-character key
  std::string ip;
  int32_t rmi_port = 55683;
  std::string mac;
  std::string bd_addr;
  std::string compare_num;
  int32_t comm_type = 0;
  int32_t aux_int_2 = 0;
  int32_t conn_type = -1;
  int32_t verify_status = -1;
  int32_t aux_int_3 = 0;
  int32_t aux_int_4 = std::numeric_limits<int32_t>::max();
  int32_t aux_int_5 = std::numeric_limits<int32_t>::max();
  float aux_float_1 = std::numeric_limits<float>::max();
  float aux_float_2 = std::numeric_limits<float>::max();
  std::string cert_common_name;
  std::string cert_expiry_time;
};

struct LevelConnInfo {
  int32_t comm_type = 0;
  int32_t conn_type = -1;
  int32_t role = 0;
  std::string local_ip;
  std::string remote_ip;
  std::string wifi_mac;
  std::string ssid;
  int32_t channel = 0;
  int32_t use5GBand = 0;
  std::string bd_addr;
  bool connected = false;
  int16_t verified = 0;
  uint16_t app_id = 0xFFFF;
};

class RUXServiceAgent {
 public:
  RUXServiceAgent() = default;
  virtual ~RUXServiceAgent() = default;
  RUXServiceAgent(const RUXServiceAgent&) = delete;
  RUXServiceAgent& operator=(const RUXServiceAgent&) = delete;

  // Copies, read under the agent's mutex.
  AgentEndpointInfo getInfo() const;
  std::string getName() const;
  std::string getType() const;
  std::string getServiceId() const;
  std::string getAppData() const;
  uint16_t getSecurityType() const;

  void setInfo(const AgentEndpointInfo& info);
  void setName(const std::string& name);
  void setType(const std::string& type);
  void setServiceId(const std::string& serviceId);
  void setAppData(const std::string& appData);
  void setSecurityType(uint16_t securityType);

 protected:
  mutable std::mutex agent_mutex_;  // every member below
  std::string name_;
  std::string type_;
  std::string serviceId_;
  std::string appData_;
  AgentEndpointInfo info_;
  uint16_t securityType_ = 0;
};

// The value type of the data maps that app-layer state machines attach to their messages.
using FlexType = std::variant<bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>>;
using FlexMap = std::map<std::string, FlexType>;

class AppTaskRunner : public AppBase, public std::enable_shared_from_this<AppBase> {
 public:
  explicit AppTaskRunner(int threadId) : threadId(threadId) {}

  // Any thread. Throws std::bad_weak_ptr when no shared pointer owns this object; dropped without
  // a line when the registry is not initialised or has no such worker.
  void sendMessage(int msg, const std::shared_ptr<FlexMap>& data);
  // On the worker; nothing in the base.
  virtual void processMessage(int msg, const std::shared_ptr<FlexMap>& data);

  const int threadId;

 private:
  static void Trampoline(const std::weak_ptr<AppBase>& self, int msg, const std::shared_ptr<FlexMap>& data);
};

class StateMachineRunner {
 public:
  explicit StateMachineRunner(base::StateMachine* m = nullptr) : machine(m) {}
  virtual ~StateMachineRunner() = default;
  base::StateMachine* machine;  // not owned
};

}  // namespace rux
