// The app-protocol processor against a recording adapter: each request type reaches the adapter
// with its fields converted, ids count only once registered, operations on ids this connection did
// not register are refused, teardown destroys client apps then server apps in ascending order, and
// each callback becomes its class-5 envelope on the pipe.
#include <gtest/gtest.h>

#include <sstream>

#include "pipe_pair.h"
#include "runtime/zebapp_proc.h"
#include "rux_zebapp_data.pb.h"

namespace {

// Prints the bytes as decimal numbers with commas, such as "1,0,255". The cast to int is needed
// because a stream would print a uint8_t as a character.
std::string Join(const std::vector<uint8_t>& b) {
  std::ostringstream o;
  for (size_t i = 0; i < b.size(); ++i) o << (i ? "," : "") << int(b[i]);
  return o.str();
}

// Turns each app operation into one line of text in calls, in the order it arrives, so a test can
// compare a whole sequence at once. The operations report success, except that registerApp returns
// whatever the test has put in register_result.
class RecordingAdapter : public rux::IQuvAppManager {
 public:
  int init() override { return 0; }
  int deinit() override { return 0; }
  // The callback is kept even when the registration is refused, and each new registration
  // overwrites it. The adapter does not own the pointer, which a test may use only while the
  // processor behind it is alive.
  int registerApp(uint32_t appId, int role, ::IQuvAppCallback* cb) override {
    last_cb = cb;
    return Rec("register " + std::to_string(appId) + " " + std::to_string(role), register_result);
  }
  // The unnamed parameters are not recorded, so a test that uses this line checks the app id
  // alone.
  int startAdvertising(uint32_t appId, const std::vector<uint8_t>&, int, int, const std::string&) override {
    return Rec("startAdvertising " + std::to_string(appId));
  }
  int stopAdvertising(uint32_t appId) override { return Rec("stopAdvertising " + std::to_string(appId)); }
  int startDiscovery(uint32_t appId, const std::vector<uint8_t>& data, int disc, int comm, int dataType) override {
    return Rec("startDiscovery " + std::to_string(appId) + " [" + Join(data) + "] " + std::to_string(disc) + " " +
               std::to_string(comm) + " " + std::to_string(dataType));
  }
  int stopDiscovery(uint32_t appId) override { return Rec("stopDiscovery " + std::to_string(appId)); }
  int requestConnection(uint32_t appId, uint32_t ep, const std::vector<uint8_t>& data) override {
    return Rec("requestConnection " + std::to_string(appId) + " " + std::to_string(ep) + " [" + Join(data) + "]");
  }
  int acceptConnection(uint32_t appId, int role, uint32_t ep, int trusted, int level) override {
    return Rec("acceptConnection " + std::to_string(appId) + " " + std::to_string(role) + " " + std::to_string(ep) +
               " " + std::to_string(trusted) + " " + std::to_string(level));
  }
  int rejectConnection(uint32_t appId, int, uint32_t, int) override { return Rec("reject " + std::to_string(appId)); }
  int disconnectFromEndPoint(uint32_t appId, int role, uint32_t ep) override {
    return Rec("disconnect " + std::to_string(appId) + " " + std::to_string(role) + " " + std::to_string(ep));
  }
  int sendPayload(uint32_t appId, int role, uint32_t ep, const std::vector<uint8_t>& p) override {
    return Rec("sendPayload " + std::to_string(appId) + " " + std::to_string(role) + " " + std::to_string(ep) + " [" +
               Join(p) + "]");
  }
  int destroy(uint32_t appId, int role) override {
    return Rec("destroy " + std::to_string(appId) + " " + std::to_string(role));
  }
  // The call is recorded before the result is returned, so refused registrations show up in the
  // list as well.
  int Rec(const std::string& call, int result = 0) {
    calls.push_back(call);
    return result;
  }
  std::vector<std::string> calls;
  int register_result = 0;
  ::IQuvAppCallback* last_cb = nullptr;
};

// Wraps a request the way a client sends it: message class 5, the request type, and the request
// itself serialized into packed_para.
rux::runtime::ipc::Message Env(int type, const google::protobuf::MessageLite& para) {
  rux::runtime::ipc::Message m;
  m.set_msg_class(5);
  m.set_msg_type(type);
  m.set_msg_id(77);
  m.set_packed_para(para.SerializeAsString());
  return m;
}

ZebAppProto::ZebAppRegisterAppRequest Reg(uint32_t id, uint32_t role) {
  ZebAppProto::ZebAppRegisterAppRequest r;
  r.set_app_id(id);
  r.set_app_role(role);
  return r;
}

// The members are built before the test body runs and destroyed after it, so a processor local to
// the body can still reach the adapter and the SDK client from its destructor. The log sink is
// declared first and goes last.
class ZebAppProcTest : public ::testing::Test {
 protected:
  LogSink log_;
  RecordingAdapter adapter_;
  rux::SDKClient sdk_;
};

// Shows which registrations the processor remembers: the adapter must accept them and the role
// must be 2 for a client or 1 for a server. The others still reach the adapter but leave no trace
// in either set.
TEST_F(ZebAppProcTest, RegistrationCountsOnlyWhenTheAdapterAccepts) {
  rux::RUXZebAppProc proc(&sdk_, &adapter_);
  // App ids are cut to 16 bits: 65537 is 0x10001, so the adapter sees 1 and the client set holds
  // 1.
  proc.HandleMessage(Env(1, Reg(65537, 2)));  // app id 1
  proc.HandleMessage(Env(1, Reg(8, 1)));
  proc.HandleMessage(Env(1, Reg(4, 3)));       // role neither server nor client
  // Stays in force for the remaining two registrations, so app 0 is refused as well as app 5.
  adapter_.register_result = -1;
  proc.HandleMessage(Env(1, Reg(5, 2)));       // refused
  proc.HandleMessage(Env(1, ZebAppProto::ZebAppRegisterAppRequest()));  // empty payload: app 0, role 0
  EXPECT_EQ(adapter_.calls, (std::vector<std::string>{"register 1 2", "register 8 1", "register 4 3",
                                                      "register 5 2", "register 0 0"}));
  EXPECT_EQ(proc.client_apps(), (std::set<uint16_t>{1}));
  EXPECT_EQ(proc.server_apps(), (std::set<uint16_t>{8}));
  // The line is logged for all five requests, so it tells that the adapter was asked, not that it
  // agreed.
  EXPECT_EQ(log_.count(rux::log::kInfo, "RUXZebAppProc", "called appmanager RegisterApp"), 5);
}

TEST_F(ZebAppProcTest, OperationsReachTheAdapterOnlyForOwnApps) {
  rux::RUXZebAppProc proc(&sdk_, &adapter_);
  proc.HandleMessage(Env(1, Reg(1, 2)));
  proc.HandleMessage(Env(1, Reg(2, 1)));
  // Drops the two registrations from the record, so the list compared below holds only the
  // operations.
  adapter_.calls.clear();

  ZebAppProto::ZebAppStartDiscoveryRequest disc;
  disc.set_app_id(1);
  // Each 32-bit element is cut to its low byte: 1 stays 1, 256 becomes 0 and 511 becomes 255.
  // Nothing is reported when a value is too large.
  for (uint32_t v : {1u, 256u, 511u}) disc.add_app_comm_data(v);
  disc.set_app_disc_type(2);
  disc.set_app_comm_type(4);
  disc.set_app_comm_data_type(3);
  proc.HandleMessage(Env(2, disc));
  ZebAppProto::ZebAppStopDiscoveryRequest stop;
  stop.set_app_id(1);
  proc.HandleMessage(Env(3, stop));
  ZebAppProto::ZebAppRequestConnectionRequest req;
  req.set_app_id(1);
  req.set_app_end_point_id(9);
  req.add_app_comm_data(7);
  proc.HandleMessage(Env(4, req));
  // The level is never set and arrives as 0, and the bool arrives as 1; these are the last two
  // numbers of the recorded call.
  ZebAppProto::ZebAppAcceptConnectionRequest acc;
  acc.set_app_id(2);
  acc.set_app_role(1);
  acc.set_app_end_point_id(9);
  acc.set_app_trusted(true);
  proc.HandleMessage(Env(5, acc));
  ZebAppProto::ZebAppDisconnectFromEndPointRequest dis;
  dis.set_app_id(2);
  dis.set_app_role(1);
  dis.set_app_end_point_id(9);
  proc.HandleMessage(Env(6, dis));
  ZebAppProto::ZebAppSendPayloadRequest pay;
  pay.set_app_id(1);
  pay.set_app_role(2);
  pay.set_app_end_point_id(9);
  for (uint32_t v : {0u, 255u, 256u}) pay.add_app_payload(v);
  proc.HandleMessage(Env(7, pay));
  EXPECT_EQ(adapter_.calls, (std::vector<std::string>{"startDiscovery 1 [1,0,255] 2 4 3", "stopDiscovery 1",
                                                      "requestConnection 1 9 [7]", "acceptConnection 2 1 9 1 0",
                                                      "disconnect 2 1 9", "sendPayload 1 2 9 [0,255,0]"}));

  // Not this connection's: the wrong role, an unknown id, a role outside 1 and 2.
  adapter_.calls.clear();
  // App 2 is registered, but as a server, and discovery needs a client app. Knowing the id is not
  // enough.
  disc.set_app_id(2);
  proc.HandleMessage(Env(2, disc));
  pay.set_app_id(3);
  proc.HandleMessage(Env(7, pay));
  ZebAppProto::ZebAppDestroyRequest des;
  des.set_app_id(1);
  des.set_app_role(3);
  proc.HandleMessage(Env(8, des));
  // A refused operation must not reach the adapter at all; the log line checked next is its only
  // visible effect, once for each of the three requests.
  EXPECT_TRUE(adapter_.calls.empty());
  EXPECT_EQ(log_.count(rux::log::kError, "RUXZebAppProc", "is not registered on this connection"), 3);

  // With the role it was registered under, the same app can be destroyed, and its id leaves the
  // client set.
  des.set_app_role(2);
  proc.HandleMessage(Env(8, des));
  EXPECT_EQ(adapter_.calls, std::vector<std::string>{"destroy 1 2"});
  EXPECT_TRUE(proc.client_apps().empty());
}

// Each request type has its own parse check and its own warning. The payload of three ff bytes is
// a key whose varint never ends, so no request message can parse it.
TEST_F(ZebAppProcTest, BadPayloadsAndUnknownTypesAreOnlyLogged) {
  rux::RUXZebAppProc proc(&sdk_, &adapter_);
  rux::runtime::ipc::Message m;
  m.set_msg_class(5);
  m.set_packed_para("\xff\xff\xff");
  const char* bad[] = {"RegisterApp message is null!", "StartDiscovery message is null!",
                       "StopDiscovery message is null!", "RequestConnection message is null!",
                       "AcceptConnection message is null!", "DisconnectFromEndPoint message is null!",
                       "SendPayload message is null!", "Destroy message is null!"};
  // The texts are listed in type order, so type 1 matches index 0. Adding a request type means
  // extending both the array and the loop bound.
  for (int type = 1; type <= 8; ++type) {
    m.set_msg_type(type);
    proc.HandleMessage(m);
    EXPECT_TRUE(log_.has(rux::log::kWarning, "RUXZebAppProc", bad[type - 1])) << type;
  }
  // Type 11 goes out as a callback and is not accepted as a request, so the message falls through
  // to the base class handler. The id in the log text is 0 because this envelope never sets one.
  m.set_msg_type(11);
  proc.HandleMessage(m);
  EXPECT_TRUE(log_.has(rux::log::kError, "RUXMessageHandlerBase",
                       "RUXMessageHandlerBase::HandleMessage: invalid message, msg_class(5), msg_type(11), msg_id(0)"));
  EXPECT_TRUE(adapter_.calls.empty());
}

// The inner block ends the processor's life while the adapter is still there to record the calls.
// The apps register as 6, 3, 2, 1, so the expected order can come neither from arrival nor from
// plain id order: clients 1 and 3 come first, then servers 2 and 6.
TEST_F(ZebAppProcTest, TeardownDestroysClientAppsThenServerAppsAscending) {
  {
    rux::RUXZebAppProc proc(&sdk_, &adapter_);
    for (auto [id, role] : {std::pair<int, int>{6, 1}, {3, 2}, {2, 1}, {1, 2}}) proc.HandleMessage(Env(1, Reg(id, role)));
    // Has to come before the block ends, so that the registrations are gone and the destroy calls
    // remain.
    adapter_.calls.clear();
  }
  EXPECT_EQ(adapter_.calls, (std::vector<std::string>{"destroy 1 2", "destroy 3 2", "destroy 2 1", "destroy 6 1"}));
}

TEST_F(ZebAppProcTest, CallbacksBecomeClassFiveEnvelopes) {
  // The loop and the pipe are declared before they are handed to the SDK client and outlive
  // DeInit() at the end of the test. Init() must come before the callbacks, which send through
  // that client.
  LoopThread loop;
  PipePair pair(loop);
  sdk_.Init(pair.transport);
  // Created with new so that the test can choose the moment it ends, ahead of sdk_.DeInit().
  auto* proc = new rux::RUXZebAppProc(&sdk_, &adapter_);
  proc->HandleMessage(Env(1, Reg(1, 2)));
  ::IQuvAppCallback* cb = adapter_.last_cb;
  ASSERT_NE(cb, nullptr);
  // The three callbacks are made back to back and read from the pipe afterwards, so the test also
  // checks that the frames keep their order.
  cb->onEndpointFound(1, 0x42, "{\"name\":\"x\"}", {1, 2, 255});
  cb->onDiscoveryResult(1, -3);
  cb->onPayloadReceived(1, 0x42, {});

  rux::runtime::ipc::Message env;
  ASSERT_TRUE(env.ParseFromString(pair.ReadFrame()));
  EXPECT_EQ(env.msg_class(), 5);
  EXPECT_EQ(env.msg_type(), 11);
  EXPECT_EQ(env.app_id(), 1u);
  EXPECT_EQ(env.msg_mode(), 0);
  EXPECT_EQ(env.client_id(), "");
  ZebAppProto::OnEndpointFoundResponse found;
  // Decoding takes two steps, first the envelope and then the message in packed_para. Nothing in
  // the inner bytes names their type; the reader has to choose it from msg_type, here 11.
  ASSERT_TRUE(found.ParseFromString(env.packed_para()));
  EXPECT_EQ(found.app_end_point_id(), 0x42u);
  EXPECT_EQ(found.app_end_point_info(), "{\"name\":\"x\"}");
  EXPECT_EQ(std::vector<uint32_t>(found.app_adv_data().begin(), found.app_adv_data().end()),
            (std::vector<uint32_t>{1, 2, 255}));
  ASSERT_TRUE(env.ParseFromString(pair.ReadFrame()));
  EXPECT_EQ(env.msg_type(), 10);
  ZebAppProto::OnDiscoveryResultResponse result;
  ASSERT_TRUE(result.ParseFromString(env.packed_para()));
  EXPECT_EQ(result.app_result(), -3);
  EXPECT_TRUE(log_.has(rux::log::kInfo, "RUXZebAppProc", "OnDiscoveryResultCb appid = 1 , RUXClientApiEnum = 10"));
  ASSERT_TRUE(env.ParseFromString(pair.ReadFrame()));
  EXPECT_EQ(env.msg_type(), 16);
  // No request is ever answered: the three envelopes are the callbacks, numbered 0 to 2.
  EXPECT_EQ(env.msg_id(), 2);
  // The processor goes first because its destructor still destroys app 1 through the adapter, and
  // because it holds a pointer to the SDK client that is shut down next.
  delete proc;
  sdk_.DeInit();
}

}  // namespace
