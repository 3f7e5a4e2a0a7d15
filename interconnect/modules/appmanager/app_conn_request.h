// The local app client's connection requests: which level a request goes to, every refusal it
// reports, how a soft access point started for a request continues or fails it, and the Wi-Fi
// channel of a group owner started before a request. The local app client owns one router and
// calls it from its request tasks on the App Thread; the router reaches the client through
// IConnRequestHost and the client's Wi-Fi link through IClientWifiLink.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "appmanager/remote_server_port.h"

namespace rux {

class AppBase;
class AppSuppSetting;

enum ConnRequestResult : int {
  kReqNoServer = -14,
  kReqLtkInvalid = -131,
  kReqBusy = -141,
  kReqStationTooOld = -144,
  kReqNeedsBasic = -151,
  kReqOtherRole = -152,
};

enum WlanPurpose : int { kWlanPurposeNone = 0, kWlanPurposeDesignatedInvite = 2, kWlanPurposeAdvancedAsClient = 5 };

class IConnRequestHost {
 public:
  virtual ~IConnRequestHost() = default;
  virtual std::shared_ptr<RemoteAppServer> GetRemoteAppServerByEndpointId(int endpointId) = 0;
  virtual std::shared_ptr<RemoteAppServer> LoadServerFromStorage(int endpointId) = 0;
  virtual void reportConnectionResultOfLevel(int endpointId, int level, uint32_t commType, int result,
                                             const EndpointPtr& ep) = 0;
  virtual void reportConnectionResult(const std::shared_ptr<RemoteAppServer>& server, int result) = 0;
  // The client's ConnectionResultCallback without endpoint or connection information.
  virtual void ConnectionResultCallback(int endpointId, int level, int result) = 0;
  virtual AppBase& ClientApp() = 0;
  virtual IGovernor* BtGovernor() = 0;
  virtual IGovernor* CoapGovernor() = 0;
  virtual int initialInviteStatus() = 0;     // 4: accepted
  virtual int designatedInviteStatus() = 0;  // 0: none running
};

// The soft-AP start codes of the Wi-Fi side as request results.
int MapSoftApStartCode(int code);
// 48 for a peer whose Wi-Fi Direct entry says 5 GHz, 1 for one that says otherwise, 48 when the
// peer has no such entry or no supported settings.
int ChooseGoChannelFor(const std::shared_ptr<AppSuppSetting>& remoteSupp);

class ConnRequestRouter {
  WifiRequestState own_;  // when the Wi-Fi link shares none
  WifiRequestState& state_;

 public:
  // The request fields below are the Wi-Fi link's shared record when it has one, so that what a
  // request sets is what the link's events read, and the reverse.
  ConnRequestRouter(uint16_t appId, IConnRequestHost* host, IClientWifiLink* wifi)
      : state_(wifi != nullptr && wifi->requestState() != nullptr ? *wifi->requestState() : own_),
        appId_(appId),
        host_(host),
        wifi_(wifi) {}

  void requestConnection(int endpointId, uint32_t commType, uint32_t commDataType, const std::vector<uint8_t>& prv);
  void requestConnectionOfLevel(int endpointId, uint32_t commType, uint32_t commDataType, int connLevel, int role,
                                const std::vector<uint8_t>& commData, uint16_t securityType);
  void handleRequestAdvancedConnectionAsStation(int endpointId, uint32_t commType, uint32_t commDataType,
                                                uint16_t securityType);
  void HandleSoftApStartedForRequestConnection(bool ok, int code);
  void continueRequestConnection();
  int ChooseGoChannel(int endpointId);

  bool& request_advanced_with_basic_ = state_.request_advanced_with_basic;
  bool& initial_invite_pending_ = state_.initial_invite_pending;
  int& link_role_ = state_.link_role;
  int& requested_endpoint_id_ = state_.requested_endpoint_id;
  int& req_station_ep_id_ = state_.req_station_ep_id;
  int& wlan_purpose_ = state_.wlan_purpose;
  bool& waiting_client_ = state_.waiting_client;

 private:
  // One connection request's fields, handed between the steps of a level request.
  struct LevelRequest {
    int endpointId;
    uint32_t commType;
    uint32_t commDataType;
    int role;
    std::string data;
    uint16_t securityType;
  };
  std::shared_ptr<RemoteAppServer> ServerForRequest(int endpointId, int connLevel, uint32_t commType);
  void RequestAdvanced(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server, const EndpointPtr& ep);
  void AnswerAdvancedWhileBusy(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server,
                               const EndpointPtr& ep, bool adv, bool stopped);
  void RequestAdvancedOverBasic(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server,
                                const EndpointPtr& ep);
  void RequestAdvancedWithoutBasic(const LevelRequest& req, const std::shared_ptr<RemoteAppServer>& server,
                                   const EndpointPtr& ep);
  // False, with the refusal reported, when the client has no Wi-Fi link to start one on.
  bool HaveWifiLink(int endpointId, uint32_t commType, const EndpointPtr& ep);

  uint16_t appId_;
  IConnRequestHost* host_;  // not owned
  IClientWifiLink* wifi_;   // not owned
};

}  // namespace rux
