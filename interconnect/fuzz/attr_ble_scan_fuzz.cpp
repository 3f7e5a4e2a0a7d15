// The BLE governor's scan path over arbitrary platform reports: the cut of advert + scan response
// never reads outside the bytes, and merging, decoding and the endpoint table (BLE and classic
// Bluetooth) take any report. Input: one byte of address, one byte of advert length, then the
// advert and the scan response.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "governor/ble/ble_governor.h"
#include "governor/bt/bt_governor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rux::BleGovernor* ble = [] {
    auto* g = new rux::BleGovernor();
    g->SetClock([] { return int64_t{1000}; });
    return g;
  }();
  static rux::BtGovernor* bt = [] {
    auto* g = new rux::BtGovernor();
    g->SetClock([] { return int64_t{1000}; });
    return g;
  }();
  if (size < 2) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = data[1] < bytes.size() ? data[1] : bytes.size();
  rux::ScanRecord record;
  record.address = std::string("dev-") + std::to_string(data[0] & 0x0F);  // a few addresses merge
  record.advert = bytes.substr(0, split);
  record.scanResponse = bytes.substr(split);
  const std::string combined = record.advert + record.scanResponse;
  const std::string cut = rux::BleGovernor::CutPayload(combined);
  if (cut.size() > combined.size() || combined.compare(combined.size() - cut.size(), cut.size(), cut) != 0)
    __builtin_trap();
  ble->OnScanResult(record);
  bt->OnScanResult(record);
  ble->OnTimeout();
  bt->OnTimeout();
  return 0;
}
