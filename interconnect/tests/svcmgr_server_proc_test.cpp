// The server-app processor in process: generated service ids, the answer to event subscriptions by
// SDK version, and a wrapper that stays silent once its server is unregistered.
#include <gtest/gtest.h>

#include <regex>

#include "ipc_param.pb.h"
#include "runtime/server_proc.h"
#include "svcmgr_env.h"

namespace {

// Builds the message a server application would send: the class is always 2, and the client id
// field carries the server's id. In these tests type 1 registers and type 2 unregisters.
rux::runtime::ipc::Message Request(int type, const std::string& payload, const std::string& server = "srv") {
  rux::runtime::ipc::Message m;
  m.set_msg_class(2);
  m.set_msg_type(type);
  m.set_client_id(server);
  m.set_packed_para(payload);
  return m;
}

TEST(ServerProc, GeneratedServiceIds) {
  const std::string a = rux::RUXServerProcV2::GenerateUniqueServiceId();
  const std::string b = rux::RUXServerProcV2::GenerateUniqueServiceId();
  const std::regex form("^[0-9a-f]{3}[0-9a-f]{5,}$");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // The first three hex digits are a counter shared by the calls, so "0a1..." is followed by
  // "0a2...". No other id may be generated between the two calls, or the step would not be 1.
  EXPECT_EQ(std::stoul(b.substr(0, 3), nullptr, 16), std::stoul(a.substr(0, 3), nullptr, 16) + 1);
}

// The limit lies at version 2002000: for 2001999 the runtime answers a subscription itself, from
// 2002000 on it leaves the answer to the application. An unsubscription gets no answer from the
// runtime.
TEST(ServerProc, SubscriptionsAnsweredByTheRuntimeForOlderApplications) {
  struct Case {
    int32_t sdk;
    bool enable;
    bool answered;
  } cases[] = {{2001999, true, true}, {2001999, false, false}, {2002000, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sdk) + (c.enable ? " subscribe" : " unsubscribe"));
    ManagerFixture f;
    rux::SDKClient client;
    rux::RUXServerProcV2 proc(&client, &f.mgr);
    IPCParam::RegisterProc reg;
    reg.set_sdkversion(c.sdk);
    proc.HandleMessage(Request(1, reg.SerializeAsString()));
    ASSERT_TRUE(proc.isRegistered("srv"));
    EXPECT_EQ(proc.sdkVersion(), c.sdk);
    RUXServiceProto::RUXService s;
    s.set_serviceid("u-1");
    s.set_type(kHubType);
    // The service has to be advertised first, so that "u-1" has a real id and the answer can
    // arrive at the station as "abc6".
    f.mgr.startAdvertising("srv", s, 1, 4, 0);

    RUXServiceProto::RUXEvent event;
    event.set_serviceid("u-1");
    event.set_eid(5);
    event.set_enable(c.enable);
    ASSERT_TRUE(f.mgr.getServerProc("srv"));
    f.mgr.getServerProc("srv")->onSubscribeEventStatus(event);
    const auto got = f.station.j.Take();
    EXPECT_EQ(got, c.answered ? std::vector<std::string>{"result abc6"} : std::vector<std::string>{});
  }
}

TEST(ServerProc, UnregisteredWrapperSendsNothingAndTheConnectionsServersGoWithIt) {
  ManagerFixture f;
  // Declared outside the inner block so that the wrapper outlives both the processor and its
  // client.
  std::shared_ptr<rux::IRUXServer> wrapper;
  {
    rux::SDKClient client;
    rux::RUXServerProcV2 proc(&client, &f.mgr);
    proc.HandleMessage(Request(1, ""));
    proc.HandleMessage(Request(1, "", "srv2"));
    wrapper = f.mgr.getServerProc("srv");
    ASSERT_TRUE(wrapper);
    proc.HandleMessage(Request(2, ""));
    EXPECT_FALSE(f.mgr.getServerProc("srv"));
    EXPECT_TRUE(f.mgr.getServerProc("srv2"));
  }
  // The processor's end unregisters what was left on its connection.
  EXPECT_FALSE(f.mgr.getServerProc("srv2"));
  RUXServiceProto::RUXEvent event;
  // Enable is set so that the silence checked below cannot be put down to an unsubscription.
  event.set_enable(true);
  wrapper->onSubscribeEventStatus(event);
  EXPECT_TRUE(f.station.j.Take().empty());
  // The wrapper still knows its id, so it must not depend on the destroyed processor for it.
  EXPECT_EQ(wrapper->GetServerId(), "srv");
}

}  // namespace
