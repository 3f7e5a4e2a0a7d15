// Two runtimes in one process over the loopback governors: a client app on device A with a remote
// service hosted by a server app on device B, each side's link set up through its app manager's
// callbacks as the app layer reports it. Requests and responses, subscriptions, events, event
// responses and blocks both ways; the data field of each is encrypted for peers of 1.5 and later
// (an independent AES-256-ECB, openssl's, decrypts what went over the wire with the shared key)
// and clear for older ones; one EVENT_NOTIFY per peer device, tried again on the next subscriber
// of that device when the first send fails; the old-peer rule of subscription results.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "base/crypto/base64.h"
#include "rmi_loopback.h"

namespace {


// AES-256-ECB with PKCS#7 by the openssl command, not the runtime's code.
std::string OpensslDecrypt(const std::string& cipher, const std::string& key) {
  char path[] = "/tmp/rmi_cipher_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  if (write(fd, cipher.data(), cipher.size()) != static_cast<ssize_t>(cipher.size())) return "write failed";
  close(fd);
  std::string hex;
  for (unsigned char c : key) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string cmd = "openssl enc -d -aes-256-ecb -K " + hex + " -in " + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(RmiLoopback, RequestsEventsAndBlocksBothWaysEncrypted) {
  Devices d;
  auto app = d.AddClient("cli00001", kEpOfA);
  ASSERT_TRUE(d.linked);

  // Request A -> B: the data field goes out encrypted with the shared key.
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("bbb6");
  req.set_clientid("cli00001");
  req.set_requestid("r1");
  req.set_request("ping");
  d.a.mgr.request(req);
  d.Drain();
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"request u-1 aaa:cli00001 ping"}));
  auto sent = d.Sent(rux::rmi::REQUEST);
  ASSERT_EQ(sent.size(), 1u);
  RUXServiceProto::RUXRequest wire;
  ASSERT_TRUE(wire.ParseFromString(sent[0].payload));
  EXPECT_EQ(wire.clientid(), "aaa:cli00001");  // the ids stay readable
  EXPECT_NE(wire.request(), "ping");
  EXPECT_EQ(wire.request().size(), 16u);
  EXPECT_EQ(OpensslDecrypt(wire.request(), kLtk), "ping");

  // Response B -> A.
  RUXServiceProto::RUXResponse resp;
  resp.set_serviceid("u-1");
  resp.set_clientid("aaa:cli00001");
  resp.set_requestid("r1");
  resp.set_response("pong");
  d.b.mgr.response("srvB", resp);
  d.Drain();
  EXPECT_EQ(app->rec.Take(), (std::vector<std::string>{"response bbb6 pong"}));
  sent = d.Sent(rux::rmi::RESPONSE);
  ASSERT_EQ(sent.size(), 1u);
  RUXServiceProto::RUXResponse wireResp;
  ASSERT_TRUE(wireResp.ParseFromString(sent[0].payload));
  EXPECT_EQ(OpensslDecrypt(wireResp.response(), kLtk), "pong");

  // Subscription: the server app is told of the station id, its answer reaches the client.
  EXPECT_EQ(d.Subscribe("cli00001"), 0);
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"set u-1/3", "on aaa:cli00001"}));
  EXPECT_EQ(app->rec.Take(), (std::vector<std::string>{"cli00001 subscribed bbb6 0"}));
  sent = d.Sent(rux::rmi::EVENT_SUBSCRIBE);  // (the capture also dropped the result message)

  // An event B -> A, and the client's response A -> B.
  d.Publish("tick");
  EXPECT_EQ(app->rec.Take(), (std::vector<std::string>{"cli00001 event bbb6/3 tick"}));
  sent = d.Sent(rux::rmi::EVENT_NOTIFY);
  ASSERT_EQ(sent.size(), 1u);
  RUXServiceProto::RUXEvent wireEvent;
  ASSERT_TRUE(wireEvent.ParseFromString(sent[0].payload));
  EXPECT_EQ(wireEvent.clientidforencrypt(), "aaa:cli00001");
  EXPECT_EQ(OpensslDecrypt(wireEvent.event(), kLtk), "tick");
  RUXServiceProto::RUXEventResponse er;
  er.set_serviceid("bbb6");
  er.set_clientid("cli00001");
  er.set_response("ack");
  d.a.mgr.notifyEventResponse(er);
  d.Drain();
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"event response u-1 aaa:cli00001 ack"}));
  sent = d.Sent(rux::rmi::NOTIFY_EVENT_RESPONSE);
  ASSERT_EQ(sent.size(), 1u);
  RUXServiceProto::RUXEventResponse wireEr;
  ASSERT_TRUE(wireEr.ParseFromString(sent[0].payload));
  EXPECT_EQ(OpensslDecrypt(wireEr.response(), kLtk), "ack");

  // Blocks both ways over the asynchronous service, each completion reported to its sender.
  RUXServiceProto::RUXBlock up;
  up.set_serviceid("bbb6");
  up.set_clientid("cli00001");
  up.set_sn(7);
  up.set_data("up");
  d.a.mgr.sendBlock(up);
  d.Drain();
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"block in u-1 aaa:cli00001 up"}));
  RUXServiceProto::RUXBlock down;
  down.set_serviceid("u-1");
  down.set_clientid("aaa:cli00001");
  down.set_sn(9);
  down.set_data("dn");
  d.b.mgr.sendBlock("srvB", down);
  d.Drain();
  EXPECT_EQ(app->rec.Take(), (std::vector<std::string>{"block sent bbb6 7 0", "block in bbb6 dn"}));
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"block sent u-1 aaa:cli00001 9 0"}));

  // Unsubscribing stops delivery on both devices.
  EXPECT_EQ(d.a.mgr.setEventCallback("cli00001", d.Event(false, "cli00001")), 0);
  d.Drain();
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"off aaa:cli00001"}));
  d.Publish("tock");
  EXPECT_TRUE(app->rec.Take().empty());
  EXPECT_TRUE(d.Sent(rux::rmi::EVENT_NOTIFY).empty());
}

// Which peers get field 15 encrypted, and which are old enough that the subscriber's device
// answers the subscription itself.
TEST(RmiLoopback, PeerVersionRules) {
  struct Case {
    int32_t version;
    bool encrypted;
    bool answeredHere;
  } cases[] = {{0x00010004, false, false}, {0x00010005, true, false}, {0x00020000, true, false},
               {0x00010003, false, true},  {0x00000005, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version));
    Devices d(c.version, c.version);
    auto app = d.AddClient("cli00001", kEpOfA);
    RUXServiceProto::RUXRequest req;
    req.set_serviceid("bbb6");
    req.set_clientid("cli00001");
    req.set_request("ping");
    d.a.mgr.request(req);
    d.Drain();
    auto sent = d.Sent(rux::rmi::REQUEST);
    ASSERT_EQ(sent.size(), 1u);
    RUXServiceProto::RUXRequest wire;
    ASSERT_TRUE(wire.ParseFromString(sent[0].payload));
    EXPECT_EQ(wire.request() != "ping", c.encrypted);
    EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"request u-1 aaa:cli00001 ping"}));

    EXPECT_EQ(d.a.mgr.setEventCallback("cli00001", d.Event(true, "cli00001")), 0);
    d.Drain();
    const auto told = app->rec.Take();
    EXPECT_EQ(told.size(), c.answeredHere ? 1u : 0u);
  }
}

TEST(RmiLoopback, OneNotifyPerPeerDeviceTriedAgainOnTheNextSubscriber) {
  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails);
    Devices d;
    // B records the first subscriber's link at an address nothing answers on.
    if (firstFails) d.descA.bonjourIp = "127.0.0.9";
    auto one = d.AddClient("cli00001", kEpOfA);
    d.descA.bonjourIp = "127.0.0.1";
    auto two = d.AddClient("cli00002", kEpOfA + 1);
    d.Subscribe("cli00001");
    d.Subscribe("cli00002");
    one->rec.Take();
    two->rec.Take();
    d.net.Take();
    d.Publish("tick");
    auto sent = d.Sent(rux::rmi::EVENT_NOTIFY);
    ASSERT_EQ(sent.size(), 1u);
    RUXServiceProto::RUXEvent wire;
    ASSERT_TRUE(wire.ParseFromString(sent[0].payload));
    EXPECT_EQ(wire.clientidforencrypt(), firstFails ? "aaa:cli00002" : "aaa:cli00001");
    // The subscriber device hands the one event to both of its clients.
    EXPECT_EQ(one->rec.Take(), (std::vector<std::string>{"cli00001 event bbb6/3 tick"}));
    EXPECT_EQ(two->rec.Take(), (std::vector<std::string>{"cli00002 event bbb6/3 tick"}));

    // A directed event reaches the named client only.
    d.Publish("for-two", "aaa:cli00002");
    EXPECT_TRUE(one->rec.Take().empty());
    EXPECT_EQ(two->rec.Take(), (std::vector<std::string>{"cli00002 event bbb6/3 for-two"}));
  }
}

// A first-version peer (protocol 1.2): the request travels as Base64 with the sender's address,
// is taken only from a client connected at that address, and the response goes back to it once.
TEST(RmiLoopback, FirstVersionRequestAndResponse) {
  Devices d(0x00010002, 0x00010002);
  auto app = std::make_shared<ClientApp>("cli00001");
  d.a.mgr.registerRuxClient(app);
  auto agent = d.a.mgr.findClientAgent("cli00001");
  rux::AppConnectionInfo toB;
  toB.localIp = "127.0.0.1";
  toB.peerIp = "127.0.0.2";
  agent->onEndpointFound(6, kEpOfB, &d.descB, HubAdvData());
  agent->onConnectionResult(6, kEpOfB, &d.descB, 1, &toB, 0);
  rux::AppConnectionInfo toA;
  toA.localIp = "127.0.0.2";
  toA.peerIp = "127.0.0.1";
  RUXServiceProto::CommunicationData comm;
  comm.set_clientid("cli00001");
  auto& server = d.b.apps.delegate(rux::kAppRoleServer);
  server.onConnectionInitiated(6, kEpOfA, &d.descA, 1, &toA, "1", comm.SerializeAsString());
  server.onConnectionResult(6, kEpOfA, &d.descA, 1, &toA, 0);
  d.Drain();

  RUXServiceProto::RUXRequest req;
  req.set_serviceid("bbb6");
  req.set_clientid("cli00001");
  req.set_request("ping");
  d.a.mgr.request(req);
  d.Drain();
  EXPECT_EQ(d.server->rec.Take(), (std::vector<std::string>{"request u-1 cli00001 ping"}));
  auto sent = d.Sent(rux::rmi::KREQUEST);
  ASSERT_EQ(sent.size(), 1u);
  RUXServiceProto::RUXRequest wire;
  ASSERT_TRUE(wire.ParseFromString(base64::decode(sent[0].payload, false)));
  EXPECT_EQ((wire.ip() + " " + std::to_string(wire.port())), "127.0.0.1 55683");

  RUXServiceProto::RUXResponse resp;
  resp.set_serviceid("u-1");
  resp.set_clientid("cli00001");
  resp.set_response("pong");
  RUXServiceProto::RUXResponse again(resp);  // the manager rewrites the one it is given
  d.b.mgr.response("srvB", resp);
  d.b.mgr.response("srvB", again);  // the peer was owed one response only
  d.Drain();
  EXPECT_EQ(app->rec.Take(), (std::vector<std::string>{"response bbb6 pong"}));
  EXPECT_EQ(d.Sent(rux::rmi::KRESPONSE).size(), 1u);

  // The same request claiming another sender address is not taken.
  RUXServiceProto::RUXRequest forged(wire);
  forged.set_ip("127.0.0.7");
  d.b.rmi.dispatchCommand(base64::encode(forged.SerializeAsString()), rux::rmi::KREQUEST);
  d.Drain();
  EXPECT_TRUE(d.server->rec.Take().empty());
}

// What reaches an app from a peer comes from a connected one: messages that skip the decrypting
// path (the asynchronous service's) are checked by their handlers all the same.
TEST(RmiLoopback, PeersMustBeConnected) {
  Devices d;
  auto app = d.AddClient("cli00001", kEpOfA);
  ASSERT_EQ(d.Subscribe("cli00001"), 0);
  app->rec.Take();
  d.server->rec.Take();

  // A subscription, an event response and a block naming a station id B has no link with.
  RUXServiceProto::RUXEvent ev = d.Event(true);
  EXPECT_EQ(d.b.rmi.dispatchCommand("zzz:cli00009" + ev.SerializeAsString(), rux::rmi::EVENT_SUBSCRIBE), -1);
  RUXServiceProto::RUXEventResponse er;
  er.set_serviceid("bbb6");
  er.set_clientid("zzz:cli00009");
  EXPECT_EQ(d.b.rmi.dispatchCommand(er.SerializeAsString(), rux::rmi::NOTIFY_EVENT_RESPONSE), -1);
  RUXServiceProto::RUXBlock blk;
  blk.set_serviceid("bbb6");
  blk.set_clientid("zzz:cli00009");
  EXPECT_EQ(d.b.rmi.dispatchCommand(blk.SerializeAsString(), rux::rmi::SEND_BLOCK_FROM_CLIENT), -1);
  EXPECT_EQ(d.b.station().observerCount(), 1u);  // the real subscriber's only
  // A refusal of A's subscription from a service A's client has no link with changes nothing.
  RUXServiceProto::RUXEventResult res;
  res.set_serviceid("zzz6");
  res.set_clientid("cli00001");
  res.set_eid(3);
  res.set_code(-1);
  EXPECT_EQ(d.a.rmi.dispatchCommand(res.SerializeAsString(), rux::rmi::SUBSCRIB_EVENT_RESULT), -1);
  EXPECT_EQ(d.a.station().subjectsText(), (std::vector<std::string>{"bbb6/3:1"}));
  EXPECT_TRUE(app->rec.Take().empty());
  EXPECT_TRUE(d.server->rec.Take().empty());

  // Once B's link to the client is down, its requests and blocks are not taken either.
  d.b.apps.delegate(rux::kAppRoleServer).onDisconnection(6, kEpOfA, 0);
  d.Drain();
  RUXServiceProto::RUXRequest req;
  req.set_serviceid("bbb6");
  req.set_clientid("cli00001");
  req.set_request("ping");
  d.a.mgr.request(req);
  RUXServiceProto::RUXBlock up;
  up.set_serviceid("bbb6");
  up.set_clientid("cli00001");
  d.a.mgr.sendBlock(up);
  d.Drain();
  EXPECT_TRUE(d.server->rec.Take().empty());
}

}  // namespace
