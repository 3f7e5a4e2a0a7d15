// The RMI controller's tables and edge cases: request ids (the first, the wrap, the limit, stray
// results, slots freed when nothing carried the message), the chain's choice of controller with
// its failure lines, the Bluetooth form and the command range, and the codec, handler and
// encryptor edge cases.
#include <gtest/gtest.h>

#include "appmanager/app_manager.h"
#include "testing/support/last_of.h"
#include "log_sink.h"
#include "rmi_framework/event_subject.h"
#include "rmi_framework/rmi_controller.h"
#include "rmi_framework/rmi_encryptors.h"
#include "rmi_framework/rmi_handlers.h"

namespace {

using rux::AgentEndpointInfo;
using rux::LevelConnInfo;
namespace rmi = rux::rmi;
constexpr int kD = rux::log::kDebug;
constexpr int kE = rux::log::kError;
constexpr const char* kCtl = "SMGR_RMIController";

// The RPC-over-IP side: every governor answers with result (>= 0 accepted) and never reports.
struct IpSide {
  // Both governor calls read it afresh, so a test can turn acceptance off and on between sends
  // through the Controller's ip member.
  int result = 0;
  std::vector<std::string> sends;
};

// Keeps a reference to the IpSide, not a copy, so the side must outlive the governor. The
// Controller below sees to that by the order of its members.
class FakeIpGovernor : public rmi::IRpcIpGovernor {
 public:
  explicit FakeIpGovernor(IpSide& side) : side_(side) {}
  // A negative result makes the start fail as well, with -3 in place of the port.
  int StartServer(rmi::MessageHandler) override { return side_.result >= 0 ? 55683 : -3; }
  // The attempt is written down before the answer is given, so a refused send counts too. The
  // ResultFn is dropped: the id of an accepted send stays taken until the test calls
  // requestResultHandler itself.
  int SendRequest(const std::string& ip, unsigned port, int, int cmd, int id, const std::string& payload,
                  ResultFn) override {
    side_.sends.push_back(ip + ":" + std::to_string(port) + " cmd " + std::to_string(cmd) + " id " +
                          std::to_string(id) + " " + payload);
    return side_.result;
  }

 private:
  IpSide& side_;
};

// What the Bluetooth controller hands the app manager.
class FakeApps : public rux::IAppManager {
 public:
  void init() override {}
  void deinit() override {}
  int registerApp(uint16_t, uint32_t, rux::IAppManagerCallback*) override { return 0; }
  void startAdvertising(uint16_t, const std::vector<uint8_t>&, uint32_t, uint32_t, const std::string&,
                        uint16_t) override {}
  void stopAdvertising(uint16_t) override {}
  void updateAdvertising(uint16_t, const RUXServiceProto::ServerUpdateService&) override {}
  void startDiscovery(uint16_t, const std::vector<uint8_t>&, uint32_t, uint32_t, uint32_t, uint16_t) override {}
  void stopDiscovery(uint16_t) override {}
  void requestConnection(uint16_t, uint32_t, const std::vector<uint8_t>&) override {}
  void requestConnectionOfLevel(uint16_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const std::vector<uint8_t>&, uint16_t) override {}
  void acceptConnection(uint16_t, uint32_t, uint32_t, bool, uint32_t) override {}
  void rejectConnection(uint16_t, uint32_t, uint32_t, uint32_t) override {}
  void disconnectFromEndPoint(uint16_t, uint32_t, uint32_t) override {}
  void disconnectFromEndPointOfLevel(uint16_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void sendPayload(uint16_t, uint32_t, uint32_t, const std::vector<uint8_t>&) override {}
  void destroy(uint16_t, uint32_t) override {}
  void acceptInvitation(int, const std::string&) override {}
  void inviteConnection(int, const RUXServiceProto::InviteParam&) override {}
  void abortInvitation(int, const RUXServiceProto::InviteParam&) override {}
  // Writes the call down as one line of text with the message bytes at its end. The string is
  // built from the byte range, so a command byte of 0 is kept and does not cut the line short.
  int sendRmiMessage(uint16_t appId, uint8_t role, uint32_t ep, uint32_t disc,
                     const std::vector<uint8_t>& bytes) override {
    sent.push_back(std::to_string(appId) + " role " + std::to_string(role) + " ep " + std::to_string(ep) +
                   " disc " + std::to_string(disc) + " " + std::string(bytes.begin(), bytes.end()));
    return result;
  }
  // Kept so that a test can see that init registered the controller for inbound messages.
  void registerRmiInceptor(rux::IRmiInceptor* i) override { inceptor = i; }
  void onAccountChanged() override {}
  // The answer of sendRmiMessage; a negative one stands for a Bluetooth side that refuses the
  // message.
  int result = 0;
  std::vector<std::string> sent;
  rux::IRmiInceptor* inceptor = nullptr;
};

// A controller set up over both fakes, with no service manager. Members are destroyed in reverse
// order, so rmi has to stay last: it goes first, while the IpSide and the FakeApps it works with
// are still there.
struct Controller {
  Controller() {
    rmi::RmiTransports t;
    // The lambda holds this and the governor it makes refers to ip, so a Controller must stay
    // where it was built and not be copied or moved.
    t.makeIpGovernor = [this] { return std::unique_ptr<rmi::IRpcIpGovernor>(new FakeIpGovernor(ip)); };
    rmi.init(nullptr, &apps, t);
  }
  // Takes the command as an int so that callers can pass plain numbers. The endpoint is a default
  // one, which is enough for tests that look at ids and at the choice of transport.
  int Send(const LevelConnInfo& c, int cmd = rmi::REQUEST, const std::string& payload = "p") {
    return rmi.sendControlCommand(c, AgentEndpointInfo(), static_cast<rmi::SM_Command>(cmd), payload);
  }
  // Counts the request ids in use, that is the non-null slots of the table, under the context's
  // own mutex.
  int Taken() {
    auto& ctx = rmi.context();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    int n = 0;
    for (const auto& r : ctx.requests) n += r ? 1 : 0;
    return n;
  }
  IpSide ip;
  FakeApps apps;
  rmi::RMIController rmi;
};

// An empty ip or bt leaves that transport without an address, which is how the tests steer the
// choice between the two. connected has to be true or the send is refused before any transport is
// tried; the app id 6 comes back at the start of the lines FakeApps records.
LevelConnInfo Link(const std::string& ip, const std::string& bt = "") {
  LevelConnInfo c;
  c.remote_ip = ip;
  c.bd_addr = bt;
  c.connected = true;
  c.app_id = 6;
  return c;
}

// The fake governor accepts without ever reporting, so each accepted send holds its id and the
// table can be filled exactly.
TEST(RmiRequestIds, FirstWrapLimitAndStrayResults) {
  LogSink log;
  Controller f;
  EXPECT_EQ(f.apps.inceptor, &f.rmi);
  ASSERT_EQ(f.Send(Link("10.1.1.1")), 0);
  EXPECT_EQ(test::LastOf(f.ip.sends), "10.1.1.1:55683 cmd 2 id 1 p");  // the first id after init is 1
  // With the send above this makes 1024 in all: i from 2 to 1023 takes the id of the same number,
  // and the last round, i = 1024, takes id 0, the one slot still free.
  for (int i = 2; i < rmi::kRequestSlots + 1; ++i) ASSERT_EQ(f.Send(Link("10.1.1.1")), 0) << i;
  EXPECT_EQ(test::LastOf(f.ip.sends), "10.1.1.1:55683 cmd 2 id 0 p");  // 1023 wraps to 0
  // All ids from 0 to 1023 are taken, so the next send is refused. The 1024 in the debug line is
  // one past the last id and so no usable slot.
  EXPECT_EQ(f.Send(Link("10.1.1.1")), -1);
  EXPECT_TRUE(log.has(kE, kCtl, "Reach request limit 1024"));
  EXPECT_TRUE(log.has(kD, kCtl, "find an available requet id 1024"));

  // Stray results change nothing; a real one frees its id for the next send.
  for (int id : {-1, 1024, 5000}) EXPECT_EQ(f.rmi.requestResultHandler(200, id), -1);
  // The first result for id 5 frees its slot, so a second one for the same id finds nothing there
  // and is turned away like the stray ones.
  EXPECT_EQ(f.rmi.requestResultHandler(200, 5), 0);
  EXPECT_EQ(f.rmi.requestResultHandler(200, 5), -1);
  EXPECT_TRUE(log.has(kE, kCtl, "Invalid requestId 5"));
  // Id 5 is the one free slot, so the send must get it wherever the search for a free id starts,
  // and the table is full again afterwards.
  ASSERT_EQ(f.Send(Link("10.1.1.1")), 0);
  EXPECT_EQ(test::LastOf(f.ip.sends), "10.1.1.1:55683 cmd 2 id 5 p");
  EXPECT_EQ(f.Taken(), rmi::kRequestSlots);
}

TEST(RmiRequestIds, RefusedBeforeAndFreedAfterAFailedSend) {
  LogSink log;
  {
    rmi::RMIController bare;
    EXPECT_EQ(bare.sendControlCommand(Link("10.1.1.1"), AgentEndpointInfo(), rmi::REQUEST, "p"), -1);
    EXPECT_TRUE(log.has(kE, kCtl, "RMIController is not init'ed"));
  }
  Controller f;
  LevelConnInfo down = Link("10.1.1.1");
  down.connected = false;
  // The id 77 is set just to be found again in the log line, which names the endpoint that was
  // refused.
  AgentEndpointInfo peer;
  peer.app_endpoint_id = 77;
  EXPECT_EQ(f.rmi.sendControlCommand(down, peer, rmi::REQUEST, "p"), -1);
  EXPECT_TRUE(log.has(kE, kCtl, "endpoint 77 is not connected"));
  // Many sends that no controller carries never fill the table.
  f.ip.result = -1;
  // The link has no Bluetooth address, so nothing can step in for the failing governor. If failed
  // sends kept their ids, the later ones would still return -1 because of the full table; it is
  // the count of 0 and the successful send after the loop that tell the difference.
  for (int i = 0; i < rmi::kRequestSlots + 5; ++i) ASSERT_EQ(f.Send(Link("10.1.1.1")), -1);
  EXPECT_EQ(f.Taken(), 0);
  f.ip.result = 0;
  EXPECT_EQ(f.Send(Link("10.1.1.1")), 0);
}

// First-version peers owed a response are bounded: past the bound the one remembered longest ago
// goes, and a peer that asks again is owed its answer at its new address.
TEST(RmiRequestIds, FirstVersionPeersBoundedOldestGoesFirst) {
  rmi::RmiContext ctx;
  const size_t most = rmi::RmiContext::kMaxV1Peers;
  // The loop includes i = most and so remembers one peer more than the bound: c0, the oldest, has
  // to go and c1 is then the oldest left.
  for (size_t i = 0; i <= most; ++i) ctx.rememberV1Peer("c" + std::to_string(i), "10.0.0.1", static_cast<int>(i));
  EXPECT_EQ(ctx.v1Requests.size(), most);
  EXPECT_EQ(ctx.v1Requests.count("c0"), 0u);
  EXPECT_EQ(ctx.v1Requests.count("c1"), 1u);
  ctx.rememberV1Peer("c1", "10.0.0.2", 7);
  EXPECT_EQ(ctx.v1Requests.at("c1").ip + ":" + std::to_string(ctx.v1Requests.at("c1").port), "10.0.0.2:7");
}

// IP is tried first and Bluetooth takes over when IP has no address or fails. The send counts tell
// the two apart: a missing address keeps the governor from being called at all (0 sends), while a
// refusal shows up as 1 send.
TEST(RmiChain, ChoiceAndFailureLines) {
  struct Case {
    const char* name;
    std::string ip, bt;
    int ipResult;
    int btResult;
    int want;
    size_t ipSends, btSends;
  } cases[] = {
      {"ip carries", "10.1.1.1", "aa:bb", 0, 0, 0, 1, 0},
      {"ip fails, bt carries", "10.1.1.1", "aa:bb", -1, 0, 0, 1, 1},
      {"bt only", "", "aa:bb", 0, 0, 0, 0, 1},
      {"bt refuses", "", "aa:bb", 0, -1, -1, 0, 1},
      {"neither", "", "", 0, 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink log;
    Controller f;
    f.ip.result = c.ipResult;
    f.apps.result = c.btResult;
    EXPECT_EQ(f.Send(Link(c.ip, c.bt)), c.want);
    EXPECT_EQ(f.ip.sends.size(), c.ipSends);
    EXPECT_EQ(f.apps.sent.size(), c.btSends);
    // An id stays taken just where IP carried the message, since the fake governor never reports.
    // When Bluetooth carried it, or nothing did, the slot is free again by the time the send
    // returns.
    EXPECT_EQ(f.Taken(), 0 + (c.want == 0 && c.btSends == 0 ? 1 : 0));  // Bluetooth reports at once
    if (c.want < 0) {
      EXPECT_TRUE(log.has(kE, kCtl, "None of the controller is available"));
    }
    if (std::string(c.name) == "neither") {
      EXPECT_TRUE(log.has(kE, "SMGR_IpCoapController", "Conn IP is not valid"));
      EXPECT_TRUE(log.has(kE, "SMGR_BtController", "Conn BtAddr is not valid"));
      // One line for each of the two controllers that had to give up.
      EXPECT_EQ(log.count(rux::log::kInfo, "SMGR_BaseController", "virtualTask fail with ret -1"), 2);
    }
  }
}

TEST(RmiBluetooth, FormRolesAndCommandRange) {
  // Outbound: payload, then the command byte; the role by command; discovery type 0x41.
  for (unsigned cmd = 0; cmd < rmi::kCommandCount; ++cmd) {
    // A fresh controller per command, so that the first recorded line belongs to this command.
    Controller f;
    AgentEndpointInfo peer;
    peer.app_endpoint_id = 9;
    // No IP address in the link, so the message can go over Bluetooth alone.
    ASSERT_EQ(f.rmi.sendControlCommand(Link("", "aa:bb"), peer, static_cast<rmi::SM_Command>(cmd), "xy"), 0);
    // Commands sent by the client side carry role 2, the others role 1. Command 2, for example,
    // gives "6 role 2 ep 9 disc 65 xy" followed by the byte 2, where 65 is 0x41 in decimal.
    const bool client = cmd == 0 || cmd == 2 || cmd == 4 || cmd == 5 || cmd == 8 || cmd == 9;
    EXPECT_EQ(f.apps.sent.at(0), "6 role " + std::string(client ? "2" : "1") + " ep 9 disc 65 xy" +
                                      std::string(1, static_cast<char>(cmd)));
  }
  // A command out of range has neither role and gets 0.
  EXPECT_EQ(rmi::RoleOfCommand(11), 0);

  // Inbound through the interceptor: the last byte is the command.
  static std::vector<std::string> got;
  // The list is static so that the handler below can reach it without a capture; it would keep its
  // entries if the test ran again in the same process, hence the clearing.
  got.clear();
  LogSink log;
  Controller f;
  f.rmi.context().handlers[rmi::KRESPONSE] = [](rmi::RmiContext&, const std::string& p) {
    got.push_back(p);
    return 0;
  };
  // The first argument is the controller type: 1 is handled as Bluetooth, 2 is reported as not
  // supported yet and 3 as invalid.
  auto in = [&](uint8_t type, std::vector<uint8_t> bytes) {
    f.rmi.handleMsgIntercept(type, 0, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  };
  // Splits into payload "ab" and command 1, KRESPONSE. The next message is a command byte alone
  // and still runs the handler, with an empty payload; an empty message has no command byte and is
  // refused.
  in(1, {'a', 'b', 1});
  in(1, {1});
  in(1, {'a', 11});
  in(1, {});
  in(2, {'a', 1});
  in(3, {'a', 1});
  EXPECT_EQ(got, (std::vector<std::string>{"ab", ""}));
  EXPECT_TRUE(log.has(kE, "SMGR_BaseController", "cmd 11 is out_of_range, ignore!"));
  EXPECT_TRUE(log.has(kE, kCtl, "Incorrect payload"));
  EXPECT_TRUE(log.has(rux::log::kWarning, kCtl, "not supported controller_type yet 2"));
  EXPECT_TRUE(log.has(kE, kCtl, "handleMsgIntercept, invalid controller type"));
  // The range is checked on the direct way in too, not just behind the interceptor.
  EXPECT_EQ(f.rmi.dispatchCommand("x", 11), -1);
}

TEST(RmiCodec, Base64DecodeTo) {
  struct Case {
    // status is the error text, empty on success. "QQ==" shows the bits at work: Q is 16, so two
    // of them give 010000 010000, whose first eight bits are 0x41, "A". "QU\nJ" is four characters
    // long and so passes the length check, then fails because line breaks are not skipped.
    std::string in, status, out;
  } cases[] = {
      {"", "input data size is 0", "keep"},
      {"QUJ", "Input data size is not a multiple of 4", "keep"},
      {"QQ==", "", "A"},
      {"QUI=", "", "AB"},
      {"QUJD", "", "ABC"},
      {"\x80\x80\x80\x80", "Input data is not Base64", "keep"},
      {"QQ==QUJD", "Input data is not Base64", "keep"},  // a pad inside the text
      {"QU\nJ", "Input data is not Base64", "keep"},
  };
  for (const auto& c : cases) {
    // The preset text shows that a failed decode leaves the output untouched.
    std::string out = "keep";
    EXPECT_EQ(base64::decodeTo(c.in, out), c.status) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(RmiCodec, EventPayloadSplitAndClientIds) {
  RUXServiceProto::RUXEvent ev;
  ev.set_eid(4);
  auto whole = rux::event::splitEventPayload("abc:cli00001" + ev.SerializeAsString());
  EXPECT_EQ(whole.first, "abc:cli00001");
  EXPECT_EQ(whole.second.eid(), 4);
  // The first 12 characters are the subscriber id and the rest is the event. Exactly 12 leave an
  // empty event, and 11 are too few for an id, so the id comes back empty.
  auto exact = rux::event::splitEventPayload("abc:cli00001");
  EXPECT_EQ(exact.first, "abc:cli00001");
  EXPECT_EQ(exact.second.ByteSizeLong(), 0u);
  auto shorter = rux::event::splitEventPayload("abc:cli0000");
  EXPECT_EQ(shorter.first, "");

  // A three-character station prefix with its colon is dropped and the eight characters after it
  // are kept, so trailing text goes as well. Ids without a colon in fourth place, or too short
  // after it, come back as they are.
  struct Id {
    const char* in;
    const char* out;
  } ids[] = {{"abc:cli00001", "cli00001"}, {"abc:cli00001xyz", "cli00001"}, {"cli00001", "cli00001"},
             {"ab:cd", "ab:cd"},           {"abc:defg", "abc:defg"},     {"abcdefghi", "abcdefghi"}};
  for (const auto& i : ids) EXPECT_EQ(rmi::NormaliseClientId(i.in), i.out);
}

TEST(RmiEncryptors, VersionKeyAndPaddingRules) {
  LogSink log;
  AgentEndpointInfo peer;
  peer.ltk = std::string(32, 'k');
  std::string out;
  // The version is compared as a whole number: 0x00000009 has a low half above 5 but lies below
  // 0x00010005, so its peer gets clear text.
  struct Case {
    int32_t version;
    bool encrypted;
  } cases[] = {{0, false}, {0x00010004, false}, {0x00010005, true}, {0x00020000, true}, {0x00000009, false}};
  for (const auto& c : cases) {
    peer.quv_version = c.version;
    ASSERT_TRUE(rmi::encryptForEndpoint(peer, "data", out));
    EXPECT_EQ(out != "data", c.encrypted) << c.version;
    // Decryption follows the same version rule, so the round trip has to hold for the clear cases
    // as well.
    std::string back;
    ASSERT_TRUE(rmi::decryptForEndpoint(peer, out, back));
    EXPECT_EQ(back, "data");
  }
  // The loop ended on a version that is sent clear, for which the key and padding checks below
  // would not come into play.
  peer.quv_version = 0x00010005;
  // An empty field passes; a key that is not 32 bytes stops the message; bad padding drops it.
  EXPECT_TRUE(rmi::encryptForEndpoint(peer, "", out));
  EXPECT_EQ(out, "");
  peer.ltk.resize(31);
  EXPECT_FALSE(rmi::encryptForEndpoint(peer, "data", out));
  EXPECT_TRUE(log.has(kE, "RMI_BASE_ENCRYPTOR", "encrypt input data len 4, ltk len 31"));
  peer.ltk = std::string(32, 'k');
  // Sixteen bytes are one whole AES block, so it is the padding that fails here; "short" is no
  // whole number of blocks.
  EXPECT_FALSE(rmi::decryptForEndpoint(peer, std::string(16, 'x'), out));
  EXPECT_FALSE(rmi::decryptForEndpoint(peer, "short", out));

  // The encryptor by command: only 2, 3, 4, 5, 6 and 8 touch the payload.
  RUXServiceProto::RUXRequest req;
  req.set_clientid("abc:cli00001");
  req.set_request("secret");
  rmi::SM_Request r;
  r.payload = req.SerializeAsString();
  for (unsigned cmd : {0u, 1u, 7u, 9u, 10u}) {
    r.cmd = static_cast<rmi::SM_Command>(cmd);
    ASSERT_TRUE(rmi::encryptRequestPayload(peer, r, out));
    EXPECT_EQ(out, r.payload) << cmd;
  }
  r.cmd = rmi::REQUEST;
  ASSERT_TRUE(rmi::encryptRequestPayload(peer, r, out));
  RUXServiceProto::RUXRequest wire;
  ASSERT_TRUE(wire.ParseFromString(out));
  EXPECT_EQ(wire.clientid(), "abc:cli00001");
  // The six bytes of "secret" are padded with ten more to one block of 16.
  EXPECT_EQ(wire.request().size(), 16u);
  // The secret never reaches the log.
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;

  // Inbound without a service manager no peer is found: dropped, except an event from an old peer.
  std::string plain;
  // out still holds the encrypted request from above. Without a manager there is no way from its
  // client id to a peer and its key.
  EXPECT_FALSE(rmi::decryptPayload(nullptr, out, rmi::REQUEST, plain));
  RUXServiceProto::RUXEvent ev;
  ev.set_event("clear");
  EXPECT_TRUE(rmi::decryptPayload(nullptr, ev.SerializeAsString(), rmi::EVENT_NOTIFY, plain));
  EXPECT_EQ(plain, ev.SerializeAsString());
  // With this id set the event counts as encrypted and needs the peer's key, so the same event
  // that passed unchanged a moment ago is now dropped.
  ev.set_clientidforencrypt("abc:cli00001");
  EXPECT_FALSE(rmi::decryptPayload(nullptr, ev.SerializeAsString(), rmi::EVENT_NOTIFY, plain));
}

TEST(RmiHandlers, MalformedInputIsDropped) {
  LogSink log;
  rmi::RmiContext ctx;  // no service manager: the handlers find nothing
  // Needed for RunHandler, which looks the handler up by command; the other calls name their
  // handler directly.
  rmi::FillHandlerTable(ctx);
  RUXServiceProto::RUXBlock block;
  block.set_clientid("ab");
  EXPECT_EQ(rmi::handleSendBlockFromServer(ctx, block.SerializeAsString()), -1);
  EXPECT_TRUE(log.has(kE, "SMGR_RmiHandlers", "handleSendBlockFromServer, client id of 2 characters, block dropped"));
  // The 12 characters are used up by the subscriber id, which leaves no event behind it to parse.
  EXPECT_EQ(rmi::handleEventSubscribe(ctx, "abc:cli00001"), -1);
  EXPECT_TRUE(log.has(kE, "SMGR_RmiHandlers", "parseEvent falied data size is:12"));
  // Both bytes have the continuation bit set, so the protobuf tag never ends and parsing fails.
  EXPECT_EQ(rmi::handleSendBlockFromClient(ctx, "\xff\xff"), -1);
  EXPECT_EQ(rmi::RunHandler(ctx, "x", 11), -1);
  // Ten characters with a space among them are no Base64 text, so there is no request to take from
  // it.
  EXPECT_EQ(rmi::handleKRequest(ctx, "not base64"), -1);
}

}  // namespace
