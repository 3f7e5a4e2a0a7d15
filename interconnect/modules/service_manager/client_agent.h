// The client side as the service manager and the local service agents see it: one RUXClientAgent
// per client application registered over the pipe, and the record of a service found on another
// device.
//
// This build holds the client agent's local part only: its identity and callback, its discovery
// filter (so that local services are reported to it as found and lost), requests answered locally
// (no remote service is ever connected here), account changes, and the last handshake status each
// local service sent it. Discovery over the radios, connections to remote services and the
// client-side handshake machine are not part of it: those operations log and do nothing.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "service_manager/app_base.h"
#include "service_manager/rux_callbacks.h"

namespace rux {

class ServiceManagerV2;
class ByoServiceAgent;

// A service found on another device: the agent's members plus one connection per level.
class RemoteServiceAgent : public RUXServiceAgent {
 public:
  LevelConnInfo getConnInfo(int level) const;
  bool isConnected() const;

 private:
  LevelConnInfo levels_[3];
};

class RUXClientAgent {
 public:
  explicit RUXClientAgent(ServiceManagerV2* manager) : manager_(manager) {}
  virtual ~RUXClientAgent() = default;

  void setLocalEndpoint(const AgentEndpointInfo& info);
  AgentEndpointInfo localEndpoint() const;
  void setClientId(const std::string& clientId);
  std::string clientId() const;
  void setCallback(const std::shared_ptr<IRUXClient>& cb);
  std::shared_ptr<IRUXClient> getCallback() const;

  virtual void destroy();
  virtual int startDiscovery(const std::vector<std::string>& types, const std::vector<std::string>& ids,
                             uint16_t securityType, int discType);
  virtual int stopDiscovery();
  virtual void inviteConnection(const std::string& type, const RUXServiceProto::InviteParam& param);
  virtual void abortInvitation(const std::string& type, const RUXServiceProto::InviteParam& param);
  virtual void connectService(const RUXServiceProto::RUXService& service, int commType, int commDataType,
                              int connLevel, int role, uint16_t securityType, const std::string& privateData);
  virtual void acceptServiceConnection(const std::string& serviceId, int connLevel);
  virtual void rejectServiceConnection(const std::string& serviceId, int connLevel);
  virtual void disconnectService(const std::string& serviceId, int connLevel, int mode);
  virtual void sendBlock(const RUXServiceProto::RUXBlock& block);
  // Answers at once; -15 "Remote service %s is not connected" for any service.
  virtual RUXServiceProto::RUXResponse request(const RUXServiceProto::RUXRequest& request);
  virtual std::shared_ptr<RemoteServiceAgent> findRemoteService(const std::string& serviceId);
  virtual void accountChanged(const RUXServiceProto::OnAccountChangeResult& change);

  // Discovery is active and the service's type or real id is in its filter.
  virtual bool matchesDiscoveryFilter(const std::string& type, const std::string& serviceId);
  virtual void notifyServiceFound(const std::shared_ptr<ByoServiceAgent>& agent);
  virtual void notifyServiceLost(const std::shared_ptr<ByoServiceAgent>& agent);

  // The local handshake: a local service tells its status; the agent keeps the last one per service.
  virtual void syncStatusFromService(const std::string& serviceId, int status);
  // The last status of that local service is 6 (connected).
  virtual bool isConnectedToLocalService(const std::string& serviceId);

 protected:
  ServiceManagerV2* manager_;  // not owned

 private:
  mutable std::mutex mutex_;  // every member below
  AgentEndpointInfo local_;
  std::string clientId_;
  std::shared_ptr<IRUXClient> callback_;
  bool discovering_ = false;
  std::set<std::string> discTypes_;
  std::set<std::string> discIds_;
  std::map<std::string, int> localStatus_;
};

}  // namespace rux
