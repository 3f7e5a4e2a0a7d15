// Account changes, registrations, advertising and app-layer callbacks raced from several threads:
// the sanitizer build shows whether the manager's and the agents' locks hold. The end state is
// checked for consistency only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "svcmgr_env.h"

namespace {

TEST(ServiceManagerRace, AccountChangesRegistrationsAndCallbacks) {
  ManagerFixture f;
  auto server = f.Server("srvA");
  f.Advertise("srvA", "u-hub", kHubType, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const char* hashes[] = {"def", "ghi", "abc"};
    for (int i = 0; i < 300; ++i) {
      RUXServiceProto::OnAccountChangeResult c;
      c.set_idhash(hashes[i % 3]);
      c.set_newaccount(std::to_string(i));
      f.mgr.accountChanged(c);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string id = "cli" + std::to_string(10000 + i % 7);
      f.mgr.registerRuxClient(std::make_shared<ClientCb>(id));
      f.mgr.unRegisterRuxClient(id);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      f.Advertise("srvA", "u-tv", kTvType, 1);
      f.Advertise("srvA", "u-loc", "urn:any", 0);
      f.mgr.stopAdvertising("srvA", "u-tv");
      f.mgr.stopAdvertising("srvA", "u-loc");
    }
  });
  threads.emplace_back([&] {
    rux::AppEndPointInfo d;
    d.idHash = "xyz";
    RUXServiceProto::CommunicationData comm;
    comm.set_clientid("cli55555");
    const std::string data = comm.SerializeAsString();
    while (!stop.load()) {
      f.apps.delegate(1).onConnectionInitiated(6, 7, &d, 0, nullptr, "1", data);
      f.apps.delegate(1).onConnectionResult(6, 7, &d, 0, nullptr, 0);
      RUXServiceProto::RUXRequest req;
      req.set_serviceid(f.mgr.serviceIds().empty() ? "" : f.mgr.serviceIds()[0]);
      req.set_clientid("xyz:cli55555");
      f.mgr.request(req);
      f.apps.delegate(1).onDisconnection(6, 7);
    }
  });
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop.store(true);
  threads.back().join();

  // The hub's map entry names its agent.
  // Every filed agent's id is its key and its server knows it: no stopped service came back.
  for (const auto& id : f.mgr.serviceIds()) {
    ASSERT_TRUE(f.mgr.findServiceAgent(id)) << id;
    EXPECT_EQ(f.mgr.findServiceAgent(id)->getServiceId(), id);
    EXPECT_EQ(f.mgr.getServerIdByServiceId(id), "srvA") << id;
  }
  const std::string hub = f.mgr.getRealServiceId("srvA", "u-hub");
  EXPECT_EQ(hub, f.mgr.getShortIdHash() + "6");
  EXPECT_TRUE(f.mgr.findServiceAgent(hub));
}

}  // namespace
