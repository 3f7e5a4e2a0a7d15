// The request processor of message class 2: requests of server applications, which register a
// server id, advertise services, answer requests, publish events and exchange blocks. It calls the
// service manager and answers some requests at once with an int or a string.
//
// For every server id registered on this connection it keeps one CallbackWrapper, the server's
// IRUXServer: the service manager and its agents call it on their threads, and it sends class-2
// callback envelopes on this connection under its own mutex, until it is made invalid (unregister,
// or the connection gone). Every request naming a server id not registered on this connection is
// refused, so one connection cannot act for another's server.
//
// Advertised services get their ids here: a process-wide counter in at least 3 hex digits followed
// by the milliseconds since the process started in at least 5, so ids never repeat across
// connections and the time part never overflows.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/sdk_client.h"
#include "service_manager/rux_callbacks.h"

#ifndef RUX_PIPE_SERVER_APPS
#define RUX_PIPE_SERVER_APPS 256
#endif

namespace rux {

class ServiceManagerV2;

class RUXServerProcV2 : public RUXMessageHandlerBase {
 public:
  static constexpr int kMsgClass = 2;
  // The first SDK version that answers event subscriptions itself.
  static constexpr int32_t kSdkAnswersSubscriptions = 2002000;
  // Server apps one connection may register: each holds a record here and in the manager, and a
  // real client registers a few.
  static constexpr size_t kMaxServers = RUX_PIPE_SERVER_APPS;

  explicit RUXServerProcV2(SDKClient* client, ServiceManagerV2* manager = nullptr);
  ~RUXServerProcV2() override;
  bool CanHandle(const runtime::ipc::Message& msg) override { return msg.msg_class() == kMsgClass; }
  void HandleMessage(const runtime::ipc::Message& msg) override;

  static std::string GenerateUniqueServiceId();
  int32_t sdkVersion() const { return sdk_version_.load(); }
  bool isRegistered(const std::string& serverId) const { return servers_.count(serverId) != 0; }

  class CallbackWrapper final : public IRUXServer, public std::enable_shared_from_this<CallbackWrapper> {
   public:
    CallbackWrapper(RUXServerProcV2* owner, std::string serverId) : owner_(owner), serverId_(std::move(serverId)) {}
    void SetInvalid();

    std::string GetServerId() override;
    void onRequest(const RUXServiceProto::RUXRequest& request) override;
    void onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult& result) override;
    void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest& status) override;
    void onSetEventCallback(const RUXServiceProto::RUXEvent& event) override;
    void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& change) override;
    void onSubscribeEventStatus(const RUXServiceProto::RUXEvent& event) override;
    void onNotifyEventResponse(const RUXServiceProto::RUXEventResponse& response) override;
    void onOobInfoCreatedResult(const SMGRParamProto::OnOobInfoCreatedResult&) override {}
    void onBlockSendResult(const std::string& serviceId, const std::string& clientId, int32_t sn,
                           int32_t code) override;
    void onBlockReceived(const RUXServiceProto::RUXBlock& block) override;

   private:
    // Under the mutex and while valid: sends one callback envelope; the send's result, 1 when
    // nothing was sent.
    int Send(int msgType, const std::string& payload);
    RUXServerProcV2* owner_;  // not owned
    std::mutex mutex_;
    bool valid_ = true;
    const std::string serverId_;
  };

 private:
  struct Request;
  static const Request kRequests[];

  void HandleRegisterRUXServer(const runtime::ipc::Message& msg);
  void HandleUnRegisterRUXServer(const runtime::ipc::Message& msg);
  void HandleStartAdvertising(const runtime::ipc::Message& msg);
  void HandleStopAdvertising(const runtime::ipc::Message& msg);
  void HandleResponse(const runtime::ipc::Message& msg);
  void HandleNotifyEvent(const runtime::ipc::Message& msg);
  void HandleAcceptInvitation(const runtime::ipc::Message& msg);
  void HandleAcceptConnection(const runtime::ipc::Message& msg);
  void HandleRejectConnection(const runtime::ipc::Message& msg);
  void HandleDisconnectClient(const runtime::ipc::Message& msg);
  void HandleSubscribeEventResult(const runtime::ipc::Message& msg);
  void HandleUpdateService(const runtime::ipc::Message& msg);
  void HandleServerSendBlock(const runtime::ipc::Message& msg);
  int GetRealConnLevel(int hasLevel, int level, const std::string& serverId, const std::string& serviceId);

  ServiceManagerV2* manager_;
  std::atomic<int32_t> sdk_version_{0};
  std::map<std::string, std::shared_ptr<CallbackWrapper>> servers_;  // loop thread only
  size_t refused_servers_ = 0;  // registrations refused at kMaxServers; loop thread only
};

}  // namespace rux
