/*
 * Walks a run of ports and leaves the context listening on the first one libcoap accepts. Each
 * port is resolved into a socket address, tried once, and given its MTU before the number goes
 * back to the caller.
 */
#include "transport/rpcipgovernor/coap_bind.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/log/rux_log.h"

namespace rux {

int BindFirstFreePort(coap_context_t* ctx, const char* host, int port, int tries, coap_proto_t proto, size_t mtu,
                      const char* tag) {
  for (int attempt = 0; attempt < tries; ++attempt, ++port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host, service.c_str(), &hints, &res);
    // AI_NUMERICHOST means no name lookup, so a failure here ends the walk at once.
    if (rc != 0) {
      fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
      return kCoapBindBadAddress;
    }
    coap_endpoint_t* ep = nullptr;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
      // The break below makes the first address that fits the only one tried: a refusal moves on
      // to the next port, not the next address.
      if (ai->ai_addrlen > sizeof(struct sockaddr_in6)) continue;
      coap_address_t addr;
      coap_address_init(&addr);
      addr.size = ai->ai_addrlen;
      memcpy(&addr.addr, ai->ai_addr, ai->ai_addrlen);
      if (proto != COAP_PROTO_NONE) {
        ep = coap_new_endpoint(ctx, &addr, proto);
        if (!ep) RUX_LOGE(tag, proto == COAP_PROTO_DTLS ? "cannot create DTLS endpoint" : "cannot create UDP endpoint");
      }
      break;
    }
    freeaddrinfo(res);
    if (ep) {
      coap_endpoint_set_default_mtu(ep, mtu);
      return port;
    }
    RUX_LOGE(tag, "cannot create Coap endpoint on port:%d", port);
  }
  return -1;
}

}  // namespace rux
