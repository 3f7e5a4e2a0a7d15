/*
 * Holds an agent's descriptive data behind a mutex and runs app messages on the thread named by a
 * runner's id. The agent's accessors each lock agent_mutex_ for a single field. A message goes
 * from sendMessage through the thread manager to Trampoline, which calls processMessage if the
 * target still exists.
 */
#include "appmanager/conn_object_base.h"

#include "base/threading/thread_manager.h"

namespace rux {

// Returns a copy made under the lock, so the caller never holds a reference to guarded data. Two
// getters in a row may still straddle a change made by another thread.
AgentEndpointInfo RUXServiceAgent::getInfo() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return info_;
}

std::string RUXServiceAgent::getName() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return name_;
}

std::string RUXServiceAgent::getType() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return type_;
}

std::string RUXServiceAgent::getServiceId() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return serviceId_;
}

std::string RUXServiceAgent::getAppData() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return appData_;
}

uint16_t RUXServiceAgent::getSecurityType() const {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  return securityType_;
}

void RUXServiceAgent::setInfo(const AgentEndpointInfo& info) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  info_ = info;
}

void RUXServiceAgent::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  name_ = name;
}

void RUXServiceAgent::setType(const std::string& type) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  type_ = type;
}

void RUXServiceAgent::setServiceId(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  serviceId_ = serviceId;
}

void RUXServiceAgent::setAppData(const std::string& appData) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  appData_ = appData;
}

void RUXServiceAgent::setSecurityType(uint16_t securityType) {
  std::lock_guard<std::mutex> lock(agent_mutex_);
  securityType_ = securityType;
}

// The object must already be owned by a shared_ptr for shared_from_this to work, so this cannot be
// called from a constructor. The task holds a weak pointer, so a queued message does not keep the
// object alive.
void AppTaskRunner::sendMessage(int msg, const std::shared_ptr<FlexMap>& data) {
  std::weak_ptr<AppBase> self = shared_from_this();
  // A codec or callback that throws while a message is handled ends only that message.
  base::threading::CThreadManager::GetInstance().PostCaught(threadId, "AppTaskRunner",
                                                            [self, msg, data] { Trampoline(self, msg, data); });
}

void AppTaskRunner::processMessage(int, const std::shared_ptr<FlexMap>&) {}

void AppTaskRunner::Trampoline(const std::weak_ptr<AppBase>& self, int msg, const std::shared_ptr<FlexMap>& data) {
  // The strong pointer keeps the object alive until processMessage returns; a message for a
  // destroyed object is dropped.
  std::shared_ptr<AppBase> strong = self.lock();
  if (!strong) return;
  if (auto* runner = dynamic_cast<AppTaskRunner*>(strong.get())) runner->processMessage(msg, data);
}

}  // namespace rux
