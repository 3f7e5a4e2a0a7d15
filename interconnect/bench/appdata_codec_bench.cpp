// Decodes per second of the advertising record (a BLE payload and a DNS-SD TXT record of the same
// device) and of a four-entry supported setting in its JSON and protobuf forms, side by side. The
// baseline row copies the BLE payload into a string, the one step every decode begins with.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "common/connset/app_setting.h"
#include "ipc/zeb_connect_adv_data.h"

namespace {

// BENCHMARK_MAIN supplies main, so the sink is set from a namespace-scope initializer, which runs
// before it. The comma operator calls SetSink and leaves true as the value.
const bool kQuiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);

std::string BlePayload() {
  rux::ZebConnectAdvData rec(1, 6, {1, 3, 8194}, "\x02", "kitchen", "abc", 14, 1, {"d1", "", "d3"}, {});
  const auto bytes = rec.ToBlePayload();
  return std::string(bytes.begin(), bytes.end());
}

// Built by hand, entry by entry, to describe the device of BlePayload: 65542 is 1 * 65536 + 6,
// from the same 1 and 6. The appsData literal is split after \x02 because the letter d is a hex
// digit and would join the escape. Its explicit length of 8 keeps the zero byte inside it, which
// would otherwise end the string.
std::string TxtRecord() {
  std::string out;
  for (const std::string& e :
       {std::string("version=65542"), std::string("dev=14"), std::string("name=kitchen"),
        "idHash=" + base64::encode("abc"), "flags=" + base64::encode("\x02"), std::string("sec=1"),
        std::string("apps=[1,3,8194]"), "appsData=" + base64::encode(std::string("\x07\x02" "d1\x00\x02" "d3", 8))}) {
    // Each entry is preceded by its length in a single byte, so an entry may hold at most 255
    // bytes. "version=65542" gets the byte 13.
    out.push_back(static_cast<char>(e.size()));
    out += e;
  }
  return out;
}

// The entries are keyed 1, 2, 4 and 8 and carry 1, 7, 9 and 9 fields, some with empty values.
// Decoding and encoding share them, so their rows handle the same content.
rux::AppSuppSetting FourEntries() {
  using namespace rux;
  return AppSuppSetting(
      "", {{1, {{BT_BDADDR, "need-fill-bt-addr"}}},
           {2, {{IP_MAC_ADDR, "support-mac"}, {IP_IPV4_ADDR, "192.168.1.20"}, {IP_IPV6_ADDR, "support-ipv6"},
                {IP_AP_MAC_ADDR, "support-ap-mac"}, {IP_AP_SSID, "support-ssid"}, {IP_AP_PWD, "support-pwd"},
                {IP_TDLS, "true"}}},
           {4, {{WIFI_P2P_MAC_ADDR, ""}, {WIFI_P2P_IPV4_ADDR, ""}, {WIFI_P2P_IPV6_ADDR, ""}, {WIFI_P2P_CHANNEL, "11"},
                {WIFI_P2P_5G, "true"}, {WIFI_P2P_DBS, "true"}, {WIFI_P2P_GO_MAC_ADDR, ""}, {WIFI_P2P_SSID, ""},
                {WIFI_P2P_PWD, ""}}},
           {8, {{WIFI_SOFTAP_MAC_ADDR, "00:00:00:00:00:00"}, {WIFI_SOFTAP_IPV4_ADDR, ""}, {WIFI_SOFTAP_IPV6_ADDR, ""},
                {WIFI_SOFTAP_CHANNEL, "1 6 11"}, {WIFI_SOFTAP_5G, "true"}, {WIFI_SOFTAP_DBS, "false"},
                {WIFI_SOFTAP_SSID, ""}, {WIFI_SOFTAP_PWD, ""}, {WIFI_IS_AP, "true"}}}});
}

void BM_Baseline_CopyBlePayload(benchmark::State& state) {
  const std::string ble = BlePayload();
  for (auto _ : state) {
    std::string copy(ble.data(), ble.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode_BlePayload(benchmark::State& state) {
  const std::string ble = BlePayload();
  for (auto _ : state) benchmark::DoNotOptimize(rux::ZebConnectAdvData::FromBlePayload(ble));
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode_TxtRecord(benchmark::State& state) {
  const std::string txt = TxtRecord();
  // One decode is tried before timing, since a record that is rejected would time the failure
  // path. After SkipWithError the loop below runs no iterations.
  if (!rux::ZebConnectAdvData::FromBonjourPayload(txt)) state.SkipWithError("TXT record did not decode");
  for (auto _ : state) benchmark::DoNotOptimize(rux::ZebConnectAdvData::FromBonjourPayload(txt));
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode_SuppSetting(benchmark::State& state) {
  const bool proto = state.range(0) != 0;
  // Serialized once outside the loop, so that only Parse is timed.
  const std::string wire = FourEntries().Serialize(proto);
  // The label gives the encoded size, as the two forms of the same setting may differ in length.
  state.SetLabel(std::string(proto ? "protobuf " : "JSON ") + std::to_string(wire.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(rux::AppSuppSetting::Parse(proto, wire));
  state.SetItemsProcessed(state.iterations());
}

void BM_Encode_SuppSetting(benchmark::State& state) {
  const bool proto = state.range(0) != 0;
  const rux::AppSuppSetting s = FourEntries();
  state.SetLabel(proto ? "protobuf" : "JSON");
  for (auto _ : state) benchmark::DoNotOptimize(s.Serialize(proto));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_CopyBlePayload);
BENCHMARK(BM_Decode_BlePayload);
BENCHMARK(BM_Decode_TxtRecord);
// Argument 0 selects JSON and 1 selects protobuf.
BENCHMARK(BM_Decode_SuppSetting)->Arg(0)->Arg(1);
BENCHMARK(BM_Encode_SuppSetting)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
