// The receiver's device-management and local-peer handlers and the local peer registry, inside
// the real cloud task on a stand-in hub, with the real device manager over stored devices: who gets
// which copy, device-list pages (never above the hub's packet limit), the on-connect questions,
// the join and coordinator commands handed to the device model, status notices and data frames
// on a clock the test drives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/cloud_brek.h"
#include "cloud/zeb/device_cmd/device_prop_handlers.h"
#include "cloud/zeb/device_cmd/spec_prop_handlers.h"
#include "cloud/zeb/receiver/receiver.h"
#include "contracts/firmware_update.h"
#include "contracts/result_code.h"
#include "device/device_manager.h"
#include "storage/database.h"
#include "support/dir_config.h"
#include "support/manual_clock.h"
#include "support/net_test_util.h"
#include "support/packet_server.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using json = nlohmann::json;
using test::LogCapture;
using test::PacketServer;
using test::RunUntil;

// SetUp writes this text to conf/devices/plug.conf. Its type "plug" is also the key under which
// type_models_map.conf lists both test models, so the file name, the type and that key have to
// change together.
const char* kCommandsPlugConf = R"({"type":"plug","mode":"alway_wake",
  "props":{"power":{"default":"off","type":"status"}},
  "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},"korvex2velk":{}}})";
// The longest model the tests use; with 16-digit ids and the largest product id it makes the
// longest device-list entries.
const std::string kLongModel = "velk.plug.longest_model_name_v1";
// DevicePaging::check holds this against the length of the raw text the hub received, which next()
// keeps in lastText_, and not against JSON parsed and dumped again, whose length could differ.
constexpr size_t kHubPacketLimit = 1024;

// Turns each call into one line of text holding its arguments, so a test compares one ordered list
// and sees a wrong argument, a wrong order and an extra call alike. Text arguments of a join stand
// in brackets so that empty ones stay visible: the defaults give "start 0 1 2 [] [] []".
class RecordingJoin : public iJoinCommands {
 public:
  void startDeviceJoin(int d, int t, int m, const std::string& model, const std::string& mac,
                       const std::string& code) override {
    calls.push_back("start " + std::to_string(d) + " " + std::to_string(t) + " " + std::to_string(m) + " [" + model +
                    "] [" + mac + "] [" + code + "]");
  }
  void stopDeviceJoin() override { calls.push_back("stop"); }
  void removeZ12Device(const std::string& did) override { calls.push_back("remove12 " + did); }
  void removeZ30Device(const std::string& did) override { calls.push_back("remove30 " + did); }
  void cleanDeviceList() override { calls.push_back("clean"); }
  void identifyDevice(const std::string& did) override { calls.push_back("identify " + did); }
  void setDevicePolling(int id, const std::string& did, int s) override {
    calls.push_back("polling " + std::to_string(id) + " " + did + " " + std::to_string(s));
  }
  void setSubdevDowngrade(int id, const std::string& did, bool allow) override {
    calls.push_back("downgrade " + std::to_string(id) + " " + did + " " + (allow ? "1" : "0"));
  }
  // The power is recorded in whole tenths, which avoids comparing floating-point text: 2.5 with
  // request id 12 becomes "power 25 12". Digits beyond the first decimal are cut off by the cast.
  void setTransmitPower(double p, int id) override {
    calls.push_back("power " + std::to_string(static_cast<int>(p * 10)) + " " + std::to_string(id));
  }
  void getTransmitPower(int id) override { calls.push_back("get_power " + std::to_string(id)); }
  void getZigbeeChannel(int id) override { calls.push_back("channel " + std::to_string(id)); }
  void getZigbeeVersion(int id) override { calls.push_back("version " + std::to_string(id)); }
  void getCoordinatorInfo(int id) override { calls.push_back("coordinator " + std::to_string(id)); }
  void setSubdevPreventAccidentalDeletion(const json& p, int id) override {
    calls.push_back("set_prevent " + p.dump() + " " + std::to_string(id));
  }
  void getSubdevPreventAccidentalDeletion(const json& p, int id) override {
    calls.push_back("get_prevent " + p.dump() + " " + std::to_string(id));
  }
  std::vector<std::string> calls;
};

// SetUp prepares only the directory, the configuration files and the loop. Each test calls start()
// itself, because what start() reads or depends on, such as firmware_ or a manual clock, has to be
// in place before the task is built. Afterwards a test talks to the program through send(), next()
// and until_marker(), or calls the receiver and the local registry directly.
class GatewayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::MakeTempDir("tirrow_commands");
    ASSERT_FALSE(root_.empty());
    // Paths are built by plain concatenation from here on, so the root must end in a slash;
    // without it "data" would become part of the directory's own name.
    root_ += "/";
    // mkdir makes one level at a time, so "conf" has to stand before "conf/devices" in this list.
    for (const char* d : {"data", "conf", "conf/devices"}) ::mkdir((root_ + d).c_str(), 0755);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before any code reads it. The same holds for the two files below.
    std::ofstream(root_ + "conf/type_models_map.conf") << R"({"plug":["velk.plug.v1",")" << kLongModel << R"("]})";
    std::ofstream(root_ + "conf/devices/plug.conf") << kCommandsPlugConf;
    // Both models need a product id here, since the peer that registers by product id is matched
    // through it: velk.plug.v1 gives 1001, the number the tests register. The other id is the
    // largest signed 32-bit value and so has the most digits.
    std::ofstream(root_ + "conf/model_to_pid.conf")
        << R"({"velk.plug.v1":1001,")" << kLongModel << R"(":2147483647})";
    loop_.reset(event_cpp::Loop::New(event_cpp::kLibeventLoop));
    config_ = std::make_shared<test::DirConfig>(root_ + "data/", root_ + "conf/");
  }
  // Takes things down in the reverse of their building: the task goes before the manager it uses,
  // and the loop goes after both. The two checks for null cover a test that ended before start()
  // had created them. The directory is removed last, because the store and the hub's socket live
  // in it.
  void TearDown() override {
    if (task_) task_->cleanup();
    task_.reset();
    receiver_.reset();
    if (manager_) manager_->cleanup();
    manager_.reset();
    hub_.reset();
    loop_.reset();
    test_support::RemoveTree(root_);
  }

  // A local.status notice, as the indicator sends it.
  void status(int id, const char* value) {
    // This bypasses the hub and calls the receiver directly, so the notice has been handled when
    // the call returns, and a test can check cloudConnected on its next line without running the
    // loop.
    receiver_->handleMessage({{"id", id}, {"method", "local.status"}, {"params", value}});
  }

  // Stores devices "velk.<hex of i+1 padded to width>" and starts the manager and the cloud task.
  void start(size_t devices, bool longIds = false, const std::string& model = "velk.plug.v1") {
    {
      // The seeding store lives only inside this block, so this handle is gone before the manager
      // is started on the same data directory.
      auto db = Database::Create(loop_, root_ + "data/");
      json list = json::array();
      for (size_t i = 0; i < devices; ++i) {
        // Sixteen hex digits and the terminating zero. Without longIds the number is not padded,
        // so device 1 is "velk.1" and device 10 is "velk.a"; with it, device 10 is
        // "velk.000000000000000a".
        char hex[17];
        std::snprintf(hex, sizeof(hex), longIds ? "%016zx" : "%zx", i + 1);
        const std::string did = std::string("velk.") + hex;
        list.push_back(did);
        // The mac is the same hex text as in the id, which is why the tests expect "mac":"1" for
        // velk.1.
        db->set(did + ".mac", Value(std::string(hex)));
        db->set(did + ".model", Value(model));
        db->set(did + ".version", Value(std::string("1.2")));
      }
      // The list of ids is stored as JSON text under one key, while each device's details stand
      // under keys that begin with its id. Both are needed for a device to be loaded with its
      // model.
      db->set("dev_list", Value(list.dump()));
      db->sync();
    }
    manager_ = std::make_shared<DeviceManager>();
    ASSERT_TRUE(manager_->initialize(loop_, std::weak_ptr<ZbMsg>(), config_));
    manager_->start();
    // Page sizes, totals and registrations in the tests rest on this count, so a device that
    // failed to load is caught here and not as a puzzling page later.
    ASSERT_EQ(manager_->getAllDevices().size(), devices);

    task_ = std::make_shared<BrekTask>();
    task_->setAgentPath(root_ + "hub.socket");
    // The factory is handed over before initialize, so a test that wants its own updaters fills
    // firmware_ before it calls start().
    if (firmware_) task_->setFirmwareUpdaterFactory(firmware_);
    // The server is created on the socket path before the task is initialised with that path, so
    // there is something to connect to; the accept below then completes the connection.
    hub_.reset(new PacketServer(root_ + "hub.socket"));
    ASSERT_TRUE(task_->initialize(loop_, config_));
    // The tests use members of the concrete class, such as deviceListCursor, frames and tick(), so
    // the task's receiver is cast down and the cast is checked.
    receiver_ = std::dynamic_pointer_cast<Receiver>(task_->receiver());
    ASSERT_TRUE(receiver_);
    receiver_->setDeviceManager(manager_);
    receiver_->setJoinCommands(join_);
    // The registry gets the same manager as the receiver, so both look at one set of devices.
    task_->localModules()->setDeviceManager(manager_);
    ASSERT_TRUE(RunUntil(
        loop_.get(), [&] { return hub_->accept(); }, 3000));
    // The question to the central service is the last one asked on connecting, so once it is the
    // newest message the earlier ones have arrived too. The check that poll() is not empty must
    // come first, because back() on an empty list is undefined.
    ASSERT_TRUE(RunUntil(
        loop_.get(),
        [&] {
          return !hub_->poll().empty() && hub_->received().back().find("query_central_status") != std::string::npos;
        },
        3000));
    for (const std::string& text : hub_->received()) {
      const json msg = json::parse(text);
      // Only messages with an id are kept for the tests on the connect's questions. The hub's list
      // is then cleared, so the first next() in a test returns something the test itself caused.
      if (msg.contains("id")) onConnect_.push_back(msg);
    }
    hub_->received().clear();
  }

  void send(const json& msg) { ASSERT_TRUE(hub_->send(msg.dump())); }
  // Takes the oldest message, running the loop for at most three seconds until there is one. A
  // null value means nothing came, and callers use that to stop. lastText_ is set only when a
  // message is taken, so after a null it still holds the message before.
  json next() {
    RunUntil(
        loop_.get(), [&] { return !hub_->poll().empty(); }, 3000);
    if (hub_->received().empty()) return json();
    const std::string first = hub_->received().front();
    hub_->received().erase(hub_->received().begin());
    lastText_ = first;
    return json::parse(first);
  }
  // Everything the program sends until the answer to a marker request sent after the test's own
  // through the stand-in hub, so the intake has handled everything before it. (The marker is a
  // request for the update state, answered with the fail code here as no updater is installed.)
  std::vector<json> until_marker() {
    // The first marker is 900001, far from the small ids the tests give their own requests. A test
    // request with the same id would end the collecting at its own answer.
    const int marker = ++marker_;
    send({{"id", marker}, {"method", "hoVO.get_ota_state"}});
    std::vector<json> out;
    // A message without an id reads as 0 here and is therefore collected, not mistaken for the
    // marker's answer. The null check ends the loop when that answer does not come, so a broken
    // connection costs a timeout and not a hang.
    for (json m = next(); !m.is_null() && m.value("id", 0) != marker; m = next()) out.push_back(m);
    return out;
  }
  // Comparing with an empty list, and not just checking for emptiness, makes a failure print the
  // messages that were sent.
  void expectNothingSent() { EXPECT_EQ(until_marker(), std::vector<json>()); }

  std::string root_;
  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<test::DirConfig> config_;
  std::shared_ptr<DeviceManager> manager_;
  std::shared_ptr<BrekTask> task_;
  std::shared_ptr<Receiver> receiver_;
  std::unique_ptr<PacketServer> hub_;
  // Made together with the fixture, so it exists before start() gives it to the receiver, and a
  // test can clear or read its calls at any point.
  std::shared_ptr<RecordingJoin> join_ = std::make_shared<RecordingJoin>();
  FirmwareUpdaterFactory firmware_;
  std::vector<json> onConnect_;
  std::string lastText_;
  int marker_ = 900000;
};

// Peer addresses are single bits, so one number can name several peers. Peer 8 registers by
// product id and peer 16 by device id, and each report below is chosen to match both, one or
// neither of them.
TEST_F(GatewayCommands, RegistrationsDecideWhichPeersGetEachCopy) {
  start(2);
  LocalModules& local = *task_->localModules();
  send({{"_from", 8}, {"id", 1}, {"method", "local.reg_pid"}, {"params", {{"pid", {1001}}}}});
  EXPECT_EQ(next(), json::parse(R"({"_to":8,"id":1,"result":["OK"]})"));
  // velk.ff is not among the two stored devices, so the answer lists velk.1 alone.
  send({{"_from", 16}, {"id", 1}, {"method", "local.reg_dev"}, {"params", {{"did", {"velk.1", "velk.ff"}}}}});
  EXPECT_EQ(next(), json::parse(R"({"_to":16,"id":1,"result":[{"did":"velk.1","ttl":0}]})"));

  // One message per event, with one mask of every interested peer.
  local.reportAddDevice("velk.1", "velk.plug.v1", "1", "1.2", std::string("2.0"));
  json add = next();
  // 24 is 8 + 16: peer 8 matches through product id 1001 of the model, and peer 16 through the
  // device id velk.1.
  EXPECT_EQ(add["_to"], 24);
  EXPECT_EQ(add["method"], "local.add_dev");
  EXPECT_EQ(add["params"], json::parse(
      R"({"did":"velk.1","fw_ver":"2.0","group_did":"","mac":"1","pid":1001,"ttl":0,"zb_ver":"1.2"})"));
  // Passing false in place of a version is what marks the device as not alive: the notice then has
  // ttl 1 and an empty fw_ver, where the one above had ttl 0 and "2.0". Nobody registered velk.2
  // by its id, so only peer 8 gets it.
  local.reportAddDevice("velk.2", "velk.plug.v1", "2", "1.2", false);  // not alive
  add = next();
  EXPECT_EQ(add["_to"], 8);
  EXPECT_EQ(add["params"]["ttl"], 1);
  EXPECT_EQ(add["params"]["fw_ver"], "");
  local.reportDeleteDevice("velk.9", "velk.other");  // nobody wants it
  // The model given here has no product id, so peer 8 drops out and only peer 16, which registered
  // velk.1 itself, gets the copy. Messages are read in order, so this copy arriving first also
  // shows that the delete report before it went to nobody.
  local.onReport("velk.1", "velk.other", {{"id", 5}, {"method", "props"}, {"params", {{"a", 1}}}}, true);
  const json copy = next();
  EXPECT_EQ(copy["_to"], 16);
  // The copy goes out under an id of its own, not under that of the report it was made from.
  EXPECT_NE(copy["id"], 5);
  EXPECT_EQ(copy["params"], json({{"a", 1}}));
  expectNothingSent();

  // The central service gets everything while it is subscribed.
  send({{"_from", 128}, {"id", 2}, {"method", "local.subscribe_all_dev"}, {"params", json::object()}});
  EXPECT_EQ(next(), json::parse(R"({"_to":128,"id":2,"result":{"code":0}})"));
  // The same report as the one nobody wanted above. Only the subscription differs, so it alone
  // explains the copy to 128.
  local.reportDeleteDevice("velk.9", "velk.other");
  EXPECT_EQ(next()["_to"], 128);
  send({{"_from", 128}, {"id", 3}, {"method", "local.unsubscribe_all_dev"}, {"params", json::object()}});
  EXPECT_EQ(next(), json::parse(R"({"_to":128,"id":3,"result":{"code":0}})"));

  // Unregistrations are answered like the product-id one and end the copies.
  send({{"_from", 16}, {"id", 4}, {"method", "local.unreg_dev"}, {"params", {{"did", {"velk.1"}}}}});
  EXPECT_EQ(next(), json::parse(R"({"_to":16,"id":4,"result":["OK"]})"));
  send({{"_from", 8}, {"id", 5}, {"method", "local.unreg_pid"}, {"params", {{"pid", {1001}}}}});
  EXPECT_EQ(next(), json::parse(R"({"_to":8,"id":5,"result":["OK"]})"));
  // The report that reached both peers at the start is repeated exactly, so silence now can only
  // come from the two unregistrations.
  local.reportAddDevice("velk.1", "velk.plug.v1", "1", "1.2", std::string("2.0"));
  expectNothingSent();
  EXPECT_EQ(local.isRegistered("velk.1", "velk.plug.v1", 4), 0);

  // Malformed or unknown registrations get a warning or nothing, and no answer.
  LogCapture log;
  // The four requests fail in different ways: a device id as plain text where a list is needed, a
  // product id that is text, an address that may not register devices, and params that are not an
  // object. They are sent together and share one check for silence.
  send({{"_from", 32}, {"id", 6}, {"method", "local.reg_dev"}, {"params", {{"did", "velk.1"}}}});
  send({{"_from", 8}, {"id", 7}, {"method", "local.reg_pid"}, {"params", {{"pid", {"x"}}}}});
  send({{"_from", 1}, {"id", 8}, {"method", "local.reg_dev"}, {"params", {{"did", {"velk.1"}}}}});
  send({{"_from", 128}, {"id", 9}, {"method", "local.subscribe_all_dev"}, {"params", 3}});
  expectNothingSent();
  EXPECT_TRUE(log.contains("unsupported address:1 for register device."));
  EXPECT_TRUE(log.contains("params is not json object!"));
}

TEST_F(GatewayCommands, UnregistrationsFromAnUnknownAddressOrWithoutAListChangeNothing) {
  start(1);
  send({{"_from", 16}, {"id", 1}, {"method", "local.reg_dev"}, {"params", {{"did", {"velk.1"}}}}});
  next();
  LogCapture log;
  send({{"_from", 1}, {"id", 2}, {"method", "local.unreg_dev"}, {"params", {{"did", {"velk.1"}}}}});
  send({{"_from", 16}, {"id", 3}, {"method", "local.unreg_dev"}, {"params", {{"did", "velk.1"}}}});
  // Peer 8 never registered here, so this request tests just the missing answer; the registration
  // that must survive is that of peer 16, checked at the end.
  send({{"_from", 8}, {"id", 4}, {"method", "local.unreg_pid"}, {"params", {{"pid", 1001}}}});
  expectNothingSent();
  EXPECT_TRUE(log.contains("unsupported address:1 for unregister device."));
  EXPECT_EQ(task_->localModules()->isRegistered("velk.1", "", 16), 1);
}

// Local pages (10 devices each) and cloud pages (8 each, with the cursor).
class DevicePaging : public GatewayCommands {
 protected:
  // localPages holds the expected size of each page sent to the local peer, and cloudCalls the
  // expected device numbers of each successive cloud request. localPages must have at least one
  // entry, since its last one is marked as the last package; a gateway without devices therefore
  // passes {0}, one empty page.
  void check(size_t devices, bool longIds, const std::vector<size_t>& localPages,
             const std::vector<std::vector<int>>& cloudCalls) {
    start(devices, longIds, longIds ? kLongModel : "velk.plug.v1");
    send({{"_from", 32}, {"id", 10}, {"method", "local.get_dev_list"}});
    std::vector<size_t> sizes;
    std::vector<bool> lasts;
    // One request is answered with several pages, all under its id 10. The loop reads exactly as
    // many as expected; a surplus page would be caught by expectNothingSent below.
    for (size_t p = 0; p < localPages.size(); ++p) {
      const json page = next();
      EXPECT_LE(lastText_.size(), kHubPacketLimit);
      EXPECT_EQ(page["_to"], 32);
      EXPECT_EQ(page["id"], 10);
      sizes.push_back(page["result"].size());
      lasts.push_back(page["last_package"].get<bool>());
    }
    EXPECT_EQ(sizes, localPages);
    std::vector<bool> expectLasts(localPages.size(), false);
    expectLasts.back() = true;
    EXPECT_EQ(lasts, expectLasts);
    // Nobody registered: the deferred add reports go nowhere.
    expectNothingSent();

    for (size_t call = 0; call < cloudCalls.size(); ++call) {
      // The request says nothing about a position: the receiver's cursor carries it from one call
      // to the next, so the order of the calls matters and each result depends on those before it.
      send({{"id", 20 + static_cast<int>(call)}, {"method", "get_device_list"}});
      const json answer = next();
      EXPECT_LE(lastText_.size(), kHubPacketLimit);
      EXPECT_EQ(answer["code"], 0);
      std::vector<int> nums;
      for (const json& e : answer.value("result", json::array())) {
        nums.push_back(e["num"]);
        EXPECT_EQ(e["total"], static_cast<int>(devices));
      }
      EXPECT_EQ(nums, cloudCalls[call]) << "call " << call;
      // With no devices the answer still has code 0 but leaves out "result" altogether. The loop
      // above copes because it falls back to an empty array.
      if (devices == 0) {
        EXPECT_FALSE(answer.contains("result"));
      }
    }
  }
};

// Both ends are included, so Range(9, 10) is {9, 10} and Range(25, 25) has one element.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(DevicePaging, NoDevice) { check(0, false, {0}, {{}, {}}); }
// Three devices fit in one cloud page, so the list is finished by the first call and the second
// begins at 1 again.
TEST_F(DevicePaging, AFewDevices) { check(3, false, {3}, {Range(1, 3), Range(1, 3)}); }
// Eight devices fill a cloud page exactly. The cursor must go back to the start at once, otherwise
// the second call would find nothing left to list.
TEST_F(DevicePaging, ExactlyEightAndTen) { check(8, false, {8}, {Range(1, 8), Range(1, 8)}); }
TEST_F(DevicePaging, TenDevicesWithTheLongestIdsFillOneLocalPage) {
  // The page limits differ: ten devices go to the local peer in one page, while the cloud needs
  // two, 1 to 8 and 9 to 10, before the third call starts over. The longest ids make this the
  // tightest case for the packet limit.
  check(10, true, {10}, {Range(1, 8), Range(9, 10), Range(1, 8)});
}
TEST_F(DevicePaging, ManyDevicesWithTheLongestIds) {
  // 25 devices give local pages of 10, 10 and 5. For the cloud 3 x 8 = 24 leaves a fourth page
  // with number 25 alone, and the fifth call begins again.
  check(25, true, {10, 10, 5}, {Range(1, 8), Range(9, 16), Range(17, 24), Range(25, 25), Range(1, 8)});
}

TEST_F(GatewayCommands, ACloudListCursorAtTheEndOfTheDevicesLeftStartsAgain) {
  start(3);
  // The cursor counts devices already listed, so 3 of 3 leaves none to send. The list must start
  // again from the first device, and as all three fit in that page the cursor ends at 0.
  receiver_->deviceListCursor = 3;  // devices went away since the last page
  send({{"id", 30}, {"method", "get_device_list"}});
  std::vector<int> nums;
  for (const json& e : next().value("result", json::array())) nums.push_back(e["num"]);
  EXPECT_EQ(nums, Range(1, 3));
  EXPECT_EQ(receiver_->deviceListCursor, 0);
}

TEST_F(GatewayCommands, TheHomekitPeerListsOnlyItsProductsAndTheyAreAnnounced) {
  start(2);
  // Both stored devices have the model that maps to 1001, so this registration makes both of them
  // peer 8's.
  send({{"_from", 8}, {"id", 1}, {"method", "local.reg_pid"}, {"params", {{"pid", {1001}}}}});
  next();
  // A third device of a model without a product id.
  send({{"_from", 8}, {"id", 2}, {"method", "local.get_dev_list"}});
  const json page = next();
  EXPECT_EQ(page["result"].size(), 2u);
  EXPECT_EQ(page["result"][0], json::parse(R"({"did":"velk.1","group_did":"","mac":"1","pid":1001})"));
  EXPECT_TRUE(page["last_package"].get<bool>());
  // Each listed device is announced afterwards, with versions "0".
  for (const char* did : {"velk.1", "velk.2"}) {
    const json add = next();
    EXPECT_EQ(add["method"], "local.add_dev");
    EXPECT_EQ(add["_to"], 8);
    EXPECT_EQ(add["params"]["did"], did);
    EXPECT_EQ(add["params"]["zb_ver"], "0");
  }
}

TEST_F(GatewayCommands, OnConnectThePeersAreAskedAndTheirRepliesFillTheRegistry) {
  start(1);
  std::vector<std::string> asked;
  int pidId = 0, automationId = 0, centralId = 0;
  for (const json& m : onConnect_) {
    // The status query carries no "_to" and is therefore noted as 0.
    asked.push_back(m["method"].get<std::string>() + "/" + std::to_string(m.value("_to", 0)));
    if (m["method"] == "local.query_pid") pidId = m["id"];
    // The same question goes to 16 and to 32, so the method alone does not identify it. The ids
    // are collected because a reply is matched to its question by id.
    if (m["method"] == "local.query_dev" && m["_to"] == 16) automationId = m["id"];
    if (m["method"] == "local.query_central_status") centralId = m["id"];
  }
  // Every question leaves in the order it is asked: the status query through the queue, which
  // holds nothing back while it is empty.
  EXPECT_EQ(asked, (std::vector<std::string>{"local.query_status/0", "local.query_pid/8", "local.query_dev/16",
                                             "local.query_dev/32", "local.query_central_status/128"}));
  send({{"_from", 8}, {"id", pidId}, {"result", {{"pid", {1001}}}}});
  send({{"_from", 16}, {"id", automationId}, {"result", {{"did", {"velk.1"}}}}});
  send({{"_from", 128}, {"id", centralId}, {"result", {{"code", 0}}}});  // no method: unchanged
  LocalModules& local = *task_->localModules();
  // The product-id reply was sent before this one on the same connection, so once velk.1 is
  // registered for 16 the registration for 8 can be checked without waiting.
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return local.isRegistered("velk.1", "", 16) == 1; }, 3000));
  EXPECT_EQ(local.isRegistered("velk.1", "velk.plug.v1", 8), 1);
  EXPECT_EQ(local.isRegistered("velk.1", "", 128), 0);

  // The next connection asks again, except for product ids already known.
  hub_->close();
  hub_->listen();
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return hub_->accept(); }, 3000));
  std::vector<std::string> again;
  ASSERT_TRUE(RunUntil(
      loop_.get(),
      [&] {
        return !hub_->poll().empty() && hub_->received().back().find("query_central_status") != std::string::npos;
      },
      3000));
  for (const std::string& text : hub_->received()) {
    const json m = json::parse(text);
    if (m.contains("id")) {
      again.push_back(m["method"]);
      // The reply further down must carry the id of the new question; the one remembered from the
      // first connection belongs to a question already answered.
      if (m["method"] == "local.query_central_status") centralId = m["id"];
    }
  }
  hub_->received().clear();
  EXPECT_EQ(again, (std::vector<std::string>{"local.query_status", "local.query_dev", "local.query_dev",
                                             "local.query_central_status"}));
  // The same result as in the first round, but now the reply names the subscribe method, and that
  // is what turns the subscription on. The bare code 0 earlier did not.
  send({{"_from", 128}, {"id", centralId}, {"method", "local.subscribe_all_dev"}, {"result", {{"code", 0}}}});
  ASSERT_TRUE(RunUntil(
      loop_.get(), [&] { return local.isRegistered("velk.1", "", 128) == 1; }, 3000));
}

TEST_F(GatewayCommands, PeerQuestionsWaitFiveSecondsAndTheCentralOneOneSecond) {
  start(1);
  // The connect's own questions are answered, so only the ones asked below wait.
  for (const json& m : onConnect_) {
    // The status query has no "_to" and gets no reply here. An empty result settles the others
    // without registering anything, so the expiry messages counted below come from the new round.
    if (m.contains("_to")) send({{"_from", m["_to"]}, {"id", m["id"]}, {"result", json::object()}});
  }
  expectNothingSent();
  receiver_->stop();  // the test counts the seconds itself
  LocalModules& local = *task_->localModules();
  local.queryAll();
  int automationId = 0, bridgeId = 0;
  for (const json& m : until_marker()) {
    // Picks the variable by address, as the two device questions differ in nothing else; any
    // address but 16 counts as the bridge's.
    if (m["method"] == "local.query_dev") (m["_to"] == 16 ? automationId : bridgeId) = m["id"];
  }
  ASSERT_NE(automationId, 0);
  ASSERT_NE(bridgeId, 0);
  LogCapture log;
  // A wait of one second survives the first tick and ends at the second, since the tick that
  // brings it to its limit does not yet drop it.
  receiver_->tick();
  EXPECT_EQ(log.count("query central status failed!"), 0u);
  receiver_->tick();
  EXPECT_EQ(log.count("query central status failed!"), 1u);
  // Two ticks have passed, so these bring the count to five. The bridge's reply is still accepted
  // then, while the sixth tick below ends the wait, and the same kind of reply from 16 registers
  // nothing.
  for (int second = 3; second <= 5; ++second) receiver_->tick();
  send({{"_from", 32}, {"id", bridgeId}, {"result", {{"did", {"velk.1"}}}}});  // in its fifth second
  expectNothingSent();
  EXPECT_EQ(local.isRegistered("velk.1", "", 32), 1);
  EXPECT_EQ(local.isRegistered("velk.1", "", 16), 0);  // the bridge's list is its own
  receiver_->tick();
  send({{"_from", 16}, {"id", automationId}, {"result", {{"did", {"velk.1"}}}}});  // too late
  expectNothingSent();
  EXPECT_EQ(local.isRegistered("velk.1", "", 16), 0);
}

TEST_F(GatewayCommands, JoinAndCoordinatorCommandsReachTheDeviceModelWithTheirDefaults) {
  start(1);
  // calls lists what the device model must have been asked, in order, and is compared even when
  // empty, so a request that should be dropped must also leave no call.
  struct Case {
    json request;
    std::vector<std::string> calls;
    const char* answer;  // "" for none
  };
  // The rows cover defaults, full parameters and unusable ones. A duration of 65600 arrives as 64,
  // since only the low 16 bits are kept: 65600 - 65536 = 64. Ending a join with code 0 calls
  // nothing, while -1 stops it and is echoed. An id starting with "velk." is removed as Zigbee
  // 1.2, a number as Zigbee 3.0. Commands whose answer comes from the device model pass the
  // request id along and are not answered here.
  const Case cases[] = {
      {{{"id", 1}, {"method", "hoVO.zb_start_provision"}, {"params", json::object()}},
       {"start 0 1 2 [] [] []"},
       R"({"id":1,"result":["ok"]})"},
      {{{"id", 2},
        {"method", "hoVO.zb_start_provision"},
        {"params", {{"duration", 65600}, {"dev_type", 0}, {"method", 0}, {"model", "m"}, {"mac", "aa"}}}},
       {"start 64 0 0 [m] [aa] []"},
       R"({"id":2,"result":["ok"]})"},
      {{{"id", 3}, {"method", "hoVO.zb_end_provision"}, {"params", {{"code", 0}}}}, {}, ""},
      {{{"id", 4}, {"method", "hoVO.zb_end_provision"}, {"params", {{"code", -1}}}},
       {"stop"},
       R"({"id":4,"result":{"code":-1}})"},
      {{{"id", 5}, {"method", "remove_device"}, {"params", {"velk.1a", "123456"}}},
       {"remove12 velk.1a", "remove30 123456"},
       R"({"id":5,"result":["ok"]})"},
      // A non-text element ends the walk after the removals before it, unanswered.
      {{{"id", 6}, {"method", "remove_device"}, {"params", {"velk.2", 5, "velk.3"}}}, {"remove12 velk.2"}, ""},
      {{{"_from", 32}, {"id", 7}, {"method", "get_model_id"}, {"params", {"velk.1", "4567", "other", 5}}}, {},
       R"({"_to":32,"id":7,"result":["velk.plug.v1",""]})"},
      {{{"_from", 32}, {"id", 8}, {"method", "local.identify_dev"}, {"params", {{"did", "velk.1"}}}},
       {"identify velk.1"},
       R"({"_to":32,"id":8,"result":["OK"]})"},
      {{{"id", 9}, {"method", "set_device_polling"}, {"params", {{"did", "velk.1"}, {"time", 30}}}},
       {"polling 9 velk.1 30"},
       ""},
      {{{"id", 10}, {"method", "set_subdev_downgrade"}, {"params", {"velk.1", 1}}}, {"downgrade 10 velk.1 1"}, ""},
      {{{"id", 11}, {"method", "set_subdev_downgrade"}, {"params", {{"did", "velk.1"}}}}, {}, ""},
      {{{"id", 12}, {"method", "set_transmit_power"}, {"params", {{"power", 2.5}}}}, {"power 25 12"}, ""},
      {{{"id", 13}, {"method", "set_transmit_power"}, {"params", {{"power", "x"}}}}, {}, ""},
      {{{"id", 14}, {"method", "get_transmit_power"}}, {"get_power 14"}, ""},
      {{{"id", 15}, {"method", "get_zigbee_channel"}}, {"channel 15"}, ""},
      {{{"id", 16}, {"method", "get_zigbee_version"}}, {"version 16"}, ""},
      {{{"id", 17}, {"method", "get_coordinator_info"}}, {"coordinator 17"}, ""},
      {{{"id", 18}, {"method", "hoVO.zb_start_provision"}}, {}, ""},  // no params
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    join_->calls.clear();
    send(c.request);
    // until_marker() has to run before the calls are compared, because its answer is what proves
    // the request has been handled.
    std::vector<json> sent = until_marker();
    EXPECT_EQ(join_->calls, c.calls);
    if (*c.answer == '\0') {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], json::parse(c.answer));
    }
  }

  // Without the device model's join and coordinator operations: a warning and no answer.
  LogCapture log;
  // An empty handle takes the device model's operations away; both requests would have reached it
  // in the table above.
  receiver_->setJoinCommands({});
  send({{"id", 30}, {"method", "hoVO.zb_start_provision"}, {"params", json::object()}});
  send({{"id", 31}, {"method", "get_zigbee_channel"}});
  expectNothingSent();
  EXPECT_EQ(log.count("join and coordinator commands are not available"), 2u);
}

// Stand-ins for the two updaters: they record what the handlers hand them and take a request
// only while `accept` holds. The state query answers so the tests' marker still works.
class RecordingUpdaters : public ISystemDfu, public ISubdevDfu {
 public:
  // The two initialize overloads tell the updaters apart by their arguments: this one, with
  // checksum and force mode, is the system's, the one below the sub-devices'.
  bool initialize(int id, const std::string& md5, int mode) override {
    calls.push_back("system " + std::to_string(id) + " [" + md5 + "] " + std::to_string(mode));
    return accept;
  }
  bool initialize(int id, const std::string& did) override {
    calls.push_back("subdev " + std::to_string(id) + " [" + did + "]");
    return accept;
  }
  // One override serves both interfaces, so the recorded line does not say which updater was
  // started; the initialize line before it does.
  void start(const std::string& url) override { calls.push_back("start " + url); }
  // The marker of until_marker() asks for the update state, so this must answer or each collecting
  // would run into its timeout. The sender may be gone already, hence the lock.
  void respOTAState(int id) override {
    if (auto s = sender.lock()) s->sendResponse(-1, id, kFail);
  }
  void respOTAProgress(int) override {}
  void onCloudConnected() override {}
  void stop() override {}
  void cleanup() override {}

  std::weak_ptr<ISender> sender;
  std::vector<std::string> calls;
  bool accept = true;
};

TEST_F(GatewayCommands, FirmwareRequestsPassTheForceModeAndAnswerARefusedSubDeviceUpdate) {
  auto updaters = std::make_shared<RecordingUpdaters>();
  // One object is returned as both updaters, so their calls land in a single list in the order
  // they were made. The sender is kept as a weak pointer, so the recorder does not keep its owner
  // alive.
  firmware_ = [updaters](std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop>) {
    updaters->sender = sender;
    return FirmwareUpdaters{updaters, updaters};
  };
  start(0);
  const char* fail = R"({"error":{"code":-5032,"message":"fail"},"id":%d})";
  struct Case {
    json params;  // null: none
    const char* method;
    bool accept;
    std::vector<std::string> calls;
    bool failed;  // answered with the fail code
  };
  // The force mode has three values: 0 when app_force is missing, 1 for false and 2 for true. A
  // refusal must keep start from being called. The handler then stays silent for a system update
  // but answers the fail code for a sub-device, and it does the same for sub-device requests with
  // missing or unusable params. A system request without app_url is dropped with neither a call
  // nor an answer.
  const Case cases[] = {
      {{{"app_url", "u"}, {"file_md5", "m"}}, "hoVO.ota", true, {"system 1 [m] 0", "start u"}, false},
      {{{"app_url", "u"}, {"app_force", false}}, "hoVO.ota", true, {"system 2 [] 1", "start u"}, false},
      {{{"app_url", "u"}, {"app_force", true}}, "hoVO.ota", true, {"system 3 [] 2", "start u"}, false},
      {{{"app_url", "u"}}, "hoVO.ota", false, {"system 4 [] 0"}, false},  // the updater answers its refusal
      {{{"file_md5", "m"}}, "hoVO.ota", true, {}, false},
      {{{"subdev_url", "u"}, {"did", "velk.1"}}, "hoVO.subdev_ota", true, {"subdev 6 [velk.1]", "start u"}, false},
      {{{"subdev_url", "u"}, {"did", "velk.1"}}, "hoVO.subdev_ota", false, {"subdev 7 [velk.1]"}, true},
      {nullptr, "hoVO.subdev_ota", true, {}, true},
      {json::array({"u"}), "hoVO.subdev_ota", true, {}, true},
      {{{"did", "velk.1"}}, "hoVO.subdev_ota", true, {}, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    // The request id is the row's position, and the expected calls contain it ("system 4" is the
    // fourth row), so a row added in the middle means renumbering those after it.
    ++id;
    SCOPED_TRACE(id);
    updaters->calls.clear();
    updaters->accept = c.accept;
    json request = {{"id", id}, {"method", c.method}};
    // A null entry leaves the key out completely, which is a different request from one with
    // "params":null.
    if (!c.params.is_null()) request["params"] = c.params;
    send(request);
    const std::vector<json> sent = until_marker();
    EXPECT_EQ(updaters->calls, c.calls);
    char answer[96];
    std::snprintf(answer, sizeof(answer), fail, id);
    EXPECT_EQ(sent, c.failed ? std::vector<json>{json::parse(answer)} : std::vector<json>());
  }
}

TEST_F(GatewayCommands, StoreFlushAndArmingQuestionsAnswerTheirAsker) {
  start(1);
  const json dir = {{"dir", root_ + "data/"}};
  struct Case {
    json request;
    bool withManager;
    std::vector<json> answers;
  };
  // Flushing needs the device manager: without one the request gets no answer. The arming question
  // is answered without it, and its target_mode is the mode given in the request, or 0 when none
  // is given.
  const Case cases[] = {
      {{{"_from", 32}, {"id", 60}, {"method", "local.sync_properties"}},
       true,
       {{{"_to", 32}, {"code", 0}, {"id", 60}, {"result", dir}}}},
      {{{"id", 61}, {"method", "local.sync_properties"}, {"params", {{"did", "velk.1"}, {"zb_ver", "1.2"}}}},
       true,
       {{{"code", 0}, {"id", 61}, {"result", dir}}}},
      {{{"id", 62}, {"method", "local.sync_properties"}}, false, {}},
      {{{"_from", 32}, {"id", 63}, {"method", "get_homekit_set_alarm"}},
       false,
       {{{"_to", 32}, {"id", 63}, {"result", {{"state", true}, {"target_mode", 0}}}}}},
      {{{"id", 64}, {"method", "get_homekit_set_alarm"}, {"params", {{"mode", 2}}}},
       false,
       {{{"id", 64}, {"result", {{"state", true}, {"target_mode", 2}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Set for each row, because the receiver keeps whatever manager the row before left in it.
    receiver_->setDeviceManager(c.withManager ? manager_ : std::shared_ptr<DeviceManager>());
    send(c.request);
    EXPECT_EQ(until_marker(), c.answers);
  }
}

TEST_F(GatewayCommands, StatusNoticesChangeTheCloudStateOncePerMinuteOfLoss) {
  // The clock is installed before start(), so times the program takes while starting come from it
  // as well, and no real time enters the comparisons below.
  test::ManualClock clock;
  test::ScopedClock scoped(&clock);
  start(0);
  status(1, "cloud_connected");
  EXPECT_TRUE(receiver_->cloudConnected);
  EXPECT_TRUE(manager_->isCloudConnected());
  // A first loss has no earlier one to be measured against, so it takes effect at once although
  // the clock has not moved.
  status(2, "cloud_retry");
  EXPECT_FALSE(receiver_->cloudConnected);
  status(3, "cloud_connected");
  clock.advanceMs(30000);
  status(4, "internet_failed");  // 30 s after the last loss: changes nothing
  EXPECT_TRUE(receiver_->cloudConnected);
  clock.advanceMs(90000);
  status(5, "cloud_retry");  // two minutes after: acted on
  EXPECT_FALSE(receiver_->cloudConnected);
  // The manager has its own copy of the state, so it is checked beside the receiver's to show that
  // the loss was passed on.
  EXPECT_FALSE(manager_->isCloudConnected());
  status(6, "cloud_connected");
  status(7, "cloud_connected");  // repeated back to back: ignored
  EXPECT_TRUE(receiver_->cloudConnected);

  // The indicator's requests reach the device model; a repeat is ignored.
  status(8, "start_dev_join");
  // Sent without any time passing since the same notice before it, so the list below holds a
  // single start, with 60 as its duration.
  status(9, "start_dev_join");
  status(10, "clean_dev");
  EXPECT_EQ(join_->calls, (std::vector<std::string>{"start 60 0 0 [] [] []", "clean"}));
  expectNothingSent();
}

TEST_F(GatewayCommands, CloudLossAndFrameExpiryHoldAtTheirBoundaries) {
  test::ManualClock clock;
  test::ScopedClock scoped(&clock);
  start(0);
  status(1, "cloud_connected");
  status(2, "cloud_retry");
  status(3, "cloud_connected");
  clock.advanceMs(60000);
  // Ignoring this notice must not restart the minute: had it done so, the one a second later would
  // also be too early. The time therefore runs from the loss that was acted on at zero.
  status(4, "cloud_trying");  // 60 s after the loss acted on: still the same minute
  EXPECT_TRUE(receiver_->cloudConnected);
  clock.advanceMs(1000);
  status(5, "internet_failed");  // 61 s: acted on
  EXPECT_FALSE(receiver_->cloudConnected);

  std::vector<json> done;
  receiver_->setFrameAction("test_frames", [&](const json& payload, int) { done.push_back(payload); });
  auto frame = [&](int id, int64_t token, int cur, const std::string& data) {
    clock.advanceMs(BrekTask::kWindowMs);  // the answers' rate limit reads this clock too
    send({{"id", id},
          {"method", "send_data_frame"},
          {"params", {{"data_tkn", token}, {"cur", cur}, {"total", 2}, {"type", "test_frames"}, {"data", data}}}});
    // The answers are not looked at here, but waiting for the marker makes sure the frame is
    // handled before the test moves the clock again.
    until_marker();
  };
  frame(10, 20, 0, R"({"x":)");
  // The second frame adds one window of its own before it is sent, which makes 9.9 s from 9800 ms,
  // and 10.1 s from the 10000 ms used for the next token.
  clock.advanceMs(9800);
  frame(11, 20, 1, "1}");  // 9.9 s after its first frame: within the ten seconds
  EXPECT_EQ(done, std::vector<json>{json({{"x", 1}})});
  frame(12, 21, 0, R"({"y":)");
  clock.advanceMs(10000);
  LogCapture log;
  frame(13, 21, 1, "2}");  // 10.1 s after: expired
  EXPECT_EQ(done.size(), 1u);
  EXPECT_TRUE(log.contains("recv data_token: 21 timeout, will delete it!"));
}

TEST_F(GatewayCommands, DataFramesReassembleAndExpireOnTheClock) {
  test::ManualClock clock;
  test::ScopedClock scoped(&clock);
  start(0);
  std::vector<std::pair<json, int>> done;
  receiver_->setFrameAction("test_frames", [&](const json& payload, int id) { done.emplace_back(payload, id); });
  auto frame = [&](int id, int64_t token, int cur, int total, const std::string& data) {
    clock.advanceMs(BrekTask::kWindowMs);  // the answers' rate limit reads this clock too
    send({{"id", id},
          {"method", "send_data_frame"},
          {"params", {{"data_tkn", token}, {"cur", cur}, {"total", total}, {"type", "test_frames"}, {"data", data}}}});
    return until_marker();
  };
  const json ok1 = {{"code", 0}, {"id", 1}, {"result", {"ok"}}};
  // The token is larger than 32 bits can hold, so the three frames only find each other if it is
  // kept at full width. Frames before the last are answered with ok; the last is not, as its
  // answer is left to the action.
  EXPECT_EQ(frame(1, 5000000000LL, 0, 3, R"({"a":)"), std::vector<json>{ok1});
  EXPECT_EQ(frame(2, 5000000000LL, 1, 3, R"([1,)").size(), 1u);
  EXPECT_TRUE(frame(3, 5000000000LL, 2, 3, R"(2]})").empty());
  ASSERT_EQ(done.size(), 1u);
  // The three pieces join by plain concatenation to {"a":[1,2]}, and none of them is valid JSON
  // alone, so parsing has to wait for the last. The action receives the id of that last frame, 3,
  // as the one to answer.
  EXPECT_EQ(done[0].first, json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(done[0].second, 3);
  EXPECT_TRUE(receiver_->frames.empty());

  // One frame: at once, nothing kept. A payload with a negative last frame is refused.
  EXPECT_TRUE(frame(4, 7, 0, 1, R"({"one":1})").empty());
  EXPECT_EQ(done.back().first, json({{"one", 1}}));
  EXPECT_TRUE(receiver_->frames.empty());
  // With a total of 0 the last index would be -1, so no frame number could complete the payload,
  // and it is refused at once.
  EXPECT_EQ(frame(5, 7, 0, 0, "x"), std::vector<json>{json::parse(
                                        R"({"error":{"code":-5032,"message":"fail"},"id":5})")});

  // A payload not complete within ten seconds: its end starts a new entry and is not processed.
  LogCapture log;
  frame(6, 8, 0, 2, R"({"b":)");
  clock.advanceMs(11000);
  // This frame has the last index of two, yet it gets the ok of a frame that leaves its payload
  // incomplete, because the expired first half is gone. The count of finished payloads stays at
  // two.
  EXPECT_EQ(frame(7, 8, 1, 2, "1}").size(), 1u);
  EXPECT_TRUE(log.contains("recv data_token: 8 timeout, will delete it!"));
  EXPECT_EQ(done.size(), 2u);
  // A frame beyond the last is refused; a payload that is not JSON ends after its frames were ok.
  EXPECT_EQ(frame(8, 9, 0, 2, "{").size(), 1u);
  // A total of 2 allows indexes 0 and 1, so 3 is out of range and gets the fail code.
  EXPECT_EQ(frame(9, 9, 3, 2, "x"), std::vector<json>{json::parse(
                                        R"({"error":{"code":-5032,"message":"fail"},"id":9})")});
  EXPECT_EQ(frame(10, 11, 0, 2, "{").size(), 1u);
  // The joined text "{nope" is complete but cannot be parsed, so the action is not run, and the
  // last frame gets no answer, just as a good one would not.
  EXPECT_TRUE(frame(11, 11, 1, 2, "nope").empty());
  EXPECT_EQ(done.size(), 2u);
  // Malformed frames: a warning and no answer.
  send({{"id", 12}, {"method", "send_data_frame"}, {"params", {{"data_tkn", "x"}}}});
  expectNothingSent();
  EXPECT_TRUE(log.contains("Exception : "));
}


TEST_F(GatewayCommands, PropertyCommandsRefuseWhatTheyCannotReadAndAnswerTheDeviceModelsCode) {
  start(1);
  // The property handlers are added by the test itself, because start() only prepares the receiver
  // and the parts it was given.
  RegisterDevicePropertyHandlers(*receiver_);
  RegisterSpecPropertyHandlers(*receiver_);
  const json notFound = {{"code", -5015}, {"message", "device not found"}};
  struct Case {
    json request;
    std::vector<json> answers;
    const char* log;  // "" when no line is checked
  };
  // Only velk.1 is stored, so velk.98 and velk.99 lead to "device not found". The list read for
  // two unknown devices shows the difference between askers: the cloud gets two answers under the
  // same id 47, the local peer 16 just one under 48. An unknown spec device is reported inside the
  // result with -4007, next to the siid and piid it was asked for.
  const Case cases[] = {
      // Accessory calls: the sid must be a sub-device id and params present; the device model's
      // code is answered, to any single-bit local address at once.
      {{{"id", 40}, {"method", "toggle_plug"}, {"sid", "abc.1"}, {"params", {"toggle"}}}, {}, "sid error!"},
      {{{"id", 41}, {"method", "toggle_plug"}, {"sid", "velk.1"}}, {}, "the field : 'params' is not found!"},
      {{{"id", 42}, {"method", "toggle_plug"}, {"sid", "velk.99"}, {"params", {"toggle"}}},
       {{{"error", notFound}, {"id", 42}}},
       ""},
      {{{"_from", 2}, {"id", 43}, {"method", "toggle_plug"}, {"sid", "velk.99"}, {"params", {"toggle"}}},
       {{{"_to", 2}, {"error", notFound}, {"id", 43}}},
       ""},
      {{{"id", 44}, {"method", "get_prop_ctrl_neutral"}, {"params", json::array({json::array({"velk.99", "neutral_0"})})}},
       {{{"error", notFound}, {"id", 44}}},
       ""},
      // Reads of Zigbee 1.2 properties: the code answered, "_to" only for a local program, which
      // gets the first device of a list only.
      {{{"id", 45}, {"method", "get_device_prop"}, {"params", {"velk.99", "power"}}},
       {{{"error", notFound}, {"id", 45}}},
       ""},
      {{{"_from", 32}, {"id", 46}, {"method", "get_device_prop"}, {"params", {"velk.99", "power"}}},
       {{{"_to", 32}, {"error", notFound}, {"id", 46}}},
       ""},
      {{{"id", 47}, {"method", "get_device_prop_exp"}, {"params", json::array({json::array({"velk.98", "p"}), json::array({"velk.99", "p"})})}},
       {{{"error", notFound}, {"id", 47}}, {{"error", notFound}, {"id", 47}}},
       ""},
      {{{"_from", 16}, {"id", 48}, {"method", "get_device_prop_exp"}, {"params", json::array({json::array({"velk.98", "p"}), json::array({"velk.99", "p"})})}},
       {{{"_to", 16}, {"error", notFound}, {"id", 48}}},
       ""},
      // Spec requests that cannot be read are dropped unanswered; an unknown device answers its
      // own entry with the did error.
      {{{"id", 50}, {"method", "get_properties"}}, {}, "json error, lost parmas!"},
      {{{"id", 51}, {"method", "get_properties"}, {"params", {{"did", "999"}}}}, {}, "params is not array, ignore."},
      {{{"id", 52}, {"method", "action"}, {"params", {{{"did", "999"}}}}}, {}, "params is not object, ignore."},
      {{{"id", 53}, {"method", "get_properties"}, {"params", {{{"did", "999"}, {"siid", 2}, {"piid", 1}}}}},
       {{{"id", 53}, {"result", {{{"code", -4007}, {"did", "999"}, {"piid", 1}, {"siid", 2}}}}}},
       "did 999 does not exist,ignore."},
      // Zigbee 1.2 writes: a sid that is not text, or params that are not an object, write nothing.
      {{{"id", 54}, {"method", "set_device_prop"}, {"params", {{"sid", 5}, {"a", 1}}}}, {}, "sid must be string"},
      {{{"id", 55}, {"method", "set_device_prop"}, {"params", {"velk.1", "a"}}}, {}, "exception: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Created anew for each row, so a line logged by an earlier request cannot satisfy the check
    // of a later one.
    LogCapture log;
    send(c.request);
    // An answer composed on a later loop turn may follow the marker's.
    std::vector<json> got = until_marker();
    // Waits only while answers are missing, so a row that expects none does not cost a timeout. A
    // surplus answer that came before the marker's stays in the list and fails the comparison.
    while (got.size() < c.answers.size()) {
      const json more = next();
      if (more.is_null()) break;
      got.push_back(more);
    }
    EXPECT_EQ(got, c.answers);
    if (*c.log != '\0') {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
  // Refused, dropped and answered requests alike must leave nothing behind in the two request
  // counts, which is why they are checked once after the whole table.
  EXPECT_EQ(receiver_->z30Requests(), 0u);
  EXPECT_EQ(receiver_->z12SetPropRequests(), 0u);
}

}  // namespace
}  // namespace velk
