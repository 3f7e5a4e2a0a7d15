// The advertising side's payload path for 1 KiB and 64 KiB of app data: sending (the payload
// message around the Base64 text, then the channel's AES-256-ECB as the attribute manager applies
// it) and receiving (decryption, the message, Base64), in both message forms, beside plain
// AES-256-ECB of the same bytes measured in the same run as the baseline.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "appmanager/remote_app_client.h"
#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/log/rux_log.h"
#include "identity/endpoint.h"

namespace {

const bool kQuiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
const std::string kKey(32, '\x42');

std::shared_ptr<rux::Endpoint> Peer(bool protobuf) {
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash("bench-peer");
  ep->verMajor = 1;
  ep->verMinor = protobuf ? 6 : 3;
  ep->setLtk(kKey);
  ep->transEncryptEnabled = true;
  return ep;
}

std::vector<uint8_t> AppData(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

// Plain AES-256-ECB (with its padding) of the app's bytes: the floor of any encrypted path.
void BM_PlainAes(benchmark::State& state) {
  const std::vector<uint8_t> data = AppData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = CryptoUtil::AesEncryptEcb(data.data(), static_cast<unsigned>(data.size()),
                                         reinterpret_cast<const uint8_t*>(kKey.data()), 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// RemoteAppClient::sendPayload down to the encrypted bytes that go to the governor.
void BM_SendPayload(benchmark::State& state) {
  const bool protobuf = state.range(1) != 0;
  auto peer = Peer(protobuf);
  rux::RemoteClientLink link;
  size_t sent = 0;
  link.notify = [&sent](uint16_t, uint16_t, const std::vector<uint8_t>& value, const std::shared_ptr<rux::Endpoint>& to) {
    sent += to->encrypt(value).size();
    return 0;
  };
  auto client = rux::RemoteAppClient::Create(1, nullptr, peer, nullptr, link);
  const std::vector<uint8_t> data = AppData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) client->sendPayload(data);
  benchmark::DoNotOptimize(sent);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(protobuf ? "protobuf" : "json");
}

// The receiving half: decrypt, decode the message, decode Base64.
void BM_ReceivePayload(benchmark::State& state) {
  const bool protobuf = state.range(1) != 0;
  auto peer = Peer(protobuf);
  const std::vector<uint8_t> data = AppData(static_cast<size_t>(state.range(0)));
  const std::string msg =
      rux::EncodePayloadMsg(base64::encode(std::string(data.begin(), data.end())), 1, protobuf);
  const std::vector<uint8_t> wire = peer->encrypt(msg);
  for (auto _ : state) {
    const std::vector<uint8_t> plain = peer->decrypt(wire);
    rux::PayloadMsg p;
    rux::DecodePayloadMsg(plain.data(), plain.size(), protobuf, &p, nullptr);
    std::string bytes = base64::decode(p.payload, true);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(protobuf ? "protobuf" : "json");
}

}  // namespace

BENCHMARK(BM_PlainAes)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SendPayload)->Args({1024, 0})->Args({1024, 1})->Args({65536, 0})->Args({65536, 1});
BENCHMARK(BM_ReceivePayload)->Args({1024, 0})->Args({1024, 1})->Args({65536, 0})->Args({65536, 1});
BENCHMARK_MAIN();
