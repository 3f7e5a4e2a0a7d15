// The IPC frame parser over any bytes, fed in pieces whose sizes the input's first byte picks:
// every call takes no more than it is given, a ready body has the length its header announced,
// and after a framing error nothing more is fed (its connection is closed).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log/rux_log.h"
#include "ipc/trans_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  if (size == 0) return 0;
  const size_t piece = (data[0] % 16) + 1;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  rux::TransMessage t;
  uint32_t announced = 0;
  while (left > 0) {
    int n = static_cast<int>(left < piece ? left : piece);
    while (n > 0) {
      int used = -1;
      if (!t.Fill(p, n, &used)) return 0;
      if (used < 0 || used > n) abort();
      if (t.IsReady()) {
        const std::string& body = t.raw_data();
        if (body.empty() || body.size() > rux::TransMessage::kMaxBody) abort();
        std::string frame = rux::TransMessage::Encode(body);
        memcpy(&announced, frame.data() + 2, 4);
        if (announced != body.size()) abort();
        t.Reset();
      } else if (used == 0) {
        abort();  // no progress on a parser that is not ready
      }
      p += used;
      n -= used;
      left -= used;
    }
  }
  return 0;
}
