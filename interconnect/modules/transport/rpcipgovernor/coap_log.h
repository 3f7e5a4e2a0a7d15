// libcoap's own diagnostics in the runtime log, under the tag "coap_core".
#pragma once

namespace rux {

class CoapLog {
 public:
  // The libcoap log handler: 3 and below error, 4 and 5 warning, 6 info, 7 and above debug; an
  // empty message is dropped and one trailing newline cut.
  static void Output(int level, const char* message);
};

}  // namespace rux
