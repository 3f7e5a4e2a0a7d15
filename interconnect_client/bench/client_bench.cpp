// What the client library costs beside what the pipe itself costs, each pair in the same run:
// - a synchronous call's round trip (request out through the loop thread, reply matched and the
//   caller woken) beside two bare clients of the same echo runtime on a connection of their own,
//   which write the same request frame and read the reply whole, nothing more: one waits for the
//   reply as the library's calling thread does (awake up to 100 us where it has a second core,
//   polling the socket, then asleep in read()), the floor the wall ratio is taken against; the
//   other sleeps in read() at once, for scale (beside a spinning caller on two cores it flatters
//   the library's wall time and not its CPU). The three take turns in rounds, the order turned
//   each round; each round gives the p50 of a call's wall time and the CPU a call burns on the
//   client's side (the process's CPU time less the echo runtime's threads', and of it the calling
//   thread's own). Printed first, as medians over the rounds with the lowest and highest round;
//   --rounds R and --calls N (per round and side) size it, --calls 0 leaves it out.
// - a block cut into fragments, wrapped, unwrapped and joined again on the work threads beside
//   writing the same bytes, in 8 KiB writes, to a unix socket that another thread drains (Google
//   Benchmark, after the calls).
// The runtime's side of the calls is a small echo server in this program, one thread per
// connection. The library logs to the system log at its default level, where a call writes nothing.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// As ReadFull, after waiting awake for the first bytes as the library's calling thread waits for
// its reply: up to 100 us, where the process has a second core, polling without blocking.
bool ReadFullAwakeFirst(int fd, char* p, size_t n) {
  static const bool several_cores = [] {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  }();
  if (several_cores) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (n > 0) {
      ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
      asm volatile("yield");
#endif
    }
  }
  return ReadFull(fd, p, n);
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

// Answers every call on the pipe with the API level 4, one thread per connection; keeps the
// last request frame, which the bare client replays, and the CPU clocks of its threads.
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
    listen(listen_fd_, 4);
    std::thread([this] {
      for (;;) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    }).detach();
  }
  ~EchoRuntime() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string last_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
  }
  // CPU seconds of the threads serving connections so far.
  double ServeCpuSeconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    double total = 0;
    for (clockid_t clock : clocks_) {
      timespec ts{};
      if (clock_gettime(clock, &ts) == 0) total += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return total;
  }

 private:
  void Serve(int fd) {
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      clocks_.push_back(clock);
    }
    char head[rux::TransMessage::kHeaderSize];
    std::string body;
    bool kept = false;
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
      if (!kept) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_request_.empty()) last_request_ = std::string(head, sizeof(head)) + body;
        kept = true;
      }
      if (!WriteFull(fd, frame.data(), frame.size())) break;
    }
    close(fd);
  }
  std::string path_;
  int listen_fd_;
  std::mutex mutex_;
  std::string last_request_;
  std::vector<clockid_t> clocks_;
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

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One side's round: the p50 wall time of a call, and CPU per call on the client's side and in
// the calling thread alone (microseconds).
struct Round {
  double p50_us, cpu_us, caller_cpu_us;
};

template <typename Call>
Round Measure(EchoRuntime* runtime, int calls, Call call) {
  std::vector<double> us(static_cast<size_t>(calls));
  const double process0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), thread0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
  const double serve0 = runtime->ServeCpuSeconds();
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  const double serve = runtime->ServeCpuSeconds() - serve0;
  const double process = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process0, thread = Seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  std::nth_element(us.begin(), us.begin() + calls / 2, us.end());
  return {us[static_cast<size_t>(calls / 2)], (process - serve) * 1e6 / calls, thread * 1e6 / calls};
}

std::string Spread(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  char text[96];
  snprintf(text, sizeof(text), "%8.2f%s [%.2f-%.2f]", v[v.size() / 2], unit, v.front(), v.back());
  return text;
}

// Library calls and the two bare clients' round trips in rounds, the order turned every round.
bool CompareCalls(int rounds, int calls) {
  EchoRuntime* runtime = Runtime();
  auto* handler = rux::RUXMessageHandler::GetInstance();
  bool failed = false;
  auto library_call = [&] { failed |= handler->GetRuntimeApiLevel() != 4; };
  library_call();
  const std::string request = runtime->last_request();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, runtime->path().c_str(), sizeof(addr.sun_path) - 1);
  if (request.empty() || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "client_bench: no bare connection to the echo runtime\n");
    close(fd);
    return false;
  }
  std::string reply;
  auto bare_call = [&](bool awake) {
    char head[rux::TransMessage::kHeaderSize];
    uint32_t n = 0;
    failed |= !WriteFull(fd, request.data(), request.size()) ||
              !(awake ? ReadFullAwakeFirst(fd, head, sizeof(head)) : ReadFull(fd, head, sizeof(head)));
    memcpy(&n, head + 2, 4);
    reply.resize(n);
    failed |= !ReadFull(fd, &reply[0], n);
  };
  auto bare_awake = [&] { bare_call(true); };
  auto bare_asleep = [&] { bare_call(false); };
  Measure(runtime, std::min(calls, 200), library_call);  // warm every road
  Measure(runtime, std::min(calls, 200), bare_awake);
  Measure(runtime, std::min(calls, 200), bare_asleep);
  std::vector<Round> library, bare, asleep;
  for (int r = 0; r < rounds && !failed; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: library.push_back(Measure(runtime, calls, library_call)); break;
        case 1: bare.push_back(Measure(runtime, calls, bare_awake)); break;
        default: asleep.push_back(Measure(runtime, calls, bare_asleep)); break;
      }
    }
  }
  close(fd);
  if (failed) {
    fprintf(stderr, "client_bench: a call failed\n");
    return false;
  }
  auto column = [](const std::vector<Round>& v, double Round::*field) {
    std::vector<double> out;
    for (const Round& r : v) out.push_back(r.*field);
    return out;
  };
  auto ratio = [&](const std::vector<Round>& floor, double Round::*field) {
    std::vector<double> out;
    for (size_t i = 0; i < library.size(); ++i) out.push_back(library[i].*field / floor[i].*field);
    return out;
  };
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  printf("call round trip, %d rounds of %d calls a side, the order turned each round, on %d cores; median "
         "[lowest-highest round]\n",
         rounds, calls, cores);
  printf("%-34s %-28s %-28s %s\n", "", "wall p50", "CPU per call, client side", "of it the calling thread");
  printf("%-34s %-28s %-28s %s\n", "library call (api level)", Spread(column(library, &Round::p50_us), " us").c_str(),
         Spread(column(library, &Round::cpu_us), " us").c_str(), Spread(column(library, &Round::caller_cpu_us), " us").c_str());
  printf("%-34s %-28s %-28s %s\n", "bare client, waits as the library", Spread(column(bare, &Round::p50_us), " us").c_str(),
         Spread(column(bare, &Round::cpu_us), " us").c_str(), Spread(column(bare, &Round::caller_cpu_us), " us").c_str());
  printf("%-34s %-28s %-28s %s\n", "bare client, asleep in read()", Spread(column(asleep, &Round::p50_us), " us").c_str(),
         Spread(column(asleep, &Round::cpu_us), " us").c_str(), Spread(column(asleep, &Round::caller_cpu_us), " us").c_str());
  printf("%-34s %-28s %-28s %s\n", "library / bare, waits alike", Spread(ratio(bare, &Round::p50_us), "x").c_str(),
         Spread(ratio(bare, &Round::cpu_us), "x").c_str(), Spread(ratio(bare, &Round::caller_cpu_us), "x").c_str());
  printf("%-34s %-28s %-28s %s\n\n", "library / bare, asleep in read()", Spread(ratio(asleep, &Round::p50_us), "x").c_str(),
         Spread(ratio(asleep, &Round::cpu_us), "x").c_str(), Spread(ratio(asleep, &Round::caller_cpu_us), "x").c_str());
  fflush(stdout);
  return true;
}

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

// Takes "--NAME N" out of argv; the default when it is absent.
int TakeOption(int& argc, char** argv, const char* name, int value) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], name) == 0) {
      value = atoi(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = TakeOption(argc, argv, "--rounds", 20);
  const int calls = TakeOption(argc, argv, "--calls", 1000);
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= strncmp(argv[i], "--benchmark_list_tests", 22) == 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!listing && rounds > 0 && calls > 0 && !CompareCalls(rounds, calls)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
