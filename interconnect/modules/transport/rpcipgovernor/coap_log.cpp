/*
 * Passes one libcoap log line on to the runtime log, printed through "%s" so that percent signs in
 * it stay plain text.
 */
#include "transport/rpcipgovernor/coap_log.h"

#include <string>

#include "base/log/rux_log.h"

namespace rux {

void CoapLog::Output(int level, const char* message) {
  if (!message || !*message) return;
  std::string text(message);
  if (text.back() == '\n') text.pop_back();
  int priority = level <= 3 ? log::kError : level <= 5 ? log::kWarning : level == 6 ? log::kInfo : log::kDebug;
  log::Write(priority, "coap_core", "%s", text.c_str());
}

}  // namespace rux
