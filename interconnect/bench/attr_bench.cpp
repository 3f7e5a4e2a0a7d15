// The attribute manager's set-up costs: building the catalogue, Init (the three governors, the
// CoAP server started) and an Update that publishes one app on the CoAP governor, each beside as
// many bare libcoap resource registrations measured in the same run (the catalogue: one per
// attribute; Update: the two resources the CoAP governor makes per published attribute).
// Run it inside a namespace of its own (testing/nsrun): the CoAP governor binds 56666.
#include <coap3/coap.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "governor/ble/ble_governor.h"
#include "governor/bt/bt_governor.h"
#include "governor/coap/coap_governor.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void Report(const char* name, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  printf("%-44s %5zu runs  p50 %9.1f us  p99 %9.1f us\n", name, us.size(), us[us.size() / 2], us[us.size() * 99 / 100]);
}

void Handler(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*, coap_pdu_t*) {}

// count resources made and added to a fresh context, the way a server publishes attributes.
double BareRegistrations(int count) {
  coap_context_t* context = coap_new_context(nullptr);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string name = "gatt-characteristics-" + std::to_string(i) + "-value";
    coap_resource_t* r =
        coap_resource_init(coap_new_str_const(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                           COAP_RESOURCE_FLAGS_RELEASE_URI);
    coap_register_handler(r, COAP_REQUEST_PUT, Handler);
    coap_add_resource(context, r);
  }
  double us = Us(t0);
  coap_free_context(context);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 200;
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  coap_startup();
  const int published = 2 * (8 + 14);  // write and notify resources of the common and one app's

  std::vector<double> catalogue, bare_catalogue;
  for (int i = 0; i < runs; ++i) {
    uint32_t handle = 0;
    auto t0 = Clock::now();
    rux::AttributeCatalogue c = rux::BuildAttributeCatalogue(&handle);
    catalogue.push_back(Us(t0));
    bare_catalogue.push_back(BareRegistrations(static_cast<int>(handle)));
  }
  Report("catalogue (246 attributes)", catalogue);
  Report("  bare libcoap, 246 registrations", bare_catalogue);

  auto& coap = rux::CoapGovernor::GetInstance();
  rux::AttributeManager manager(rux::BleGovernor::GetInstance(), rux::BtGovernor::GetInstance(), &coap);
  std::vector<double> init, update, bare;
  for (int i = 0; i < runs / 10 + 1; ++i) {
    auto t0 = Clock::now();
    manager.Init();
    init.push_back(Us(t0));
    if (!coap.IsAvailable()) {
      fprintf(stderr, "the CoAP governor did not start (run inside testing/nsrun)\n");
      return 1;
    }
    manager.AddAppServer(1, nullptr);
    t0 = Clock::now();
    manager.Update({{1, rux::kDiscBitCoap}});
    update.push_back(Us(t0));
    bare.push_back(BareRegistrations(published));
    manager.UnInit();
  }
  Report("Init (CoAP server start)", init);
  Report("CoAP Update (22 attributes)", update);
  Report("  bare libcoap, 44 registrations", bare);
  coap_cleanup();
  return 0;
}
