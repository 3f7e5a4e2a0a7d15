// Incoming block fragments from two peers, in any order and shape: the reassembler must deliver
// only whole blocks and never let a fragment overrun its block or memory grow without bound.
// Input: records of [peer: 1 byte][length: 2 bytes, big-endian][fragment].
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <future>
#include <string>

#include "base/log/rux_log.h"
#include "package_slice.h"

namespace {

struct Setup {
  base::threading::TaskThread worker{"fuzz-recv"};
  rux::RUXRecvPackageSlice receiver{nullptr, &worker, "me", true};
  Setup() {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    receiver.SetRecvBlockCallback("me", [](const std::string&, const std::string& block) {
      if (block.size() > rux::kMaxPendingBytes) __builtin_trap();
    });
  }
  // A partial block's time-out may still be waiting on the work thread at exit: it is removed
  // (and one running now finished) before the receiver it points at is destroyed.
  ~Setup() { worker.RemoveTask(std::string()); }
};

}  // namespace

static Setup* setup = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (setup == nullptr) {
    setup = new Setup();
    // The work thread ends before the log's static objects are destroyed at exit.
    atexit([] { delete setup; });
  }
  size_t pos = 0;
  while (pos + 3 <= size) {
    const std::string peer = data[pos] & 1 ? "peer-b" : "peer-a";
    size_t len = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    setup->receiver.OnRecvFrag(std::string(reinterpret_cast<const char*>(data + pos), len), "me", peer);
    pos += len;
  }
  std::promise<void> done;
  setup->worker.PostTask([&] { done.set_value(); });
  done.get_future().wait();
  return 0;
}
