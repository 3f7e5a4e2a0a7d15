// Request parameters, the converters from wire messages, the version number and the work thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client_params.h"
#include "rux_binder_base.h"

namespace rux {
namespace {

// The service bytes come back exactly as given, so the constructor accepts bytes that are no
// message. The same-account answer follows the security type in both directions: true at 2, false
// again once it is set back to 0.
TEST(ClientParamsTest, ConnectParameterDefaultsAndSecurity) {
  ConnectServiceParam p(std::string("\xff\x01not a message", 15));
  EXPECT_EQ(p.GetCommType(), 8);
  EXPECT_EQ(p.GetCommDataType(), 4);
  EXPECT_EQ(p.GetConnLevel(), 0);
  EXPECT_EQ(p.GetLinkRole(), 0);
  EXPECT_EQ(p.GetServiceSecurityType(), 0);
  EXPECT_FALSE(p.IsSameAccount());
  EXPECT_EQ(p.GetPrivateData(), "");
  EXPECT_EQ(p.GetServiceProtobuff(), std::string("\xff\x01not a message", 15));
  p.SetServiceSecurityType(2);
  EXPECT_TRUE(p.IsSameAccount());
  p.SetServiceSecurityType(0);
  EXPECT_FALSE(p.IsSameAccount());
  EXPECT_EQ(p.GetServiceSecurityType(), 0);
}

TEST(ClientParamsTest, DiscoveryParameterKeepsItsOwnCopyOfTheFilter) {
  ServiceFilter filter;
  filter.AddType("t1").AddType("t1");
  StartDiscoveryParam p(filter);
  filter.AddType("t2");
  // The type added twice stays twice, and "t2", added to the caller's filter after construction,
  // does not appear.
  EXPECT_EQ(p.GetServiceFilter().GetTypes(), (std::vector<std::string>{"t1", "t1"}));
  EXPECT_TRUE(p.GetServiceFilter().GetUUIDs().empty());
  EXPECT_EQ(p.GetDiscType(), 2);
}

// The connection type decides how the config bytes are read: 4 and 8 as Bluetooth, 16 as BLE, 256,
// 512 and 1024 as Wi-Fi. Types 32 and 0 yield no configuration even though their bytes are well
// formed.
TEST(ClientParamsTest, ConnParamConfigurationByConnectionType) {
  RUXServiceProto::BTConfig bt;
  bt.set_staticbtaddress("aa:bb");
  bt.set_rssi(-40);
  RUXServiceProto::BLEConfig ble;
  ble.set_blerole(1);
  ble.set_bleaddress("cc:dd");
  RUXServiceProto::WifiConfig wifi;
  wifi.set_ssid("net");
  wifi.set_channel(6);
  wifi.set_remoteip("10.0.0.2");
  struct Case {
    int type;
    std::string config;
    bool bt, ble, wifi;
  };
  const std::vector<Case> cases = {
      {4, bt.SerializeAsString(), true, false, false},
      {8, bt.SerializeAsString(), true, false, false},
      {16, ble.SerializeAsString(), false, true, false},
      {16, "\xff\xff\xff", false, false, false},  // unreadable: no configuration
      {256, wifi.SerializeAsString(), false, false, true},
      {512, wifi.SerializeAsString(), false, false, true},
      {1024, wifi.SerializeAsString(), false, false, true},
      {32, wifi.SerializeAsString(), false, false, false},
      {0, bt.SerializeAsString(), false, false, false},
  };
  for (const auto& c : cases) {
    // Adds the connection type to failure messages, since the same checks run for every row.
    SCOPED_TRACE(c.type);
    RUXServiceProto::ConnParam in;
    in.set_conntype(c.type);
    in.set_errcode(-3);
    in.set_errmsg("msg");
    in.set_idhash("hash");
    in.set_connlevel(2);
    // The explicit length keeps the zero byte in the middle; built from the literal alone, the
    // string would end after "p".
    in.set_privatedata(std::string("p\0d", 3));
    in.set_linkrole(1);
    in.set_config(c.config);
    RUXConnParam out;
    // Starts from an explicit null, so a Bluetooth configuration found below was set by the
    // conversion.
    out.SetBTConfig(nullptr);
    ToRUXConnParam(in, out);
    // The plain fields are expected for every row, including the one whose config cannot be read.
    EXPECT_EQ(out.GetConnType(), c.type);
    EXPECT_EQ(out.GetErrCode(), -3);
    EXPECT_EQ(out.GetErrMsg(), "msg");
    EXPECT_EQ(out.GetIdHash(), "hash");
    EXPECT_EQ(out.GetConnLevel(), 2);
    EXPECT_EQ(out.GetPrivateData(), std::string("p\0d", 3));
    EXPECT_EQ(out.GetLinkRole(), 1);
    // Comparing presence with the table's flag checks both ways: the right configuration is there
    // and the other two are null.
    EXPECT_EQ(out.GetBTConfig() != nullptr, c.bt);
    EXPECT_EQ(out.GetBLEConfig() != nullptr, c.ble);
    EXPECT_EQ(out.GetWifiConfig() != nullptr, c.wifi);
    // EXPECT does not stop the test, so the pointer is checked again before it is used.
    if (c.bt && out.GetBTConfig() != nullptr) {
      EXPECT_EQ(out.GetBTConfig()->GetStaticBtAddress(), "aa:bb");
    }
    if (c.ble && out.GetBLEConfig() != nullptr) {
      EXPECT_EQ(out.GetBLEConfig()->GetBleAddress(), "cc:dd");
    }
    if (c.wifi && out.GetWifiConfig() != nullptr) {
      EXPECT_EQ(out.GetWifiConfig()->GetRomoteIP(), "10.0.0.2");
    }
  }
}

TEST(ClientParamsTest, IdentityAndAccountChange) {
  IdentifyParam empty;
  IPCParam::IdentifyParam wire;
  ToIPCIdentifyParam(empty, wire);
  // An identity with nothing set must add no field to the wire message, hence a serialized size of
  // zero.
  EXPECT_EQ(wire.ByteSizeLong(), 0u);
  IdentifyParam full;
  full.SetUserId("u");
  full.SetAppid("app");
  ToIPCIdentifyParam(full, wire);
  EXPECT_EQ(wire.userid(), "u");
  EXPECT_EQ(wire.appid(), "app");
  RUXServiceProto::OnAccountChangeResult change;
  change.set_subchangetype(2);
  change.set_idhash("h");
  change.set_newaccount("new");
  RUXAccountStatusInfo info;
  ToRUXAccountStatusInfo(change, info);
  EXPECT_EQ(info.GetAccountChangeType(), 2);
  EXPECT_EQ(info.GetIdhash(), "h");
  EXPECT_EQ(info.GetNewAccount(), "new");
}

// Each part takes three decimal digits: "2.10.57" is 2 * 1000000 + 10 * 1000 + 57 = 2010057. A
// missing third part counts as 0, and a first part of 1000 gives -1.
TEST(ClientParamsTest, VersionToInt) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"2.10.57", 2010057}, {"2.10", 2010000}, {"1.0.0", 1000000}, {"0.0.999", 999}, {"1000.0.0", -1}};
  for (const auto& c : cases) EXPECT_EQ(RUXVersionToInt(c.first), c.second) << c.first;
}

TEST(TaskThreadTest, RemoveTaskWaitsForTheRunningTaskAndDropsTheQueue) {
  base::threading::TaskThread worker("task-test");
  std::promise<void> entered, release;
  std::atomic<int> ran{0};
  worker.PostTask([&] {
    entered.set_value();
    release.get_future().wait();
    ++ran;
  });
  worker.PostTask([&] { ran += 10; });
  // Due in an hour, so within the test it can only leave the list by being removed.
  worker.PostTask([&] { ran += 100; }, 3600000, 0, "late");
  // RemoveTask must not start before the first task runs, or it would simply take that task off
  // the list and have nothing to wait for.
  entered.get_future().wait();
  auto removal = std::async(std::launch::async, [&] { worker.RemoveTask(std::string()); });
  // Still blocked after 50 ms, because the first task waits for release.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  removal.get();
  // Exactly 1 means only the task already running finished; a removed one would have added 10 or
  // 100.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(worker.PendingCount(), 0u);
  // A repeating task runs until removed by its name.
  std::promise<void> thrice;
  std::atomic<int> count{0};
  worker.PostTask(
      [&] {
        // Tests for exactly 3 because a promise can be set only once, and the task may run a
        // fourth time before it is removed.
        if (++count == 3) thrice.set_value();
      },
      0, 1, "tick");
  thrice.get_future().wait();
  // Works whether the task is waiting or running at this moment: a running one is waited for and
  // not queued again.
  worker.RemoveTask("tick");
  EXPECT_EQ(worker.PendingCount(), 0u);
}

}  // namespace
}  // namespace rux
