// The local app server: the advertising side of one app registered in the server role. It keeps
// the app's advertising request (discovery types, comm type, data, a mode per discovery type) for
// the advertising manager's snapshot, turns the manager's per-type results into one report to the
// app, and keeps one remote app client per peer device that reaches the app's attributes, to which
// it forwards the app's accept, reject, disconnect and send requests (-14 when the endpoint has no
// client).
//
// Threads: the public operations run on the App Thread; getRemoteAppClient, addRemoteAppClient and
// findConnectedEndpoint on the governor threads through the attribute manager; advertisingResult on
// the advertising manager's caller. clients_mutex_ guards the client list only and is never held
// while a client or the app is called; the advertising flags are atomics.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_objects.h"
#include "attribute/app_callbacks.h"
#include "common/app_base.h"

#ifndef RUX_MAX_REMOTE_CLIENTS
#define RUX_MAX_REMOTE_CLIENTS 64
#endif

namespace rux {

class LocalAppServer;

// What the server needs of the object that stands for one connecting peer.
class IRemoteAppClient {
 public:
  virtual ~IRemoteAppClient() = default;
  // The object as the attribute manager sees it (an AppBase that takes the peer's attribute writes).
  virtual std::shared_ptr<AppBase> appBase() = 0;
  virtual std::shared_ptr<Endpoint> peer() const = 0;
  virtual void setAppCallback(IAppManagerCallback* cb) = 0;
  virtual void acceptConnection(bool trusted) = 0;
  virtual void rejectConnection() = 0;
  virtual void disconnect() = 0;
  virtual void sendPayload(const std::vector<uint8_t>& payload) = 0;
  virtual int sendRmiMessage(uint32_t discType, const std::vector<uint8_t>& message) = 0;
  // A local disconnect run at once on the calling thread: a connected peer is told and the app gets
  // onDisconnection.
  virtual void localDisconnect() = 0;
  virtual void clearAccountTrust() = 0;
  // Disconnected and no exchange under way: the entry may make room for a newcomer.
  virtual bool isIdle() const = 0;
};

// Makes the remote client of a new peer for a server; by default the protocol's RemoteAppClient.
using RemoteAppClientFactory = std::function<std::shared_ptr<IRemoteAppClient>(
    uint16_t appId, LocalAppServer* parent, const std::shared_ptr<Endpoint>& peer, IAppManagerCallback* cb)>;

class LocalAppServer : public AppBase,
                       public ILocalAppServer,
                       public ILocalAppServerCallback,
                       public std::enable_shared_from_this<LocalAppServer> {
 public:
  static constexpr size_t kMaxRemoteClients = RUX_MAX_REMOTE_CLIENTS;
  // Results reported to the app.
  enum Result : int {
    kStarted = 3,
    kStopped = 4,
    kAlreadyStarted = -5,
    kStartFailed = -7,
    kNotAdvertising = -12,
    kNoClient = -14,
  };

  // Makes sure the CoAP governor's heartbeat monitor runs unless heartbeat is false (tests).
  LocalAppServer(uint16_t appId, IAppManagerInnerCallback* inner, RemoteAppClientFactory factory = nullptr,
                 bool heartbeat = true);
  ~LocalAppServer() override;

  // IAppObject.
  void setAppUuid(const std::string& uuid) override { appUuid_ = uuid; }
  void setCallback(IAppManagerCallback* cb) override;
  uint32_t discType() const override { return discType_; }
  void onAccountChanged() override;
  void sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int sendRmiMessage(uint32_t endpointId, uint32_t discType, const std::vector<uint8_t>& message) override;

  // ILocalAppServer.
  void startAdvertising(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                        const std::string& privateData, uint16_t securityType) override;
  void stopAdvertising() override;
  void updateAdvertising(const std::vector<uint8_t>& data, bool replaceData, uint32_t discTypeMask, uint32_t advMode,
                         uint32_t value) override;
  void acceptConnection(uint32_t endpointId, bool trusted) override;
  void rejectConnection(uint32_t endpointId) override;
  void disconnectFromEndPoint(uint32_t endpointId) override;
  void disconnectFromEndPoint(uint32_t endpointId, uint32_t connLevel) override;
  void disconnectAllEndPointSync() override;
  void clearRemoteAppClients() override;
  bool isAdvertising() const override { return advertising_.load(); }
  std::vector<uint8_t> advData() const override { return advData_; }
  std::map<uint32_t, uint32_t> advModes() const override { return advModeByDiscType_; }
  void advertisingResult(int discType, int result) override;

  // ILocalAppServerCallback (the attribute manager).
  std::shared_ptr<AppBase> getRemoteAppClient(const std::shared_ptr<Endpoint>& peer) override;
  void addRemoteAppClient(const std::shared_ptr<Endpoint>& peer) override;
  std::shared_ptr<Endpoint> findConnectedEndpoint(const std::shared_ptr<Endpoint>& peer) override;
  void onConnectServiceResult(int, int, std::shared_ptr<Endpoint>) override {}

  // The client added for peer, or none when the list is full of clients that are not idle.
  std::shared_ptr<IRemoteAppClient> AddRemoteAppClient(const std::shared_ptr<Endpoint>& peer);
  // 16 fresh bytes from the DRBG for every pairing exchange.
  std::vector<uint8_t> getPairRandom();
  size_t RemoteClientCount();

 private:
  std::shared_ptr<IRemoteAppClient> FindByEndpointId(uint32_t endpointId);
  void Report(int code);
  void ReportConnectionResult(uint32_t endpointId, int result);

  IAppManagerInnerCallback* inner_;
  RemoteAppClientFactory factory_;
  std::mutex clients_mutex_;
  std::list<std::shared_ptr<IRemoteAppClient>> clients_;
  std::atomic<bool> advertising_{false};
  std::atomic<bool> startedReported_{false};
  std::atomic<uint32_t> failedDiscTypes_{0};
};

}  // namespace rux
