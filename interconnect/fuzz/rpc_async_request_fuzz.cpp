// The asynchronous RPC message over arbitrary bytes, as the governor decodes a delivered body.
#include <stddef.h>
#include <stdint.h>

#include "RpcCoapAsyncProto.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RpcCoapAnyncProto::RpcCoapAsyncRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  // What decodes survives a round trip unchanged, unknown fields included.
  std::string out = request.SerializeAsString();
  RpcCoapAnyncProto::RpcCoapAsyncRequest again;
  if (!again.ParseFromString(out) || again.cmd() != request.cmd() || again.data() != request.data() ||
      again.SerializeAsString() != out)
    __builtin_trap();
  return 0;
}
