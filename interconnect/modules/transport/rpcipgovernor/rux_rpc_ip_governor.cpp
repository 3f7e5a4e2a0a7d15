/*
 * Carries a command number and data bytes as protobuf messages over the CoAP server and client. An
 * object holds at most one of each, and a second start or send is refused while the first is held.
 * The CoAP classes take plain function pointers that carry no object, so the handler and the send
 * callback live in globals shared by all instances: the latest one set serves them all.
 */
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

#include <mutex>

#include "RuxRpcCoapProto.pb.h"
#include "base/log/rux_log.h"
#include "ipc/rux_constants.h"
#include "transport/rpcipgovernor/rpc_psk.h"

namespace rux {
namespace {

constexpr const char* kRuxRpcIpGovernorTag = "RuxRpcIpGovernor";

std::mutex g_mutex;
RuxRpcIpGovernor::MessageHandler g_message_handler;
RuxRpcIpGovernor::SendCallback g_send_callback = nullptr;

}  // namespace

RuxRpcIpGovernor::~RuxRpcIpGovernor() {
  if (server_) {
    server_->server_quit();
    server_.reset();
  }
  if (client_) {
    client_->client_quit();
    client_.reset();
  }
}

// Returns the port in use, -2 for an empty handler, or -3 when a server is already held or its
// setup fails. Failed starts drop the new server, so the call can be repeated.
int RuxRpcIpGovernor::StartServer(MessageHandler handler) {
  if (server_) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "p_server reuse!");
    return -3;
  }
  server_.reset(new CoapServer());
  if (!handler) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "msg_handler is null!");
    server_.reset();
    return -2;
  }
  if (dtls_) server_->server_set_dtls(LoadRpcPsk(psk_file_.empty() ? kRpcPskFile : psk_file_));
  if (server_->server_init(ports::kRpcCoapPort, ports::kRpcCoapDtlsPort) != 0) {
    server_.reset();
    return -3;
  }
  // The callback and the handler are both in place before the server thread starts, so the first
  // request already finds them.
  server_->set_resq_callback(&RuxRpcIpGovernor::OnServerRequest);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_message_handler = std::move(handler);
  }
  server_->server_start();
  RUX_LOGI(kRuxRpcIpGovernorTag, "new server listen udp port:%d", server_->port());
  return server_->port();
}

int RuxRpcIpGovernor::OnServerRequest(const uint8_t* data, size_t size, std::vector<uint8_t>* answer) {
  ruxRpcCoapProto::RuxRpcCoapRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) {
    RUX_LOGW(kRuxRpcIpGovernorTag, "request of %zu bytes does not decode, not handed on", size);
    return CoapServer::kUndecodable;
  }
  RUX_LOGD(kRuxRpcIpGovernorTag, "get req_cmd: %d", request.req_cmd());
  RUX_LOGD(kRuxRpcIpGovernorTag, "get req_data: %zu bytes", request.req_data().size());
  MessageHandler handler;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Copied so that it runs without the mutex: a handler that itself sends a request would
    // otherwise lock the same mutex twice.
    handler = g_message_handler;
  }
  int result = handler ? handler(request.req_data(), static_cast<unsigned>(request.req_cmd())) : 0;
  ruxRpcCoapProto::RuxRpcCoapResponse response;
  if (result == 0) {
    response.set_resp_code(0);
    RUX_LOGD(kRuxRpcIpGovernorTag, "call upper callback ok, set resp_code: 0 ");
  } else {
    // The peer learns success or failure only: a handler result of 7 goes out as -1, while 7
    // itself is returned to the server.
    response.set_resp_code(-1);
  }
  std::string bytes = response.SerializeAsString();
  answer->assign(bytes.begin(), bytes.end());
  RUX_LOGD(kRuxRpcIpGovernorTag, "resp data: %d, size = %zu", response.resp_code(), bytes.size());
  return result;
}

int RuxRpcIpGovernor::OnClientResult(int status, int request_id) {
  RUX_LOGD(kRuxRpcIpGovernorTag, "get read response code:%d", status);
  SendCallback callback;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    callback = g_send_callback;
  }
  return callback ? callback(status, request_id) : 0;
}

// 0 means the request was sent and the client started, not that it was answered; the outcome comes
// later through OnClientResult.
int RuxRpcIpGovernor::SendRequest(const std::string& address, unsigned port, int wait_seconds, int cmd,
                                  int request_id, const std::string& data, SendCallback callback) {
  if (client_) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "p_client reuse!");
    return -3;
  }
  client_ = std::make_shared<CoapClient>();
  if (!callback) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "send_callback is null!");
    client_.reset();
    return -2;
  }
  if (dtls_) {
    client_->client_set_dtls();
    client_->set_psk_file(psk_file_);
  }
  // Checked at full width first, as 65536 would wrap to 0 in a 16-bit UDP port.
  if (port > 65535 || client_->client_init(address, port) != 0) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "client_init error!");
    client_.reset();
    return -3;
  }
  // The relay and the callback are set before sending, so even an immediate result has somewhere
  // to go.
  client_->set_result_relay(&RuxRpcIpGovernor::OnClientResult);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_send_callback = callback;
  }
  ruxRpcCoapProto::RuxRpcCoapRequest request;
  request.set_req_cmd(cmd);
  if (!data.empty()) request.set_req_data(data);
  RUX_LOGD(kRuxRpcIpGovernorTag, "send cmd:%d ", cmd);
  RUX_LOGD(kRuxRpcIpGovernorTag, "send data:%zu bytes ", data.size());
  std::string bytes = request.SerializeAsString();
  if (client_->client_send_one_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) {
    RUX_LOGE(kRuxRpcIpGovernorTag, "client_send_one_request failed");
    return -1;
  }
  client_->client_start(wait_seconds, request_id);
  return 0;
}

}  // namespace rux
