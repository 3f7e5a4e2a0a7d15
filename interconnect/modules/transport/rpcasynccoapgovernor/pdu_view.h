// Between libcoap's opaque PDUs and the runtime's CoAP message view, so the slice processor and the
// block logic read and write plain values, and the wake-up of a libcoap loop by an eventfd.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "transport/rpcipgovernor/coap_message.h"

struct coap_pdu_t;
struct coap_session_t;
struct coap_context_t;

namespace rux {
namespace rpcasynccoapgovernor {

// Type, code, message id, token, options and payload of a received PDU.
coap::Message FromPdu(const coap_pdu_t* pdu);
// Sets the response's code and adds the message's options (in number order) and payload.
void FillPdu(const coap::Message& message, coap_pdu_t* pdu);
// The remote IPv4 address of a session in dotted text (empty for other families) and its port.
std::string PeerAddress(const coap_session_t* session, int* port);
// Milliseconds on the monotonic clock.
int64_t NowMs();
// A client's token seed byte: 0 to 254 from getrandom, drawn without bias (0 if getrandom fails).
uint32_t DrawTokenSeed();
// An unsigned option value in CoAP's form: big-endian, no leading zero bytes (0 is empty).
std::string EncodeUint(uint32_t value);
// libcoap's start-up and the runtime's log hook, once per process.
void CoapStartupOnce();

// One turn of a libcoap loop: waits for the context's sockets, the wake fd or wait_ms (-1: until
// libcoap's next timer), runs before_io (when set) and lets libcoap process what came and its
// timers. True when wake_fd fired (and was drained).
bool CoapTurn(coap_context_t* context, int wake_fd, int wait_ms, const std::function<void()>& before_io = {});

}  // namespace rpcasynccoapgovernor
}  // namespace rux
