// Binding a CoAP server's context to the first free port of a range, as the RPC servers on CoAP
// (rpcipgovernor/coap_server.cpp, rpcasynccoapgovernor/async_coap_server.cpp) do at set-up. On the
// thread that owns the context; libcoap is not thread-safe.
#pragma once

#include <coap3/coap.h>
#include <stddef.h>

namespace rux {

// BindFirstFreePort's result when host and port are no address: the caller gives the context up.
constexpr int kCoapBindBadAddress = -2;

// An endpoint of proto on the first address of host at port, then the next port, tries ports in
// all, with the given MTU; COAP_PROTO_NONE makes none (its ports are only logged as refused). The
// port bound, -1 when every port refused (each logged under tag), or kCoapBindBadAddress.
int BindFirstFreePort(coap_context_t* ctx, const char* host, int port, int tries, coap_proto_t proto, size_t mtu,
                      const char* tag);

}  // namespace rux
