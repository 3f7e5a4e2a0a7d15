// The client implementation behind RUXClient: builds the IPC payloads of the client's requests,
// keeps the table of known services, owns the block sender and receiver, and turns the runtime's
// client messages into callbacks on the work thread. The handlers named after message types are
// called by the request builder on the runtime service's thread with the message's payload; those
// that reach the user copy the payload into a task for the work thread and return at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "package_slice.h"
#include "rux_client.h"

namespace rux {

constexpr const char* kSdkVersion = "2.10.57";
constexpr int kMinBlockApiLevel = 4;

class RUXClientImpl : public RUXImpl {
 public:
  RUXClientImpl(const std::string& client_id, RUXServiceFactoryBase* factory, RUXClient* facade,
                RUXProcessCallback* process_callback);
  ~RUXClientImpl() override;

  int RegisterRUX(RUXClientCallback* callback, const IdentifyParam& identity);
  void StartDiscovery(const StartDiscoveryParam& param);
  void StopDiscovery();
  std::shared_ptr<RUXService> ConnectService(const ConnectServiceParam& param);
  void AcceptConnection(const std::string& service_id);
  int SendBlock(const std::string& service_id, const std::string& data, BlockCompletion done);
  void SetBlockCallback(RecvBlockCallback callback);

  // Client messages, by type (the payload is the message's IPCParam bytes).
  int OnServiceFound(const std::string& payload);           // 8
  int OnServiceLost(const std::string& payload);            // 9
  int OnResponse(const std::string& payload);               // 10
  int OnNotifyEvent(const std::string& payload);            // 11
  int OnServiceConnectStatus(const std::string& payload);   // 12
  int OnInviteConnection(const std::string& payload);       // 13
  int OnInvitationAccepted(const std::string& payload);     // 14
  int OnDiscoveryResult(const std::string& payload);        // 20
  int OnSubscribeEventResult(const std::string& payload);   // 21
  int OnAccountChanged(const std::string& payload);         // 23
  int OnBlockReceived(const std::string& payload);          // 25
  int OnBlockResultReceived(const std::string& payload);    // 26

  RUXSendPackageSlice& block_sender() { return block_sender_; }
  RUXRecvPackageSlice& block_receiver() { return block_receiver_; }
  size_t ServiceCount();

 protected:
  void DoDestroy() override;

 private:
  void UnregisterRUX();
  // Runs handler(payload) on the work thread.
  int PostToWorkThread(void (RUXClientImpl::*handler)(const std::string&), const std::string& payload);
  void OnServiceFoundInWorkThread(const std::string& payload);
  void OnServiceLostInWorkThread(const std::string& payload);
  void OnNotifyEventInWorkThread(const std::string& payload);
  void OnServiceConnectStatusInWorkThread(const std::string& payload);
  void OnInviteConnectionInWorkThread(const std::string& payload);
  void OnInvitationAcceptedInWorkThread(const std::string& payload);
  void OnDiscoveryResultInWorkThread(const std::string& payload);
  void OnAccountChangedInWorkThread(const std::string& payload);
  // The table's object for the service, made by the factory when absent; null (logged) when the
  // factory is missing or refuses. Called under the table mutex.
  std::shared_ptr<RUXService> FindOrCreateLocked(const RUXServiceInfo& info, const char* who, const char* no_factory);

  RUXServiceFactoryBase* factory_;
  RUXClient* facade_;
  std::atomic<RUXClientCallback*> client_callback_{nullptr};
  std::atomic<void*> account_listener_{nullptr};  // no way to set one: always null
  std::map<std::string, std::shared_ptr<RUXService>> services_;
  std::mutex services_mutex_;
  std::atomic<int64_t> connect_start_ns_{0};
  RUXSendPackageSlice block_sender_;
  RUXRecvPackageSlice block_receiver_;
};

}  // namespace rux
