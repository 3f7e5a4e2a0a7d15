// What a remote app server reaches outside itself, as three small interfaces so that the server
// can be built and driven alone: the peer port (attribute operations on the peer, the governors,
// the heartbeat and the local identity), the owner (the local app client that reports to the app
// and holds the app's settings) and the client's Wi-Fi link operations.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "appmanager/wifi_link_server.h"
#include "common/connection_event.h"

namespace rux {

class AppBase;
class Endpoint;
class IGovernor;
class RemoteAppServer;
struct AppConnectionInfo;
struct AppEndPointInfo;

using EndpointPtr = std::shared_ptr<Endpoint>;
using Bytes = std::vector<uint8_t>;

// One account handshake of the connecting side (the device identity's handshake session).
class IHandshakeClient {
 public:
  virtual ~IHandshakeClient() = default;
  virtual std::string sessionId() = 0;
  virtual bool Prepare() = 0;
  // False when the session has no message to give.
  virtual bool ClientHello(Bytes* out) = 0;
  // Parses the server's message and checks it; the certificate record it carries goes to cn and
  // expiry (empty when it has none). 0 on success, -149 when the server check failed.
  virtual int AuthServer(const Bytes& serverMessage, std::string* cn, std::string* expiry) = 0;
  virtual bool ClientAuth(Bytes* out) = 0;
  virtual std::string Key() = 0;
  virtual void MarkVerified(const std::string& idHash) = 0;
};

class IRemoteServerPort {
 public:
  virtual ~IRemoteServerPort() = default;
  // Attribute operations on the peer; level 0 (or a negative one for reads and writes) goes
  // through the endpoint's default governor. Writes return 0 on success.
  virtual int ConnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) = 0;
  virtual int DisconnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) = 0;
  virtual int SetNotification(uint16_t app, uint16_t attr, const EndpointPtr& ep, uint32_t level) = 0;
  virtual int Write(uint16_t app, uint16_t attr, const Bytes& value, const EndpointPtr& ep, int level) = 0;
  virtual Bytes Read(uint16_t app, uint16_t attr, const EndpointPtr& ep, int level) = 0;
  virtual Bytes ReadUuid(uint16_t app, const std::string& uuid, const EndpointPtr& ep) = 0;
  // Governors (process-wide, never owned).
  virtual IGovernor* Coap() = 0;
  virtual IGovernor* Bt() = 0;
  virtual void SetBtEpConnected(const std::string& shortIdHash, bool connected) = 0;
  virtual void EnableHeartbeat(uint16_t app, const EndpointPtr& ep, std::weak_ptr<IConnectionEventCallback> cb,
                               std::shared_ptr<HeartbeatContxet> context) = 0;
  virtual void DisableHeartbeat(uint16_t app, const std::string& ip, int major, int minor) = 0;
  // The local identity.
  virtual std::string LocalName() = 0;
  virtual std::string LocalIdHash() = 0;
  virtual uint32_t LocalDeviceType() = 0;
  virtual std::string PublicKey() = 0;
  virtual std::string DeriveKey(const std::string& info, const std::string& extra, const std::string& peerKey) = 0;
  virtual std::string DeriveKeyWithPublicKeys(bool ownFirst, const std::string& nonce, const std::string& extra,
                                              const std::string& peerKey) = 0;
  virtual int VerifyStatus(const std::string& idHash) = 0;
  virtual void SetVerifyStatus(const std::string& idHash, int status) = 0;
  virtual bool LoggedIn() = 0;
  virtual std::shared_ptr<IHandshakeClient> CreateHandshake(int verifyType) = 0;
  virtual void RemoveSession(const std::string& sessionId) = 0;
  // count bytes from a cryptographic random source.
  virtual std::string Random(size_t count) = 0;
};

// The local app client that owns the server.
class IRemoteServerOwner {
 public:
  virtual ~IRemoteServerOwner() = default;
  virtual void reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result,
                                      const AppEndPointInfo* info) = 0;
  virtual void ConnectionResultCallback(int endpointId, const AppEndPointInfo* info, int level,
                                        const AppConnectionInfo* connInfo, int result) = 0;
  virtual void OnRequestConnectDisconnected(const std::shared_ptr<RemoteAppServer>& server) = 0;
  // The client app's settings, comm types and comm data type.
  virtual AppBase& ClientApp() = 0;
};

// The local client's Wi-Fi link operations that connection requests of the ADVANCED level and the
// soft-AP request of AUTO need. The local app client implements it.
class IClientWifiLink {
 public:
  virtual ~IClientWifiLink() = default;
  // A soft access point for a request of this endpoint; false when it cannot start.
  virtual bool StartSoftApBeforeRequest(int endpointId) = 0;
  virtual void StartSoftApBeforeAdvancedRequest(int endpointId) = 0;
  virtual void RequestAdvancedAsGroupClient(int endpointId, uint32_t commType, uint32_t commDataType,
                                            uint16_t securityType) = 0;
  // Starts a designated invitation's WLAN (group owner role 2, channel 0); the start result.
  virtual int StartDesignatedInvite(const EndpointPtr& ep) = 0;
  virtual int DostartWlan(int linkRole, const std::string& localIdHash) = 0;
  virtual int startedRole() = 0;  // the last started WLAN role
  virtual int linkRole() = 0;     // the role of the last ADVANCED request
  virtual bool wlanStopped() = 0;
  // The request state the Wi-Fi side shares with the connection requests; null when it keeps none.
  virtual WifiRequestState* requestState() { return nullptr; }
};

}  // namespace rux
