// The remote app server's port onto the running runtime: the attribute manager, the CoAP and
// Bluetooth governors, the device identity and the account module.
#pragma once

#include <mutex>
#include <string>

#include "appmanager/remote_server_port.h"

namespace rux {

class AttributeManager;
class BtGovernor;

class RuntimeRemoteServerPort : public IRemoteServerPort {
 public:
  static RuntimeRemoteServerPort& GetInstance();
  RuntimeRemoteServerPort() = default;
  // Tests: an attribute manager and governors of their own (null: the runtime's).
  RuntimeRemoteServerPort(AttributeManager* attrs, IGovernor* coap, BtGovernor* bt)
      : attrs_(attrs), coap_(coap), bt_(bt) {}

  int ConnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) override;
  int DisconnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) override;
  int SetNotification(uint16_t app, uint16_t attr, const EndpointPtr& ep, uint32_t level) override;
  int Write(uint16_t app, uint16_t attr, const Bytes& value, const EndpointPtr& ep, int level) override;
  Bytes Read(uint16_t app, uint16_t attr, const EndpointPtr& ep, int level) override;
  Bytes ReadUuid(uint16_t app, const std::string& uuid, const EndpointPtr& ep) override;
  IGovernor* Coap() override;
  IGovernor* Bt() override;
  void SetBtEpConnected(const std::string& shortIdHash, bool connected) override;
  void EnableHeartbeat(uint16_t app, const EndpointPtr& ep, std::weak_ptr<IConnectionEventCallback> cb,
                       std::shared_ptr<HeartbeatContxet> context) override;
  void DisableHeartbeat(uint16_t app, const std::string& ip, int major, int minor) override;
  std::string LocalName() override;
  std::string LocalIdHash() override;
  uint32_t LocalDeviceType() override;
  std::string PublicKey() override;
  std::string DeriveKey(const std::string& info, const std::string& extra, const std::string& peerKey) override;
  std::string DeriveKeyWithPublicKeys(bool ownFirst, const std::string& nonce, const std::string& extra,
                                      const std::string& peerKey) override;
  int VerifyStatus(const std::string& idHash) override;
  void SetVerifyStatus(const std::string& idHash, int status) override;
  bool LoggedIn() override;
  std::shared_ptr<IHandshakeClient> CreateHandshake(int verifyType) override;
  void RemoveSession(const std::string& sessionId) override;
  std::string Random(size_t count) override;

 private:
  AttributeManager& Attrs();
  BtGovernor& BtGov();

  AttributeManager* attrs_ = nullptr;
  IGovernor* coap_ = nullptr;
  BtGovernor* bt_ = nullptr;
  // The device name is made by running two commands; it is kept after the first that gives one.
  std::mutex name_mutex_;
  std::string name_;
};

}  // namespace rux
