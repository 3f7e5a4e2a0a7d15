// The RPC request message over arbitrary bytes, as the server decodes a reassembled payload.
#include <stddef.h>
#include <stdint.h>

#include "RuxRpcCoapProto.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruxRpcCoapProto::RuxRpcCoapRequest request;
  if (request.ParseFromArray(data, static_cast<int>(size))) {
    std::string out = request.SerializeAsString();
    ruxRpcCoapProto::RuxRpcCoapRequest again;
    if (!again.ParseFromString(out) || again.req_cmd() != request.req_cmd()) __builtin_trap();
  }
  ruxRpcCoapProto::RuxRpcCoapResponse response;
  (void)response.ParseFromArray(data, static_cast<int>(size));
  return 0;
}
