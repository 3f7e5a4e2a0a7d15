// The CoAP message view and the slice processor over arbitrary datagrams: decode, and when the
// bytes decode, re-encode and take them as a request of one exchange.
#include <stddef.h>
#include <stdint.h>

#include "transport/rpcipgovernor/coap_slice_processing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rux::CoapSliceProcessing slices;
  rux::coap::Message m;
  if (rux::coap::Decode(data, size, &m) != rux::coap::DecodeError::kNone) return 0;
  std::string bytes = rux::coap::Encode(m);
  rux::coap::Message again;
  if (rux::coap::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &again) !=
      rux::coap::DecodeError::kNone)
    __builtin_trap();
  rux::coap::Message response;
  std::shared_ptr<rux::RequestMessage> record;
  if (slices.CombinePackage(m, &response, "rux_request", "10.0.0.2", 5683, &record, 0) == 0)
    slices.RespondAndRemove(m, &response, 200, record->key, record->data);
  return 0;
}
