// The runtime's GATT-like attribute layer. Every allowed app id has a fixed list of fourteen
// attributes (pairing, authentication, settings, payload, device information, RMI, ...); with the
// eight attributes that describe the device they are published as the local service on each
// governor (BLE, classic Bluetooth, CoAP) that an app's advertising asks for. Peers read and write
// them through the governors, which call this manager back (IAttributeCallback) on their own
// threads; the app endpoints reach the same attributes on peers through the peer-side operations.
//
// Attribute values travel as a 16-bit little-endian length n and n bytes; for attribute numbers
// 5, 6, 7, 10 and 11 the bytes are encrypted with the peer's key (unchanged while the peer's
// transport encryption is off). Every length in a peer's value is checked before it is used.
//
// Locking: one mutex guards the app tables, the governor pointers and the published flags. It is
// never held while an app object is called, except in OnConnectServiceResult, whose app callbacks
// must post their work and must not call back into the manager's locked operations.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attribute/app_callbacks.h"
#include "governor/igovernor.h"
#include "ipc/rux_constants.h"  // the common attributes' uuids (AttributeDefs)

namespace rux {

class AppBase;

enum AppAttributeId : uint16_t {
  APP_ATTRIBUTE_ID_APP_UUID = 1,
  APP_ATTRIBUTE_ID_APP_TEXT = 2,
  APP_ATTRIBUTE_ID_APP_NUMBER = 3,
  APP_ATTRIBUTE_ID_APP_BYTES = 4,
  APP_ATTRIBUTE_ID_SUPP_SETTING = 5,
  APP_ATTRIBUTE_ID_CURR_SETTING = 6,
  APP_ATTRIBUTE_ID_CLIENT_SETTING = 7,
  APP_ATTRIBUTE_ID_APP_PAIR = 8,
  APP_ATTRIBUTE_ID_CONNECT_MSG = 9,
  APP_ATTRIBUTE_ID_APP_STATUS = 10,
  APP_ATTRIBUTE_ID_PAYLOAD = 11,
  APP_ATTRIBUTE_ID_DEVICE_INFO = 12,
  APP_ATTRIBUTE_ID_APP_AUTH = 13,
  APP_ATTRIBUTE_ID_RMI = 0xBEEF,
};

// Disc-type bits of Update and RemoveAppServer.
constexpr uint32_t kDiscBitBle = 0x40;
constexpr uint32_t kDiscBitBt = 0x01;
constexpr uint32_t kDiscBitCoap = 0x02;
constexpr uint32_t kDiscBitFourth = 0x04;

// Results of handleAttributeRequest beyond 0 and -1.
constexpr int kAttrBadDeviceInfo = -4;
constexpr int kAttrNoAppServer = -19;
constexpr int kAttrNoRemoteClient = -22;

// The catalogue: the eight common attributes and, per allowed app id in ascending order, the
// fourteen app attributes, handles counted on from *next_handle in that order.
struct AttributeCatalogue {
  AttributeList common;
  std::map<uint16_t, AttributeList> apps;
};
AttributeCatalogue BuildAttributeCatalogue(uint32_t* next_handle);

struct AttrAdvertisingRequest {
  uint16_t appId = 0;
  uint32_t discBits = 0;
};

class AttributeManager : public IAttributeCallback {
 public:
  static AttributeManager* GetInstance();

  // Tests build their own over injected governors; the runtime uses the singleton, whose Init
  // takes the BLE, Bluetooth and CoAP governor singletons.
  AttributeManager();
  AttributeManager(IGovernor* ble, IGovernor* bt, IGovernor* coap);
  ~AttributeManager() override;
  AttributeManager(const AttributeManager&) = delete;
  AttributeManager& operator=(const AttributeManager&) = delete;

  void Init();
  void UnInit();
  void AddAppServer(uint16_t app_id, const std::shared_ptr<AppBase>& app);
  void AddAppClient(uint16_t app_id, const std::shared_ptr<AppBase>& app);
  void RemoveAppServer(uint16_t app_id);
  void RemoveAppClient(uint16_t app_id);
  void Update(const std::vector<AttrAdvertisingRequest>& requests);
  void setRmiInterceptor(IRmiInceptor* interceptor);
  std::shared_ptr<AppBase> getAppServer(uint16_t app_id);
  std::vector<uint8_t> getAppServerIds();

  // Peer-side operations over the peer's governor (the default one, or that of a level 1, 2, 4).
  int connectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer);
  int connectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer, uint32_t level);
  int disconnectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer);
  int disconnectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer, uint32_t level);
  std::vector<uint8_t> readAttribute(uint16_t app_id, const std::string& uuid, const std::shared_ptr<Endpoint>& peer);
  std::vector<uint8_t> readAttribute(uint16_t app_id, uint16_t number, const std::shared_ptr<Endpoint>& peer);
  std::vector<uint8_t> readAttribute(uint16_t app_id, uint16_t number, const std::shared_ptr<Endpoint>& peer,
                                     uint32_t level);
  int writeAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                     const std::shared_ptr<Endpoint>& peer);
  int writeAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                     const std::shared_ptr<Endpoint>& peer, uint32_t level);
  int notifyAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                      const std::shared_ptr<Endpoint>& peer);
  int setAttributeNotification(uint16_t app_id, uint16_t number, const std::shared_ptr<Endpoint>& peer, uint32_t level);

  // The tag of the manager's log lines; the operation of a read request (a write is 2).
  static constexpr const char* kLogTag = "AttrMngr";
  static constexpr int kOpRead = 1;

  // The value format.
  static bool isEncryptNeeded(uint32_t number);
  static std::shared_ptr<Attribute> makeAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                                                  const std::shared_ptr<Endpoint>& peer);
  static void setRawAttributeValue(const std::shared_ptr<Attribute>& attribute, const std::vector<uint8_t>& bytes);
  static void setTextAttributeValue(const std::shared_ptr<Attribute>& attribute, const std::string& text);
  static void setEncryptedAttributeValue(const std::shared_ptr<Attribute>& attribute, uint32_t number,
                                         const std::vector<uint8_t>& bytes, const std::shared_ptr<Endpoint>& peer);
  // Plain bytes: the framed bytes, decrypted for the peer when the number needs it; empty when the
  // value is empty, shorter than 2 bytes or shorter than its length says.
  static std::vector<uint8_t> getAttributeValue(const std::shared_ptr<Attribute>& attribute, uint32_t number,
                                                const std::shared_ptr<Endpoint>& peer);
  static std::vector<uint8_t> getRawAttributeValue(const std::shared_ptr<Attribute>& attribute);

  // Requests and notifications from the governors.
  void OnAttributeReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  int OnAttributeWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeDescriptorWriteRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeDescriptorReadRequest(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnAttributeNotification(std::shared_ptr<Attribute> attribute, std::shared_ptr<Endpoint> peer) override;
  void OnConnectServiceResult(int result, int conn_type, std::shared_ptr<Endpoint> peer) override;
  void OnWriteAttrResult(int, std::shared_ptr<Attribute>) override {}
  void OnReadAttrResult(int, std::shared_ptr<Attribute>) override {}
  void OnAttributeResult(int, std::shared_ptr<Attribute>) override {}

  int handleAttributeRequest(const std::shared_ptr<Attribute>& attribute, int operation,
                             const std::shared_ptr<Endpoint>& peer);
  void handleAttributeNotification(const std::shared_ptr<Attribute>& attribute, const std::shared_ptr<Endpoint>& peer);
  int handleRmiMsgIntercept(const std::shared_ptr<Attribute>& attribute, const std::shared_ptr<Endpoint>& peer);
  // Link kind handed to the interceptor: 1 Wi-Fi or Bluetooth address, else 2 DNS-SD IP, else 0.
  static int RmiLinkKind(const std::shared_ptr<Endpoint>& peer);

  // The local device's name and full id hash served to peers; the identity's own unless set
  // (drivers and tests run without a provisioned identity).
  void SetLocalDevice(const std::string& name, const std::string& id_hash);

  // Read-only views for tests and the benchmark.
  const AttributeList& commonAttributes() const { return common_; }
  const AttributeList* appAttributes(uint16_t app_id) const;
  uint32_t serverDiscBits(uint16_t app_id);
  bool blePublished();
  bool btPublished();

 private:
  // An app attribute request of a peer, and the objects it reaches: the app server, the peer's
  // remote app client there and the client's endpoint.
  struct AppAttrRequest {
    std::shared_ptr<Attribute> attribute;
    uint16_t number;
    bool read;
    std::shared_ptr<Endpoint> peer;  // the writer
    AppBase* app;
    ILocalAppServerCallback* server;
    AppBase* remote;
    IRemoteAppClientCallback* client;
    std::shared_ptr<Endpoint> clientPeer;
  };
  static int TakeDeviceInfo(const std::shared_ptr<Attribute>& attribute, ILocalAppServerCallback* server,
                            const std::shared_ptr<Endpoint>& peer);
  static int ServeAppAttribute(const AppAttrRequest& request);
  static int ServeSettingAttribute(const AppAttrRequest& request);
  // App attribute numbers run from 1 to 13.
  static bool ValidNumber(uint32_t number) { return number >= 1 && number <= 13; }
  static std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

  struct AppServerRecord {
    uint16_t appId = 0;
    uint32_t discBits = 0;
    std::weak_ptr<AppBase> app;
  };

  void BuildLists();
  IGovernor* GovernorOfBit(uint32_t bit) const;  // under lock_
  bool* PublishedOfBit(uint32_t bit);            // under lock_
  int WriteChecked(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                   const std::shared_ptr<Endpoint>& peer, uint32_t level);
  int handleCommonAttribute(const std::shared_ptr<Attribute>& attribute, int operation);
  int handleAppAttribute(const std::shared_ptr<Attribute>& attribute, uint16_t app_id, uint16_t number, int operation,
                         const std::shared_ptr<Endpoint>& peer);

  const bool injected_;
  IGovernor* injectedBle_ = nullptr;
  IGovernor* injectedBt_ = nullptr;
  IGovernor* injectedCoap_ = nullptr;

  IGovernor* bleGovernor_ = nullptr;
  IGovernor* btGovernor_ = nullptr;
  bool bleServiceAdded_ = false;
  bool btServiceAdded_ = false;
  bool coapServiceAdded_ = false;
  bool fourthServiceAdded_ = false;
  IGovernor* coapGovernor_ = nullptr;
  IGovernor* fourthGovernor_ = nullptr;
  AttributeList common_;
  std::map<uint16_t, AttributeList> apps_;
  std::map<uint16_t, AppServerRecord> servers_;
  std::map<uint16_t, std::weak_ptr<AppBase>> clients_;
  std::mutex lock_;
  std::atomic<IRmiInceptor*> interceptor_{nullptr};
  std::mutex deviceLock_;
  bool deviceSet_ = false;
  std::string deviceName_;
  std::string deviceIdHash_;
};

}  // namespace rux
