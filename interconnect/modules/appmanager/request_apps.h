// The runtime's app objects in this build: the request side of the local app server and client.
// They keep what an app asked for (advertising or discovering, its discovery types, data and
// advertising modes), report every request change to the app manager and answer the app with the
// results the request rules give (already discovering, not advertising, stopped). Remote peers,
// connections and the radio side are not part of this build, so every request that needs a peer
// finds none and is answered as for an unknown endpoint.
//
// Like the full objects, they run on the App Thread only; sendRmiMessage, on any thread, touches
// no state.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "appmanager/app_objects.h"

namespace rux {

class RequestAppServer final : public ILocalAppServer {
 public:
  RequestAppServer(uint16_t appId, IAppManagerInnerCallback* inner) : app_id_(appId), inner_(inner) {}

  void setAppUuid(const std::string& uuid) override { uuid_ = uuid; }
  void setCallback(IAppManagerCallback* cb) override { callback_ = cb; }
  uint32_t discType() const override { return disc_type_; }
  void onAccountChanged() override {}
  void sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int sendRmiMessage(uint32_t, uint32_t, const std::vector<uint8_t>&) override { return -1; }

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
  void clearRemoteAppClients() override {}
  bool isAdvertising() const override { return advertising_; }
  std::vector<uint8_t> advData() const override { return adv_data_; }
  std::map<uint32_t, uint32_t> advModes() const override { return adv_modes_; }

 private:
  void Report(int code);
  void NoPeer(const char* op, uint32_t endpointId);

  const uint16_t app_id_;
  IAppManagerInnerCallback* inner_;
  IAppManagerCallback* callback_ = nullptr;
  std::string uuid_;
  uint32_t disc_type_ = 0;
  uint32_t comm_setting_ = 0;
  bool advertising_ = false;
  std::vector<uint8_t> adv_data_;
  std::map<uint32_t, uint32_t> adv_modes_;
};

class RequestAppClient final : public ILocalAppClient {
 public:
  RequestAppClient(uint16_t appId, IAppManagerInnerCallback* inner) : app_id_(appId), inner_(inner) {}

  void setAppUuid(const std::string& uuid) override { uuid_ = uuid; }
  void setCallback(IAppManagerCallback* cb) override { callback_ = cb; }
  uint32_t discType() const override { return disc_type_; }
  void onAccountChanged() override {}
  void sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) override;
  int sendRmiMessage(uint32_t, uint32_t, const std::vector<uint8_t>&) override { return -1; }

  void startDiscovery(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType, uint32_t dataType,
                      uint16_t securityType) override;
  void stopDiscovery() override;
  void requestConnection(uint32_t endpointId, const std::vector<uint8_t>& data) override;
  void requestConnectionOfLevel(uint32_t endpointId, uint32_t commType, uint32_t dataType, uint32_t connLevel,
                                uint32_t linkRole, const std::vector<uint8_t>& data, uint16_t securityType) override;
  void inviteConnection(const RUXServiceProto::InviteParam& param) override;
  void abortInvitation(const RUXServiceProto::InviteParam& param) override;
  void acceptConnection(uint32_t endpointId, bool trusted, uint32_t connLevel) override;
  void rejectConnection(uint32_t endpointId, uint32_t connLevel) override;
  void disconnectFromEndPoint(uint32_t endpointId) override;
  void disconnectFromEndPoint(uint32_t endpointId, uint32_t connLevel, uint32_t reason) override;
  void disconnectAllEndPoint() override {}
  void destroy() override { callback_ = nullptr; }
  void clearAppServers() override {}
  bool isDiscovering() const override { return discovering_; }

 private:
  void ReportDiscovery(int code);
  // A connection result for an endpoint without a remote server: -14.
  void NoServer(int endpointId);

  const uint16_t app_id_;
  IAppManagerInnerCallback* inner_;
  IAppManagerCallback* callback_ = nullptr;
  std::string uuid_;
  uint32_t disc_type_ = 0;
  uint32_t comm_type_ = 0;
  uint32_t comm_data_type_ = 0;
  bool discovering_ = false;
};

}  // namespace rux
