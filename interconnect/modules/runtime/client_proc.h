// The request processor of message class 1: requests of client applications, which discover
// services, connect to them, send them requests and blocks and subscribe to their events. It calls
// the service manager and answers some requests at once with an int.
//
// For every client id registered on this connection it keeps one CallbackWrapper, the client's
// IRUXClient: the service manager and the client agent call it on their threads, and it sends
// class-1 callback envelopes on this connection under its own mutex until it is made invalid
// (unregister, or the connection gone). Every request naming a client id not registered on this
// connection is refused, and so are requests, blocks and event responses whose own client id is
// not the envelope's: one connection cannot act for another's client. A client id longer than 8
// characters is refused at registration, since responses are routed by an 8-character id, and so
// is any registration past RUX_PIPE_CLIENT_APPS on one connection or past
// RUX_PIPE_CLIENT_APPS_TOTAL on all connections together. Past that total, room for
// RUX_PIPE_CLIENT_APPS_SPARE more is kept for the processes (told apart by the peer's credentials)
// that hold fewer than RUX_PIPE_CLIENT_APPS on all their connections: one process that opens many
// connections and fills the total leaves every client that registers one or a few apps served.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/sdk_client.h"
#include "service_manager/rux_callbacks.h"

#ifndef RUX_PIPE_CLIENT_APPS
#define RUX_PIPE_CLIENT_APPS 16
#endif
#ifndef RUX_PIPE_CLIENT_APPS_TOTAL
#define RUX_PIPE_CLIENT_APPS_TOTAL 1024
#endif
#ifndef RUX_PIPE_CLIENT_APPS_SPARE
#define RUX_PIPE_CLIENT_APPS_SPARE 256
#endif

namespace rux {

class ServiceManagerV2;

class RUXClientProcV2 : public RUXMessageHandlerBase {
 public:
  static constexpr int kMsgClass = 1;
  static constexpr size_t kMaxClientIdLength = 8;
  // Client apps one connection may register: each holds a wrapper here and an agent in the
  // manager (about 1.3 KB together), and a real client process registers one or a few.
  static constexpr size_t kMaxClients = RUX_PIPE_CLIENT_APPS;
  // And all connections together, whatever number of connections the descriptor limit allows.
  static constexpr size_t kMaxClientsTotal = RUX_PIPE_CLIENT_APPS_TOTAL;
  // Past that, kept for processes holding fewer than kMaxClients: a real client registers one or a
  // few, so a process that fills the total cannot keep them out.
  static constexpr size_t kSpareClients = RUX_PIPE_CLIENT_APPS_SPARE;

  explicit RUXClientProcV2(SDKClient* client, ServiceManagerV2* manager = nullptr);
  ~RUXClientProcV2() override;
  bool CanHandle(const runtime::ipc::Message& msg) override { return msg.msg_class() == kMsgClass; }
  void HandleMessage(const runtime::ipc::Message& msg) override;

  int32_t sdkVersion() const { return sdk_version_.load(); }
  bool isRegistered(const std::string& clientId) const { return clients_.count(clientId) != 0; }

  class CallbackWrapper final : public IRUXClient, public std::enable_shared_from_this<CallbackWrapper> {
   public:
    CallbackWrapper(std::string clientId, std::string secondaryId, RUXClientProcV2* owner)
        : owner_(owner), clientId_(std::move(clientId)), secondaryId_(std::move(secondaryId)) {}
    void SetInvalid();

    std::string GetClientId() override { return clientId_; }
    std::string GetSecondaryId() override { return secondaryId_; }
    void onDiscoveryResult(int32_t code) override;
    void onServiceFound(const RUXServiceProto::RUXService& service) override;
    void onServiceLost(const std::string& serviceId) override;
    void onResponse(const RUXServiceProto::RUXResponse& response) override;
    void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse& status) override;
    void onInviteConnection(int32_t code, const std::string& inviteStr) override;
    void onInvitationAccepted(const RUXServiceProto::RUXService& service) override;
    void onEvent(const RUXServiceProto::RUXEvent& event) override;
    void onAccountChanged(const RUXServiceProto::OnAccountChangeResult& change) override;
    void onSubscribeEventResult(const RUXServiceProto::RUXEventResult& result) override;
    void onBlockSendResult(const std::string& serviceId, int32_t sn, int32_t code) override;
    void onBlockReceived(const RUXServiceProto::RUXBlock& block) override;

   private:
    // Runs body(send) under the mutex while valid; send builds and sends one callback envelope and
    // returns the send's result.
    template <class Body>
    void Deliver(Body&& body);
    int Send(int msgType, const std::string& payload);
    RUXClientProcV2* owner_;  // not owned
    std::mutex mutex_;
    bool valid_ = true;
    const std::string clientId_;
    const std::string secondaryId_;
  };

 private:
  struct Request;
  static const Request kRequests[];

  // The envelope's client id is registered here; logged when not.
  bool Registered(const runtime::ipc::Message& msg);
  // The client id a request, block or event response carries is the envelope's.
  bool SameClient(const runtime::ipc::Message& msg, const std::string& carried, const char* what);

  void HandleRegisterClient(const runtime::ipc::Message& msg);
  void HandleUnregisterClient(const runtime::ipc::Message& msg);
  void HandleStartDiscovery(const runtime::ipc::Message& msg);
  void HandleStopDiscovery(const runtime::ipc::Message& msg);
  void HandleRequest(const runtime::ipc::Message& msg);
  void HandleConnectService(const runtime::ipc::Message& msg);
  void HandleSetEventCallback(const runtime::ipc::Message& msg);
  void HandleInviteConnection(const runtime::ipc::Message& msg);
  void HandleAbortInvitation(const runtime::ipc::Message& msg);
  void HandleDisconnectService(const runtime::ipc::Message& msg);
  void HandleAcceptConnection(const runtime::ipc::Message& msg);
  void HandleEventResponse(const runtime::ipc::Message& msg);
  void HandleClientSendBlock(const runtime::ipc::Message& msg);
  void HandleRejectConnection(const runtime::ipc::Message& msg);
  void HandleAcceptOrReject(const runtime::ipc::Message& msg, bool accept);
  int GetRealConnLevel(int hasLevel, int level, const std::string& clientId, const std::string& serviceId);

  ServiceManagerV2* manager_;
  std::atomic<int32_t> sdk_version_{0};
  std::map<std::string, std::shared_ptr<CallbackWrapper>> clients_;  // loop thread only
  size_t refused_clients_ = 0;  // registrations refused at kMaxClients; loop thread only
  // The peer's process, as the pipe's credentials gave it when this connection was made.
  int peer_pid_ = -1;
};

}  // namespace rux
