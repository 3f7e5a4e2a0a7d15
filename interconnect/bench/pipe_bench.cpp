// Frames per second through the pipe transport: a writer thread sends a batch of framed envelopes
// of 64 and 4096 bytes into one end of a socket pair; the Transport on the loop thread reads,
// reassembles and hands each body to its callback. Beside it, BM_BareSocketReader reads the same
// batch from the same kind of socket with a plain blocking read loop that only counts the bytes:
// the kernel's share, which the transport cannot avoid. Compare the ratio. Log lines go to a sink
// that drops them (their formatting still counts), never to the machine's system log.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "interconnect/tests/loop_thread.h"
#include "ipc/trans_message.h"
#include "ipc/transport.h"

namespace {

constexpr int kBatch = 10000;

std::string Batch(size_t body) {
  std::string frame = rux::TransMessage::Encode(std::string(body, 'x'));
  std::string out;
  for (int i = 0; i < kBatch; ++i) out += frame;
  return out;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

class Counter : public rux::Transport::Callback {
 public:
  void OnTransMsgReceived(rux::Transport*, const std::string&) override {
    if (++count == target) w.Notify();
  }
  void OnTransError(rux::Transport*, int) override {}
  std::atomic<int> count{0};
  int target = 0;
  Waiter w;
};

void BM_PipeTransport(benchmark::State& state) {
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  LoopThread loop;
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  Counter counter;
  rux::Transport* t = nullptr;
  loop.Run([&] {
    auto* pipe = static_cast<uv_pipe_t*>(calloc(1, sizeof(uv_pipe_t)));
    uv_pipe_init(loop.loop(), pipe, 0);
    uv_pipe_open(pipe, fds[0]);
    t = new rux::Transport(reinterpret_cast<uv_stream_t*>(pipe), true);
    t->StartRead(&counter);
  });
  const std::string batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    counter.count = 0;
    counter.target = kBatch;
    WriteAll(fds[1], batch);
    counter.w.WaitFor([&] { return counter.count.load() >= kBatch; });
  }
  loop.Run([&] { t->Close(); });
  loop.Run([] {});
  close(fds[1]);
  rux::log::SetSink(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeTransport)->Arg(64)->Arg(4096)->UseRealTime();

void BM_BareSocketReader(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const std::string batch = Batch(static_cast<size_t>(state.range(0)));
  Waiter w;
  size_t got = 0;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) return;
      w.Notify([&] { got += static_cast<size_t>(n); });
    }
  });
  for (auto _ : state) {
    WriteAll(fds[1], batch);
    w.WaitFor([&] { return got >= batch.size(); });
    std::lock_guard<std::mutex> lock(w.mutex());
    got -= batch.size();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSocketReader)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
