// Batches of attribute operations as a peer posts them to the protocol entry, through the
// governor's handler on plain messages, so every decoded field reaches the answer.
#include <stddef.h>
#include <stdint.h>

#include "CoapMessageProto.pb.h"
#include "governor/coap/coap_governor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rux::CoapGovernor* governor = new rux::CoapGovernor();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  CoapMessageProto::CoapMessages messages;
  if (messages.ParseFromString(bytes)) {
    CoapMessageProto::CoapMessages again;
    if (!again.ParseFromString(messages.SerializeAsString()) || again.messages_size() != messages.messages_size())
      __builtin_trap();
  }
  rux::coap::Message request;
  request.code = rux::coap::kPost;
  request.payload = bytes;
  rux::coap::Message response;
  governor->OnRequestProtoMessagesHandle(request, "32", "10.0.0.2", 5683, &response);
  // An answer above one block goes out block by block (Block2): only a whole one must decode.
  if (response.status() == 204 && !response.payload.empty() && !response.Has(rux::coap::kBlock2)) {
    CoapMessageProto::CoapResponses answer;
    if (!answer.ParseFromString(response.payload)) __builtin_trap();
  }
  return 0;
}
