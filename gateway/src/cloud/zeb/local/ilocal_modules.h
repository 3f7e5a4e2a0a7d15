// The faces of the registry of local peers on the hub: device events to copy to the interested
// peers (iLocalEvent), the peers' own requests (iLocalMsg), and both with the product-id table
// (iLocalModules).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velk {

// Bind addresses of the peers that can register interest in devices.
enum eLocalPeer : int {
  kPeerHomekit = 8,
  kPeerAutomation = 16,
  kPeerBridge = 32,
  kPeerCentral = 128,
};

class iLocalEvent {
 public:
  virtual ~iLocalEvent() = default;
  // "local.add_dev" to the interested peers with "ttl" 0.
  virtual void reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                               const std::string& zbVersion, const std::string& fwVersion) = 0;
  virtual void reportDeleteDevice(const std::string& did, const std::string& model) = 0;
  // "local.add_dev" with an empty firmware version and "ttl" 1 when the device is not alive.
  virtual void reportAddDevice(const std::string& did, const std::string& model, const std::string& mac,
                               const std::string& zbVersion, bool alive) = 0;
  // A copy of a device report with a new "id" and "_to" set to the interested peers.
  virtual void onReport(const std::string& did, const std::string& model, const nlohmann::json& msg, bool flag) = 0;
  // Asks the peers what they had registered (after every hub connection).
  virtual void queryAll() = 0;
};

class iLocalMsg {
 public:
  virtual ~iLocalMsg() = default;
  // `address` is the asking peer's bind address ("_from"), -1 when absent.
  virtual void registerDevice(int id, int address, const nlohmann::json& params) = 0;
  virtual void unregisterDevice(int id, int address, const nlohmann::json& params) = 0;
  virtual void getDeviceList(int id, int address) = 0;
};

class iLocalModules : public iLocalEvent, public iLocalMsg {
 public:
  virtual void initialize() = 0;
  // The product id of a model, -1 when the table does not know it.
  virtual int pid(const std::string& model) = 0;
  // Whether the peer of kind `kind` (a bind address) wants this device; 0 for any other kind.
  virtual int isRegistered(const std::string& did, const std::string& model, int kind) = 0;
};

}  // namespace velk
