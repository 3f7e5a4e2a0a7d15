// The Bonjour governor over real mDNS servers: the test's namespace gets a veth pair (the embedded
// server ignores loopback), and the governor browses its own advert through it. Found with the id
// hash and the SRV port, a TXT change found again, the goodbye lost, a bad TXT "advData is null",
// invitations never reported, and the result codes of the slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "governor/bonjour/bonjour_governor.h"
#include "identity/endpoint.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"

using rux::BonjourGovernor;
using rux::ZebConnectAdvData;

namespace {

class Recorder : public rux::IDiscoveryCallback {
 public:
  void OnDiscoveryResult(std::vector<uint32_t>, int, int) override {}
  void OnInvitationFound(std::shared_ptr<rux::Endpoint>, rux::AdvDataPtr) override {}
  void OnEndpointFound(std::shared_ptr<rux::Endpoint> peer, rux::AdvDataPtr adv) override {
    Push("found " + adv->idHash() + " " + peer->getBonjourService().port());
  }
  void OnEndpointLost(std::shared_ptr<rux::Endpoint>, std::vector<uint32_t> apps) override {
    Push("lost " + std::to_string(apps.size()));
  }
  std::string Next() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty(); })) return "none";
    std::string e = events_.front();
    events_.erase(events_.begin());
    return e;
  }

 private:
  void Push(std::string e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

rux::AdvDataPtr SharedAdv(const std::string& idHash, const std::string& flags = "\x02") {
  return std::make_shared<ZebConnectAdvData>(1, 0, std::vector<uint32_t>{1, 2}, flags, "dev", idHash, 14, 2,
                                             std::vector<std::string>{"x", ""}, std::vector<uint32_t>{});
}

class BonjourGovernorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(system("ip link add bjg0 type veth peer name bjg1 && ip addr add 10.231.11.1/24 dev bjg0 && "
                     "ip addr add 10.231.11.2/24 dev bjg1 && ip link set bjg0 up && ip link set bjg1 up"),
              0);
  }
  static void TearDownTestSuite() { (void)system("ip link del bjg0"); }
};

}  // namespace

TEST_F(BonjourGovernorTest, FindsUpdatesAndLosesAnAdvert) {
  LogSink log;
  Recorder rec;
  BonjourGovernor gov("gov-host", nullptr, [] { return uint16_t{56666}; }, [] { return std::string("kitchen"); });
  gov.SetDiscoveryCallback(&rec);
  EXPECT_EQ(gov.UpdateAdvertising(SharedAdv("abc")), 24);  // nothing registered yet
  EXPECT_EQ(gov.StopDiscovery(), 2);                 // never started
  ASSERT_EQ(gov.StartAdvertising(SharedAdv("abc")), 3);
  ASSERT_EQ(gov.StartDiscovery(nullptr), 1);
  EXPECT_EQ(gov.StartDiscovery(nullptr), -6);
  EXPECT_TRUE(log.count(rux::log::kError, "PosixBonjourLinuxGovernor", "StartDiscovery has started.") == 1);
  EXPECT_EQ(rec.Next(), "found abc 56666");
  EXPECT_EQ(gov.UpdateAdvertising(SharedAdv("def")), 24);
  EXPECT_EQ(rec.Next(), "found def 56666");
  // A TXT too large for the record changes nothing.
  EXPECT_EQ(gov.UpdateAdvertising(SharedAdv(std::string(200, 'h'))), -126);
  // An invitation advert is neither found nor lost; the goodbye of the last one is.
  EXPECT_EQ(gov.UpdateAdvertising(SharedAdv("ghi", "\x01")), 24);
  ASSERT_TRUE(log.wait(rux::log::kInfo, "BonjourGovernor", "invite adv"));
  EXPECT_EQ(gov.UpdateAdvertising(SharedAdv("jkl")), 24);
  EXPECT_EQ(rec.Next(), "found jkl 56666");
  EXPECT_EQ(gov.StopAdvertising(), 24);
  EXPECT_EQ(rec.Next(), "lost 2");
  EXPECT_EQ(gov.StopDiscovery(), 2);
  EXPECT_FALSE(gov.IsDiscovering());
  EXPECT_EQ(gov.ReadAttribute(nullptr, nullptr), -9999);
  EXPECT_EQ(gov.GetDiscType(), 2);
  EXPECT_EQ(gov.GetConnType(), 32);
}

TEST_F(BonjourGovernorTest, ABadRecordIsDroppedWithOneLine) {
  LogSink log;
  Recorder rec;
  BonjourGovernor gov("gov-host", nullptr, [] { return uint16_t{1}; }, [] { return std::string("x"); });
  gov.SetDiscoveryCallback(&rec);
  rux::BonjourServiceInfo record;
  record.texts[2] = std::string("\x08" "apps=[1]", 9);  // no id hash
  record.texts[3] = "10.0.0.9";
  EXPECT_FALSE(gov.OnDeviceAdded(record));
  EXPECT_FALSE(gov.OnDeviceRemoved(record));
  EXPECT_EQ(log.count(rux::log::kError, "BonjourGovernor", "advData is null"), 2);
}

TEST_F(BonjourGovernorTest, ARefusedRegistrationLeavesTheAdvertisingFlag) {
  LogSink log;
  std::string name;  // an empty instance name is one the mDNS core refuses to register
  BonjourGovernor gov("gov-host", nullptr, [] { return uint16_t{56666}; }, [&name] { return name; });
  EXPECT_EQ(gov.StartAdvertising(SharedAdv("abc")), -7);
  EXPECT_FALSE(gov.IsAdvertising());
  name = "kitchen";
  ASSERT_EQ(gov.StartAdvertising(SharedAdv("abc")), 3);
  EXPECT_TRUE(gov.IsAdvertising());
  name.clear();
  EXPECT_EQ(gov.StartAdvertising(SharedAdv("abc")), -7);
  EXPECT_TRUE(gov.IsAdvertising());
  EXPECT_EQ(gov.StopAdvertising(), 24);
  EXPECT_FALSE(gov.IsAdvertising());
}
