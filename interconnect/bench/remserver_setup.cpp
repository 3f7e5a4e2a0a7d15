// AUTO connection set-up between the remote app server and the advertising side's remote app
// client in one process (the attribute operations are direct calls, so the figure is the two
// sides' own work): first connections, which pair, and connections with the stored key, which
// only authenticate. The baseline is the key agreement alone (the ECDH secret and key derivation
// that each pairing needs on each side).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "../tests/remote_client_link.h"
#include "../tests/remserver_fakes.h"
#include "appmanager/remote_app_client.h"
#include "testing/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kApp = 1;

// Carries the server's attribute operations straight into the client object: each Write or Read
// runs the client's handler on the caller's own stack and returns when it has finished, so no
// transport time enters the figures. Write reports 0 whatever the handler did; a failed step
// therefore shows only in the connection state checked at the end of a round.
class CrossPort : public remtest::FakePort {
 public:
  int Write(uint16_t, uint16_t attr, const rux::Bytes& v, const rux::EndpointPtr&, int) override {
    if (attr == rux::APP_ATTRIBUTE_ID_DEVICE_INFO) client->deviceInfo(v, me);
    if (attr == rux::APP_ATTRIBUTE_ID_APP_PAIR) client->OnPairMsgWritten(v);
    if (attr == rux::APP_ATTRIBUTE_ID_APP_AUTH) client->onAuthWritten(v);
    if (attr == rux::APP_ATTRIBUTE_ID_CONNECT_MSG) client->OnConnectMsgReceived(v, me);
    return 0;
  }
  rux::Bytes Read(uint16_t, uint16_t attr, const rux::EndpointPtr&, int) override {
    if (attr == rux::APP_ATTRIBUTE_ID_APP_PAIR) return client->OnPairMsgRead();
    if (attr == rux::APP_ATTRIBUTE_ID_APP_AUTH) return client->onAuthRead(0);
    // Pair and auth reads are answered by the client itself. Of the rest, the supported setting
    // gets its own record and any other attribute gets the current setting.
    std::string s = attr == rux::APP_ATTRIBUTE_ID_SUPP_SETTING ? remtest::Supp({{kIp, {}}})->Serialize(true)
                                                               : remtest::Curr(kIp)->Serialize(true);
    return rux::Bytes(s.begin(), s.end());
  }
  // Both pointers are dereferenced unchecked, so main fills them before the first connection is
  // requested.
  std::shared_ptr<rux::RemoteAppClient> client;
  std::shared_ptr<rux::Endpoint> me;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 20;
  test_support::TempDir dir("ruxsetup");
  std::ofstream(dir.path() + "/rvget_uid") << "4242\n";
  std::ofstream(dir.path() + "/rvget_did") << "device-1\n";
  // The stub directory goes in front of the existing PATH, so a command looked up by name is found
  // there first. This is done before the identity object is first obtained below.
  setenv("PATH", (std::string(TESTING_DIR) + "/rux_stubs:" + getenv("PATH")).c_str(), 1);
  setenv("RUX_STUB_CONTROL", dir.path().c_str(), 1);
  ManualWorkers workers;
  auto drain = [&] {
    // Added with + rather than joined with ||, which would skip the second queue whenever the
    // first had work. A task on one thread may post to the other, so the loop ends only after a
    // pass in which neither queue ran anything.
    while (workers.Drain(base::threading::kBasicConnThread) + workers.Drain(base::threading::kAppThread) > 0) {
    }
  };
  auto& identity = rux::ZebIdentity::getInstance();
  StubGovernor coap(rux::QUV_DISC_TYPE_IP_BONJOUR, 32);
  CrossPort port;
  rux::AppBase parent;
  parent.suppSetting_ = remtest::Supp({{kIp, {}}});
  parent.currSetting_ = remtest::Curr(kIp);
  RecordingCallback peerApp, serverApp;
  remtest::FakeOwner owner;
  remtest::FakeWifi wifi;
  owner.app.commDataType_ = 4;
  owner.app.suppSetting_ = remtest::Supp({{kIp, {}}});
  owner.app.currSetting_ = remtest::Curr(kIp);
  auto ep = std::make_shared<rux::Endpoint>();
  ep->setIdHash(identity.getIdHash());
  ep->verMajor = 1;
  ep->verMinor = 6;
  ep->discType = 2;
  ep->secMode = 2;
  port.longIdHash = identity.getIdHash();
  port.me = std::make_shared<rux::Endpoint>();
  port.me->setIdHash(port.LocalIdHash());
  port.me->foundByGovernor = &coap;
  // Declared ahead of the link because the notify lambda captures it by reference, yet it is
  // created after the client. Until then it is null, so no notification may arrive before that.
  std::shared_ptr<rux::RemoteAppServer> server;
  RemoteClientLinkStandIn link;
  link.onNotify = [&](uint16_t n, const rux::Bytes& v, const std::shared_ptr<rux::Endpoint>&) {
    server->attrNotification(remtest::Notification(kApp, n, std::string(v.begin(), v.end())));
    return 0;
  };
  link.coap = &coap;
  port.client = rux::RemoteAppClient::Create(kApp, &parent, port.me, &peerApp, link.Link());
  server = std::make_shared<rux::RemoteAppServer>(kApp, &port, &owner, &wifi);
  server->setCallback(&serverApp);
  server->setEndPoint(ep);

  // Runs one connection and returns its milliseconds, or -1 if the server did not end up
  // connected. With fresh set, the endpoint's stored key is emptied first; otherwise the key left
  // there by an earlier connection is used.
  auto connectOnce = [&](bool fresh) {
    if (fresh) ep->setLtk(std::string());
    const auto t0 = Clock::now();
    server->RequestConnection(kIp, 4, 0);
    // The request's queued work must run out before the two sides accept; the second drain then
    // carries the accepted connection to its end.
    drain();
    server->acceptConnection(true, 0);
    port.client->acceptConnection(true);
    drain();
    // The clock is read before the state check and the disconnect, so teardown is not counted.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool ok = server->GetCurrentState(0) == rux::kStateConnected;
    server->disconnect();
    drain();
    return ok ? ms : -1.0;
  };
  double first = 0, stored = 0;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    // The order matters: a is initialized before b, so the fresh connection leaves the key that
    // the second one uses.
    double a = connectOnce(true), b = connectOnce(false);
    if (a < 0 || b < 0) ++failures;
    first += a;
    stored += b;
  }
  const auto t0 = Clock::now();
  remtest::KeyPair other;
  for (int i = 0; i < rounds; ++i) rux::keyderive::DeriveKey(other.priv, "na", "nb", identity.getPublicKey());
  const double derive = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
  std::printf("AUTO set-up in process, mean of %d (failures %d):\n", rounds, failures);
  std::printf("  first connection (pairing + authentication): %8.2f ms\n", first / rounds);
  std::printf("  with the stored key (authentication only):   %8.2f ms\n", stored / rounds);
  std::printf("  baseline, one ECDH key derivation:           %8.2f ms\n", derive);
  // Both sides are released and the queues drained while the port, owner and workers still exist,
  // since leftover tasks may refer to them.
  server.reset();
  port.client.reset();
  drain();
  return failures == 0 ? 0 : 1;
}
