// Remote method invocation between two runtimes in one process over the loopback governors:
// 1 KiB requests sent encrypted (peer 1.5) and clear (peer 1.4) through the whole path to the
// server app, beside serialise-plus-AES of the same message alone; and event fan-out to N client
// apps on the subscriber's device, published by the host device (one EVENT_NOTIFY, then the
// station) and by the station alone, beside a bare loop of N callback calls. Compare each figure
// with its baseline of the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "interconnect/tests/rmi_loopback.h"

namespace {

std::atomic<long> g_events{0};
std::atomic<long> g_requests{0};

class CountingClient : public rux::IRUXClient {
 public:
  explicit CountingClient(std::string id) : id_(std::move(id)) {}
  std::string GetClientId() override { return id_; }
  std::string GetSecondaryId() override { return std::string(); }
  void onDiscoveryResult(int32_t) override {}
  void onServiceFound(const RUXServiceProto::RUXService&) override {}
  void onServiceLost(const std::string&) override {}
  void onResponse(const RUXServiceProto::RUXResponse&) override {}
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceResponse&) override {}
  void onInviteConnection(int32_t, const std::string&) override {}
  void onInvitationAccepted(const RUXServiceProto::RUXService&) override {}
  void onEvent(const RUXServiceProto::RUXEvent& e) override { g_events += static_cast<long>(e.event().size() > 0); }
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult&) override {}
  void onSubscribeEventResult(const RUXServiceProto::RUXEventResult&) override {}
  void onBlockSendResult(const std::string&, int32_t, int32_t) override {}
  void onBlockReceived(const RUXServiceProto::RUXBlock&) override {}

 private:
  std::string id_;
};

class CountingServer : public rux::IRUXServer {
 public:
  std::string GetServerId() override { return "srvB"; }
  void onRequest(const RUXServiceProto::RUXRequest& r) override { g_requests += static_cast<long>(r.request().size()); }
  void onAdvertisingResult(const RUXServiceProto::RUXAdvertisingResult&) override {}
  void onServiceConnectStatus(const RUXServiceProto::RUXConnectServiceRequest&) override {}
  void onSetEventCallback(const RUXServiceProto::RUXEvent&) override {}
  void onAccountChanged(const RUXServiceProto::OnAccountChangeResult&) override {}
  void onSubscribeEventStatus(const RUXServiceProto::RUXEvent&) override {}
  void onNotifyEventResponse(const RUXServiceProto::RUXEventResponse&) override {}
  void onOobInfoCreatedResult(const SMGRParamProto::OnOobInfoCreatedResult&) override {}
  void onBlockSendResult(const std::string&, const std::string&, int32_t, int32_t) override {}
  void onBlockReceived(const RUXServiceProto::RUXBlock&) override {}
};

using Devices = TwoDevices<CountingClient, CountingServer>;

std::string ClientId(int i) {
  std::string n = std::to_string(i % 100000);
  return "cli" + std::string(5 - n.size(), '0') + n;
}

RUXServiceProto::RUXRequest Request() {
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("bbb6");
  req.set_clientid(ClientId(0));
  req.set_requestid("r1");
  req.set_request(std::string(1024, 'q'));
  return req;
}

void Send(benchmark::State& state, int32_t version) {
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  Devices d(version, version);
  d.net.keep = false;
  d.AddClient(ClientId(0), kEpOfA);
  const RUXServiceProto::RUXRequest req = Request();
  const long before = g_requests;
  for (auto _ : state) {
    d.a.mgr.request(req);
    d.net.Drain();
  }
  if (g_requests - before != 1024L * state.iterations()) state.SkipWithError("a request did not arrive");
  d.net.Take();
  state.SetBytesProcessed(1024 * state.iterations());
}

void BM_EncryptedSend1KiB(benchmark::State& state) { Send(state, kV15); }
BENCHMARK(BM_EncryptedSend1KiB)->UseRealTime();

void BM_ClearSend1KiB(benchmark::State& state) { Send(state, 0x00010004); }
BENCHMARK(BM_ClearSend1KiB)->UseRealTime();

// Baseline: what the sender does to the message alone, encryption included, without the path.
void BM_SerialiseAndAes1KiB(benchmark::State& state) {
  const RUXServiceProto::RUXRequest req = Request();
  const std::string key(kLtk);
  for (auto _ : state) {
    RUXServiceProto::RUXRequest m;
    m.ParseFromString(req.SerializeAsString());
    auto c = CryptoUtil::AesEncryptEcb(reinterpret_cast<const uint8_t*>(m.request().data()),
                                            static_cast<unsigned>(m.request().size()),
                                            reinterpret_cast<const uint8_t*>(key.data()), 32);
    m.set_request(std::string(c.begin(), c.end()));
    benchmark::DoNotOptimize(m.SerializeAsString());
  }
  state.SetBytesProcessed(1024 * state.iterations());
}
BENCHMARK(BM_SerialiseAndAes1KiB);

struct FanOut {
  explicit FanOut(int n) {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    d.net.keep = false;
    for (int i = 0; i < n; ++i) {
      clients.push_back(d.AddClient(ClientId(i), kEpOfA + i));
      d.Subscribe(ClientId(i));
    }
    d.net.Take();
  }
  Devices d;
  std::vector<std::shared_ptr<CountingClient>> clients;
};

// Host device publishes: one EVENT_NOTIFY to the subscriber device, whose station hands it on.
void BM_EventFanOutAcrossDevices(benchmark::State& state) {
  FanOut f(static_cast<int>(state.range(0)));
  const long before = g_events;
  for (auto _ : state) f.d.Publish("tick");
  if (g_events - before != state.range(0) * state.iterations()) state.SkipWithError("an event went missing");
  f.d.net.Take();
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_EventFanOutAcrossDevices)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// The subscriber device's station alone, as the handler of EVENT_NOTIFY calls it.
void BM_StationFanOut(benchmark::State& state) {
  FanOut f(static_cast<int>(state.range(0)));
  RUXServiceProto::RUXEvent ev;
  ev.set_serviceid("bbb6");
  ev.set_eid(3);
  ev.set_event("tick");
  for (auto _ : state) f.d.a.mgr.notifyEvent(std::string(), 3, ev);
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_StationFanOut)->Arg(1)->Arg(16)->Arg(64);

// Baseline: the N callback calls themselves.
void BM_BareCallbackLoop(benchmark::State& state) {
  std::vector<std::shared_ptr<rux::IRUXClient>> clients;
  for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_shared<CountingClient>(ClientId(i)));
  RUXServiceProto::RUXEvent ev;
  ev.set_serviceid("bbb6");
  ev.set_eid(3);
  ev.set_event("tick");
  for (auto _ : state)
    for (const auto& c : clients) c->onEvent(ev);
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_BareCallbackLoop)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
