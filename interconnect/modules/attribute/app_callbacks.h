// What the attribute manager calls on the app objects and on the remote-method layer (its RMI
// controller implements IRmiInceptor and is handed in through the app manager). The local app
// server and client and the remote app client are rux::AppBase objects that also implement these
// interfaces; the manager finds them with dynamic_cast, so an app object that lacks one is treated
// as absent. Every callback runs on the governor thread that carried the peer's request and must
// post its work instead of blocking.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

namespace rux {

// What the app manager calls for each RMI message received on an attribute channel.
class IRmiInceptor {
 public:
  virtual ~IRmiInceptor() = default;
  // controllerType: 1 a Bluetooth endpoint, 2 an IP endpoint, 0 unknown; flag is not read.
  virtual void intercept(uint8_t controllerType, int flag, std::shared_ptr<const std::vector<uint8_t>> payload) = 0;
};

class AppBase;
class Attribute;
class Endpoint;

// The peer's own connection object in a local app server: the attribute entry points.
class IRemoteAppClientCallback {
 public:
  virtual ~IRemoteAppClientCallback() = default;
  virtual void OnPairMsgWritten(const std::vector<uint8_t>& bytes) = 0;
  virtual std::vector<uint8_t> OnPairMsgRead() = 0;
  virtual std::vector<uint8_t> onAuthRead(int unused) = 0;
  virtual void onAuthWritten(const std::vector<uint8_t>& bytes) = 0;
  virtual void OnConnectMsgReceived(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) = 0;
  virtual void OnPayloadReceived(const std::vector<uint8_t>& bytes) = 0;
  // The raw device-information text the peer wrote (already applied to its endpoint).
  virtual void deviceInfo(const std::vector<uint8_t>& bytes, std::shared_ptr<Endpoint> peer) = 0;
};

class ILocalAppServerCallback {
 public:
  virtual ~ILocalAppServerCallback() = default;
  // The remote app client (an AppBase that implements IRemoteAppClientCallback) that stands for
  // the peer, or none.
  virtual std::shared_ptr<AppBase> getRemoteAppClient(const std::shared_ptr<Endpoint>& peer) = 0;
  virtual void addRemoteAppClient(const std::shared_ptr<Endpoint>& peer) = 0;
  // The stored endpoint of a connected client that is the same device as peer, or none.
  virtual std::shared_ptr<Endpoint> findConnectedEndpoint(const std::shared_ptr<Endpoint>& peer) = 0;
  virtual void onConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) = 0;
};

class ILocalAppClientCallback {
 public:
  virtual ~ILocalAppClientCallback() = default;
  // The remote app server (an AppBase) that stands for the peer, or none.
  virtual std::shared_ptr<AppBase> getRemoteAppServer(const std::shared_ptr<Endpoint>& peer) = 0;
  // The attribute carries the plain (decrypted) value.
  virtual void AttrNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) = 0;
  virtual void onConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) = 0;
};

}  // namespace rux
