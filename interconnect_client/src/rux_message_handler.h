// The request builder: turns the client library's operations into IPC envelopes for the runtime
// (one-way, or synchronous calls with a 10 s limit whose reply carries an integer or a text) and,
// as the message handler installed in the runtime service, routes each client-class message to
// the client registered under the message's client id.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "runtime_service.h"

namespace rux {

class RUXClientImpl;

// Reads the reply of a call: 0 with the value when the message is a reply (msg_mode 2) whose
// payload parses as the value message; -1 otherwise ("ParseResponse error").
int ParseResponse(const runtime::ipc::Message& message, int& value);
int ParseResponse(const runtime::ipc::Message& message, std::string& value);

// Message types of the client class (1) and the basic-information class (4).
enum ClientMsgType : int {
  kRegisterClient = 1,
  kUnregisterClient = 2,
  kStartDiscovery = 3,
  kStopDiscovery = 4,
  kConnectService = 6,
  kOnServiceFound = 8,
  kOnServiceLost = 9,
  kOnResponse = 10,
  kOnEvent = 11,
  kOnConnectServiceResponse = 12,
  kOnInviteConnection = 13,
  kOnInvitationAccepted = 14,
  kClientAcceptConnection = 18,
  kOnDiscoveryResult = 20,
  kOnSubscribeEventResult = 21,
  kEventResponse = 22,
  kOnAccountChanged = 23,
  kClientBlock = 24,
  kOnBlock = 25,
  kOnBlockSendResult = 26,
};
enum ServerMsgType : int { kServerBlock = 20 };
enum BasicInfoMsgType : int { kGetRuntimeVersion = 2, kGetRuntimeApiLevel = 3 };

constexpr long kCallTimeoutMs = 10000;

class RUXMessageHandler final : public RUXMessageHandlerCallback {
 public:
  static RUXMessageHandler* GetInstance();

  bool Accept(const runtime::ipc::Message& message) override;
  void Dispatch(const runtime::ipc::Message& message) override;

  int RegisterRUXClient(const std::string& client_id, const std::string& payload, RUXClientImpl* client);
  int UnregisterRUXClient(const std::string& client_id);
  int StartDiscoveryRUX(const std::string& client_id, const std::string& payload);
  int StopDiscoveryRUX(const std::string& client_id, const std::string& payload);
  int ConnectService(const std::string& client_id, const std::string& payload);
  int ClientAcceptConnection(const std::string& client_id, const std::string& payload);
  void EventResponse(const std::string& client_id, const std::string& payload);
  int ClientSendBlock(const std::string& client_id, const std::string& payload);
  int ServerSendBlock(const std::string& client_id, const std::string& payload);
  // Drops the dispatch entry of client_id when it names client (a client freed without Destroy).
  void ForgetClient(const std::string& client_id, RUXClientImpl* client);
  std::string GetRuntimeVersion();
  int GetRuntimeApiLevel();

  ~RUXMessageHandler() override;

 private:
  RUXMessageHandler();
  runtime::ipc::Message Build(int msg_class, int msg_type, const std::string& client_id, const std::string& payload);
  int CallInt(runtime::ipc::Message& request, int& value);
  int SendOneWay(const runtime::ipc::Message& request);
  void ClientProcess(const runtime::ipc::Message& message);

  std::map<std::string, RUXClientImpl*> client_callbacks_map_;
  std::mutex client_mutex_;
  std::map<std::string, void*> service_callbacks_map_;  // the server side's; always empty here
  std::mutex service_mutex_;
};

}  // namespace rux
