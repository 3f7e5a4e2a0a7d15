// What the local app client's Wi-Fi side asks of a remote app server, and the request state that
// the client's connection requests and its Wi-Fi side share. Kept apart from both so that the
// remote app server and the request logic can name them without the Wi-Fi side's headers.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace rux {

class AppCurrSetting;
class AppSuppSetting;
class Endpoint;

class IWifiLinkServer {
 public:
  virtual ~IWifiLinkServer() = default;
  virtual std::shared_ptr<Endpoint> getEndpoint() const = 0;
  virtual void HandleWifiConnectResultForAdvancedConnection(bool connected, const std::string& localIp,
                                                            const std::string& peerIp, bool wasInvited) = 0;
  virtual void LocalDisconnectAdvancedConnection(int reason) = 0;
  // A station joined (or left) the soft access point started before a connection request: its
  // MAC (empty when the link did not report one) and its IP.
  virtual void OnSoftApClientConnectionChanged(bool connected, const std::string& mac, const std::string& ip) = 0;
  // The same for a mirror app peer of protocol 1.2; store keeps the peer as trusted.
  virtual void OnV1SoftApClientStatusChanged(bool connected, const std::string& localIp, const std::string& peerIp,
                                             bool store, int commType) = 0;
  virtual void RequestAdvancedConnection(uint32_t commTypes, uint32_t commDataType, uint16_t securityType) = 0;
  // The invitation marker: the server's invitation status 1 and its endpoint's invite ability.
  virtual void MarkAdvancedRequest(bool inviteAbility) = 0;
  virtual bool IsInAdvancedConnectSession() const = 0;
  virtual void DisconnectRequestService() = 0;
  virtual std::shared_ptr<AppSuppSetting> getRemoteSuppSetting() = 0;
  virtual std::shared_ptr<AppCurrSetting> getRemoteCurrSetting() = 0;
};
using WifiLinkServerPtr = std::shared_ptr<IWifiLinkServer>;

// One record of the request state, written by the connection requests and by the Wi-Fi side
// (App Thread only): a request that waits for a soft access point, continues after it, joins as
// a client, or continues an accepted initial invitation.
struct WifiRequestState {
  int wlan_purpose = 0;
  int requested_endpoint_id = -1;  // the request that waits for a soft access point
  int req_station_ep_id = -1;      // the ADVANCED request this device joins as a client for
  int link_role = 0;               // of the last ADVANCED request; 1: this device joins
  bool waiting_client = false;     // the soft access point is up and waits for the peer
  bool request_advanced_with_basic = false;
  bool initial_invite_pending = false;  // an accepted initial invitation waits for its request
};

}  // namespace rux
