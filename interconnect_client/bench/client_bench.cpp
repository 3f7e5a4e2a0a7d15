// What the client library costs beside what the pipe itself costs, each pair in the same run:
// - a synchronous call's round trip (request out through the loop thread, reply matched and the
//   caller woken) beside a plain ping-pong of the same frame sizes over a unix socket pair;
// - a block cut into fragments, wrapped, unwrapped and joined again on the work threads beside
//   writing the same bytes, in 8 KiB writes, to a unix socket that another thread drains.
// The runtime's side of the calls is a small echo server in this program. The library logs to the
// system log at its default level, where a call writes nothing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/log/rux_log.h"
#include "ipc/trans_message.h"
#include "ipc_param.pb.h"
#include "package_slice.h"
#include "rux_message_handler.h"

namespace {

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Answers every call on the pipe with the API level 4.
class EchoRuntime {
 public:
  EchoRuntime() {
    path_ = "/tmp/ruxclient-bench-" + std::to_string(getpid());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    unlink(path_.c_str());
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoRuntime() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  size_t request_size = 0;
  size_t reply_size = 0;

 private:
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    char head[rux::TransMessage::kHeaderSize];
    std::string body;
    while (ReadFull(fd, head, sizeof(head))) {
      uint32_t n;
      memcpy(&n, head + 2, 4);
      body.resize(n);
      if (!ReadFull(fd, &body[0], n)) break;
      rux::runtime::ipc::Message m;
      m.ParseFromString(body);
      rux::runtime::ipc::IntValue v;
      v.set_value(4);
      m.set_sync_id(m.msg_id());
      m.set_msg_mode(2);
      m.set_packed_para(v.SerializeAsString());
      std::string frame = rux::TransMessage::Encode(m.SerializeAsString());
      request_size = n + sizeof(head);
      reply_size = frame.size();
      if (!WriteFull(fd, frame.data(), frame.size())) break;
    }
    close(fd);
  }
  std::string path_;
  int listen_fd_;
  std::thread thread_;
};

class Status : public rux::RUXRuntimeStatusCallback {
 public:
  std::promise<void> connected;
  void OnRuntimeConnected() override { connected.set_value(); }
  void OnRuntimeDisconnected() override {}
  void OnRuntimeError() override {}
};

EchoRuntime* Runtime() {
  static EchoRuntime* runtime = [] {
    // The library's own log at its default level, as an application runs it.
    auto* r = new EchoRuntime();
    rux::RuntimeService::SetPipePath(r->path());
    rux::RUXMessageHandler::GetInstance();
    auto* status = new Status();
    auto connected = status->connected.get_future();
    rux::RuntimeService::GetInstance()->Bind(status);
    connected.wait();
    return r;
  }();
  return runtime;
}

void BM_CallRoundTrip(benchmark::State& state) {
  Runtime();
  for (auto _ : state) {
    if (rux::RUXMessageHandler::GetInstance()->GetRuntimeApiLevel() != 4) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

void BM_SocketPingPong(benchmark::State& state) {
  EchoRuntime* runtime = Runtime();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  const size_t up = runtime->request_size ? runtime->request_size : 20;
  const size_t down = runtime->reply_size ? runtime->reply_size : 22;
  std::thread echo([&] {
    std::string in(up, '\0'), out(down, 'r');
    while (ReadFull(sv[1], &in[0], up) && WriteFull(sv[1], out.data(), down)) {
    }
  });
  std::string req(up, 'q'), rep(down, '\0');
  for (auto _ : state) {
    WriteFull(sv[0], req.data(), up);
    ReadFull(sv[0], &rep[0], down);
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

// Fragments go from the sender's work thread straight to the receiver, results straight back.
void BM_BlockSendAndReassembly(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  base::threading::TaskThread send_worker("bench-send"), recv_worker("bench-recv");
  rux::RUXSendPackageSlice sender(nullptr, &send_worker, "c", true);
  rux::RUXRecvPackageSlice receiver(nullptr, &recv_worker, "c", true);
  sender.SetSender([&](const std::string&, const std::string& payload) {
    IPCParam::Block block;
    block.ParseFromString(payload);
    receiver.OnRecvFrag(block.ruxblock().data(), block.ruxblock().clientid(), block.ruxblock().serviceid());
    sender.OnFragResultReceived(block.ruxblock().serviceid(), block.ruxblock().clientid(), block.ruxblock().sn(), 0);
    return 0;
  });
  std::mutex m;
  std::condition_variable cv;
  int received = 0, done = 0;
  receiver.SetRecvBlockCallback("c", [&](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    ++received;
    cv.notify_all();
  });
  const std::string data(len, 'd');
  int sent = 0;
  for (auto _ : state) {
    ++sent;
    sender.SendBlock(data, "c", "s", [&](rux::RUXSendBlockResult) {
      std::lock_guard<std::mutex> lock(m);
      ++done;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return received == sent && done == sent; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  send_worker.RemoveTask(std::string());
  recv_worker.RemoveTask(std::string());
}
BENCHMARK(BM_BlockSendAndReassembly)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

void BM_PipeWriteSameBytes(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::atomic<size_t> drained{0};
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    ssize_t r;
    while ((r = read(sv[1], &buf[0], buf.size())) > 0) drained += static_cast<size_t>(r);
  });
  const std::string data(len, 'd');
  size_t total = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < len; off += rux::kFragSize) {
      WriteFull(sv[0], data.data() + off, std::min<size_t>(rux::kFragSize, len - off));
    }
    total += len;
    while (drained < total) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  shutdown(sv[0], SHUT_RDWR);
  reader.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_PipeWriteSameBytes)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
