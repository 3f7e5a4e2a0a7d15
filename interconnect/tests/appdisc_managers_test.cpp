// The advertising and discovery managers over recording governors and apps, with the Discovery
// Thread drained by hand and the deadline on a driven clock: one merged record per governor, hot
// update, the connection-info deadline, one scan for all apps, found and lost reaching exactly the
// apps that asked, and the BLE restart after the radio came back.
#include <gtest/gtest.h>

#include "advertising/advertising_manager.h"
#include "app_env.h"
#include "appdisc_fakes.h"
#include "discovery/discovery_manager.h"
#include "identity/endpoint.h"
#include "log_sink.h"

namespace {

using rux::AdvertisingRequest;
using rux::DiscoveryRequest;

class AdvertisingTest : public ::testing::Test {
 protected:
  AdvertisingTest() {
    rux::GovernorPorts ports;
    ports.ble = ble.Port();
    ports.bonjour = bonjour.Port();
    mgr.Init(ports, [this] { return now; });
  }
  ~AdvertisingTest() override { mgr.DeInit(); }

  std::shared_ptr<RecordingServer> Server(uint16_t id) { return std::make_shared<RecordingServer>(id, nullptr, j); }
  static AdvertisingRequest Req(const std::shared_ptr<RecordingServer>& app, uint16_t id, uint32_t disc, bool on,
                                std::string data, std::map<uint32_t, uint32_t> modes = {}) {
    AdvertisingRequest r;
    r.appId = id;
    r.discSetting = disc;
    r.app = app;
    r.advertising = on;
    r.appData = std::move(data);
    r.advModes = std::move(modes);
    return r;
  }
  Lines Results() {
    Lines out;
    for (const std::string& l : j.Take())
      if (l.find("advertisingResult") != std::string::npos) out.push_back(l);
    return out;
  }

  LogSink log;
  TestIdentity identity;
  FakeGovernor ble{"ble"};
  FakeGovernor bonjour{"bonjour"};
  int64_t now = 1000;
  Journal j;
  rux::AdvertisingManager mgr;
};

TEST_F(AdvertisingTest, OneRecordPerGovernorBonjourFirstAndOnlyBonjourAppsHearResults) {
  auto both = Server(1), bleOnly = Server(2), idle = Server(3);
  ble.advertising = true;
  mgr.Update(
      {Req(both, 1, 0x42, true, "a", {{64, 2}}), Req(bleOnly, 2, 0x40, true, ""), Req(idle, 3, 0x02, false, "c")});
  EXPECT_EQ(bonjour.Take(), (Lines{"StopAdvertising", "StartAdvertising apps=1 data=61 modes=0 flags=00"}));
  // The stop half stopped the running BLE advert, so the start half finds it idle.
  EXPECT_EQ(ble.Take(), (Lines{"StopAdvertising", "StartAdvertising apps=1,2 data=61,- modes=2,0 flags=00"}));
  EXPECT_EQ(bonjour.last->sec(), 2);
  EXPECT_EQ(bonjour.last->name(), "hub");
  EXPECT_EQ(bonjour.last->idHash(), "HUB");
  // App 2 advertises over BLE alone and hears the BLE result; app 1 only the DNS-SD one.
  EXPECT_EQ(Results(), (Lines{"server 1 advertisingResult 2 3", "server 2 advertisingResult 64 3"}));

  // Nothing advertising: both stop, nothing starts, and with an account the flags carry bit 1.
  mgr.Update({Req(both, 1, 0x42, false, "a"), Req(bleOnly, 2, 0x40, false, "")});
  EXPECT_EQ(bonjour.Take(), (Lines{"StopAdvertising"}));
  EXPECT_EQ(ble.Take(), (Lines{"StopAdvertising"}));
  EXPECT_TRUE(Results().empty());
  identity.login = true;
  mgr.Update({Req(bleOnly, 2, 0x40, true, "")});
  EXPECT_EQ(ble.Take(), (Lines{"StopAdvertising", "StartAdvertising apps=2 data=- modes=0 flags=02"}));
  EXPECT_TRUE(bonjour.Take().empty());
  EXPECT_EQ(Results(), (Lines{"server 2 advertisingResult 64 3"}));
}

TEST_F(AdvertisingTest, HotUpdateTouchesBonjourOnlyAndNeedsAnAdvertisingBonjourApp) {
  auto a = Server(1);
  bonjour.updateAdvResult = -1;
  mgr.HotUpdate({Req(a, 1, 0x42, true, "x", {{2, 1}})});
  EXPECT_EQ(bonjour.Take(), (Lines{"UpdateAdvertising apps=1 data=78 modes=1 flags=00"}));
  EXPECT_TRUE(ble.Take().empty());
  EXPECT_EQ(Results(), (Lines{"server 1 advertisingResult 2 -1"}));
  mgr.HotUpdate({Req(a, 1, 0x40, true, "x"), Req(a, 2, 0x02, false, "y")});
  EXPECT_TRUE(bonjour.Take().empty());
  EXPECT_TRUE(log.has(rux::log::kInfo, "AdvertisingManager", "AdvertisingManager HotUpdate."));
}

TEST_F(AdvertisingTest, ConnectionInfoDeadlineOnTheTick) {
  identity.login = true;
  EXPECT_EQ(mgr.StartAdvertisingConnectionInfo({7}, {"k"}, 5000), 3);
  EXPECT_EQ(ble.Take(), (Lines{"StartAdvertising apps=7 data=6b modes=0 flags=33"}));
  // An app update that starts BLE advertising does not cancel the deadline.
  auto a = Server(1);
  mgr.Update({Req(a, 1, 0x40, true, "")});
  ble.Take();
  now += 4999;
  mgr.OnTimeout();
  EXPECT_TRUE(ble.Take().empty());
  now += 1;
  mgr.OnTimeout();
  EXPECT_EQ(ble.Take(), (Lines{"StopAdvertising"}));
  EXPECT_FALSE(mgr.HasDeadline());

  // -1: no deadline at all; stopping when BLE is idle only clears the deadline.
  EXPECT_EQ(mgr.StartAdvertisingConnectionInfo({7}, {"k"}, -1), 3);
  now += 1000000;
  mgr.OnTimeout();
  EXPECT_EQ(ble.Take(), (Lines{"StartAdvertising apps=7 data=6b modes=0 flags=33"}));
  ble.advertising = false;
  EXPECT_EQ(mgr.StartAdvertisingConnectionInfo({7}, {"k"}, 100), 3);
  ble.Take();
  ble.advertising = false;
  mgr.StopBleAdvertising();
  EXPECT_TRUE(ble.Take().empty());
  EXPECT_FALSE(mgr.HasDeadline());

  // A failed start keeps the deadline as it was; an unavailable governor is -7.
  ble.startAdvResult = -5;
  EXPECT_EQ(mgr.StartAdvertisingConnectionInfo({7}, {"k"}, 100), -5);
  EXPECT_FALSE(mgr.HasDeadline());
  ble.available = false;
  EXPECT_EQ(mgr.StartAdvertisingConnectionInfo({7}, {"k"}, 100), -7);
  EXPECT_TRUE(log.has(rux::log::kError, "AdvertisingManager", "BleGovernor is not Available"));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    rux::GovernorPorts ports;
    ports.ble = ble.Port();
    ports.bt = bt.Port();
    ports.bonjour = bonjour.Port();
    mgr.Init(ports);
  }
  ~DiscoveryTest() override {
    mgr.DeInit();
    workers.Drain(base::threading::kDiscoveryThread);
  }

  std::shared_ptr<RecordingClient> Client(uint16_t id) {
    auto c = std::make_shared<RecordingClient>(id, nullptr, j);
    clients.push_back(c);
    return c;
  }
  static DiscoveryRequest Req(const std::shared_ptr<RecordingClient>& app, uint16_t id, uint32_t disc, bool on,
                              bool bonjourResults = false) {
    DiscoveryRequest r;
    r.appId = id;
    r.discType = disc;
    r.app = app;
    r.discovering = on;
    r.bonjourResults = bonjourResults;
    return r;
  }
  Lines Run() {
    workers.Drain(base::threading::kDiscoveryThread);
    return j.Take();
  }
  static std::shared_ptr<rux::Endpoint> Peer(int32_t disc) {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->setIdHash("xyz");
    ep->discType = disc;
    return ep;
  }
  static rux::AdvDataPtr Adv(std::vector<uint32_t> apps) {
    return std::make_shared<rux::ZebConnectAdvData>(1, 6, apps, std::string(1, '\0'), "peer", "xyz", 3, 0,
                                                    std::vector<std::string>(apps.size()), std::vector<uint32_t>{});
  }

  LogSink log;
  ManualWorkers workers;
  TestIdentity identity;
  FakeGovernor ble{"ble"};
  FakeGovernor bt{"bt"};
  FakeGovernor bonjour{"bonjour"};
  Journal j;
  std::vector<std::shared_ptr<RecordingClient>> clients;
  rux::DiscoveryManager mgr;
};

TEST_F(DiscoveryTest, OneScanServesAllAppsAndRestartsForThoseLeft) {
  auto a = Client(3), b = Client(5);
  mgr.Update({Req(a, 3, 0x40, true), Req(b, 5, 0x42, true)});
  EXPECT_EQ(Run(), (Lines{"client 3 onDiscoveryResult 64 1", "client 5 onDiscoveryResult 64 1",
                          "client 5 onDiscoveryResult 2 1"}));
  EXPECT_EQ(ble.Take(), (Lines{"StartDiscovery apps=3,5 data=- modes=0 flags=01"}));
  EXPECT_EQ(bonjour.Take(), (Lines{"StartDiscovery apps=5 data=- modes=0 flags=01"}));
  EXPECT_TRUE(bt.Take().empty());

  // App 3 stops: the BLE scan stops and starts again for app 5 only.
  mgr.Update({Req(a, 3, 0x40, false), Req(b, 5, 0x42, true)});
  EXPECT_EQ(Run(), (Lines{"client 5 onDiscoveryResult 64 1", "client 5 onDiscoveryResult 2 1"}));
  EXPECT_EQ(ble.Take(), (Lines{"StopDiscovery", "StartDiscovery apps=5 data=- modes=0 flags=01"}));
  EXPECT_EQ(bonjour.Take(), (Lines{"StopDiscovery", "StartDiscovery apps=5 data=- modes=0 flags=01"}));
  // The last app stops: the scans stop and nothing starts.
  mgr.Update({Req(a, 3, 0x40, false), Req(b, 5, 0x42, false)});
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(ble.Take(), (Lines{"StopDiscovery"}));
  EXPECT_EQ(bonjour.Take(), (Lines{"StopDiscovery"}));

  // A governor that fails its start, or is not available, gives -9.
  bonjour.startDiscResult = -3;
  ble.available = false;
  mgr.Update({Req(b, 5, 0x42, true)});
  EXPECT_EQ(Run(), (Lines{"client 5 onDiscoveryResult 64 -9", "client 5 onDiscoveryResult 2 -9"}));
}

TEST_F(DiscoveryTest, FoundAndLostReachExactlyTheAppsThatAsked) {
  auto a3 = Client(3), a5 = Client(5), a7 = Client(7), idle = Client(9), bj = Client(11);
  mgr.Update({Req(a3, 3, 0x40, true), Req(a5, 5, 0x41, true), Req(a7, 7, 0x02, true), Req(idle, 9, 0x40, false),
              Req(bj, 11, 0x01, true, true)});
  Run();
  // Apps 3 and 5 share the BLE bit; 7 has only Bonjour; 9 is not discovering; 3 is listed twice.
  mgr.OnEndpointFound(Peer(64), Adv({3, 5, 7, 9, 3}));
  EXPECT_EQ(Run(), (Lines{"client 3 OnRemoteAppServerFound", "client 3 OnRemoteAppServerFound",
                          "client 5 OnRemoteAppServerFound"}));
  mgr.OnEndpointLost(Peer(2), {3, 7, 11});
  EXPECT_EQ(Run(), (Lines{"client 7 OnRemoteAppServerLost", "client 11 OnRemoteAppServerLost"}));
  mgr.OnDiscoveryResult({3, 7, 11}, 2, 1);
  EXPECT_EQ(j.Take(), (Lines{"client 7 onDiscoveryResult 2 1", "client 11 onDiscoveryResult 2 1"}));

  // Events without endpoint or record are logged and dropped; a gone app is skipped.
  mgr.OnEndpointFound(nullptr, Adv({3}));
  mgr.OnEndpointLost(nullptr, {3});
  a3.reset();
  clients.erase(clients.begin());
  mgr.OnEndpointFound(Peer(64), Adv({3, 5}));
  EXPECT_EQ(Run(), (Lines{"client 3 gone", "client 5 OnRemoteAppServerFound"}));
  EXPECT_TRUE(log.has(rux::log::kError, "DiscoveryManager", "OnEndpointFound: endPoint/advData is null"));
  EXPECT_TRUE(log.has(rux::log::kError, "DiscoveryManager", "OnEndpointLost: endPoint is null"));
}

TEST_F(DiscoveryTest, BleScanRestartsOnTheTickAfterTheRadioCameBack) {
  auto a = Client(3);
  mgr.Update({Req(a, 3, 0x40, true)});
  Run();
  ble.Take();
  // Still available: the failure is passed on, nothing is pending.
  mgr.OnDiscoveryResult({3}, 64, -139);
  EXPECT_FALSE(mgr.BlePowerOffPending());
  ble.available = false;
  mgr.OnDiscoveryResult({3}, 64, -139);
  EXPECT_TRUE(mgr.BlePowerOffPending());
  EXPECT_EQ(j.Take(), (Lines{"client 3 onDiscoveryResult 64 -139", "client 3 onDiscoveryResult 64 -139"}));
  mgr.OnTimeout();
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(ble.Take().empty());
  ble.available = true;
  mgr.OnTimeout();
  Run();
  EXPECT_EQ(ble.Take(), (Lines{"UpdateDiscovery none"}));
  EXPECT_FALSE(mgr.BlePowerOffPending());
  EXPECT_TRUE(log.has(rux::log::kInfo, "DiscoveryManager", "BLE power on,restart discovery"));
  mgr.OnTimeout();
  Run();
  EXPECT_TRUE(ble.Take().empty());
}

}  // namespace
