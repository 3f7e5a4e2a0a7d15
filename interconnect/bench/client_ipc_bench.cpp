// The runtime's IPC path as an application sees it, over socket pairs into SDK clients on a loop
// thread (the daemon's path without its listening pipe):
//   - BM_IpcRoundTrip: one request (the API level) answered at a time; median and p99 in µs;
//   - BM_IpcPipelined/1 and /8: batches of requests written at once on one and on eight
//     connections, each read back by its own thread; answers per second;
//   - BM_CallbackBurst: four threads deliver discovery results to one registered client through
//     its callback object at once; callbacks per second reaching the application;
//   - BM_BareEcho*: the same shapes against a thread that only echoes fixed-size frames on a
//     plain unix socket, the kernel's share the runtime cannot avoid.
// Log lines go to the system log at the runtime's default level, as in the daemon: a request writes
// nothing there.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "interconnect/tests/loop_thread.h"
#include "ipc/trans_message.h"
#include "ipc/transport.h"
#include "ipc_param.pb.h"
#include "runtime/client_proc.h"
#include "runtime/sdk_client.h"
#include "rux_runtime_ipc.pb.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace {

constexpr int kBatch = 1000;

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads whole frames from a blocking socket; the count of bodies read.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  int Read(int want) {
    int got = 0;
    while (got < want) {
      if (pos_ == len_) {
        ssize_t n = read(fd_, buf_, sizeof(buf_));
        if (n <= 0) return got;
        pos_ = 0;
        len_ = static_cast<int>(n);
      }
      while (pos_ < len_ && got < want) {
        int used = 0;
        msg_.Fill(buf_ + pos_, len_ - pos_, &used);
        pos_ += used;
        if (msg_.IsReady()) {
          msg_.Reset();
          ++got;
        }
      }
    }
    return got;
  }

 private:
  int fd_;
  char buf_[65536];
  int pos_ = 0, len_ = 0;
  rux::TransMessage msg_;
};

std::string Request(int msgClass, int msgType, const std::string& clientId = "", const std::string& para = "") {
  rux::runtime::ipc::Message m;
  m.set_msg_id(1);
  m.set_msg_class(msgClass);
  m.set_msg_type(msgType);
  m.set_client_id(clientId);
  m.set_packed_para(para);
  return rux::TransMessage::Encode(m.SerializeAsString());
}

// One connection into the runtime's per-connection objects: the SDK client on the loop thread.
class Conn : public rux::Transport::Callback {
 public:
  explicit Conn(LoopThread& loop) : loop_(loop) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    loop_.Run([this] {
      auto* pipe = static_cast<uv_pipe_t*>(calloc(1, sizeof(uv_pipe_t)));
      uv_pipe_init(loop_.loop(), pipe, 0);
      uv_pipe_open(pipe, fds_[0]);
      t_ = new rux::Transport(reinterpret_cast<uv_stream_t*>(pipe), true);
      client_.reset(new rux::SDKClient());
      client_->Init(t_);
      t_->StartRead(this);
    });
  }
  ~Conn() {
    loop_.Run([this] {
      client_->DeInit();
      client_.reset();
      t_->Close();
    });
    loop_.Run([] {});
    close(fds_[1]);
  }
  void OnTransMsgReceived(rux::Transport* t, const std::string& body) override { client_->OnTransMsgReceived(body, t); }
  void OnTransError(rux::Transport*, int) override {}
  int fd() const { return fds_[1]; }

 private:
  LoopThread& loop_;
  int fds_[2];
  rux::Transport* t_ = nullptr;
  std::unique_ptr<rux::SDKClient> client_;
};

// Echoes every byte back; the frames are fixed-size, so what is echoed is a whole answer.
class Echo {
 public:
  Echo() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof(buf));
        if (n <= 0) return;
        WriteAll(fds_[0], std::string(buf, static_cast<size_t>(n)));
      }
    });
  }
  ~Echo() {
    shutdown(fds_[1], SHUT_RDWR);
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }

 private:
  int fds_[2];
  std::thread thread_;
};

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class Fd>
void RoundTrips(benchmark::State& state, Fd& conn) {
  const std::string req = Request(4, 3);
  FrameReader reader(conn.fd());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    WriteAll(conn.fd(), req);
    reader.Read(1);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, us);
}

void BM_IpcRoundTrip(benchmark::State& state) {
  LoopThread loop;
  {
    Conn conn(loop);
    RoundTrips(state, conn);
  }
  loop.Stop();
}
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

void BM_BareEchoRoundTrip(benchmark::State& state) {
  Echo echo;
  RoundTrips(state, echo);
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();

template <class Fd>
void Pipelined(benchmark::State& state, std::vector<std::unique_ptr<Fd>>& conns) {
  std::string batch;
  const std::string req = Request(4, 3);
  for (int i = 0; i < kBatch; ++i) batch += req;
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (auto& c : conns) readers.emplace_back(new FrameReader(c->fd()));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < conns.size(); ++i)
      threads.emplace_back([&, i] {
        std::thread writer([&] { WriteAll(conns[i]->fd(), batch); });
        readers[i]->Read(kBatch);
        writer.join();
      });
    for (auto& t : threads) t.join();
  }
  state.counters["answers/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch * static_cast<double>(conns.size()), benchmark::Counter::kIsRate);
}

void BM_IpcPipelined(benchmark::State& state) {
  LoopThread loop;
  {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < state.range(0); ++i) conns.emplace_back(new Conn(loop));
    Pipelined(state, conns);
  }
  loop.Stop();
}
BENCHMARK(BM_IpcPipelined)->Arg(1)->Arg(8)->UseRealTime();

void BM_BareEchoPipelined(benchmark::State& state) {
  std::vector<std::unique_ptr<Echo>> conns;
  for (int i = 0; i < state.range(0); ++i) conns.emplace_back(new Echo());
  Pipelined(state, conns);
}
BENCHMARK(BM_BareEchoPipelined)->Arg(1)->Arg(8)->UseRealTime();

void BM_CallbackBurst(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  LoopThread loop;
  {
    Conn conn(loop);
    FrameReader reader(conn.fd());
    WriteAll(conn.fd(), Request(1, 1, "cli00001", IPCParam::RegisterRUXClient().SerializeAsString()));
    reader.Read(1);
    std::shared_ptr<rux::RUXClientAgent> agent = rux::ServiceManagerV2::GetInstance().findClientAgent("cli00001");
    std::shared_ptr<rux::IRUXClient> cb = agent ? agent->getCallback() : nullptr;
    for (auto _ : state) {
      if (!cb) break;
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
          for (int k = 0; k < kEach; ++k) cb->onDiscoveryResult(k);
        });
      reader.Read(kThreads * kEach);
      for (auto& t : threads) t.join();
    }
    WriteAll(conn.fd(), Request(1, 2, "cli00001"));
    reader.Read(1);
  }
  loop.Stop();
  state.counters["callbacks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kThreads * kEach, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallbackBurst)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
