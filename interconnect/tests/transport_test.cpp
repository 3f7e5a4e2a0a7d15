// The pipe transport over a socket pair on a real loop: frames split and joined, the close
// sequence, the second StartRead, sends after close, the send queue's warning and cap; and the
// SDK client's message numbering on top of it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ipc/response_message_helper.h"
#include "pipe_pair.h"
#include "runtime/sdk_client.h"
#include "rux_runtime_ipc.pb.h"

namespace {

class TransportTest : public ::testing::Test {
 protected:
  LogSink log_;
  LoopThread loop_;
  RecordingTransportCallback cb_;
};

TEST_F(TransportTest, FramesSplitAnyWayOrJoinedArriveWholeAndInOrder) {
  PipePair pair(loop_);
  loop_.Run([&] { ASSERT_TRUE(pair.transport->StartRead(&cb_)); });
  const std::string a = rux::TransMessage::Encode("first"), b = rux::TransMessage::Encode("second");
  for (char c : a) pair.Write(std::string(1, c));
  pair.Write(b + a);
  ASSERT_TRUE(cb_.w.WaitFor([&] { return cb_.bodies.size() == 3; }));
  EXPECT_EQ(cb_.Bodies(), (std::vector<std::string>{"first", "second", "first"}));
  EXPECT_TRUE(cb_.Errors().empty());
}

TEST_F(TransportTest, SecondStartReadRefusedAndTheFirstCallbackKept) {
  PipePair pair(loop_);
  RecordingTransportCallback other;
  loop_.Run([&] {
    EXPECT_TRUE(pair.transport->StartRead(&cb_));
    EXPECT_FALSE(pair.transport->StartRead(&other));
  });
  pair.Write(rux::TransMessage::Encode("x"));
  ASSERT_TRUE(cb_.w.WaitFor([&] { return cb_.bodies.size() == 1; }));
  EXPECT_TRUE(other.Bodies().empty());
}

TEST_F(TransportTest, FramingErrorsAndEndOfStreamMakeTheTransportDirty) {
  struct {
    std::string bytes;
    int status;
  } cases[] = {
      {std::string("\x92\x91\x01\x00\x00\x00x", 7), -1},
      {std::string("\x91\x91\x00\x00\x00\x00", 6), -1},
      {std::string("\x91\x91\x01\x00\x40\x00", 6), -1},
      {std::string(), UV_EOF},
  };
  for (const auto& c : cases) {
    RecordingTransportCallback cb;
    PipePair pair(loop_);
    loop_.Run([&] { pair.transport->StartRead(&cb); });
    if (c.bytes.empty()) {
      pair.ClosePeer();
    } else {
      pair.Write(c.bytes);
    }
    ASSERT_TRUE(cb.w.WaitFor([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.Errors(), std::vector<int>{c.status});
    EXPECT_TRUE(pair.transport->IsDirty());
    EXPECT_TRUE(cb.Bodies().empty());
  }
}

TEST_F(TransportTest, CloseSequenceAndSendAfterClose) {
  auto* pair = new PipePair(loop_);
  rux::Transport* t = pair->transport;
  loop_.Run([&] {
    t->StartRead(&cb_);
    t->Close();
    EXPECT_EQ(t->SendMsg("late"), -1);
  });
  pair->transport = nullptr;
  EXPECT_TRUE(pair->PeerSeesEof());
  delete pair;
  char p[32];
  snprintf(p, sizeof(p), "%p", static_cast<void*>(t));
  const std::string tp(p);
  // The owned handle closes in a later phase of the loop's turn.
  ASSERT_TRUE(log_.wait(rux::log::kDebug, "pipe-conn", "delete transport:" + tp + " in transport_uv_close_cb"));
  std::vector<std::string> want = {"to delete transport:" + tp, "set transport:" + tp + " dirty",
                                   "to close uv handle of transport:" + tp,
                                   "delete transport:" + tp + " in transport_uv_close_cb"};
  std::vector<std::string> got;
  for (const auto& l : log_.lines())
    if (l.tag == "pipe-conn" && l.text.find(tp) != std::string::npos && l.text.find("ignore send") == std::string::npos)
      got.push_back(l.text);
  EXPECT_EQ(got, want);
  EXPECT_EQ(log_.count(rux::log::kWarning, "pipe-conn", "ignore send msg [size:4] as transport:" + tp + " dirty or closed"), 1);
  EXPECT_EQ(log_.count(rux::log::kWarning, "pipe-conn", "destroyed in invalaid status"), 0);
}

// Said once as the queue passes 100, not again for each send behind it.
TEST_F(TransportTest, PendingWarningFromThe101stAndAllWrittenInOrder) {
  PipePair pair(loop_);
  loop_.Run([&] {
    for (int i = 0; i < 150; ++i) EXPECT_EQ(pair.transport->SendMsg(std::to_string(i)), 0);
  });
  for (int i = 0; i < 150; ++i) ASSERT_EQ(pair.ReadFrame(), std::to_string(i));
  EXPECT_EQ(log_.count(rux::log::kWarning, "pipe-conn", "too many pending count"), 1);
  EXPECT_TRUE(log_.has(rux::log::kWarning, "pipe-conn", "SendMsg warning!! too many pending count: 101"));
}

// Another thread's sends write to the socket themselves while nothing waits for the loop; a frame
// the socket takes only in part leaves its end to the loop, and what is sent next queues behind it.
TEST_F(TransportTest, SendsFromAnotherThreadKeepTheirOrderPastAPartialWrite) {
  PipePair pair(loop_);
  const std::string big(1u << 20, 'b');  // more than the socket takes at once
  std::thread sender([&] {
    EXPECT_EQ(pair.transport->SendMsg("first"), 0);
    EXPECT_EQ(pair.transport->SendMsg(big), 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(pair.transport->SendMsg(std::to_string(i)), 0);
  });
  EXPECT_EQ(pair.ReadFrame(), "first");
  EXPECT_EQ(pair.ReadFrame(), big);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(pair.ReadFrame(), std::to_string(i));
  sender.join();
  // Once the loop has written everything, a send goes straight out again.
  loop_.Run([] {});
  EXPECT_EQ(pair.transport->SendMsg("last"), 0);
  EXPECT_EQ(pair.ReadFrame(), "last");
}

TEST_F(TransportTest, FullQueueClosesTheConnection) {
  struct {
    size_t count;
    size_t size;
  } cases[] = {{rux::Transport::kMaxEntries, 1}, {1, rux::Transport::kMaxBytes}};
  for (const auto& c : cases) {
    RecordingTransportCallback cb;
    PipePair pair(loop_);
    loop_.Run([&] {
      pair.transport->StartRead(&cb);
      // On the loop thread nothing drains meanwhile: the queue fills.
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(pair.transport->SendMsg(std::string(c.size, 'x')), 0);
      EXPECT_EQ(pair.transport->SendMsg("one more"), -1);
      EXPECT_EQ(pair.transport->SendMsg("and another"), -1);
    });
    ASSERT_TRUE(cb.w.WaitFor([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.Errors(), std::vector<int>{UV_ENOBUFS});
    EXPECT_TRUE(pair.transport->IsDirty());
  }
}

// Short replies to a peer that never reads, at a pace the loop keeps up with: what libuv holds
// for it counts with each write's own request, not its bytes alone, so the connection goes once
// that reaches the cap, long before the replies' bytes would.
TEST_F(TransportTest, ShortRepliesToAPeerThatNeverReadsCountWhatTheyHold) {
  RecordingTransportCallback cb;
  PipePair pair(loop_);
  // A batch each turn of the loop, far fewer than the queue takes: the loop drains each into
  // libuv before the next, as it does for replies to requests it reads.
  struct Pace {
    uv_timer_t timer;
    rux::Transport* t;
    std::string reply = std::string(23, 'r');  // a frame of 29 bytes, as the runtime's short answers
    size_t sent = 0;
    size_t stop_at;
    Waiter closing;
    bool closed = false;  // under closing's lock
  } pace;
  const size_t most = rux::Transport::kMaxBytes / rux::Transport::WriteCost(29) + 1;
  pace.t = pair.transport;
  pace.stop_at = 2 * most;
  loop_.Run([&] {
    pair.transport->StartRead(&cb);
    uv_timer_init(loop_.loop(), &pace.timer);
    pace.timer.data = &pace;
    uv_timer_start(&pace.timer, [](uv_timer_t* h) {
      auto* p = static_cast<Pace*>(h->data);
      for (int i = 0; i < 200; ++i) {
        if (p->t->SendMsg(p->reply) != 0) {
          uv_timer_stop(h);
          return;
        }
        ++p->sent;
      }
      if (p->sent >= p->stop_at) uv_timer_stop(h);
    }, 0, 1);
  });
  ASSERT_TRUE(cb.w.WaitFor([&] { return !cb.errors.empty(); }));
  size_t sent = 0;
  loop_.Run([&] {
    uv_timer_stop(&pace.timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&pace.timer),
             [](uv_handle_t* h) {
               auto* p = static_cast<Pace*>(h->data);
               p->closing.Notify([p] { p->closed = true; });
             });
    sent = pace.sent;
  });
  // The timer lives on this stack: the loop must be done closing it before the test returns. Its
  // close callback says so; tasks posted meanwhile may all run in one turn, before the loop
  // closes anything, so a number of them proves nothing.
  ASSERT_TRUE(pace.closing.WaitFor([&] { return pace.closed; }));
  EXPECT_EQ(cb.Errors(), std::vector<int>{UV_ENOBUFS});
  EXPECT_LT(sent, most + most / 20);  // beside what the socket itself took
  EXPECT_EQ(log_.count(rux::log::kError, "pipe-conn", "peer does not read, closing it: its replies hold"), 1);
}

// Past the bound on what the replies of all connections hold, the connection that holds the
// most goes, whichever connection's write passes the bound and however many others are open; the
// others keep being served.
TEST_F(TransportTest, RepliesOfAllConnectionsBoundedTheOneHoldingTheMostClosed) {
  constexpr size_t kLimit = 4u << 20;
  constexpr int kIdle = 200;
  const std::string body(64u << 10, 'r');
  auto budget = std::make_shared<rux::PipeBudget>(RUX_PIPE_PARTIAL_BYTES, kLimit);
  struct Recorder final : RecordingTransportCallback {};
  std::vector<Recorder> cbs(kIdle + 2);
  std::vector<std::unique_ptr<PipePair>> pairs;
  for (int i = 0; i < kIdle + 2; ++i) pairs.push_back(std::make_unique<PipePair>(loop_));
  loop_.Run([&] {
    for (size_t i = 0; i < pairs.size(); ++i) {
      pairs[i]->transport->ShareBudget(budget);
      ASSERT_TRUE(pairs[i]->transport->StartRead(&cbs[i]));
    }
    // Neither peer reads yet: 4 MiB for the first and 2 MiB for the second pass the bound
    // together, whichever of them the loop writes first.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(pairs[0]->transport->SendMsg(body), 0);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(pairs[1]->transport->SendMsg(body), 0);
  });
  ASSERT_TRUE(cbs[0].w.WaitFor([&] { return !cbs[0].errors.empty(); }));
  EXPECT_EQ(cbs[0].Errors(), std::vector<int>{UV_ENOBUFS});
  for (int i = 0; i < 32; ++i) ASSERT_EQ(pairs[1]->ReadFrame(), body) << i;
  for (size_t i = 1; i < cbs.size(); ++i) EXPECT_TRUE(cbs[i].Errors().empty()) << i;
  EXPECT_EQ(log_.count(rux::log::kWarning, "pipe-conn",
                       "are the most while those of all pipe connections pass 4194304 bytes"),
            1);
}

TEST_F(TransportTest, SdkClientNumbersEveryEnvelopeFromZero) {
  PipePair pair(loop_);
  rux::SDKClient client;
  client.Init(pair.transport);
  rux::runtime::ipc::Message cbmsg;
  cbmsg.set_msg_class(5);
  cbmsg.set_msg_type(11);
  EXPECT_EQ(client.SendMessage(cbmsg), 0);
  rux::runtime::ipc::Message request;
  request.set_msg_id(41);
  request.set_msg_mode(1);
  request.set_msg_class(4);
  client.ReturnIntValue(request, 7);
  client.ReturnStringValue(request, "text");
  rux::runtime::ipc::Message got[3];
  for (auto& m : got) ASSERT_TRUE(m.ParseFromString(pair.ReadFrame()));
  EXPECT_EQ(got[0].msg_id(), 0);
  EXPECT_EQ(got[0].msg_type(), 11);
  EXPECT_EQ(got[1].msg_id(), 1);
  EXPECT_EQ(got[1].sync_id(), 41);
  EXPECT_EQ(got[1].msg_mode(), 2);
  rux::runtime::ipc::IntValue iv;
  ASSERT_TRUE(iv.ParseFromString(got[1].packed_para()));
  EXPECT_EQ(iv.value(), 7);
  EXPECT_EQ(got[2].msg_id(), 2);
  EXPECT_EQ(got[2].sync_id(), 41);
  client.DeInit();
  EXPECT_EQ(client.SendMessage(cbmsg), -1);
  client.ReturnIntValue(request, 1);
  EXPECT_TRUE(log_.has(rux::log::kError, "sdkclient", "SendReturnValue : transport_ is null"));
}

TEST_F(TransportTest, SdkClientDropsWhatItCannotDispatch) {
  rux::SDKClient client;
  client.OnTransMsgReceived("\xff\xff\xff", nullptr);
  EXPECT_TRUE(log_.has(rux::log::kError, "sdkclient", "Message parse error"));
  rux::runtime::ipc::Message m;
  m.set_msg_class(3);
  m.set_msg_type(2);
  client.OnTransMsgReceived(m.SerializeAsString(), nullptr);
  EXPECT_TRUE(log_.has(rux::log::kError, "sdkclient", "not match msg_class : 3 , msg_type :2 "));

  // A frame that comes between its connection's read error and the client's deletion is dropped
  // before dispatch.
  PipePair pair(loop_);
  loop_.Run([&] { pair.transport->StartRead(&cb_); });
  pair.ClosePeer();
  ASSERT_TRUE(cb_.w.WaitFor([&] { return !cb_.errors.empty(); }));
  rux::SDKClient late;
  late.Init(pair.transport);
  m.set_msg_type(5);
  late.OnTransMsgReceived(m.SerializeAsString(), pair.transport);
  EXPECT_EQ(log_.count(rux::log::kWarning, "sdkclient",
                       "[msg_type:5][[msg_id:0] OnInvokeFunc leave for transport dirty"),
            1);
  EXPECT_EQ(log_.count(rux::log::kError, "sdkclient", "msg_type :5 "), 0);
}

}  // namespace
