/*
 * Sends service manager commands to peer devices and hands received ones to their handlers. An
 * outgoing command is parked in a numbered request slot of the shared context and offered to a
 * chain of controllers by that number; the result handler later frees the slot and runs the
 * response's callback. Block data skips the slots and goes straight to the RPC controller.
 * Messages intercepted by the app manager are moved to the receive thread and given to the
 * controller of their type. init must run before anything is sent; the context's mutex guards the
 * slots and first-version peers, init_mutex_ the controllers.
 */
#include "rmi_framework/rmi_controller.h"

#include "appmanager/app_manager.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "rmi_framework/rmi_handlers.h"

namespace rux {
namespace rmi {

namespace {
constexpr const char* kRmiControllerTag = "SMGR_RMIController";
}  // namespace

// Gives shared copies of the pair and leaves the slot occupied; requestResultHandler is what frees
// it. The caller gets both pointers or neither, so testing one of them is enough.
std::pair<std::shared_ptr<SM_Request>, std::shared_ptr<SM_Response>> RmiContext::take(int id) {
  if (id < 0 || id >= kRequestSlots) return {};
  std::lock_guard<std::mutex> lock(mutex);
  if (!requests[id] || !responses[id]) return {};
  return {requests[id], responses[id]};
}

// Remembers where to send the answer for a first-version client, which sendV1Response looks up by
// client id. A repeated request from the same client replaces the address and restarts its age.
void RmiContext::rememberV1Peer(const std::string& clientId, const std::string& ip, int port) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = v1Requests.begin(); it != v1Requests.end();) {
    // Stale peers go first, so the size limit below costs a recent peer its entry only when too
    // many are really waiting.
    if (now - it->second.since > kV1PeerAge)
      it = v1Requests.erase(it);
    else
      ++it;
  }
  v1Requests[clientId] = V1Peer{ip, port, now};
  // The new entry is already in the map and carries the latest time, so it is the older ones that
  // give way. If the limit is exceeded by one, a single pass removes the longest-waiting peer.
  while (v1Requests.size() > kMaxV1Peers) {
    auto oldest = v1Requests.begin();
    for (auto it = v1Requests.begin(); it != v1Requests.end(); ++it)
      if (it->second.since < oldest->second.since) oldest = it;
    v1Requests.erase(oldest);
  }
}

RMIController& RMIController::GetInstance() {
  static RMIController instance;
  return instance;
}

RMIController::~RMIController() {
  // Runs before init_mutex_ is taken, so the release callback may call methods that lock it.
  if (ctx_.transports.release) ctx_.transports.release();
  std::lock_guard<std::mutex> lock(init_mutex_);
  rpc_.reset();
  chain_.reset();
}

int getCoapServerPort() { return RMIController::GetInstance().context().coapServerPort.load(); }

// Prepares the context first and builds the controllers last, because they are constructed with a
// reference to it. The RPC service is already started here, with DTLS on.
void RMIController::init(ServiceManagerV2* manager, IAppManager* apps, RmiTransports transports) {
  {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    // The search in sendControlCommand starts one past this value, so the first request after init
    // gets id 1 and slot 0 is used only after wrapping round.
    ctx_.lastRequestId = 0;
    for (int i = 0; i < kRequestSlots; ++i) {
      ctx_.requests[i].reset();
      ctx_.responses[i].reset();
    }
  }
  ctx_.resultHandler = [this](int rspCode, int requestId) { return requestResultHandler(rspCode, requestId); };
  ctx_.dispatch = [this](const std::string& payload, unsigned cmd) { return dispatchCommand(payload, cmd); };
  ctx_.appManager = apps;
  ctx_.serviceManager = manager;
  ctx_.transports = std::move(transports);
  FillHandlerTable(ctx_);
  if (apps != nullptr) apps->registerRmiInceptor(this);

  std::lock_guard<std::mutex> lock(init_mutex_);
  std::vector<std::unique_ptr<BaseController>> list;
  list.emplace_back(new IpCoapController(ctx_, true, true));
  list.emplace_back(new BtController(ctx_, true, true));
  // Has to stand before the next emplace_back, while the last element is still the BtController.
  // Only type 1 gets a controller; types 0 and 2 stay null and are turned away in
  // handleMsgIntercept. Moving the list afterwards moves the owning pointers, not the objects, so
  // this raw pointer still fits.
  controllersByType_ = {nullptr, list.back().get(), nullptr};
  list.emplace_back(new BaseController(ctx_, true, false));
  chain_ = buildControllerChain(std::move(list));
  rpc_.reset(new IpCoapControllerV2(ctx_));
  rpc_->start(true);
}

// Starts the RPC controller again with the given DTLS choice; before init it does nothing.
void RMIController::startRpcService(bool enableDtls) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (rpc_) rpc_->start(enableDtls);
}

void RMIController::deliverRpcInfo(const RmiLinkInfo& info) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (rpc_) rpc_->deliverRpcInfo(info);
}

// Returns a negative number if the command was not taken. Otherwise the value is what the
// controller chain gave back, and the outcome arrives later through requestResultHandler under the
// slot's id.
int RMIController::sendControlCommand(const LevelConnInfo& conn, const AgentEndpointInfo& peer, SM_Command cmd,
                                      const std::string& payload) {
  BaseController* head;
  {
    std::lock_guard<std::mutex> lock(init_mutex_);
    head = chain_.get();
  }
  if (head == nullptr) {
    RUX_LOGE(kRmiControllerTag, "RMIController is not init'ed");
    return -1;
  }
  if (!conn.connected) {
    RUX_LOGE(kRmiControllerTag, "endpoint %d is not connected", peer.app_endpoint_id);
    return -1;
  }
  // The payload is the apps' data: only its length is logged.
  RUX_LOGD(kRmiControllerTag, "%d data size %d", static_cast<int>(cmd), static_cast<int>(payload.size()));
  auto req = std::make_shared<SM_Request>();
  req->cmd = cmd;
  req->payload = payload;
  auto rsp = std::make_shared<SM_Response>();
  // One past the last valid slot, used as the mark for "none found".
  int id = kRequestSlots;
  {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    int candidate = ctx_.lastRequestId + 1;
    // Searches round the ring from the slot after the last one tried, at most one full turn. If
    // the last id was kRequestSlots - 1, the candidate wraps to 0. Starting further on each time
    // delays the reuse of an id, so a late result is less likely to meet a new request.
    for (int tries = 0; tries < kRequestSlots; ++tries) {
      const int index = candidate % kRequestSlots;
      ctx_.lastRequestId = index;
      if (!ctx_.requests[index] && !ctx_.responses[index]) {
        id = index;
        break;
      }
      candidate = index + 1;
    }
    RUX_LOGD(kRmiControllerTag, "find an available requet id %d", id);
    if (id == kRequestSlots) {
      RUX_LOGE(kRmiControllerTag, "Reach request limit %d", kRequestSlots);
      return -1;
    }
    RUX_LOGD(kRmiControllerTag, "put into list %d", id);
    ctx_.requests[id] = req;
    ctx_.responses[id] = rsp;
  }
  RUX_LOGD(kRmiControllerTag, "send request %d", id);
  // Called with the context's mutex free, because the result can come in before this returns and
  // requestResultHandler locks the same mutex.
  const int ret = head->dispatchTask(conn, peer, id);
  if (ret < 0) {
    RUX_LOGE(kRmiControllerTag, "None of the controller is available");
    // Nothing will report a result for this id: free it now, unless a result freed it already.
    std::shared_ptr<IRpcIpGovernor> governor;
    {
      std::lock_guard<std::mutex> lock(ctx_.mutex);
      // Comparing the pointer, not just testing for an occupied slot, matters: a result may have
      // freed the id and another thread may have put its own request there, which must not be
      // wiped.
      if (ctx_.requests[id] == req) {
        ctx_.requests[id].reset();
        ctx_.responses[id].reset();
        // The governor is swapped out under the lock but released after it, since the variable
        // lives in the outer block. Its destructor therefore cannot run with the mutex held.
        governor.swap(ctx_.rpcGovernors[id]);
      }
    }
    return -1;
  }
  RUX_LOGD(kRmiControllerTag, "sendControlCommand cmd %d, ret = %d", static_cast<int>(cmd), ret);
  return ret;
}

// Empties the slot under the lock and runs the callback after it, so the callback may send a new
// command, even into the same slot. A second result for the same id finds the slot empty and gets
// -1, unless a new request has taken it.
int RMIController::requestResultHandler(int rspCode, int requestId) {
  std::shared_ptr<SM_Request> req;
  std::shared_ptr<SM_Response> rsp;
  {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    if (requestId < 0 || requestId >= kRequestSlots || !ctx_.requests[requestId] || !ctx_.responses[requestId]) {
      RUX_LOGE(kRmiControllerTag, "Invalid requestId %d", requestId);
      return -1;
    }
    RUX_LOGI(kRmiControllerTag, "requestResultHandler: rsp_code=%d, rquestId=%d", rspCode, requestId);
    req = ctx_.requests[requestId];
    rsp = ctx_.responses[requestId];
    ctx_.requests[requestId].reset();
    ctx_.responses[requestId].reset();
  }
  if (!req || !rsp) {
    RUX_LOGE(kRmiControllerTag, "request %d not exist", requestId);
    return -2;
  }
  rsp->rspCode = rspCode;
  rsp->callback(requestId, rspCode);
  return 0;
}

int RMIController::dispatchCommand(const std::string& payload, unsigned cmd) {
  // The parameter is unsigned, so this one test also catches a negative number converted on the
  // way in.
  if (cmd >= kCommandCount) {
    RUX_LOGE(kRmiControllerTag, "cmd %u is out_of_range, ignore!", cmd);
    return -1;
  }
  return RunHandler(ctx_, payload, cmd);
}

// Answers a client that asked through the first-version protocol. For any other client it returns
// -1 and sends nothing.
int RMIController::sendV1Response(const RUXServiceProto::RUXResponse& response) {
  V1Peer peer;
  {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    auto it = ctx_.v1Requests.find(response.clientid());
    if (it == ctx_.v1Requests.end()) {
      RUX_LOGD(kRmiControllerTag, "Response: Not a V1 response");
      return -1;
    }
    peer = it->second;
    // Each remembered request is good for one answer. The entry is gone before the send, so a
    // failed send does not bring it back.
    ctx_.v1Requests.erase(it);
  }
  // No live connection stands behind this answer, so one is made up from the stored address. It
  // must be marked connected, or sendControlCommand would refuse it.
  LevelConnInfo conn;
  conn.remote_ip = peer.ip;
  conn.connected = true;
  AgentEndpointInfo endpoint;
  endpoint.quv_version = 0;  // nothing is encrypted for a first-version peer
  endpoint.rmi_port = peer.port;
  RUX_LOGD(kRmiControllerTag, "Response: Is v1 response, ip %s, port %d", response.ip().c_str(), response.port());
  return sendControlCommand(conn, endpoint, KRESPONSE, base64::encode(response.SerializeAsString()));
}

// The callback travels inside the request instead of a slot, so the slot limit does not apply
// here. When this method itself refuses with -1, the callback is not run and the return value is
// the only report.
int RMIController::sendBlock(const LevelConnInfo& conn, const AgentEndpointInfo& peer,
                             std::function<void(int)> callback, SM_Command cmd, const RUXServiceProto::RUXBlock& block) {
  std::string bytes = block.SerializeAsString();
  if (!conn.connected) {
    RUX_LOGE(kRmiControllerTag, "endpoint %d is not connected", peer.app_endpoint_id);
    return -1;
  }
  auto req = std::make_shared<SM_Request>();
  req->cmd = cmd;
  req->payload = std::move(bytes);
  req->callback = std::move(callback);
  IpCoapControllerV2* rpc;
  {
    std::lock_guard<std::mutex> lock(init_mutex_);
    rpc = rpc_.get();
  }
  if (rpc == nullptr) {
    RUX_LOGE(kRmiControllerTag, "RMIController is not init'ed");
    return -1;
  }
  const int r = rpc->sendBlockData(conn, peer, block.clientid() + block.serviceid(), req);
  if (r < 0) RUX_LOGE(kRmiControllerTag, "None of the controller is available");
  return r;
}

// Returns at once and handles the message on the receive thread. The lambda holds a share of the
// payload, so the bytes outlive the caller's own pointer.
void RMIController::intercept(uint8_t controllerType, int flag, std::shared_ptr<const std::vector<uint8_t>> payload) {
  base::threading::CThreadManager::GetInstance().PostCaught(
      base::threading::kRmiReceiveThread, kRmiControllerTag,
      [this, controllerType, flag, payload] { handleMsgIntercept(controllerType, flag, payload); });
}

void RMIController::handleMsgIntercept(uint8_t controllerType, int,
                                       const std::shared_ptr<const std::vector<uint8_t>>& payload) {
  RUX_LOGI(kRmiControllerTag, "%s: controller_type %u, payload size %d", "handleMsgIntercept", controllerType,
           payload ? static_cast<int>(payload->size()) : 0);
  if (!payload || payload->empty()) {
    RUX_LOGE(kRmiControllerTag, "Incorrect payload");
    return;
  }
  // Keeps the index inside controllersByType_, which has entries 0 to 2.
  if (controllerType > 2) {
    RUX_LOGE(kRmiControllerTag, "%s, invalid controller type", "handleMsgIntercept");
    return;
  }
  BaseController* controller;
  {
    std::lock_guard<std::mutex> lock(init_mutex_);
    controller = controllersByType_[controllerType];
  }
  if (controller == nullptr) {
    RUX_LOGW(kRmiControllerTag, "not supported controller_type yet %u", controllerType);
    return;
  }
  controller->handleMsgRecived(*payload);
}

int RMIController::send(const LevelConnInfo& level, const AgentEndpointInfo& peer, int type,
                        const std::string& payload) {
  // The type is signed here, so both ends are checked before the cast to SM_Command.
  if (type < 0 || type >= static_cast<int>(kCommandCount)) {
    RUX_LOGE(kRmiControllerTag, "cmd %d is out_of_range, ignore!", type);
    return -1;
  }
  return sendControlCommand(level, peer, static_cast<SM_Command>(type), payload);
}

int RMIController::sendMessage(const LevelConnInfo& level, const AgentEndpointInfo& peer,
                               std::function<void(int)> done, int command, const std::string& message) {
  RUXServiceProto::RUXBlock block;
  // The command is tested first, so a message of another kind is never parsed as a block.
  // Whichever test fails, done is dropped without being called.
  if ((command != SEND_BLOCK_FROM_CLIENT && command != SEND_BLOCK_FROM_SERVER) || !block.ParseFromString(message)) {
    RUX_LOGE(kRmiControllerTag, "cmd %d is not a block, ignore!", command);
    return -1;
  }
  return sendBlock(level, peer, std::move(done), static_cast<SM_Command>(command), block);
}

// Repacks the fields into the form the RPC controller takes. If init has not run yet,
// deliverRpcInfo drops the information without an error.
void RMIController::transmitRPCIpGovernorInfo(const RpcIpGovernorInfo& info) {
  RmiLinkInfo link;
  link.role = info.role;
  link.connStat = info.connStat;
  link.ltk = info.ltk;
  link.ip = info.ip;
  link.rmiPort = info.rmi_port;
  link.communicationId = info.communication_Identification_;
  deliverRpcInfo(link);
}

}  // namespace rmi
}  // namespace rux
