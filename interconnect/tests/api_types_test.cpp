// The API value classes: defaults, deep copies, moves, the optional link configurations, the
// request code texts, the service object, and the conversions to and from the service messages.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "ipc/proto_helper.h"
#include "ipc/rux_api_types.h"
#include "log_sink.h"

using namespace rux;

namespace {

// Builds one endpoint with eleven fields set to recognisable values. Later tests compare against
// these literals, for example "tv", 2001999 and "42", so a value changed here must be changed
// there too. The device type stays unset, which the conversion test relies on when it expects 0.
RUXEndpointInfo SomeEndpoint() {
  RUXEndpointInfo e;
  e.SetIdhash("abcd").SetName("tv").SetMac("m").SetIp("10.0.0.2").SetBdaddr("bd").SetQuvVersion(0x10005)
      .SetVerifyStatus(-1).SetSdkVersion(2001999).SetCompareNum("42").SetCertCommonName("cn").SetCertExpiryTime("2030");
  return e;
}

}  // namespace

// Nothing is set before it is read, so the numbers are what default construction gives. The three
// link configurations start absent, reported as a null pointer and not as an empty object.
TEST(ApiTypes, Defaults) {
  RUXConnParam p;
  EXPECT_EQ(p.GetConnType(), 32);
  EXPECT_EQ(p.GetBTConfig(), nullptr);
  EXPECT_EQ(p.GetBLEConfig(), nullptr);
  EXPECT_EQ(p.GetWifiConfig(), nullptr);
  EXPECT_EQ(RUXResponseInfo().GetCode(), 2);
  EXPECT_EQ(RUXRequestInfo().GetAid(), -1);
  RegisterServiceParam r;
  EXPECT_EQ(r.GetDiscType(), 2);
  EXPECT_EQ(r.GetCommType(), 8);
  EXPECT_EQ(RUXAccountStatusInfo().GetAccountChangeType(), 1);
  EXPECT_EQ(RUXService::Event().GetEid(), -1);
}

TEST(ApiTypes, CopiesAreDeepAndMovesTakeTheRecord) {
  RUXServiceInfo a;
  // The length argument is needed: built from the literal alone, the string would end at its
  // leading zero byte and be empty.
  a.SetServiceId("s").SetName("n").SetType("t").SetAppData(std::string("\0x", 2)).SetEndpointInfo(SomeEndpoint());
  RUXServiceInfo b(a);
  b.SetName("other");
  // e is a separate object, so the new name reaches b only through SetEndpointInfo; a, the source
  // of b, must keep "tv" throughout.
  RUXEndpointInfo e = b.GetEndpointInfo();
  e.SetName("changed");
  b.SetEndpointInfo(e);
  EXPECT_EQ(a.GetName(), "n");
  EXPECT_EQ(a.GetEndpointInfo().GetName(), "tv");
  EXPECT_EQ(b.GetEndpointInfo().GetName(), "changed");
  EXPECT_EQ(b.GetAppData(), std::string("\0x", 2));

  RUXServiceInfo c;
  c = a;
  // same is a second name for c, so source and target are one object; an assignment that dropped
  // its record before copying would lose the endpoint read below.
  RUXServiceInfo& same = c;
  c = same;  // self-assignment keeps the record
  EXPECT_EQ(c.GetEndpointInfo().GetSdkVersion(), 2001999);

  RUXServiceInfo moved(std::move(c));
  EXPECT_EQ(moved.GetServiceId(), "s");
  // A moved-from object takes a move assignment and is destroyed cleanly.
  c = std::move(b);
  EXPECT_EQ(c.GetName(), "other");
  // Move assignment onto itself must also keep the record, or the service id read next would be
  // gone.
  RUXServiceInfo& itself = moved;
  moved = std::move(itself);
  EXPECT_EQ(moved.GetServiceId(), "s");

  // The record travels from from to to and back again. In between, copy_of_moved is made from the
  // emptied from, so it has nothing until the last assignment fills it.
  RUXEndpointInfo from = SomeEndpoint();
  RUXEndpointInfo to(std::move(from));
  RUXEndpointInfo copy_of_moved(from);  // a source without a record gives a copy without one
  from = std::move(to);
  EXPECT_EQ(from.GetCompareNum(), "42");
  copy_of_moved = from;  // a target without a record gets one
  EXPECT_EQ(copy_of_moved.GetIdhash(), "abcd");
}

TEST(ApiTypes, ConnParamOptionalConfigurations) {
  RUXWifiConfig w;
  w.SetSSID("net").SetPwd("pw").SetUse5GBand(true).SetChannel(36).SetMacAddr("mac").SetRomoteIP("r").SetLocalIP("l");
  RUXConnParam p;
  p.SetWifiConfig(&w);
  ASSERT_NE(p.GetWifiConfig(), nullptr);
  EXPECT_EQ(p.GetWifiConfig()->GetChannel(), 36);
  w.SetChannel(1);  // the parameter holds its own copy
  EXPECT_EQ(p.GetWifiConfig()->GetChannel(), 36);
  p.SetWifiConfig(nullptr);
  EXPECT_EQ(p.GetWifiConfig(), nullptr);
  // w2 sets only the SSID, so channel 0 shows that nothing of the first configuration, with its
  // channel 36, is carried over.
  RUXWifiConfig w2;
  w2.SetSSID("second");
  p.SetWifiConfig(&w2);
  EXPECT_EQ(p.GetWifiConfig()->GetSSID(), "second");
  EXPECT_EQ(p.GetWifiConfig()->GetChannel(), 0);

  RUXBTConfig bt;
  bt.SetStaticBtAddress("aa:bb").SetRSSI(-60);
  p.SetBTConfig(&bt).SetConnType(8).SetPrivateData(std::string("\xff\0", 2));
  // q is copied before p loses its Bluetooth configuration, so finding RSSI -60 in q proves that
  // the two don't share it.
  RUXConnParam q(p);
  p.SetBTConfig(nullptr);
  ASSERT_NE(q.GetBTConfig(), nullptr);
  EXPECT_EQ(q.GetBTConfig()->GetRSSI(), -60);
  EXPECT_EQ(q.GetPrivateData(), std::string("\xff\0", 2));
  // r covers copy assignment where q covered copy construction. No BLE configuration was ever set,
  // and a missing one must stay null through both.
  RUXConnParam r;
  r = q;
  ASSERT_NE(r.GetWifiConfig(), nullptr);
  EXPECT_EQ(r.GetWifiConfig()->GetSSID(), "second");
  EXPECT_EQ(r.GetBLEConfig(), nullptr);
}

TEST(ApiTypes, RequestCodeTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // The last two rows are codes without a text of their own: 7, and -17 just below the lowest
  // listed code. Both get the fallback text, whose spelling is part of the expectation.
  const Case cases[] = {{0, "RequestCode succeed"}, {2, "Ready for RPC request"},
                        {-1, "Error when request bytes is null"}, {-9, "RMI call time out"},
                        {-15, "Service not connected"}, {-16, "Service disconnected when requesting"},
                        {7, "unkown rmi result code"}, {-17, "unkown rmi result code"}};
  for (const auto& c : cases) EXPECT_STREQ(RUXRequestCodeToString(c.code), c.text) << c.code;
  RUXResponseInfo r;
  r.SetResponse("old");
  // ReturnError looks up the description from the code and empties the response, so "old" can't be
  // taken for the answer of a failed call. It returns the object, which allows the chained call
  // below.
  r.ReturnError(-15);
  EXPECT_EQ(r.GetCode(), -15);
  EXPECT_EQ(r.GetDescription(), "Service not connected");
  EXPECT_EQ(r.GetResponse(), "");
  EXPECT_EQ(r.ReturnError(7).GetDescription(), "unkown rmi result code");
  r.ReturnResult("done");
  EXPECT_EQ(r.GetCode(), 0);
  EXPECT_EQ(r.GetDescription(), "RequestCode succeed");
  EXPECT_EQ(r.GetResponse(), "done");
}

TEST(ApiTypes, ServiceConversions) {
  RUXServiceInfo info;
  info.SetServiceId("sid").SetType("type").SetName("name").SetAppData(std::string("\x01\x00", 2)).SetEndpointInfo(SomeEndpoint());
  RUXServiceProto::RUXService proto;
  proto.set_originaluuid("kept apart");
  ProtoHelper::ToRUXServiceProto(info, &proto);
  EXPECT_EQ(proto.serviceid(), "sid");
  EXPECT_EQ(proto.appdata(), std::string("\x01\x00", 2));
  EXPECT_EQ(proto.endpoint().quvversion(), 0x10005);
  EXPECT_EQ(proto.endpoint().certexpirytime(), "2030");
  EXPECT_EQ(proto.endpoint().devicetype(), 0);

  proto.mutable_endpoint()->set_rssi(-40);
  RUXServiceInfo back = ProtoHelper::ToRUXServiceInfo(proto);
  EXPECT_EQ(back.GetEndpointInfo().GetVerifyStatus(), -1);
  EXPECT_EQ(back.GetEndpointInfo().GetCompareNum(), "42");
  EXPECT_EQ(back.GetType(), "type");
  // The same message again from the converted description: fields 5, 6 and 10 to 14 are dropped.
  RUXServiceProto::RUXService again;
  ProtoHelper::ToRUXServiceProto(back, &again);
  // The description has no place for the original uuid or the RSSI, so neither is in the second
  // message. Both must leave the first one before the serialized bytes can match.
  proto.clear_originaluuid();
  proto.mutable_endpoint()->clear_rssi();
  EXPECT_EQ(again.SerializeAsString(), proto.SerializeAsString());

  // No endpoint in the message: the description gets the default endpoint.
  RUXServiceProto::RUXService bare;
  bare.set_serviceid("x");
  EXPECT_EQ(ProtoHelper::ToRUXServiceInfo(bare).GetEndpointInfo().GetIdhash(), "");
}

namespace {
// Passes each argument back in a visible form: event 5 with "in" and 3 returns 5 and sets out to
// "in3".
struct CountingCallback : RUXService::RUXEventCallback {
  int calls = 0;
  int32_t OnNotifyEvent(const RUXService::Event& e, std::string& out, const std::string& in, long v) override {
    ++calls;
    out = in + std::to_string(v);
    return e.GetEid();
  }
};

// Inherits the constructors and gives SetBlockFunctions public access, so that the test can supply
// the send and receive functions itself.
struct PublishedService : RUXService {
  using RUXService::RUXService;
  using RUXService::SetBlockFunctions;
};
}  // namespace

// The order matters: events and blocks are each tried before their functions are set, for the
// error codes and log lines, and again afterwards for the working path.
TEST(ApiTypes, ServiceObject) {
  LogSink sink;
  PublishedService s("sid", "name", "type");
  EXPECT_EQ(sink.count(log::kInfo, "RUXService", "serviceid = sid, name = name, type = type"), 1);
  EXPECT_EQ(s.GetRUXServiceInfo().GetType(), "type");

  std::string out;
  RUXService::Event ev(5, "sid");
  EXPECT_EQ(s.NotifyEvent(ev, out, "in", 3), -9);
  auto cb = std::make_shared<CountingCallback>();
  s.SetEventCallback(cb);
  EXPECT_EQ(s.NotifyEvent(ev, out, "in", 3), 5);
  EXPECT_EQ(out, "in3");

  int sent = 0;
  EXPECT_EQ(s.SendBlock("cli", "data", [](RUXSendBlockResult) {}), -2);
  EXPECT_EQ(sink.count(log::kError, "RUXService", "send_block_func_ is nullptr in service"), 1);
  s.SetBlockCallback([](const std::string&, const std::string&) {});
  EXPECT_EQ(sink.count(log::kError, "RUXService", "SetBlockCallback recv_block_func_ is nullptr"), 1);
  s.SetBlockFunctions(
      [&](const std::string& sid, const std::string& cid, const std::string& data, RUXService::BlockDone done) {
        EXPECT_EQ(sid + cid + data, "sidclidata");
        ++sent;
        done(0);
      },
      [&](const std::string& sid, RUXService::BlockReceiver r) { r("c", sid); });
  // The send function above calls done before it returns, so the result can be checked without
  // waiting. Starting at -1 tells a delivered 0 from a callback that never ran.
  int done_code = -1;
  EXPECT_EQ(s.SendBlock("cli", "data", [&](RUXSendBlockResult c) { done_code = c; }), 0);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(done_code, 0);
  std::string received;
  // The receive function calls the new receiver at once with "c" and the service id "sid", which
  // joined give "csid".
  s.SetBlockCallback([&](const std::string& c, const std::string& d) { received = c + d; });
  EXPECT_EQ(received, "csid");

  // PublishedService overrides none of these operations, so the codes are the base class's own
  // answers.
  EXPECT_EQ(s.Request(RUXRequestInfo()).GetCode(), 2);
  EXPECT_EQ(s.OnSubscribeEventStatus("c", 1, true), -4);
  EXPECT_EQ(RUXService::Event().OnEvent("", out), -9999);

  // Protobuf form and back; empty or bad bytes leave the description as it was.
  std::string bytes = s.ToProtobuff();
  // t starts with an empty id, so the two failed parses can be seen to change nothing and "sid"
  // can only come from bytes.
  RUXService t(RUXServiceInfo{});
  EXPECT_FALSE(t.FromProtobuff(""));
  EXPECT_FALSE(t.FromProtobuff(std::string("\x0a\x02\xc3\x28", 4)));
  EXPECT_EQ(t.GetServiceId(), "");
  EXPECT_TRUE(t.FromProtobuff(bytes));
  EXPECT_EQ(t.GetServiceId(), "sid");
  EXPECT_EQ(t.GetName(), "name");
}

TEST(ApiTypes, CallingClientIsPerThread) {
  auto c = std::make_shared<RUXClientInfo>();
  c->SetClientId("me");
  RUXService::SetCallingClient(c);
  // Starts as a non-null pointer, so the null checked below must have been read by the other
  // thread. The join makes that write visible here.
  std::shared_ptr<RUXClientInfo> seen_elsewhere = c;
  std::thread([&] { seen_elsewhere = RUXService::GetCallingClient(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  ASSERT_NE(RUXService::GetCallingClient(), nullptr);
  EXPECT_EQ(RUXService::GetCallingClient()->GetClientId(), "me");
  // The slot belongs to the thread and not to the test, so a client left in it would be seen by
  // later tests on this thread.
  RUXService::SetCallingClient(nullptr);
}
