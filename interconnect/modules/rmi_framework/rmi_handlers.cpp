/*
 * Takes one received payload and its command number and turns them into calls on the service
 * manager held in the context. RunHandler picks the handler from the table that FillHandlerTable
 * laid out, and the handler parses the payload as a protobuf message and passes it on. The two
 * first-version commands undo Base64 first; their response path then joins the ordinary one, while
 * their request path can also fall back to the registry of local servers. Blocks, subscriptions
 * and event results must first pass one of two connection checks. Handlers return -1 for a message
 * they drop.
 */
#include "rmi_framework/rmi_handlers.h"

#include <mbedtls/base64.h>

#include <exception>

#include "base/log/rux_log.h"
#include "rmi_framework/event_subject.h"
#include "rmi_framework/rmi_service_registry.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"
#include "service_manager/service_text.h"

namespace base64 {

// Standard Base64 of a whole text, decoded by mbedtls. The status is empty on success, else the
// reason, and then the output is left as it was. Only the alphabet and '=' are let through to
// mbedtls, which would otherwise skip blanks and line ends and give fewer bytes than the text's
// length promises.
std::string decodeTo(const std::string& text, std::string& out) {
  // The set includes '=', so this test alone would let padding through at any position; mbedtls
  // then judges where it stands.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  const size_t n = text.size();
  // Zero is a multiple of 4, so an empty text needs its own test before the length test.
  if (n == 0) return "input data size is 0";
  if (n % 4 != 0) return "Input data size is not a multiple of 4";
  // Four characters carry at most three bytes, so this is the upper bound. "TWE=" has n = 4 and
  // gets a 3-byte buffer, but mbedtls writes only 2 bytes ("Ma").
  std::string bytes(n / 4 * 3, '\0');
  size_t written = 0;
  if (text.find_first_not_of(kAlphabet) != std::string::npos ||
      mbedtls_base64_decode(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), &written,
                            reinterpret_cast<const unsigned char*>(text.data()), n) != 0)
    return "Input data is not Base64";
  // Cuts off the bytes that padding left unused; without it the zero fill would be taken as part
  // of the message. The swap comes last so that out changes only once the whole decode has
  // succeeded.
  bytes.resize(written);
  out.swap(bytes);
  return "";
}

}  // namespace base64

namespace rux {
namespace rmi {

namespace {

constexpr const char* kRmiHandlersTag = "SMGR_RmiHandlers";
// Position and length of the part of a longer client id under which a local client is looked up;
// see handleSendBlockFromServer.
constexpr size_t kPureIdStart = 4;
constexpr size_t kPureIdSize = 8;

// A message for the logs: its text form with the app's data replaced by its length.
std::string RequestLog(const RUXServiceProto::RUXRequest& r) {
  RUXServiceProto::RUXRequest copy(r);
  // Only the copy loses its data; the length logged below is read from the untouched original.
  copy.clear_request();
  return RequestToString(copy) + " request_len:" + std::to_string(r.request().size());
}

std::string ResponseLog(const RUXServiceProto::RUXResponse& r) {
  RUXServiceProto::RUXResponse copy(r);
  copy.clear_response();
  return ResponseToString(copy) + " response_len:" + std::to_string(r.response().size());
}

// Returns an empty string when the text cannot be decoded, because decodeTo leaves its output
// alone on failure. The caller gets no status, only the log line tells the two apart.
std::string DecodeK(const std::string& payload) {
  std::string decoded;
  const std::string status = base64::decodeTo(payload, decoded);
  if (!status.empty())
    RUX_LOGE(kRmiHandlersTag, "base64 payload of %d bytes: %s", static_cast<int>(payload.size()), status.c_str());
  return decoded;
}

ServiceManagerV2* Manager(RmiContext& ctx) { return ctx.serviceManager; }

}  // namespace

// Offers the request to the service manager first and to the local server registry second. The
// sender's address is stored before either sees the request, since an answer may be produced while
// the request is still being handled.
int handleKRequest(RmiContext& ctx, const std::string& payload) {
  const std::string decoded = DecodeK(payload);
  RUX_LOGI(kRmiHandlersTag, "KREQUEST: message size %d", static_cast<int>(decoded.size()));
  RUXServiceProto::RUXRequest req;
  if (!req.ParseFromString(decoded))
    RUX_LOGE(kRmiHandlersTag, "KREQUEST: parse failed, %d bytes", static_cast<int>(decoded.size()));
  RUX_LOGI(kRmiHandlersTag, "KREQUEST: message=%s", RequestLog(req).c_str());
  if (Manager(ctx) == nullptr) return -1;
  // The peer is owed a response at the address it gave; a later request replaces it.
  ctx.rememberV1Peer(req.clientid(), req.ip(), req.port());
  // Any value but 0 means the manager dealt with the request, whatever the outcome, and the
  // transport is told 0. Only 0 leads on to the registry.
  if (Manager(ctx)->request(req) != 0) return 0;
  RUX_LOGI(kRmiHandlersTag, "Try v1 request");
  if (std::shared_ptr<LocalServiceServer> server = ServiceManager::GetInstance()->findLocalServiceServer(req.serviceid())) {
    server->handleRequest(req);
    return 0;
  }
  RUX_LOGE(kRmiHandlersTag, "localServiceServer is not found!");
  // Nobody will answer this request, so the address stored above is taken out again. The mutex is
  // taken only here, after the manager and the registry have been called without it.
  std::lock_guard<std::mutex> lock(ctx.mutex);
  ctx.v1Requests.erase(req.clientid());
  return -1;
}

// After Base64 is undone, a first-version response has the same form as a later one, so both share
// handleResponse and a change there affects both commands.
int handleKResponse(RmiContext& ctx, const std::string& payload) {
  const std::string decoded = DecodeK(payload);
  RUX_LOGI(kRmiHandlersTag, "KRESPONSE: message size %d", static_cast<int>(decoded.size()));
  return handleResponse(ctx, decoded);
}

int handleRequest(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXRequest req;
  req.ParseFromString(payload);
  RUX_LOGI(kRmiHandlersTag, "REQUEST: message=%s", RequestLog(req).c_str());
  // A second-generation request carries no return address: the sender is its connected link.
  req.clear_ip();
  // The manager's own result is not passed to the transport: the sender gets 0 once the request
  // has been handed over, and the outcome travels separately as a response.
  if (Manager(ctx) != nullptr) Manager(ctx)->request(req);
  return 0;
}

int handleResponse(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXResponse resp;
  resp.ParseFromString(payload);
  RUX_LOGI(kRmiHandlersTag, "RESPONSE: message=%s", ResponseLog(resp).c_str());
  if (Manager(ctx) != nullptr) Manager(ctx)->response(std::string(), resp);
  return 0;
}

namespace {

// A peer's message about a local service: only from a connected remote client of that service.
bool FromConnectedClient(RmiContext& ctx, const std::string& serviceId, const std::string& clientId, const char* what) {
  // The lookup goes from manager to service to client, and a null at any step ends in false. A
  // true result therefore also proves that the manager exists, which is why callers use
  // Manager(ctx) afterwards without testing it.
  std::shared_ptr<ByoServiceAgent> service =
      Manager(ctx) != nullptr ? Manager(ctx)->findServiceAgent(serviceId) : nullptr;
  std::shared_ptr<RemoteClient> client = service ? service->findRemoteClient(clientId) : nullptr;
  if (client && client->isConnected()) return true;
  RUX_LOGE(kRmiHandlersTag, "%s: client %s is not connected to service %s, dropped", what, clientId.c_str(),
           serviceId.c_str());
  return false;
}

// A peer's message for a local client: only from a connected remote service of that client.
bool FromConnectedService(RmiContext& ctx, const std::string& clientId, const std::string& serviceId,
                          const char* what) {
  // Mirror image of FromConnectedClient: it starts at the local client and looks for the remote
  // service. Note the swapped order of the two ids, which are both strings, so the compiler will
  // not catch a mix-up. Here too, true implies a non-null manager.
  std::shared_ptr<RUXClientAgent> client = Manager(ctx) != nullptr ? Manager(ctx)->findClientAgent(clientId) : nullptr;
  std::shared_ptr<RemoteServiceAgent> service = client ? client->findRemoteService(serviceId) : nullptr;
  if (service && service->isConnected()) return true;
  RUX_LOGE(kRmiHandlersTag, "%s: service %s is not connected to client %s, dropped", what, serviceId.c_str(),
           clientId.c_str());
  return false;
}

// Shared by subscribe and unsubscribe, which differ here only in the log text; both end in
// setEventCallback with the parsed event.
int HandleSubscription(RmiContext& ctx, const std::string& payload, const char* what) {
  if (payload.size() <= kStationIdSize)
    RUX_LOGE(kRmiHandlersTag, "parseEvent falied data size is:%d", static_cast<int>(payload.size()));
  const auto parsed = event::splitEventPayload(payload);
  RUX_LOGI(kRmiHandlersTag, "%s: stationId=%s, eventId=%d", what, parsed.first.c_str(), parsed.second.eid());
  // The station id split from the payload serves as the client id in the check, so a subscription
  // counts only for a station that is connected to the service named in the event.
  if (!FromConnectedClient(ctx, parsed.second.serviceid(), parsed.first, what)) return -1;
  return Manager(ctx)->setEventCallback(parsed.first, parsed.second);
}

}  // namespace

int handleEventSubscribe(RmiContext& ctx, const std::string& payload) {
  return HandleSubscription(ctx, payload, "EVENT_SUBSCRIBE");
}

int handleEventUnsubscribe(RmiContext& ctx, const std::string& payload) {
  return HandleSubscription(ctx, payload, "EVENT_UNSUBSCRIBE");
}

int handleEventNotify(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXEvent ev;
  ev.ParseFromString(payload);
  RUX_LOGI(kRmiHandlersTag, "EVENT_NOTIFY: eventId=%d, event size %d", ev.eid(), static_cast<int>(ev.event().size()));
  if (Manager(ctx) != nullptr) Manager(ctx)->notifyEvent(std::string(), ev.eid(), ev);
  return 0;
}

int handleSubscribEventResult(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXEventResult result;
  result.ParseFromString(payload);
  RUX_LOGI(kRmiHandlersTag, "SUBSCRIB_EVENT_RESULT: eventId=%d, code %d", result.eid(), result.code());
  // The result belongs to a local client that subscribed, so the sender is checked as a service.
  // The check must stay ahead of the next line, which uses the manager without a null test.
  if (!FromConnectedService(ctx, result.clientid(), result.serviceid(), "SUBSCRIB_EVENT_RESULT")) return -1;
  Manager(ctx)->subscribeEventResult(std::string(), result);
  return 0;
}

int handleNotifyEventResponse(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXEventResponse response;
  response.ParseFromString(payload);
  RUX_LOGI(kRmiHandlersTag, "NOTIFY_EVENT_RESPONSE: code=%d, response size %d", response.code(),
           static_cast<int>(response.response().size()));
  // Here the local side is the service that raised the event and the sender is its client, hence
  // the opposite check from the one for subscription results.
  if (!FromConnectedClient(ctx, response.serviceid(), response.clientid(), "NOTIFY_EVENT_RESPONSE")) return -1;
  Manager(ctx)->notifyEventResponse(response);
  return 0;
}

int handleSendBlockFromClient(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXBlock block;
  block.ParseFromString(payload);
  // The service is looked up here as well as in the check below because the block is delivered to
  // this agent; the shared pointer keeps it alive during onBlockReceived.
  std::shared_ptr<ByoServiceAgent> service =
      Manager(ctx) != nullptr ? Manager(ctx)->findServiceAgent(block.serviceid()) : nullptr;
  if (!service) {
    RUX_LOGE(kRmiHandlersTag, "%s, service is null", "handleSendBlockFromClient");
    return -1;
  }
  if (!FromConnectedClient(ctx, block.serviceid(), block.clientid(), "handleSendBlockFromClient")) return -1;
  service->onBlockReceived(block);
  return 0;
}

int handleSendBlockFromServer(RmiContext& ctx, const std::string& payload) {
  RUXServiceProto::RUXBlock block;
  block.ParseFromString(payload);
  // The cut below needs 4 + 8 = 12 characters. A shorter id would give a truncated key, and with
  // fewer than 4 characters substr would throw.
  if (block.clientid().size() < kPureIdStart + kPureIdSize) {
    RUX_LOGE(kRmiHandlersTag, "%s, client id of %d characters, block dropped", "handleSendBlockFromServer",
             static_cast<int>(block.clientid().size()));
    return -1;
  }
  // Keeps characters 4 to 11: "wxyz12345678" becomes "12345678". The block itself is rewritten, so
  // the lookup, the connection check and the client that receives the block all use the short id.
  block.set_clientid(block.clientid().substr(kPureIdStart, kPureIdSize));
  std::shared_ptr<RUXClientAgent> client =
      Manager(ctx) != nullptr ? Manager(ctx)->findClientAgent(block.clientid()) : nullptr;
  if (!client) {
    RUX_LOGE(kRmiHandlersTag, "%s, client is null", "handleSendBlockFromServer");
    return -1;
  }
  if (!FromConnectedService(ctx, block.clientid(), block.serviceid(), "handleSendBlockFromServer")) return -1;
  client->handleBlockReceived(block);
  return 0;
}

// The position in this list is the command number: handleKRequest answers 0 and
// handleSendBlockFromServer answers 10. Swapping two entries still compiles but parses payloads as
// the wrong message type, so a new command goes in at its own number.
void FillHandlerTable(RmiContext& ctx) {
  ctx.handlers = {handleKRequest,         handleKResponse,           handleRequest,
                  handleResponse,         handleEventSubscribe,      handleEventUnsubscribe,
                  handleEventNotify,      handleSubscribEventResult, handleNotifyEventResponse,
                  handleSendBlockFromClient, handleSendBlockFromServer};
}

int RunHandler(RmiContext& ctx, const std::string& payload, unsigned cmd) {
  // The range test must come first, as it guards the index into the table.
  if (cmd >= kCommandCount || ctx.handlers[cmd] == nullptr) return -1;
  try {
    // The handler's result goes back unchanged, so -1 can mean a dropped message as well as a
    // caught exception; only the log distinguishes them.
    return ctx.handlers[cmd](ctx, payload);
  } catch (const std::exception& e) {
    RUX_LOGE(kRmiHandlersTag, "cmd %u, payload of %d bytes: handler failed: %s", cmd, static_cast<int>(payload.size()),
             e.what());
  } catch (...) {
    RUX_LOGE(kRmiHandlersTag, "cmd %u, payload of %d bytes: handler failed", cmd, static_cast<int>(payload.size()));
  }
  return -1;
}

}  // namespace rmi
}  // namespace rux
