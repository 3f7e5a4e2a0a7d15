// The CoAP governor: the runtime's GATT-like attribute model over IP. The local attribute table is
// published as resources of a CoAP server on UDP port 56666 (the next free of five higher ports
// when busy); peers find, read and write the attributes, switch notifications, and post batches of
// operations to the protocol entry "32" (or "256").
//
// libcoap is not thread-safe, so one thread owns it: "COSR" runs the server loop and every request
// handler, and every change to the server's resources made from another thread is posted to it
// and wakes it through an eventfd. A caller that registers resources waits for the loop to have
// made them (no handler ever sees a half-made one) but holds no governor lock meanwhile, and the
// loop never waits on a caller. The task thread "coapgov serv" runs the work posted with
// RunOnGovernorThread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/base_thread.h"
#include "governor/igovernor.h"
#include "transport/rpcipgovernor/coap_message.h"
#include "transport/rpcipgovernor/coap_slice_processing.h"

struct coap_context_t;
struct coap_resource_t;
struct coap_session_t;
struct coap_pdu_t;
struct coap_string_t;

namespace rux {

// One registered resource name; resource is set by the loop thread once the resource exists.
struct CoapUriResouce {
  std::string name;
  coap_resource_t* resource = nullptr;
  bool requested = false;  // its creation is posted to the loop thread
  int reserved = 0;
  std::vector<uint8_t> reservedData;
};

class CoapGovernor : public IGovernor {
 public:
  static constexpr int kServerPort = 56666;
  static constexpr int kPortRetries = 5;
  // Resource types of RegisterUriSource.
  static constexpr int kWriteSource = 1;
  static constexpr int kNotifySource = 2;
  static constexpr int kProtocolEntry = 3;
  // Target attribute id of a heartbeat in a protocol-entry batch.
  static constexpr int kHeartbeatAttrId = 0x0FFF;

  static CoapGovernor& GetInstance();

  // Tests make their own; the runtime uses the singleton.
  CoapGovernor();
  ~CoapGovernor() override;
  CoapGovernor(const CoapGovernor&) = delete;
  CoapGovernor& operator=(const CoapGovernor&) = delete;

  bool IsAvailable() override { return available_; }
  int Init() override;
  int DeInit() override;
  void Destroy() override;
  void SetAttributeCallback(IAttributeCallback* callback) override { callback_ = callback; }
  void SetAdvertisingCallback(IAdvertisingCallback*) override {}
  void SetDiscoveryCallback(IDiscoveryCallback*) override {}
  int AddService() override;
  int RemoveService() override;
  int AddAttribute(std::shared_ptr<Attribute> attribute) override;
  int RemoveAttribute(std::shared_ptr<Attribute> attribute) override;
  int AddAttributeList(AttributeList attributes) override;
  int RemoveAttributeList(AttributeList attributes) override;
  // Operations towards a peer's server come with the per-peer client; until then they fail.
  int NotifyAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int ConnectService(uint16_t, std::shared_ptr<Endpoint>) override;
  int Reserved19() override { return governor_result::kOk; }
  int ReadAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int WriteAttribute(std::shared_ptr<Attribute>, std::shared_ptr<Endpoint>) override;
  int DisconnectService(uint16_t, std::shared_ptr<Endpoint>) override;
  int StartAdvertising(AdvDataPtr) override { return governor_result::kOk; }
  int UpdateAdvertising(AdvDataPtr) override { return governor_result::kOk; }
  int StopAdvertising() override { return governor_result::kOk; }
  int StartDiscovery(AdvDataPtr) override { return governor_result::kOk; }
  int UpdateDiscovery(AdvDataPtr) override { return governor_result::kOk; }
  int StopDiscovery() override { return governor_result::kOk; }
  int GetDiscType() override { return QUV_DISC_TYPE_NONE; }
  int GetConnType() override { return COAP; }

  int GetServerPort() const { return port_; }
  // 1 with a listening endpoint and the loop thread running, else 0 (nothing left behind).
  int StartCoapServer();
  void RunOnGovernorThread(std::function<void()> task);

  std::shared_ptr<Attribute> FindLocalAttribute(const std::string& uuid);
  std::shared_ptr<Attribute> GetAttributeFromLocalGattServerByHandle(uint32_t handle);

  void RegisterUriSource(const std::string& name, int type);
  void DeregisterUriSource(const std::string& name);
  void DeregisterAllUriSource();
  // Whether a resource of that name exists on the server now (a test's view of the table).
  bool HasUriSource(const std::string& name);

  // The handlers' work on plain messages (public for the fuzz targets and the benchmark): the
  // response to send for a request from peer_address:peer_port, the query joined with "&".
  void HandleAttrFindRequest(const coap::Message& request, const std::string& query, const std::string& peer_address,
                             int peer_port, coap::Message* response);
  void HandleAttrReadRequest(const coap::Message& request, const std::string& query, const std::string& peer_address,
                             int peer_port, coap::Message* response);
  void HandleAttrWriteRequest(const coap::Message& request, const std::string& resource_name,
                              const std::string& query, const std::string& peer_address, int peer_port,
                              coap::Message* response);
  void attrNotifySetHandle(const coap::Message& request, const std::string& resource_name, const std::string& query,
                           const std::string& peer_address, int peer_port, coap::Message* response);
  void OnRequestProtoMessagesHandle(const coap::Message& request, const std::string& resource_name,
                                    const std::string& peer_address, int peer_port, coap::Message* response);

 private:
  using LoopTask = std::function<void(coap_context_t*)>;

  void CoapServerRun();
  // Runs the task on the loop thread (at once when called there) and waits for it; with no loop
  // running, runs it with a null context.
  void RunOnLoop(LoopTask task);
  void RunLoopTasks(coap_context_t* context);
  void AddAttrRead(coap_context_t* context);
  void AddAttrFind(coap_context_t* context);
  bool AddUriResource(coap_context_t* context, const std::shared_ptr<CoapUriResouce>& record, int type);
  bool IsLoopThread() const;
  std::shared_ptr<Endpoint> MakeRequester(const std::string& address, const std::string& port);
  int DispatchWrite(const std::string& role, int handle, const std::string& data, const std::string& address,
                    const std::string& port);

  // libcoap's handler form: the governor comes from the context's app data.
  static void OnFind(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnRead(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnWrite(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnNotifySet(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*);
  static void OnProtoEntry(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                           coap_pdu_t*);

  std::atomic<int> port_{kServerPort};
  coap_context_t* context_ = nullptr;  // written only while the loop thread is not running
  std::thread serverThread_;
  std::atomic<std::thread::id> loopThreadId_{};
  int wakeFd_ = -1;

  std::mutex localAttrLock_;
  std::map<std::string, std::shared_ptr<Attribute>> localAttributes_;
  std::mutex remoteAttrLock_;
  std::map<std::shared_ptr<Endpoint>, std::vector<std::shared_ptr<Attribute>>> remoteAttributes_;
  std::mutex resourceLock_;
  std::map<std::string, std::shared_ptr<CoapUriResouce>> resources_;
  std::mutex lifeLock_;  // Init against DeInit

  std::mutex loopTaskLock_;
  std::vector<LoopTask> loopTasks_;
  bool loopRunning_ = false;  // under loopTaskLock_: tasks are taken and wakeFd_ is open

  std::atomic<bool> quit_{false};
  std::atomic<bool> available_{false};
  std::atomic<IAttributeCallback*> callback_{nullptr};
  base::threading::CBaseThread taskThread_;
  std::shared_ptr<CoapSliceProcessing> sliceProcessor_;
};

}  // namespace rux
