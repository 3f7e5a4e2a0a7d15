// The arming lists: which ids a cloud list keeps, their flags from stored properties and from
// reports, the stored id arrays and their reading back, and the readiness of each mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/arming_list.h"
#include "device/idevice.h"
#include "support/accessory_fixture.h"

namespace velk {
namespace {

using json = nlohmann::json;

// A registered device as the arming lists see it.
class FakeDevice : public BasicDevice {
 public:
  // Protocol and cloud did are given by the test, so a device can have a cloud id that differs
  // from its local did.
  FakeDevice(std::weak_ptr<iDeviceManager> m, int protocol, std::string cloudDid)
      : BasicDevice(std::move(m)), protocol_(protocol), cloudDid_(std::move(cloudDid)) {}
  void setKorvexDid(const std::string& d) override { cloudDid_ = d; }
  std::string getKorvexDid() override { return cloudDid_; }
  int getProtocolType() override { return protocol_; }

 private:
  int protocol_;
  std::string cloudDid_;
};

// lists_ reaches the devices and the store through callbacks that read the fixture's members when
// called. Devices added after lists_ was built are therefore seen, and a test can look into the
// same store that the lists write to.
class ArmingTest : public test::AccessoryTest {
 protected:
  // The did has to start with "velk.", because the address is what follows its first five
  // characters. The device joins devices_ only after init, which is what makes it registered for
  // the lists.
  std::shared_ptr<FakeDevice> add(const std::string& did, const std::string& model, int protocol,
                                  const std::string& cloudDid = "") {
    auto d = std::make_shared<FakeDevice>(manager_, protocol, cloudDid);
    EXPECT_TRUE(d->init(did, model, did.substr(5), "1.2", true));
    devices_.push_back(d);
    return d;
  }
  std::vector<std::string> ids(int mode) {
    std::vector<std::string> out;
    for (const auto& kv : lists_.list(mode)) out.push_back(kv.first);
    return out;
  }

  std::vector<std::shared_ptr<BasicDevice>> devices_;
  ArmingLists lists_{[this] { return devices_; }, [this] { return manager_->store; }};
};

TEST_F(ArmingTest, ListsKeepRegisteredSecurityDevicesWithFlagsFromStoredState) {
  auto door = add("velk.11", "velk.sensor_magnet.aq2", kProtocolZ12);
  door->updateProperty("security_state", Value(false), false);
  add("velk.12", "velk.sensor_motion.aq2", kProtocolZ12);  // never reported: ready
  // The Zigbee 3.0 door keeps its state under "2.1", where the Z12 door uses security_state. Both
  // are set to false, so both must come out as not ready.
  auto z30door = add("velk.13", "velk.magnet.z3", kProtocolZ30, "1001");
  z30door->updateProperty("2.1", Value(false), false);
  add("velk.14", "velk.motion.z3", kProtocolZ30, "1002");
  add("velk.15", "velk.plug.z3", kProtocolZ30, "1003");

  // The three lists are those of modes 1, 2 and 3, stored as home, away and sleep, and the final
  // true asks for storing. velk.13 is registered but is dropped, since its id in a list is "1001";
  // velk.99 is unknown and 1003 is a plug.
  lists_.handleSecurityDevices({"velk.11", "velk.12", "1001", "1002", "1003", "velk.13", "velk.99", ""}, {},
                               {"velk.11"}, true);
  // Zigbee 3.0 devices only by their cloud did; other models and unknown ids dropped.
  EXPECT_EQ(ids(1), (std::vector<std::string>{"1001", "1002", "velk.11", "velk.12"}));
  EXPECT_EQ(lists_.list(1).at("velk.11"), false);
  EXPECT_EQ(lists_.list(1).at("velk.12"), true);
  EXPECT_EQ(lists_.list(1).at("1001"), false);
  EXPECT_EQ(lists_.list(1).at("1002"), true);
  // One false flag is enough for 0: velk.11 and 1001 are not ready here. An empty list or an
  // unknown mode has nothing that holds it back and gives 1.
  EXPECT_EQ(lists_.getArmingModeState(1), 0);
  EXPECT_EQ(lists_.getArmingModeState(2), 1);  // empty list
  EXPECT_EQ(lists_.getArmingModeState(3), 0);
  EXPECT_EQ(lists_.getArmingModeState(7), 1);  // no such mode
  // Only the ids are stored, not their flags, and an empty list is written as [].
  EXPECT_EQ(manager_->store->get("home_dev_list").asString(), R"(["1001","1002","velk.11","velk.12"])");
  EXPECT_EQ(manager_->store->get("away_dev_list").asString(), "[]");
  EXPECT_EQ(manager_->store->get("sleep_dev_list").asString(), R"(["velk.11"])");
}

TEST_F(ArmingTest, ReportsMoveTheFlagsInEveryListThatHoldsTheDevice) {
  add("velk.11", "velk.sensor_magnet.aq2", kProtocolZ12);
  add("velk.12", "velk.sensor_motion.aq2", kProtocolZ12);
  add("velk.13", "velk.magnet.z3", kProtocolZ30, "1001");
  add("velk.14", "velk.motion.z3", kProtocolZ30, "1002");
  lists_.handleSecurityDevices({"velk.11", "velk.12", "1001", "1002"}, {}, {"velk.11"}, false);
  EXPECT_EQ(manager_->store->data.count("home_dev_list"), 0u);  // not stored without save

  // The report is held as a callable so that the rows run strictly in order, each one starting
  // from the flags the previous rows left.
  struct Step {
    std::function<void()> report;
    const char* id;
    bool flag;
  };
  // no_close leaves an open door not ready. For the motion sensor a value of 30 is not enough and
  // 60.5 is. For the door's property the number 1 does not count as true; only the boolean sets
  // the flag.
  const Step steps[] = {
      {[&] { lists_.updateArmingByZ12Event("velk.11", "velk.sensor_magnet.aq2", "open"); }, "velk.11", false},
      {[&] { lists_.updateArmingByZ12Event("velk.11", "velk.sensor_magnet.aq2", "no_close"); }, "velk.11", false},
      {[&] { lists_.updateArmingByZ12Event("velk.11", "velk.sensor_magnet.aq2", "close"); }, "velk.11", true},
      {[&] { lists_.updateArmingByZ12Event("velk.12", "velk.sensor_motion.aq2", "motion"); }, "velk.12", false},
      {[&] { lists_.updateArmingByZ12Event("velk.12", "velk.sensor_motion.aq2", "no_motion"); }, "velk.12", true},
      {[&] { lists_.updateArmingByZ30Event("1002", "velk.motion.z3", 4, 1); }, "1002", false},
      {[&] { lists_.updateArmingByZ30Props("1002", "velk.motion.z3", 6, 1, json(30)); }, "1002", false},
      {[&] { lists_.updateArmingByZ30Props("1002", "velk.motion.z3", 6, 1, json(60.5)); }, "1002", true},
      {[&] { lists_.updateArmingByZ30Props("1001", "velk.magnet.z3", 2, 1, json(false)); }, "1001", false},
      {[&] { lists_.updateArmingByZ30Props("1001", "velk.magnet.z3", 2, 1, json(1)); }, "1001", false},
      {[&] { lists_.updateArmingByZ30Props("1001", "velk.magnet.z3", 2, 1, json(true)); }, "1001", true},
  };
  for (const Step& s : steps) {
    s.report();
    EXPECT_EQ(lists_.list(1).at(s.id), s.flag) << s.id;
  }
  // The table left velk.11 ready after its close, so this open has to change the flag again, in
  // mode 3 as well as in mode 1.
  lists_.updateArmingByZ12Event("velk.11", "velk.sensor_magnet.aq2", "open");
  EXPECT_FALSE(lists_.list(3).at("velk.11"));  // both lists
  lists_.updateArmingState("velk.77", false);  // in no list: nothing added
  EXPECT_EQ(lists_.list(1).size(), 4u);

  lists_.erase("velk.11");
  EXPECT_EQ(lists_.list(1).count("velk.11"), 0u);
  // velk.11 was the sole entry of mode 3, so erasing it by id empties that list too.
  EXPECT_TRUE(lists_.list(3).empty());
}

TEST_F(ArmingTest, StoredListsReloadWithFreshFlagsAndMalformedTextKeepsTheReadIds) {
  auto door = add("velk.11", "velk.sensor_magnet.aq2", kProtocolZ12);
  add("velk.12", "velk.sensor_motion.aq2", kProtocolZ12);
  // Three stored texts: a good one, one with a number between two ids, and one that is not JSON.
  manager_->store->set("home_dev_list", Value(R"(["velk.11","velk.12"])"));
  manager_->store->set("away_dev_list", Value(R"(["velk.12",5,"velk.11"])"));
  manager_->store->set("sleep_dev_list", Value("not json"));
  // Set before loading, because flags are worked out from the device's property at load time; the
  // stored text holds none.
  door->updateProperty("security_state", Value(false), false);
  {
    test::CapturedLog log;
    lists_.loadArmingDevList();
    EXPECT_TRUE(log.contains("Exception:"));
  }
  // A bad text costs only its own list: home is complete although the other two texts are
  // malformed.
  EXPECT_EQ(ids(1), (std::vector<std::string>{"velk.11", "velk.12"}));
  EXPECT_FALSE(lists_.list(1).at("velk.11"));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"velk.12"}));  // stopped at the number
  EXPECT_TRUE(ids(3).empty());
  // Loading does not store.
  EXPECT_EQ(manager_->store->get("away_dev_list").asString(), R"(["velk.12",5,"velk.11"])");
}

}  // namespace
}  // namespace velk
