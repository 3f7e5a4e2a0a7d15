/*
 * Sends RPC messages through CoAP clients kept by peer identity, and hands the requests its server
 * receives to one process-wide handler. An outgoing message goes through rpcp_ to DoSendMsg, which
 * finds or makes the client; an incoming one enters at OnRequest and is decoded and handled on
 * rpsp_. StartService chooses plain or DTLS and rebuilds both sides when that changes, while
 * DeliverRpcInfo keeps the server's PSK table and the clients in step with the links.
 * clients_lock_ guards the client map and server_lock_ the server pointer.
 */
#include "transport/rpcasynccoapgovernor/rpc_async_coap_governor.h"

#include "RpcCoapAsyncProto.pb.h"
#include "base/log/rux_log.h"
#include "ipc/rux_constants.h"
#include "transport/rpcasynccoapgovernor/peer_rules.h"

namespace rux {
namespace rpcasynccoapgovernor {
namespace {

constexpr const char* kRpcAsyncCoapGovernorTag = "RpcAsyncCoapGovernor";
constexpr const char* kPath = "rux_request";

// The RMI handler: one per process, set by StartService and never cleared.
std::mutex g_handler_lock;
RpcMessageHandler rux_rpc_v2_serivce_handler;

// Returns a copy, so the handler runs without g_handler_lock held and StartService can replace it
// meanwhile.
RpcMessageHandler CurrentHandler() {
  std::lock_guard<std::mutex> guard(g_handler_lock);
  return rux_rpc_v2_serivce_handler;
}

}  // namespace

RpcAsyncCoapGovernor& RpcAsyncCoapGovernor::GetInstance() {
  static RpcAsyncCoapGovernor instance;
  return instance;
}

RpcAsyncCoapGovernor::RpcAsyncCoapGovernor() {
  Init();
}

RpcAsyncCoapGovernor::~RpcAsyncCoapGovernor() {
  DeInit();
}

// The gate opens only after rpcp_ has started, so RunOnSender cannot post to it earlier.
void RpcAsyncCoapGovernor::Init() {
  rpcp_.SetName("RPCP");
  rpsp_.SetName("RPSP");
  rpcp_.Start();
  {
    std::lock_guard<std::mutex> guard(rpcp_gate_);
    rpcp_open_ = true;
  }
  rpsp_.Start();
}

// Runs once; the destructor's call after an explicit one does nothing. The gate closes first so
// that nothing is posted to a stopping rpcp_, and the clients go after rpcp_ has stopped, so one
// made by a last queued send is destroyed too.
void RpcAsyncCoapGovernor::DeInit() {
  if (deinit_done_) return;
  deinit_done_ = true;
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "DeInit");
  {
    std::lock_guard<std::mutex> guard(rpcp_gate_);
    rpcp_open_ = false;
  }
  // Tasks queued before the stop still run; completions from here on run in place.
  rpcp_.Stop();
  rpsp_.Stop();
  StopAllCoapClient();
  StopCoapServer();
}

// Checks and posts under one lock, so DeInit cannot close the gate between the two.
void RpcAsyncCoapGovernor::RunOnSender(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(rpcp_gate_);
    if (rpcp_open_) {
      rpcp_.PostTask(std::move(task), std::string());
      return;
    }
  }
  // Runs on the caller's thread and outside the lock, because the task may itself call RunOnSender
  // and rpcp_gate_ is not recursive.
  task();
}

int RpcAsyncCoapGovernor::CurrentPort() const {
  return mCurrentEnablDtls ? ports::kAsyncRpcCoapDtlsPort : ports::kAsyncRpcCoapPort;
}

// A null handler leaves the earlier one in place and does not stop the service from starting.
int RpcAsyncCoapGovernor::StartService(bool enableDtls, RpcMessageHandler handler) {
  if (handler) {
    std::lock_guard<std::mutex> guard(g_handler_lock);
    rux_rpc_v2_serivce_handler = std::move(handler);
  } else {
    RUX_LOGW(kRpcAsyncCoapGovernorTag, "msgHandler is null");
  }
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "enableDtls = %d,  mCurrentEnablDtls = %d", enableDtls, mCurrentEnablDtls.load());
  // A repeated call in the same mode has replaced the handler by now and leaves server and clients
  // running.
  if (started_ && enableDtls == mCurrentEnablDtls) return 0;
  mCurrentEnablDtls = enableDtls;
  started_ = true;
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "mCurrentEnablDtls = %d", enableDtls);
  // Clients are made for one mode and its port, so none may outlive a change of mode; DoSendMsg
  // makes new ones when needed.
  StopAllCoapClient();
  StopCoapServer();
  return StartCoapServer(mCurrentEnablDtls);
}

int RpcAsyncCoapGovernor::StartCoapServer(bool dtls) {
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "StartCoapServer");
  std::lock_guard<std::mutex> guard(server_lock_);
  if (!server_) server_ = std::make_shared<AsyncCoapServer>();
  if (server_->IsRunning()) {
    RUX_LOGI(kRpcAsyncCoapGovernorTag, "coap server already exists");
    return 0;
  }
  if (dtls) {
    RUX_LOGI(kRpcAsyncCoapGovernorTag, "%s, enable dtls", "StartCoapServer");
    // Has to come before Init, which makes the endpoint.
    server_->EnableDtls();
  }
  if (server_->Init(ports::kAsyncRpcCoapPort, ports::kAsyncRpcCoapDtlsPort) != 0) {
    // The failed server is dropped, so the next start begins with a fresh object.
    server_.reset();
    RUX_LOGE(kRpcAsyncCoapGovernorTag, "coap server init failed!");
    return -3;
  }
  // Set before the thread starts, so the first request already finds its receiver.
  server_->SetResqCallback(this);
  server_->StartThread();
  return 0;
}

void RpcAsyncCoapGovernor::StopCoapServer() {
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "StopCoapServer");
  std::lock_guard<std::mutex> guard(server_lock_);
  if (!server_) return;
  // Destory stops the server's thread while server_lock_ is held, so OnRequest, which runs on that
  // thread, must not take this lock.
  server_->Destory();
  server_.reset();
}

void RpcAsyncCoapGovernor::AddServerPsk(const std::string& identity, const std::string& key) {
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "AddServerPsk");
  std::lock_guard<std::mutex> guard(server_lock_);
  // The table lives in the server: with no server the key is not kept, and a new server starts
  // with an empty table.
  if (server_) server_->AddDtlsPsk(identity, key);
}

void RpcAsyncCoapGovernor::DelServerPsk(const std::string& identity) {
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "DelServerPsk");
  std::lock_guard<std::mutex> guard(server_lock_);
  if (server_) server_->DelDtlsPsk(identity);
}

void RpcAsyncCoapGovernor::DeliverRpcInfo(const RpcIpGovernorInfo& info) {
  // Derived by the same function as in DoSendMsg, so a disconnect finds the client that a send
  // created.
  std::string identity = PeerIdentity(info.communication_Identification_);
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "%s, role = %d, connStatus = %d, communication_Identification_ = %s",
           "DeliverRpcInfo", info.role, info.connStat, PeerTag(identity).c_str());
  std::string key = PeerKey(info.ltk);
  switch (info.connStat) {
    case kConnected:
      // Only the server learns the pair's key; the client comes with the first message.
      if (mCurrentEnablDtls) AddServerPsk(identity, key);
      break;
    case kDisconnected:
      StopCoapClient(identity, info.ip, CurrentPort());
      if (mCurrentEnablDtls) DelServerPsk(identity);
      break;
    default:
      RUX_LOGW(kRpcAsyncCoapGovernorTag, "%s, no such conn status", "DeliverRpcInfo");
      break;
  }
}

std::shared_ptr<AsyncCoapClient> RpcAsyncCoapGovernor::StartCoapClient(const std::string& identity,
                                                                       const std::string& key,
                                                                       const std::string& ip, int port) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "%s, identity = %s, remote ip = %s, port = %d", "StartCoapClient",
           PeerTag(identity).c_str(), ip.c_str(), port);
  auto endpoint = std::make_shared<CoapEndpoint>();
  endpoint->name = identity;
  endpoint->ip = ip;
  endpoint->port = port;
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "create coap client by (%s)", PeerTag(endpoint->key()).c_str());
  // The client hands its tasks back through RunOnSender. The lambda holds a bare this, which is
  // why DeInit destroys the clients while the governor still exists.
  auto client = std::make_shared<AsyncCoapClient>(endpoint, [this](std::function<void()> task) {
    RunOnSender(std::move(task));
  });
  // The other methods look clients up by identity, so endpoint->key() must equal it for them to
  // find this one. A client already in the slot is shut down before it is replaced.
  auto& slot = clients_[endpoint->key()];
  if (slot) slot->Destory();
  slot = client;
  if (mCurrentEnablDtls) client->EnableDtls(true, identity, key);
  client->Init();
  return client;
}

// Only the identity selects a client; address and port are ignored. The shared pointer keeps the
// client alive for the caller even if another thread takes it out of the map.
std::shared_ptr<AsyncCoapClient> RpcAsyncCoapGovernor::GetCoapClient(const std::string& identity,
                                                                     const std::string&, int) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  auto it = clients_.find(identity);
  if (it == clients_.end()) {
    RUX_LOGI(kRpcAsyncCoapGovernorTag, "not found coap client by %s", PeerTag(identity).c_str());
    return nullptr;
  }
  return it->second;
}

// The address and port serve the log line only. An identity without a client is no error.
void RpcAsyncCoapGovernor::StopCoapClient(const std::string& identity, const std::string& ip, int port) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "%s, identify = %s, remote ip = %s, port = %d", "StopCoapClient",
           PeerTag(identity).c_str(), ip.c_str(), port);
  RUX_LOGI(kRpcAsyncCoapGovernorTag, "remove coap client by key = %s", PeerTag(identity).c_str());
  auto it = clients_.find(identity);
  if (it == clients_.end()) return;
  it->second->Destory();
  clients_.erase(it);
}

void RpcAsyncCoapGovernor::StopAllCoapClient() {
  RUX_LOGD(kRpcAsyncCoapGovernorTag, "StopAllCoapClient");
  std::lock_guard<std::mutex> guard(clients_lock_);
  for (auto& entry : clients_) entry.second->Destory();
  clients_.clear();
}

// The result 1 says only that the message was handed over; the outcome comes through the
// completion. The closure owns copies of its arguments, since it may run after the caller has
// returned.
int RpcAsyncCoapGovernor::SendMsg(const std::string& identity, const std::string& ltk, std::string ip, uint32_t,
                                  uint32_t cmd, std::string payload, CompletionCallback completion) {
  RunOnSender([this, identity, ltk, ip = std::move(ip), cmd, payload = std::move(payload),
               completion = std::move(completion)] { DoSendMsg(identity, ltk, ip, cmd, payload, completion); });
  return 1;
}

bool RpcAsyncCoapGovernor::DoSendMsg(const std::string& communication_id, const std::string& ltk,
                                     const std::string& ip, uint32_t cmd, const std::string& payload,
                                     const CompletionCallback& completion) {
  // Without a completion nothing is sent, as there would be no way to report the outcome.
  if (!completion) {
    RUX_LOGE(kRpcAsyncCoapGovernorTag, "send_callback is null!");
    return false;
  }
  std::string identity = PeerIdentity(communication_id);
  int port = CurrentPort();
  auto client = GetCoapClient(identity, ip, port);
  // The ltk and ip count only here, when a client is made. Later messages to the same identity
  // reuse that client, whatever values they bring.
  if (!client) client = StartCoapClient(identity, PeerKey(ltk), ip, port);
  RpcCoapAnyncProto::RpcCoapAsyncRequest request;
  request.set_cmd(static_cast<int32_t>(cmd));
  // An empty payload leaves the field unset; the request then carries just the command.
  if (!payload.empty()) request.set_data(payload);
  RUX_LOGD(kRpcAsyncCoapGovernorTag, "%s, send message size = %zu", "DoSendMsg", payload.size());
  std::string bytes = request.SerializeAsString();
  if (client->AsyncRequest(kPath, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(bytes.size()), completion) != 0) {
    RUX_LOGE(kRpcAsyncCoapGovernorTag, "async request failed!");
    // SendMsg has already returned 1, so a refusal by the client can reach the caller only through
    // the completion.
    completion(kSendRefused, 0, std::string());
    return false;
  }
  return true;
}

// Called on the server's thread, so it only checks and posts; a slow handler then does not hold up
// the CoAP loop.
void RpcAsyncCoapGovernor::OnRequest(std::shared_ptr<RequestMessage> request) {
  if (!request) {
    RUX_LOGW(kRpcAsyncCoapGovernorTag, "%s, request is null", "OnRequest");
    return;
  }
  if (!CurrentHandler()) {
    RUX_LOGE(kRpcAsyncCoapGovernorTag, "rux_rpc_v2_serivce_handler is null");
    return;
  }
  // fetch_add returns the count before the addition. With kMaxPendingDeliveries waiting, the next
  // request sees that number, takes its own addition back and is dropped.
  if (pending_deliveries_.fetch_add(1) >= kMaxPendingDeliveries) {
    pending_deliveries_.fetch_sub(1);
    RUX_LOGW(kRpcAsyncCoapGovernorTag, "message id = 0x%x dropped: %d deliveries wait for the handler",
             request->last_mid, kMaxPendingDeliveries);
    return;
  }
  // Capturing the shared pointer keeps the request's data alive until the task has run.
  rpsp_.PostTask(
      [this, request] {
        // Given back before the handler runs, so the limit covers deliveries that wait and not the
        // one being handled.
        pending_deliveries_.fetch_sub(1);
        RpcCoapAnyncProto::RpcCoapAsyncRequest message;
        if (!message.ParseFromString(request->data)) {
          // Answered 2.04 already; nothing the handler could use.
          RUX_LOGW(kRpcAsyncCoapGovernorTag, "message id = 0x%x of %zu bytes does not decode, dropped",
                   request->last_mid, request->data.size());
          return;
        }
        RUX_LOGI(kRpcAsyncCoapGovernorTag, "received message id = 0x%x, cmd = %d , data size = %lu", request->last_mid,
                 message.cmd(), static_cast<unsigned long>(message.data().size()));
        // Fetched again, because StartService may have replaced the handler while this delivery
        // was queued.
        auto handler = CurrentHandler();
        if (handler) handler(message.data(), static_cast<uint32_t>(message.cmd()));
      },
      std::string());
}

// Gives the port the server really took, which may differ from CurrentPort when that one was busy;
// 0 means no running server.
int RpcAsyncCoapGovernor::ServerPort() {
  std::lock_guard<std::mutex> guard(server_lock_);
  return server_ && server_->IsRunning() ? server_->port() : 0;
}

size_t RpcAsyncCoapGovernor::ServerPskCount() {
  std::lock_guard<std::mutex> guard(server_lock_);
  return server_ ? server_->PskCount() : 0;
}

size_t RpcAsyncCoapGovernor::ClientCount() {
  std::lock_guard<std::mutex> guard(clients_lock_);
  return clients_.size();
}

// The same lookup as GetCoapClient without its log line; null when the identity has no client.
std::shared_ptr<AsyncCoapClient> RpcAsyncCoapGovernor::FindClient(const std::string& identity) {
  std::lock_guard<std::mutex> guard(clients_lock_);
  auto it = clients_.find(identity);
  return it == clients_.end() ? nullptr : it->second;
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
