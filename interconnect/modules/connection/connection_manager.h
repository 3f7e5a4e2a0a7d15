// The runtime's physical-link multiplexer. An app endpoint registers a soft bus (its handle on a
// link), asks for a link, and from then on receives the link's events. Soft buses that ask for the
// same link share one phy bus; the manager turns create, destroy, connect and disconnect requests
// into calls of the Wi-Fi governor and fans the governor's events out to every soft bus of the
// affected phy bus. Link type 1 is Wi-Fi; type 2 (Bluetooth) is declared and refused.
//
// Every request and every governor event runs as a task on the "Connection Thread", so link
// handling never runs concurrently with itself. Every soft bus gets one outcome per request, and a
// soft bus whose link failed leaves the tables.
#pragma once

#include <stdint.h>

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/wifi_link_config.h"
#include "governor/wifi/wifi_governor.h"

namespace rux {

struct PhyBusObject;

// The handle Register gives; the manager allocates and frees it.
struct SoftBusObject {
  SoftBusObject() {
    createOpt.link_type = 0;
    attachOpt.link_type = 0;
  }
  long softBusId = 0;  // from a counter: 1 to 2^31-1, never two live handles alike
  LinkCreateOption createOpt;
  LinkCreateOption attachOpt;
  class IConnectionCallback* callback = nullptr;  // not owned
  PhyBusObject* phyBus = nullptr;
};

struct PhyBusObject {
  long phyBusId = 0;
  ConnectionInfo info;
  std::list<SoftBusObject*> handles;  // in order of joining
};

// What a soft bus's owner implements; called only on the Connection Thread. Results are ignored.
class IConnectionCallback {
 public:
  virtual ~IConnectionCallback() = default;
  virtual int onLinkCreate(const ConnectionInfo& info, unsigned soft_bus_id) = 0;
  virtual int onLinkDestory(const ConnectionReason& reason, unsigned soft_bus_id) = 0;
  virtual int onLinkConnect(const ConnectionInfo& info, unsigned soft_bus_id) = 0;
  virtual int onLinkDisconnect(const ConnectionReason& reason, unsigned soft_bus_id) = 0;
  virtual int onLinkExcepted(const ConnectionReason& reason, unsigned soft_bus_id) = 0;
  virtual int onLinkTimeout(const ConnectionReason& reason, unsigned soft_bus_id) = 0;
};

class IConnection {
 public:
  virtual ~IConnection() = default;
  virtual SoftBusObject* Register(IConnectionCallback* cb) = 0;
  virtual bool Unregister(SoftBusObject* handle) = 0;
  virtual int Create(SoftBusObject* handle, const LinkCreateOption& options) = 0;
  virtual int Destory(SoftBusObject* handle) = 0;
  virtual int Connect(SoftBusObject* handle, const LinkCreateOption& options) = 0;
  virtual int Connect(SoftBusObject* handle) = 0;
  virtual int Disconnect(SoftBusObject* handle) = 0;
  virtual int IcmpPingAsync(SoftBusObject* handle, const std::function<int(bool)>& done, int timeout_ms,
                            int delay_ms) = 0;
  virtual int GetConnectionInfo(SoftBusObject* handle, ConnectionInfo* out) = 0;
  virtual bool IsValidSoftBusId(SoftBusObject* handle, long id) = 0;
  virtual int GetLinkType(SoftBusObject* handle) = 0;
  virtual std::string Dump(SoftBusObject* handle) = 0;
};

class ConnectionManager : public IConnection, public IWifiConnectionCallback {
 public:
  static ConnectionManager& GetInstance();

  // Binds the manager to the Wi-Fi governor; false when the governor's init failed.
  bool Init();
  // Only unbinds; tables and handles stay.
  bool Deinit();
  // Runs slot GetConnectionInfo of connection on the Connection Thread and waits for it; -1 when
  // that thread cannot be reached. Never call it on the Connection Thread.
  static int GetConnectionInfoAsyncAndWait(IConnection* connection, SoftBusObject* handle, ConnectionInfo* out);

  SoftBusObject* Register(IConnectionCallback* cb) override;
  bool Unregister(SoftBusObject* handle) override;
  int Create(SoftBusObject* handle, const LinkCreateOption& options) override;
  int Destory(SoftBusObject* handle) override;
  int Connect(SoftBusObject* handle, const LinkCreateOption& options) override;
  int Connect(SoftBusObject* handle) override;
  int Disconnect(SoftBusObject* handle) override;
  int IcmpPingAsync(SoftBusObject* handle, const std::function<int(bool)>& done, int timeout_ms,
                    int delay_ms) override;
  int GetConnectionInfo(SoftBusObject* handle, ConnectionInfo* out) override;
  bool IsValidSoftBusId(SoftBusObject* handle, long id) override;
  int GetLinkType(SoftBusObject* handle) override;
  std::string Dump(SoftBusObject* handle) override;

  void onCreate(const WifiLinkInfo& info, unsigned phy_bus_id) override;
  void onDestory(const ConnectionReason& reason, unsigned phy_bus_id) override;
  void onConnect(const WifiLinkInfo& info, unsigned phy_bus_id) override;
  void onDisconnect(const ConnectionReason& reason, unsigned phy_bus_id) override;
  void onExcepted(const ConnectionReason& reason, unsigned phy_bus_id) override;
  void onTimeout(const ConnectionReason& reason, unsigned phy_bus_id) override;

  // Tests: forgets the phy buses that no soft bus uses (their links were reset underneath).
  void DropIdlePhyBuses();
  // Tests: the number of soft buses in the table and of phy buses.
  size_t SoftBusCount();
  size_t PhyBusCount();

 private:
  ConnectionManager() = default;
  ~ConnectionManager() override;

  bool Post(std::function<void()> task);
  long genSoftbusId();  // mutex_ held
  unsigned genPhyBusId(const SoftBusObject* handle);
  int addSoftBus(SoftBusObject* handle);
  SoftBusObject* getHandleById(long id);
  bool deleteSoftBusById(long id);
  void deletePhyBusById(unsigned id);
  bool Enable(int type);
  bool Disable(int type);

  void CreateTask(SoftBusObject* handle, const LinkCreateOption& options);
  void ConnectTask(SoftBusObject* handle);
  void DisconnectTask(SoftBusObject* handle);
  void DestroyTask(SoftBusObject* handle);
  void OnCreateTask(const WifiLinkInfo& info, unsigned phy_bus_id);
  // onConnect (info set), onDisconnect and onDestory: to every soft bus of the phy bus.
  void FanOutTask(int kind, const WifiLinkInfo& info, const ConnectionReason& reason, unsigned phy_bus_id);
  // onExcepted and onTimeout: to every soft bus of the phy bus or whose options give its id.
  void EndLinkTask(bool timeout, const ConnectionReason& reason, unsigned phy_bus_id);
  // Checks shared by connect, disconnect: false after reporting the failure.
  bool CheckStationRequest(SoftBusObject* handle, const char* what);

  std::mutex mutex_;  // the tables, every phy bus's list, live_ids_, next_id_
  std::unordered_map<unsigned, PhyBusObject*> phy_buses_;
  std::map<long, SoftBusObject*> soft_buses_;  // in id order, the order events reach them
  std::set<long> live_ids_;  // ids of handles not yet freed
  long next_id_ = 1;
};

}  // namespace rux
