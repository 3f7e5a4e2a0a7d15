// The command table of remote method invocation: one handler per SM_Command, each parsing the
// payload of one received message (already decrypted where that applies) as its service message
// and handing it to the service manager. Also the Base64 decoder of the first-version commands.
//
// What a peer sends is checked before it reaches an app: a first-version request only from a
// remote client of the service connected at the request's address; a block, a subscription or an
// event response from a client only when that client is connected to the service; a block or a
// subscription result from a service only when it is the client's connected remote service. A
// handler that throws is caught and logged (RunHandler).
#pragma once

#include <string>

#include "rmi_framework/rmi_controller.h"

namespace rux {
namespace rmi {

int handleKRequest(RmiContext& ctx, const std::string& payload);
int handleKResponse(RmiContext& ctx, const std::string& payload);
int handleRequest(RmiContext& ctx, const std::string& payload);
int handleResponse(RmiContext& ctx, const std::string& payload);
int handleEventSubscribe(RmiContext& ctx, const std::string& payload);
int handleEventUnsubscribe(RmiContext& ctx, const std::string& payload);
int handleEventNotify(RmiContext& ctx, const std::string& payload);
int handleSubscribEventResult(RmiContext& ctx, const std::string& payload);
int handleNotifyEventResponse(RmiContext& ctx, const std::string& payload);
int handleSendBlockFromClient(RmiContext& ctx, const std::string& payload);
int handleSendBlockFromServer(RmiContext& ctx, const std::string& payload);

// Fills ctx.handlers in command order.
void FillHandlerTable(RmiContext& ctx);
// The handler of cmd for payload, with anything it throws caught and logged; -1 then, and for a
// command without a handler.
int RunHandler(RmiContext& ctx, const std::string& payload, unsigned cmd);

}  // namespace rmi
}  // namespace rux

namespace base64 {
// Standard Base64 of the first-version commands. "" on success; "input data size is 0" or
// "Input data size is not a multiple of 4", with out left as it was. Characters outside the
// alphabet are not refused: they count 64, as the peers' decoder counts them.
std::string decodeTo(const std::string& text, std::string& out);
}  // namespace base64
