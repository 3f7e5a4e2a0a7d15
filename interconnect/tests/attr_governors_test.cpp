// The BLE and classic Bluetooth governors: without a platform object (the device's normal case)
// every operation's code and log line; with a fake platform object, scan decoding and merging,
// the endpoint tables and their expiry on an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "governor/ble/ble_governor.h"
#include "governor/bt/bt_governor.h"
#include "identity/endpoint.h"
#include "identity/endpoint_manager.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"
#include "loop_thread.h"
#include "stub_governor.h"

namespace {

using rux::AdvDataPtr;
using rux::Endpoint;

// Scripted answers and a record of calls; serves as the BLE or the Bluetooth platform object.
template <class Base, class Callback>
class FakePlatform : public StubGovernorOf<Base> {
 public:
  // Both fakes, the Bluetooth one included, are built with the same discovery type, so the tests
  // never read a type off the fake to tell the governors apart.
  FakePlatform() : StubGovernorOf<Base>(rux::QUV_DISC_TYPE_BLE, 16) {}
  bool IsAvailable() override { return available; }
  // The attempt is counted whatever the scripted result, so a test can play a platform that
  // refuses, for example with -5.
  int ConnectService(uint16_t, std::shared_ptr<Endpoint>) override {
    ++connects;
    return connectResult;
  }
  // A negative scripted value plays a refused start, after which the governor has to let the next
  // attempt through to the platform.
  int StartAdvertising(AdvDataPtr) override { return advResult; }
  int StopAdvertising() override { return 4; }
  // The count shows whether a second start was stopped by the governor itself or reached the
  // platform.
  int StartDiscovery(AdvDataPtr) override {
    ++discoveryStarts;
    return 1;
  }
  // Keeping the governor's pointer lets a test act as the platform and feed scan results in
  // through callback.
  void SetGovernorCallback(Callback* cb) override { callback = cb; }

  bool available = true;
  int advResult = 3;
  int connectResult = 0;
  int connects = 0;
  int discoveryStarts = 0;
  Callback* callback = nullptr;
};

class FakeBle : public FakePlatform<rux::BlePlatformGovernor, rux::IBleGovernorCallback> {};
class FakeBt : public FakePlatform<rux::BtPlatformGovernor, rux::IBtGovernorCallback> {
 public:
  // Byte i becomes 0xA0 + i, so a two-byte request yields A0 A1, which cannot be mistaken for a
  // zeroed buffer.
  void GetLocalBtAddress(uint8_t* buffer, size_t length) override {
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
  }
};

struct Discovery : rux::IDiscoveryCallback {
  void OnDiscoveryResult(std::vector<uint32_t>, int, int) override {}
  // Every report adds an entry, repeats included, so found.size() counts reports and not distinct
  // devices. A null advert is stored as an empty string.
  void OnEndpointFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) override {
    found.push_back(adv ? adv->idHash() : "");
    (void)peer;
  }
  // One entry per loss report, holding the app ids passed with it; the size shows whether a loss
  // was reported twice.
  void OnEndpointLost(std::shared_ptr<Endpoint>, std::vector<uint32_t> apps) override { lost.push_back(apps); }
  void OnInvitationFound(std::shared_ptr<Endpoint>, AdvDataPtr) override {}
  std::vector<std::string> found;
  std::vector<std::vector<uint32_t>> lost;
};

// The bytes come from the runtime's own encoder, so the tests follow its format. The flags
// argument travels as a one-byte string, and 0x01 makes the payload an invitation. The app list
// {1} comes back later in OnEndpointLost.
std::string Payload(const std::string& id_hash, uint8_t flags = 0) {
  rux::ZebConnectAdvData rec(1, 6, {1}, std::string(1, static_cast<char>(flags)), "dev", id_hash, 3, 0, {"x"}, {});
  auto bytes = rec.ToBlePayload();
  return std::string(bytes.begin(), bytes.end());
}

// A BLE advert: a flags structure, one more byte, then the runtime's payload.
std::string Advert(const std::string& payload) { return std::string("\x02\x01\x06\x00", 4) + payload; }

// An empty advert or scan response plays a scan event in which that half did not arrive.
rux::ScanRecord Record(const std::string& address, const std::string& advert, const std::string& srsp = "") {
  rux::ScanRecord r;
  r.address = address;
  r.advert = advert;
  r.scanResponse = srsp;
  return r;
}

TEST(BleGovernor, WithoutPlatformEveryOperationAnswersItsCode) {
  // Declared before the governor, so it is in place before Init runs and is destroyed after the
  // governor.
  LogSink log;
  rux::BleGovernor g;
  g.Init();
  auto peer = std::make_shared<Endpoint>();
  auto attr = std::make_shared<rux::Attribute>("x");
  EXPECT_FALSE(g.IsAvailable());
  // Each operation has its own refusal code when no platform is set. They differ from -5 and -6,
  // which answer a repeated start when a platform is present, and UpdateAdvertising answers 0 even
  // here.
  EXPECT_EQ(g.StartAdvertising(nullptr), -7);
  EXPECT_EQ(g.StopAdvertising(), -8);
  EXPECT_EQ(g.StartDiscovery(nullptr), -9);
  EXPECT_EQ(g.UpdateDiscovery(nullptr), -9);
  EXPECT_EQ(g.StopDiscovery(), -10);
  EXPECT_EQ(g.UpdateAdvertising(nullptr), 0);
  // The calls run while the array is being initialised, so their log lines exist by the time the
  // loop counts them.
  struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"ConnectService", g.ConnectService(1, peer), -9999},
      {"ReadAttribute", g.ReadAttribute(attr, peer), -9999},
      {"WriteAttribute", g.WriteAttribute(attr, peer), -9999},
      {"DisconnectService", g.DisconnectService(1, peer), -9999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name;
    // The case name doubles as the start of the expected line, and the double space before nullptr
    // is part of the match.
    EXPECT_EQ(log.count(rux::log::kError, "BLEGovernor", std::string(c.name) + " fail, bleGovernor_ is  nullptr"), 1)
        << c.name;
  }
  EXPECT_EQ(g.AddAttribute(attr), -1);
  EXPECT_EQ(g.AddService(), -1);
  EXPECT_EQ(g.RemoveAttributeList({}), -1);
  // Only the three calls just above write this text; the four in the table say "is  nullptr" and
  // so do not add to the count.
  EXPECT_EQ(log.count(rux::log::kError, "BLEGovernor", "fail, bleGovernor_ nullptr"), 3);
  EXPECT_EQ(g.NotifyAttribute(attr, peer), -9999);
  EXPECT_EQ(g.SetAttributeNotification(attr, peer), -1);
  EXPECT_EQ(g.GetDiscType(), 0);
  EXPECT_EQ(g.GetConnType(), -1);
  EXPECT_EQ(log.count(rux::log::kInfo, "BLEGovernor", "BleGovernor is not available"), 1);
  EXPECT_EQ(log.count(rux::log::kInfo, "BLEGovernor", "]: [I] StartAdvertising: StartAdvertising"), 1);
  // Without an attribute callback, platform requests are refused with their lines.
  EXPECT_EQ(g.OnAttributeWriteRequest(attr, peer), -1);
  EXPECT_TRUE(log.wait(rux::log::kError, "BLEGovernor", "OnAttributeWriteRequest fail, attr_callback_ nullptr"));
  EXPECT_EQ(g.DeInit(), -8);
}

TEST(BtGovernor, WithoutPlatformEveryOperationAnswersItsCode) {
  LogSink log;
  rux::BtGovernor g;
  g.Init();
  auto peer = std::make_shared<Endpoint>();
  auto attr = std::make_shared<rux::Attribute>("x");
  EXPECT_FALSE(g.IsAvailable());
  EXPECT_EQ(log.count(rux::log::kInfo, "BTGovernor", "BtGovernor is not available"), 1);
  // Publishing answers 0 without a platform, where the BLE governor answers -1 to AddService. A 0
  // from this class is therefore no proof that anything was published.
  EXPECT_EQ(g.AddService(), 0);
  EXPECT_EQ(g.AddAttributeList({attr}), 0);
  // The peer operations answer -1 here, while the BLE governor uses -9999 for the same situation.
  EXPECT_EQ(g.ConnectService(1, peer), -1);
  EXPECT_EQ(g.DisconnectService(1, peer), -1);
  EXPECT_EQ(g.ReadAttribute(attr, peer), -1);
  EXPECT_EQ(g.NotifyAttribute(attr, peer), -1);
  EXPECT_EQ(g.StartAdvertising(nullptr), -7);
  EXPECT_EQ(g.StopAdvertising(), -8);
  EXPECT_EQ(g.StartDiscovery(nullptr), -9);
  EXPECT_EQ(g.UpdateDiscovery(nullptr), -9);
  EXPECT_EQ(g.StopDiscovery(), -10);
  EXPECT_EQ(g.GetDiscType(), 0);
  EXPECT_EQ(g.GetConnType(), -1);
  uint8_t address[6] = {};
  g.GetLocalBtAddress(address, sizeof(address));
  EXPECT_EQ(address[0], 0);
  // A table entry found without platform stays through a refused StartDiscovery.
  auto adv = rux::ZebConnectAdvData::FromBlePayload(Payload("bt1"));
  ASSERT_TRUE(adv);
  auto ep = std::make_shared<Endpoint>();
  g.OnEndpointFound(ep, adv);
  // An accepted start empties the table, so the refusal has to be decided before the clearing.
  EXPECT_EQ(g.StartDiscovery(nullptr), -9);
  EXPECT_EQ(g.TableSize(), 1u);
  // An absent key changes nothing and logs nothing.
  log.clear();
  // The log was cleared first because the refused calls above have already written lines.
  g.SetEpConnectStatus("nope", true);
  EXPECT_TRUE(log.lines().empty());
}

// The cut point p is the first byte plus 2: a length of 2 gives p = 4. There a 3 needs three more
// bytes and "zzz" supplies them, so the result starts at index 4; a 9 with two bytes left gives an
// empty result. A first length of 9 gives p = 11, beyond the end, and everything is kept.
TEST(BleGovernor, PayloadCut) {
  // The strings with a zero byte inside need their explicit length, since a plain literal would
  // end at that byte.
  struct {
    std::string combined;
    std::string expected;
  } cases[] = {
      {"", ""},
      {std::string("\x02\x01\x06\x00\x03zzz", 8), std::string("\x03zzz", 4)},  // second structure fits
      {std::string("\x02\x01\x06\x00\x09zz", 7), ""},                          // second overruns
      {std::string("\x09\x01\x06", 3), std::string("\x09\x01\x06", 3)},        // first reaches the end
      {std::string("\x80\x01\x06", 3), std::string("\x80\x01\x06", 3)},        // negative: p far outside
      {std::string("\xfe\x01\x06", 3), std::string("\xfe\x01\x06", 3)},        // p = 0: all of it
  };
  // The first byte counts as signed: 0xfe is -2, so p is 0, and 0x80 is -128, so p is -126.
  // Reading it as unsigned would change how these two cases reach their result.
  for (const auto& c : cases) EXPECT_EQ(rux::BleGovernor::CutPayload(c.combined), c.expected);
}

class BleWithPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeBle>();
    platform = fake.get();
    // The platform goes in before Init, and the raw pointer is taken before ownership moves to the
    // governor.
    g.SetPlatformForInit(std::move(fake));
    // The lambda reads the fixture's now on each call, so a test moves time by changing that
    // field.
    g.SetClock([this] { return now; });
    g.Init();
    g.SetDiscoveryCallback(&discovery);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so discovery dies before g; without this the
    // governor would be left holding a pointer to a dead object.
    g.SetDiscoveryCallback(nullptr);
    g.DeInit();
  }
  LogSink log;
  rux::BleGovernor g;
  // Owned by g and usable only as long as g keeps its platform.
  FakeBle* platform = nullptr;
  Discovery discovery;
  int64_t now = 1000;
};

TEST_F(BleWithPlatform, GuardsAndAttach) {
  EXPECT_EQ(platform->callback, &g);
  EXPECT_EQ(g.StartDiscovery(nullptr), 1);
  // The governor refuses this itself: discoveryStarts stays at 1. StopDiscovery then clears the
  // state, and a start is accepted again.
  EXPECT_EQ(g.StartDiscovery(nullptr), -6);
  EXPECT_EQ(platform->discoveryStarts, 1);
  EXPECT_EQ(g.StopDiscovery(), 0);
  EXPECT_EQ(g.StartDiscovery(nullptr), 1);
  platform->advResult = -3;
  // A failed start must not set the advertising state, or the next attempt would answer -5 instead
  // of the platform's 3.
  EXPECT_EQ(g.StartAdvertising(nullptr), -3);
  platform->advResult = 3;
  EXPECT_EQ(g.StartAdvertising(nullptr), 3);
  EXPECT_EQ(g.StartAdvertising(nullptr), -5);
  // The 4 is the platform's own answer passed on, and the flag is cleared although the answer is
  // not 0.
  EXPECT_EQ(g.StopAdvertising(), 4);
  EXPECT_FALSE(g.advertising);
  EXPECT_TRUE(g.IsAvailable());
  EXPECT_EQ(g.NotifyAttribute(nullptr, nullptr), -9999);
}

TEST_F(BleWithPlatform, ScanMergesTheLastAdvertAndScanResponseOfAnAddress) {
  const std::string payload = Payload("h-merge");
  // The advert carries the head of the payload and the scan response the rest; each arrives alone.
  const std::string advert = Advert(payload.substr(0, 6));
  const std::string srsp = payload.substr(6);
  // The return value tells whether the payload decoded. Six bytes of it are too few, so this is
  // false; the next record has an empty advert, the cached one fills in, and the joined bytes are
  // whole.
  EXPECT_FALSE(platform->callback->OnScanResult(Record("aa:01", advert)));
  EXPECT_TRUE(platform->callback->OnScanResult(Record("aa:01", "", srsp)));
  ASSERT_EQ(discovery.found, std::vector<std::string>{"h-merge"});
  EXPECT_EQ(g.TableSize(), 1u);
  // Both empty and nothing cached: an empty payload, which does not decode.
  EXPECT_FALSE(platform->callback->OnScanResult(Record("aa:02", "")));
}

TEST_F(BleWithPlatform, TheDeviceInformationCacheIsBounded) {
  const size_t cap = rux::BleGovernor::kMaxDeviceInfo;
  // Five addresses more than the bound. The late ones are refused and no early one is evicted, so
  // cap-0 stays and the entry numbered cap never gets in.
  for (size_t i = 0; i < cap + 5; ++i) platform->callback->OnScanResult(Record("cap-" + std::to_string(i), "ad"));
  auto& registry = rux::EndpointManager::GetInstance();
  EXPECT_TRUE(registry.Find("cap-0"));
  EXPECT_TRUE(registry.Find("cap-" + std::to_string(cap - 1)));
  EXPECT_FALSE(registry.Find("cap-" + std::to_string(cap)));
  // A known address still merges.
  platform->callback->OnScanResult(Record("cap-0", "", "sr"));
  ASSERT_TRUE(registry.Find("cap-0"));
  EXPECT_EQ(registry.Find("cap-0")->scanRespData, "sr");
  // The second record's empty advert must not overwrite the stored one.
  EXPECT_EQ(registry.Find("cap-0")->advData, "ad");
}

TEST_F(BleWithPlatform, InvitationsAndScanResponseOnlyAdvertsStayOutOfTheTable) {
  // True means only that the payload decoded; an invitation is neither entered in the table nor
  // reported as found.
  EXPECT_TRUE(platform->callback->OnScanResult(Record("aa:03", Advert(Payload("h-inv", 0x01)))));
  EXPECT_TRUE(log.wait(rux::log::kInfo, "BLEGovernor", "invite adv"));
  EXPECT_EQ(g.TableSize(), 0u);
  EXPECT_TRUE(discovery.found.empty());
  // A scan response alone (its payload claims more than it holds) for an unknown device: dropped.
  std::string srsp_only = Payload("h-srsp");
  // Raising the leading length by 8 makes the payload claim more than it holds. It still decodes,
  // but with truncated() set.
  srsp_only[0] = static_cast<char>(srsp_only[0] + 8);
  auto partial = rux::ZebConnectAdvData::FromBlePayload(srsp_only);
  ASSERT_TRUE(partial && partial->truncated());
  auto ep = std::make_shared<Endpoint>();
  g.OnEndpointFound(ep, partial);
  EXPECT_EQ(g.TableSize(), 0u);
  EXPECT_TRUE(discovery.found.empty());
  // Known device: the stored endpoint and data stand in for the partial ones.
  auto full = rux::ZebConnectAdvData::FromBlePayload(Payload("h-srsp"));
  auto first = std::make_shared<Endpoint>();
  // The next endpoint's "ADVERT" is the beginning of these bytes and counts as the same advert,
  // while "OTHER" further down counts as a changed one.
  first->linkAddr.linkData1 = "ADVERT-BYTES";
  g.OnEndpointFound(first, full);
  auto second = std::make_shared<Endpoint>();
  second->linkAddr.linkData1 = "ADVERT";
  // OnEndpointFound replaces the pointers it is given, so a copy is passed and partial stays
  // available for the third endpoint.
  AdvDataPtr data = partial;
  g.OnEndpointFound(second, data);
  EXPECT_EQ(second, first);
  EXPECT_EQ(data, full);
  EXPECT_TRUE(log.wait(rux::log::kDebug, "BLEGovernor", "using last srsp data"));
  // A changed advert with a partial scan response waits for the next full advert.
  auto third = std::make_shared<Endpoint>();
  third->linkAddr.linkData1 = "OTHER";
  data = partial;
  g.OnEndpointFound(third, data);
  EXPECT_TRUE(log.wait(rux::log::kInfo, "BLEGovernor", "ble adv data was changed"));
  // One report for the full advert and one for the partial that was completed from the table; the
  // third endpoint added none.
  EXPECT_EQ(discovery.found.size(), 2u);
}

TEST_F(BleWithPlatform, LostOnceAfterTenSecondsAndFoundAgain) {
  auto adv = rux::ZebConnectAdvData::FromBlePayload(Payload("h-exp"));
  auto ep = std::make_shared<Endpoint>();
  g.OnEndpointFound(ep, adv);
  // Last seen at 1000, the entry is 9999 ms old at this tick and stays. One millisecond more makes
  // it 10000 and it is lost; the extra tick after that must not report it again.
  now += 9999;
  g.OnTimeout();
  EXPECT_TRUE(discovery.lost.empty());
  now += 1;
  g.OnTimeout();
  g.OnTimeout();
  ASSERT_EQ(discovery.lost.size(), 1u);
  EXPECT_EQ(discovery.lost[0], std::vector<uint32_t>{1});
  EXPECT_TRUE(g.IsLost("h-exp"));
  now += 5000;
  g.OnEndpointFound(ep, adv);
  EXPECT_FALSE(g.IsLost("h-exp"));
  EXPECT_EQ(log.count(rux::log::kInfo, "BLEGovernor", "OnEndpointFound idhash:"), 1);
  EXPECT_EQ(discovery.found.size(), 2u);
  // A clock that went back restarts the count instead of expiring at once.
  now -= 50000;
  g.OnTimeout();
  now += 9999;
  g.OnTimeout();
  EXPECT_EQ(discovery.lost.size(), 1u);
  // Stopping discovery marks the entries lost without reporting them.
  g.StopDiscovery();
  now += 60000;
  g.OnTimeout();
  EXPECT_EQ(discovery.lost.size(), 1u);
}

// The expiry tick runs on the runtime's timer, which Init starts; here on a manual clock.
TEST(BleGovernorTimer, InitStartsTheExpiryTickOnTheRuntimeTimer) {
  LogSink log;
  rux::ManualClock clock;
  // The thread manager comes up before the loop and its timers, and the end of the test takes them
  // down in the opposite order.
  base::threading::CThreadManager::GetInstance().Init();
  LoopThread loop;
  loop.Run([&loop] { rux::Timer::InitLoop(loop.loop()); });
  Discovery discovery;
  {
    rux::BleGovernor g;
    g.SetPlatformForInit(std::make_unique<FakeBle>());
    g.Init();
    g.SetDiscoveryCallback(&discovery);
    auto adv = rux::ZebConnectAdvData::FromBlePayload(Payload("h-timer"));
    auto ep = std::make_shared<Endpoint>();
    g.OnEndpointFound(ep, adv);
    // 9800 ms is short of the ten-second limit; the further 400 bring the age to 10200 and past
    // it.
    clock.Advance(9800);
    clock.Advance(400);
    EXPECT_TRUE(log.wait(rux::log::kInfo, "BLEGovernor", " timeout"));
    // Plenty of further time for ticks, none of which may report the same loss again; the counts
    // at the end still have to be 1.
    clock.Advance(30000);
    g.DeInit();
    // Expiries run one at a time on the timer worker: once a zero-delay timer has fired, no tick
    // of the governor is running any more.
    struct Sentinel : rux::ITimerCallback {
      // set_value throws when called a second time, so the timer has to be a one-shot.
      std::promise<void> fired;
      void OnTimer(const std::string&) override { fired.set_value(); }
    } sentinel;
    rux::Timer t(&sentinel, "sentinel");
    auto done = sentinel.fired.get_future();
    t.StartOnce(0);
    // The limit is real time, so a timer that never fires fails the test instead of hanging it.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    t.Stop();
  }
  loop.Stop([] { rux::Timer::DeinitLoop(); });
  base::threading::CThreadManager::GetInstance().DeInit();
  EXPECT_EQ(discovery.lost.size(), 1u);
  EXPECT_EQ(log.count(rux::log::kInfo, "BLEGovernor", " timeout"), 1);
}

class BtWithPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeBt>();
    platform = fake.get();
    // Init is not called in this fixture, so the tests drive expiry by calling OnTimeout
    // themselves. SetPlatform alone attaches the governor as the platform's callback.
    g.SetPlatform(std::move(fake));
    g.SetClock([this] { return now; });
    g.SetDiscoveryCallback(&discovery);
  }
  void TearDown() override { g.SetDiscoveryCallback(nullptr); }
  void Find(const std::string& hash) {
    auto adv = rux::ZebConnectAdvData::FromBlePayload(Payload(hash));
    auto ep = std::make_shared<Endpoint>();
    g.OnEndpointFound(ep, adv);
  }
  // A connecting peer carries a longer hash than its advert: "abc" is the table key and "abcrest"
  // the peer's hash, and the governor has to match the two.
  std::shared_ptr<Endpoint> Peer(const std::string& short_hash) {
    auto p = std::make_shared<Endpoint>();
    p->setIdHash(short_hash + "rest");
    return p;
  }
  LogSink log;
  rux::BtGovernor g;
  FakeBt* platform = nullptr;
  Discovery discovery;
  int64_t now = 1000;
};

TEST_F(BtWithPlatform, ConnectedEndpointsNeverExpireOthersAreErasedAfterTwentySeconds) {
  Find("abc");
  Find("def");
  EXPECT_EQ(g.ConnectService(1, Peer("abc")), 0);
  EXPECT_TRUE(g.IsConnected("abc"));
  now += 60000;
  g.OnTimeout();
  EXPECT_EQ(g.TableSize(), 1u);  // "def" erased, "abc" kept
  ASSERT_EQ(discovery.lost.size(), 1u);
  // Marked not connected by a failed connection result, it goes 20 s after it was last seen.
  g.OnConnectServiceResult(-1, 1, Peer("abc"));
  EXPECT_FALSE(g.IsConnected("abc"));
  // Sets the last-seen time to a known instant, so the 19999 ms that keep the entry and the 20000
  // that erase it are counted from here.
  g.SetEpConnectInfo("abc", now);
  now += 19999;
  g.OnTimeout();
  EXPECT_EQ(g.TableSize(), 1u);
  now += 1;
  g.OnTimeout();
  EXPECT_EQ(g.TableSize(), 0u);
  EXPECT_EQ(discovery.lost.size(), 2u);
}

TEST_F(BtWithPlatform, AFailedConnectLeavesTheEndpointNotConnected) {
  Find("abc");
  platform->connectResult = -5;
  EXPECT_EQ(g.ConnectService(1, Peer("abc")), -5);
  EXPECT_FALSE(g.IsConnected("abc"));
  uint8_t address[2] = {};
  g.GetLocalBtAddress(address, sizeof(address));
  // The second byte is 0xA0 + 1, which shows that the request reached the platform.
  EXPECT_EQ(address[1], 0xA1);
}

TEST_F(BtWithPlatform, DiscoveryStartAndStopEmptyTheTableWithoutLosses) {
  Find("abc");
  EXPECT_EQ(g.StartDiscovery(nullptr), 1);
  EXPECT_EQ(g.TableSize(), 0u);
  EXPECT_EQ(g.StartDiscovery(nullptr), -6);
  Find("def");
  // An update keeps what has been found, whereas a start or a stop clears it.
  EXPECT_EQ(g.UpdateDiscovery(nullptr), 1);
  EXPECT_EQ(g.TableSize(), 1u);
  EXPECT_EQ(g.StopDiscovery(), 0);
  EXPECT_EQ(g.TableSize(), 0u);
  EXPECT_TRUE(discovery.lost.empty());
  // Invitation adverts never enter.
  EXPECT_TRUE(platform->callback->OnScanResult(Record("", Payload("inv", 0x01))));
  EXPECT_EQ(g.TableSize(), 0u);
}

}  // namespace
