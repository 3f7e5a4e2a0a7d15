// The cloud reply path below the socket: bytes cut into reads at points the input chooses, the
// reader that finds one whole JSON value, the parse, and the readers of every method's members.
// The first byte gives the read size; the rest is the reply.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/log/rux_log.h"
#include "identity/ot_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  if (size == 0) return 0;
  const size_t chunk = data[0] % 64 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  rux::OtReplyReader reader;
  for (size_t off = 0; off < length && reader.state() == rux::OtReplyReader::State::kNeedMore; off += chunk)
    reader.Feed(bytes + off, length - off < chunk ? length - off : chunk);
  if (reader.text().size() > rux::OtReplyReader::kMaxReply || reader.text().size() > length) abort();
  nlohmann::json reply;
  if (!rux::ParseOtReply(reader.text(), reply)) {
    if (!reply.is_null()) abort();
    return 0;
  }
  rux::OtUidResult uid;
  rux::ReadUidReply(reply, uid);
  rux::OtCertResult cert;
  rux::ReadCertReply(reply, cert, "GetSign");
  rux::OtCheckDidsResult dids;
  if (rux::ReadCheckDidsReply(reply, dids) == rux::kOtOk && reply.contains("result") &&
      reply["result"].contains("devices") && dids.devices.size() != reply["result"]["devices"].size())
    abort();
  return 0;
}
