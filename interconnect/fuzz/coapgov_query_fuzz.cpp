// The CoAP governor's query and resource-name parsers over arbitrary text, with the handlers that
// use them answering on plain messages: a query can only give a field within its width.
#include <stddef.h>
#include <stdint.h>

#include "governor/coap/coap_governor.h"
#include "governor/coap/coap_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The governor is built on the first input and kept for the rest, so whatever one input changes
  // in it is still there for the next. Its attribute is created with the number 5, the same number
  // the fixed write path further down names.
  static rux::CoapGovernor* governor = [] {
    auto* g = new rux::CoapGovernor();
    g->AddAttribute(std::make_shared<rux::Attribute>("00010002-09da", 5, 2, 1));
    return g;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string uuid;
  rux::coapgov::ParseUuidQuery(text, &uuid);
  rux::coapgov::WriteQuery write;
  // The width limits hold only for a query that parsed without too_long set.
  if (rux::coapgov::ParseWriteQuery(text, &write) && !write.too_long &&
      (write.role.size() > rux::coapgov::kMaxRoleLength || write.port.size() > rux::coapgov::kMaxPortDigits))
    __builtin_trap();
  int notify;
  rux::coapgov::ParseNotifyQuery(text, &notify);
  int handle = rux::coapgov::ParseWriteResourceHandle(text);
  // Prefix 21, at least one digit and suffix 6 make 28, the shortest name that may give a handle.
  // The size test stands before size() - 6, which would wrap on a shorter text.
  if (handle >= 0 && (text.compare(0, 21, "gatt-characteristics-") != 0 || text.size() < 28 ||
                      text.compare(text.size() - 6, 6, "-value") != 0))
    __builtin_trap();
  rux::coapgov::ParseNotifyResourceHandle(text);

  rux::coap::Message request;
  request.code = rux::coap::kGet;
  request.payload = "\x01";
  rux::coap::Message response;
  governor->HandleAttrFindRequest(request, text, "10.0.0.2", 5683, &response);
  // A fresh response keeps one handler's answer from leaking into the next call.
  response = rux::coap::Message();
  governor->HandleAttrReadRequest(request, text, "10.0.0.2", 5683, &response);
  response = rux::coap::Message();
  request.code = rux::coap::kPut;
  governor->HandleAttrWriteRequest(request, "gatt-characteristics-5-value", text, "10.0.0.2", 5683, &response);
  response = rux::coap::Message();
  governor->attrNotifySetHandle(request, text, text, "10.0.0.2", 5683, &response);
  return 0;
}
