// The client-app processor's callback wrappers once their client is gone: a wrapper the service
// manager still holds sends nothing on the pipe after its client unregistered, and nothing (and
// touches nothing of the processor) after the processor that made it was destroyed.
#include <gtest/gtest.h>

#include <memory>

#include "ipc/response_message_helper.h"
#include "ipc_param.pb.h"
#include "pipe_pair.h"
#include "runtime/client_proc.h"
#include "runtime/sdk_client.h"
#include "svcmgr_env.h"

namespace svcmgr_client_proc_test {

rux::runtime::ipc::Message ClientRequest(int type, const std::string& client) {
  rux::runtime::ipc::Message m;
  m.set_msg_class(1);
  m.set_msg_type(type);
  m.set_msg_mode(rux::kMsgModeRequest);
  m.set_client_id(client);
  if (type == 1) m.set_packed_para(IPCParam::RegisterRUXClient().SerializeAsString());
  return m;
}

// The next envelope on the pipe; a failed parse (nothing within the read's wait) fails the test.
rux::runtime::ipc::Message NextEnvelope(PipePair& pair) {
  rux::runtime::ipc::Message env;
  EXPECT_TRUE(env.ParseFromString(pair.ReadFrame()));
  return env;
}

// The answer to a request: its int value, or a failure naming what came instead.
int AnswerValue(PipePair& pair) {
  const rux::runtime::ipc::Message env = NextEnvelope(pair);
  EXPECT_EQ(env.msg_mode(), rux::kMsgModeResponse) << "msg_type " << env.msg_type() << " came before the answer";
  rux::runtime::ipc::IntValue v;
  EXPECT_TRUE(v.ParseFromString(env.packed_para()));
  return v.value();
}

// A processor on one end of a real pipe, its SDK client's frames read at the other.
class ClientProcCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk.Init(pair.transport);
    proc = std::make_unique<rux::RUXClientProcV2>(&sdk, &f.mgr);
  }
  void TearDown() override { sdk.DeInit(); }

  // Registers the client app `id` (answered 0) and returns the callback wrapper the service
  // manager holds for it, or null when it holds none.
  std::shared_ptr<rux::IRUXClient> Register(const std::string& id) {
    proc->HandleMessage(ClientRequest(1, id));
    EXPECT_EQ(AnswerValue(pair), 0);
    auto agent = f.mgr.findClientAgent(id);
    return agent ? agent->getCallback() : nullptr;
  }

  ManagerFixture f;
  LoopThread loop;
  PipePair pair{loop};
  rux::SDKClient sdk;
  std::unique_ptr<rux::RUXClientProcV2> proc;
};

TEST_F(ClientProcCallbacks, SilentAfterUnregister) {
  std::shared_ptr<rux::IRUXClient> unregistered = Register("cli");
  ASSERT_TRUE(unregistered);
  // While registered, a callback is an envelope of class 1 for the client.
  unregistered->onDiscoveryResult(3);
  rux::runtime::ipc::Message env = NextEnvelope(pair);
  EXPECT_EQ(env.msg_class(), 1);
  EXPECT_EQ(env.msg_type(), 20);
  EXPECT_EQ(env.client_id(), "cli");

  proc->HandleMessage(ClientRequest(2, "cli"));
  ASSERT_EQ(AnswerValue(pair), 0);
  EXPECT_FALSE(f.mgr.findClientAgent("cli"));
  // A late callback of the unregistered client: the next thing on the pipe is the answer to the
  // request that follows it, not a callback.
  unregistered->onServiceLost("svc-1");
  unregistered->onDiscoveryResult(4);
  proc->HandleMessage(ClientRequest(2, "cli"));
  EXPECT_EQ(AnswerValue(pair), -1);
}

TEST_F(ClientProcCallbacks, SilentAfterTheProcessorIsGone) {
  std::shared_ptr<rux::IRUXClient> orphan = Register("cli2");
  ASSERT_TRUE(orphan);
  proc.reset();
  EXPECT_FALSE(f.mgr.findClientAgent("cli2"));
  // The processor is gone (the connection closed): the wrapper must not reach it.
  orphan->onDiscoveryResult(5);
  orphan->onServiceLost("svc-2");
  EXPECT_EQ(orphan->GetClientId(), "cli2");
  // Something the connection itself sends is the next thing on the pipe.
  rux::runtime::ipc::Message marker;
  marker.set_msg_class(9);
  marker.set_msg_type(99);
  ASSERT_EQ(sdk.SendMessage(marker), 0);
  const rux::runtime::ipc::Message env = NextEnvelope(pair);
  EXPECT_EQ(env.msg_class(), 9);
  EXPECT_EQ(env.msg_type(), 99);
}

}  // namespace svcmgr_client_proc_test
