// The transport controllers of remote method invocation: CoAP on IP (first in the chain),
// Bluetooth through the app manager, the end of the chain, and the asynchronous CoAP controller
// that carries blocks.
#include <exception>

#include "appmanager/app_manager.h"
#include "base/log/rux_log.h"
#include "rmi_framework/rmi_controller.h"
#include "rmi_framework/rmi_encryptors.h"
#include "rmi_framework/rmi_handlers.h"

namespace rux {
namespace rmi {

namespace {
constexpr const char* kControllerBaseTag = "SMGR_BaseController";
constexpr const char* kBtTag = "SMGR_BtController";
constexpr const char* kIpTag = "SMGR_IpCoapController";
constexpr const char* kIpV2Tag = "SMGR_IpCoapControllerV2";
// Passed to SendRequest as the time to wait for the peer's answer.
constexpr int kRequestWaitSeconds = 2;
}  // namespace

std::unique_ptr<BaseController> buildControllerChain(std::vector<std::unique_ptr<BaseController>> list) {
  RUX_LOGD(kControllerBaseTag, "call build with stack size %d", static_cast<int>(list.size()));
  std::unique_ptr<BaseController> head;
  // Works from the back, since each controller takes ownership of the one behind it. A list A, B,
  // C becomes A owning B owning C, with A returned; an empty list gives null.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    (*it)->setNext(std::move(head));
    head = std::move(*it);
  }
  return head;
}

// A controller that does not override this fails each request, which makes dispatchTask move on to
// the next one.
int BaseController::virtualTask(const LevelConnInfo&, const AgentEndpointInfo&, int) { return -1; }

void BaseController::handleMsgRecived(const std::vector<uint8_t>&) {}

int BaseController::dispatchTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id) {
  // The last controller only ends the walk: its own virtualTask is not tried here, so a real
  // transport needs something behind it in the chain.
  if (!next_) return -1;
  if (!enabled_) {
    RUX_LOGD(kControllerBaseTag, "Controller is not enabled");
  } else if (!ctx_.take(id).first) {
    RUX_LOGD(kControllerBaseTag, "validateIdInContext fail");
  } else {
    const int rc = virtualTask(conn, peer, id);
    // Any non-negative result stops the chain and is reported as 0. A negative one is logged and
    // the next controller gets the same id, so a transport must not return a negative value once
    // its send is under way.
    if (rc >= 0) return 0;
    RUX_LOGI(kControllerBaseTag, "virtualTask fail with ret %d", rc);
  }
  return next_->dispatchTask(conn, peer, id);
}

int BaseController::service_handler(const std::string& payload, unsigned cmd) {
  RUX_LOGD(kControllerBaseTag, "service_handler, cmd:%u, payload size %d", cmd, static_cast<int>(payload.size()));
  if (cmd >= kCommandCount) {
    RUX_LOGE(kControllerBaseTag, "cmd %u is out_of_range, ignore!", cmd);
    return -1;
  }
  // Without encryption the payload goes to its handler as received. The command number stays
  // outside the encrypted part and has been range-checked by now, so it can be handed to
  // decryptPayload.
  if (!encrypt_) return RunHandler(ctx_, payload, cmd);
  std::string plain;
  bool ok = false;
  try {
    // A throw leaves ok false, so it ends in the same drop as an ordinary failure and no
    // half-decrypted text reaches a handler.
    ok = decryptPayload(ctx_.serviceManager, payload, cmd, plain);
  } catch (const std::exception& e) {
    RUX_LOGE(kControllerBaseTag, "cmd %u: decrypt failed: %s", cmd, e.what());
  }
  if (!ok) {
    RUX_LOGE(kControllerBaseTag, "cmd %u: payload of %d bytes could not be decrypted, dropped", cmd,
             static_cast<int>(payload.size()));
    return -1;
  }
  RUX_LOGD(kControllerBaseTag, "after decrypt data size %d", static_cast<int>(plain.size()));
  return RunHandler(ctx_, plain, cmd);
}

bool BaseController::outboundPayload(const AgentEndpointInfo& peer, const SM_Request& req, std::string& out) {
  // Encryption needs both this controller's setting and a peer version that passes the test; other
  // peers are sent the payload as it is. When this method returns false the transports send
  // nothing instead of falling back to plain text.
  if (!encrypt_ || !IsVersionAtLeast15(static_cast<uint32_t>(peer.quv_version))) {
    out = req.payload;
    return true;
  }
  RUX_LOGI(kControllerBaseTag, "%s, do encrypt", "virtualTask");
  return encryptRequestPayload(peer, req, out);
}

// ---------------------------------------------------------------------------------------------

int BtController::virtualTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id) {
  auto slot = ctx_.take(id);
  if (!slot.first) {
    RUX_LOGE(kBtTag, "Cannot take request %d", id);
    return -1;
  }
  if (conn.bd_addr.empty()) {
    RUX_LOGE(kBtTag, "Conn BtAddr is not valid");
    return -1;
  }
  std::string payload;
  if (!outboundPayload(peer, *slot.first, payload)) return -1;
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  // The command travels as one extra byte behind the payload, added after encryption so that the
  // receiver can read it before decrypting. Payload 61 62 with command 4 is sent as 61 62 04, and
  // handleMsgRecived splits it again.
  bytes.push_back(static_cast<uint8_t>(slot.first->cmd));
  const int rc = ctx_.appManager == nullptr
                     ? -1
                     : ctx_.appManager->sendRmiMessage(conn.app_id, RoleOfCommand(slot.first->cmd),
                                                       static_cast<uint32_t>(peer.app_endpoint_id), kBtRmiDiscType,
                                                       bytes);
  // Bluetooth reports at once; a failure frees the slot here and the chain goes on.
  if (rc >= 0 && ctx_.resultHandler) ctx_.resultHandler(rc, id);
  return rc;
}

void BtController::handleMsgRecived(const std::vector<uint8_t>& bytes) {
  RUX_LOGI(kBtTag, "%s: payload size %d", "handleMsgRecived", static_cast<int>(bytes.size()));
  // back() and end() - 1 below need at least one byte. A message of exactly one byte is valid: a
  // command with an empty payload.
  if (bytes.empty()) {
    RUX_LOGE(kBtTag, "Incorrect payload");
    return;
  }
  const unsigned cmd = bytes.back();
  service_handler(std::string(bytes.begin(), bytes.end() - 1), cmd);
}

// ---------------------------------------------------------------------------------------------

IpCoapController::IpCoapController(RmiContext& ctx, bool enabled, bool encrypt) : BaseController(ctx, enabled, encrypt) {
  if (!ctx_.transports.makeIpGovernor) return;
  governor_ = ctx_.transports.makeIpGovernor();
  // The handler captures this, so the controller has to outlive the server it starts here.
  const int port = governor_->StartServer([this](const std::string& payload, unsigned cmd) {
    return service_handler(payload, cmd);
  });
  // Only a real port is published in the context. On failure the controller still exists and can
  // send, because virtualTask makes a separate governor for each request.
  if (port > 0) {
    ctx_.coapServerPort = port;
    RUX_LOGD(kIpTag, "Coap server listen on port %d", port);
  } else if (port == -1) {
    RUX_LOGE(kIpTag, "start coap server exception");
  } else if (port == -2) {
    RUX_LOGE(kIpTag, "start coap fail, port is occupied");
  } else {
    RUX_LOGE(kIpTag, "other exceptions");
  }
}

int IpCoapController::virtualTask(const LevelConnInfo& conn, const AgentEndpointInfo& peer, int id) {
  auto slot = ctx_.take(id);
  if (!slot.first) {
    RUX_LOGE(kIpTag, "Cannot take request %d", id);
    return -1;
  }
  if (conn.remote_ip.empty()) {
    RUX_LOGE(kIpTag, "Conn IP is not valid");
    return -1;
  }
  if (!ctx_.transports.makeIpGovernor) return -1;
  std::string payload;
  if (!outboundPayload(peer, *slot.first, payload)) return -1;
  // Shared between this function and the context's table: if the result clears the table entry
  // while SendRequest is still running, this reference keeps the governor alive until the call
  // returns.
  std::shared_ptr<IRpcIpGovernor> governor(ctx_.transports.makeIpGovernor());
  RmiContext* ctx = &ctx_;
  {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    if (ctx_.requests[id] != slot.first) return -1;  // answered and reused meanwhile
    ctx_.rpcGovernors[id] = governor;
    // The per-request transport goes once its result has been delivered.
    slot.second->callback = [ctx](int requestId, int) {
      // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex
      // is released first and the governor is destroyed outside it.
      std::shared_ptr<IRpcIpGovernor> done;
      std::lock_guard<std::mutex> lock(ctx->mutex);
      done.swap(ctx->rpcGovernors[requestId]);
    };
  }
  RUX_LOGD(kIpTag, "virtualTask ip %s, port %d, cmd %d", conn.remote_ip.c_str(), peer.rmi_port,
           static_cast<int>(slot.first->cmd));
  // Sent without holding the mutex, since the slot's callback set above locks the same one when a
  // result arrives.
  const int rc = governor->SendRequest(conn.remote_ip, static_cast<unsigned>(peer.rmi_port), kRequestWaitSeconds,
                                       static_cast<int>(slot.first->cmd), id, payload,
                                       [ctx](int status, int requestId) {
                                         if (ctx->resultHandler) ctx->resultHandler(status, requestId);
                                       });
  RUX_LOGD(kIpTag, "Do virtual task and get result %d", rc);
  if (rc < 0) {
    std::lock_guard<std::mutex> lock(ctx_.mutex);
    // After a failed start the governor is removed here. The comparison protects a newer request
    // that may have taken over the same id in the meantime.
    if (ctx_.rpcGovernors[id] == governor) ctx_.rpcGovernors[id].reset();
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------

void IpCoapControllerV2::start(bool enableDtls) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ctx_.transports.async == nullptr) return;
  // With no dispatch set, an empty handler is passed on, and the runtime's adapter then answers -1
  // to each message.
  ctx_.transports.async->StartService(enableDtls, ctx_.dispatch ? MessageHandler(ctx_.dispatch) : MessageHandler());
}

void IpCoapControllerV2::deliverRpcInfo(const RmiLinkInfo& info) {
  if (ctx_.transports.async != nullptr) ctx_.transports.async->DeliverRpcInfo(info);
}

int IpCoapControllerV2::sendBlockData(const LevelConnInfo& conn, const AgentEndpointInfo& peer,
                                      const std::string& address, const std::shared_ptr<SM_Request>& req) {
  // Blocks skip the controller chain and outboundPayload: the payload is handed over unchanged
  // together with the peer's ltk. A -1 from the checks here comes without a call to req->callback.
  if (conn.remote_ip.empty()) {
    RUX_LOGE(kIpV2Tag, "Conn IP is not valid");
    return -1;
  }
  IRpcAsyncGovernor* async = ctx_.transports.async;
  if (async == nullptr) return -1;
  // Asked anew for each block, so the port follows the mode the service is in at that moment.
  const uint32_t port = async->GetCurrentEnableDtls() ? kAsyncRpcDtlsPort : kAsyncRpcPort;
  // The lambda holds the shared request, which keeps it and its callback alive until the peer's
  // status arrives. Status 204 is reported as 0 and 404 as -14; the value returned here is
  // SendMsg's own.
  return async->SendMsg(address, peer.ltk, conn.remote_ip, port, req->cmd, req->payload, [req](uint32_t status) {
    if (req->callback) req->callback(status >= 200 && status <= 299 ? 0 : -14);
  });
}

}  // namespace rmi
}  // namespace rux
