// Invitations of a local app client with the real invitation manager and the runtime clock
// driven, the connection manager and the client faked: the initial invitation up to the letter
// (read back by the phone peer's own decoder) and the invited peer's hand-over, abort, time-out,
// busy and not-inviting, the designated invitation with its derived passphrase (refused without
// provisioned key material), and the accepted-apps records the phone peer writes from the schema
// alone: a 5-byte Bluetooth address, an empty app list and an unreadable first read.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "applinks_fakes.h"
#include "invite_fixture.h"
#include "testing/support/last_of.h"
#include "log_sink.h"

namespace {

using applinks_test::Bytes;
using applinks_test::FakeConnection;
using applinks_test::FakeOwner;
using applinks_test::FakeServer;
using applinks_test::kPeer;
using nlohmann::json;
using rux::AppWifiLinks;
using rux::ConnectionReason;
using rux::InviteManager;

const std::string kInitKey = "InitKeyForTest16";
// TearDown searches the log for this text, so it has to be distinctive enough not to turn up in an
// unrelated line.
const std::string kApPass = "apPassWord77";
const char kPeerIp[] = "192.168.137.23";

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time, so "c0de" becomes the bytes c0 and de. Writing the bound as i + 1
  // < size avoids the unsigned wrap of size - 1 on an empty string; an odd last digit is dropped,
  // and std::stoi throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The phone's accepted-apps record, as the phone peer writes it.
Bytes PhoneRecord(const json& record) {
  // The module gets the record as JSON and prints it as one line of hex. If it prints nothing, the
  // test is marked failed and the empty result then acts like an unreadable record.
  const std::vector<std::string> out = RunPython("-m phone_peer.accept_apps", {record.dump()});
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Bytes() : FromHex(out[0]);
}

// App 0 stands for a record with an empty app list. The version packs major and minor as (1 << 16)
// | 6, read back as 1 and 6, and of the security mode 0x102 only the low byte 2 reaches the
// endpoint.
json PhoneRecordFor(uint32_t app, const std::string& btAddr) {
  json apps = json::array();
  if (app != 0) apps.push_back({{"app_id", app}, {"app_data", "c0de"}});
  return {{"version", (1 << 16) | 6}, {"name", "Phone"}, {"id_hash", "a1b2c3d4e5"}, {"device_type", 9},
          {"security_mode", 0x102}, {"apps", apps}, {"bt_addr", btAddr}};
}

// Joins the real invitation manager to real links over a fake connection and a fake owner. A test
// moves an invitation on by hand: LinkCreated, then Accepted to queue the peer's record, then
// PeerJoins, and LinkDestroyed at the end. App Thread work runs only in Run, and time passes only
// through Advance.
class Invites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& threads = base::threading::CThreadManager::GetInstance();
    threads.SetManualThreads({base::threading::kAppThread, base::threading::kConnectionThread});
    threads.Init();
    rux::InviteEnvironment env = TestInviteEnvironment();
    // Replaces the Bluetooth advert with a record of its timeout, and reports success with 0. The
    // lambda keeps this, so the manager has to be stopped before the fixture goes away; TearDown
    // does so.
    env.startBleAdvert = [this](const std::vector<uint32_t>&, const std::string&, uint32_t timeout) {
      adverts_.push_back(timeout);
      return 0;
    };
    env.stopBleAdvert = [] {};
    env.peerKnown = [](const std::string&) { return false; };
    StartInviteManager(loop_, env);

    owner_.app.appId_ = 1;
    server_ = owner_.AddServer(kPeer);
    links_ = std::make_shared<AppWifiLinks>(&owner_, &conn_, &rux::DefaultInviteService());
    // Reads initKey_ at the time of the call, so a test can still clear the key after SetUp has
    // finished.
    links_->SetInitKeySource([this] { return initKey_; });
    // Hands out conn_.info as it stands at each call, so changes a test makes later, such as
    // peer_ip or random_key, are visible to the links.
    links_->SetLinkInfoReader([this](rux::ConnectionInfo* info) {
      *info = conn_.info;
      return 0;
    });
    // A reference into conn_.info: these values describe the running soft access point that
    // LinkCreated reports and from which the letter is made.
    rux::WifiSysInfo& sys = conn_.info.wifi.wifisys_info;
    conn_.info.link_type = 1;
    sys.role = 2;
    sys.channel = 6;
    sys.ssid = "RUX-AP-112233";
    sys.pwd = kApPass;
    sys.local_mac = "02:11:22:33:44:55";
  }
  void TearDown() override {
    // The links go first, while the manager, connection and owner they point to still exist; then
    // tasks already queued are run and the manager stops. The log is searched last, so lines
    // written during this shutdown are covered too.
    links_.reset();
    Run();
    StopInviteManager(loop_);
    for (const auto& l : log_.lines()) {
      EXPECT_EQ(l.text.find(kApPass), std::string::npos) << l.text;
      // Without this check a test that sent no letter would fail on each log line, because find
      // with an empty string returns 0 and not npos.
      if (!owner_.letter.empty()) {
        EXPECT_EQ(l.text.find(owner_.letter), std::string::npos) << l.text;
      }
    }
  }
  // Returns how many tasks ran, which lets a test tell that nothing was queued yet from a task
  // that ran without effect.
  static size_t Run() { return base::threading::CThreadManager::GetInstance().RunPending(base::threading::kAppThread); }
  void Advance(uint64_t ms) { AdvanceInviteTicks(clock_, ms); }
  void LinkCreated() {
    // The callback leaves its work queued for the App Thread, hence the Run that follows. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(links_->onLinkCreate(conn_.info, 7), 0);
    Run();
  }
  void PeerJoins() {
    conn_.info.wifi.wifisys_info.peer_ip = kPeerIp;
    // peer_ip is set first because the callback receives conn_.info. For app 3 the ping has to
    // have been started by the time this returns, since pingDone is called right after it.
    ASSERT_EQ(links_->onLinkConnect(conn_.info, 7), 0);
    // The mirror app's link is up once the peer answered the reachability check.
    if (owner_.app.appId_ == 3) conn_.pingDone(true);
    Run();
  }
  void LinkDestroyed() {
    links_->onLinkDestory(ConnectionReason(0), 7);
    Run();
  }
  // Starts an initial soft-AP invitation up to the letter.
  void InviteUpToLetter() {
    // Cleared here so that the check below sees this invitation's 16 alone, and again at the end
    // so that a test starts from an empty list. This also allows repeated use in a loop.
    owner_.invites.clear();
    links_->inviteConnection({1, 2, 5});
    LinkCreated();
    ASSERT_EQ(owner_.invites, std::vector<int>{16});
    owner_.invites.clear();
  }
  int InitialStatus() const { return links_->invite_info.initial.invite_status; }
  // Queues the record for the next read of the accepted-apps attribute, so it has to be called
  // before PeerJoins, which triggers the reads.
  void Accepted(const json& record) { owner_.reads[AppWifiLinks::kAcceptAppsUuid].push_back(PhoneRecord(record)); }

  LogSink log_;
  rux::ManualClock clock_;
  LoopThread loop_;
  // The manager is one instance for the whole process, so an invitation a test starts on it
  // directly is also aborted by that test.
  InviteManager& mgr_ = InviteManager::GetInstance();
  std::vector<uint32_t> adverts_;
  FakeConnection conn_;
  FakeOwner owner_;
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<AppWifiLinks> links_;
  std::string initKey_ = kInitKey;
};

TEST_F(Invites, InitialInvitationSendsTheLetterAndHandsTheJoinedPeerOver) {
  links_->inviteConnection({1, 2, 5});
  // Only the soft access point is asked for at this stage; the letter needs its ssid, password and
  // channel and so waits for LinkCreated.
  EXPECT_EQ(conn_.calls, std::vector<std::string>{"create role 2 channel 0"});
  EXPECT_EQ(links_->invite_info.disc_type, 1);  // the soft-AP flow records 1 whatever was asked
  EXPECT_EQ(owner_.app.commSetting_, 8u);
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_STARTING);
  LinkCreated();
  ASSERT_EQ(owner_.invites, std::vector<int>{16});
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_SENT);
  // The phone reads from the letter how to join this soft access point.
  const json letter = PhoneReadsLetter(owner_.letter);
  ASSERT_TRUE(letter.is_object());
  EXPECT_EQ(letter["ssid"], "RUX-AP-112233");
  EXPECT_EQ(letter["pwd"], kApPass);
  EXPECT_EQ(letter["channel"], 6);
  EXPECT_EQ(letter["coap_port"], 56666);

  Accepted(PhoneRecordFor(1, "0a0b0c0d0e0f"));
  PeerJoins();
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_ACCEPTED);
  // The service address is the joined peer's IP with port 56666, the same number the letter
  // announces as coap_port.
  EXPECT_EQ(owner_.serviceIps, std::vector<std::string>{std::string(kPeerIp) + ":56666"});
  ASSERT_EQ(owner_.found.size(), 1u);
  const auto ep = owner_.found[0];
  EXPECT_EQ(ep->linkAddr.btAddr, "0a:0b:0c:0d:0e:0f");
  EXPECT_TRUE(ep->inviteAbility);
  EXPECT_EQ(ep->verMajor, 1);
  EXPECT_EQ(ep->verMinor, 6);
  EXPECT_EQ(ep->secMode, 2u);  // the low byte of the security mode
  EXPECT_EQ(ep->getBonjourIp(), kPeerIp);
  ASSERT_TRUE(owner_.foundAdv[0]);
  // The record carries app data as hex text; "c0de" arrives here as two raw bytes.
  EXPECT_EQ(owner_.foundAdv[0]->appsData(), std::vector<std::string>{"\xc0\xde"});
  EXPECT_EQ(owner_.accepted, std::vector<int>{ep->endpointId});
  auto joined = owner_.servers.at(ep->endpointId);
  EXPECT_EQ(joined->calls, std::vector<std::string>{"advanced up 192.168.137.1 192.168.137.23 invited"});
  EXPECT_TRUE(links_->initial_invite_pending_);
  EXPECT_EQ(links_->invited_endpoints_.count(kPeerIp), 1u);
  // A second join of the same peer changes nothing.
  PeerJoins();
  EXPECT_EQ(joined->calls.size(), 1u);
  EXPECT_EQ(owner_.accepted.size(), 1u);
  EXPECT_EQ(owner_.invites, std::vector<int>{16});
}

TEST_F(Invites, BusyAbortAndNotInviting) {
  links_->abortInvitation({1, 2, 0});
  // An abort with no invitation running is only logged: no result code is reported, which is why
  // the list checked further down begins with -137.
  EXPECT_TRUE(log_.has(rux::log::kInfo, "LocalAppClient", "there is no situation"));
  links_->inviteConnection({1, 2, 0});
  links_->inviteConnection({1, 2, 0});  // still starting
  EXPECT_EQ(owner_.invites, std::vector<int>{-137});
  LinkCreated();
  links_->inviteConnection({1, 2, 0});  // letter sent
  // Abort in status 2: the soft access point stops, 17 now and 23 once it is down.
  links_->abortInvitation({1, 2, 0});
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_ABORTED);
  LinkDestroyed();
  // In order: -137 for the second request while starting, 16 when the letter goes out, -137 for
  // the request after it, 17 at the abort and 23 once the link is down.
  EXPECT_EQ(owner_.invites, (std::vector<int>{-137, 16, -137, 17, 23}));
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
  // A new invitation starts; once its peer joined, an abort is refused.
  InviteUpToLetter();
  Accepted(PhoneRecordFor(1, "0a0b0c0d0e0f"));
  PeerJoins();
  links_->abortInvitation({1, 2, 0});
  links_->inviteConnection({1, 2, 0});
  // After the peer has joined, the abort is refused with -138 and a further invitation with -137,
  // so the accepted invitation keeps running.
  EXPECT_EQ(owner_.invites, (std::vector<int>{-138, -137}));
}

TEST_F(Invites, AGoneClientIsForgottenByTheManager) {
  InviteUpToLetter();
  EXPECT_EQ(mgr_.inviteCallback, links_.get());
  links_.reset();
  // Destroying the links has to clear this raw pointer, or the manager would call back into a
  // deleted object.
  EXPECT_EQ(mgr_.inviteCallback, nullptr);
  // Its invitation was aborted: the manager takes the next one.
  auto other = std::make_shared<rux::InviteContext>();
  other->kind = rux::InviteContext::kLetter;
  other->timeout = 70000;
  other->appIds = {9};
  other->connect_type = 4;
  EXPECT_EQ(mgr_.InviteConnection(other), 16);
  mgr_.AbortInvitation(other);
}

TEST_F(Invites, ServerInAdvancedSessionMakesTheInvitationBusy) {
  server_->inSession = true;
  links_->inviteConnection({1, 2, 0});
  EXPECT_EQ(owner_.invites, std::vector<int>{-137});
  // The session check comes before the soft access point is requested, so nothing has to be undone
  // and the status stays idle.
  EXPECT_TRUE(conn_.calls.empty());
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
}

TEST_F(Invites, InitialTimeOutStopsTheSoftApAndResets) {
  owner_.app.commSetting_ = 8;
  InviteUpToLetter();
  // Stops 200 ms short of the 70000 ms limit, where no task may be queued yet; the next 200 ms
  // reach it and queue exactly one.
  Advance(69800);
  EXPECT_EQ(Run(), 0u);
  Advance(200);
  EXPECT_EQ(Run(), 1u);
  EXPECT_EQ(owner_.invites, std::vector<int>{-135});
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
  // The context is released at the time-out itself, but the next invitation is started only after
  // LinkDestroyed has reported the soft access point down.
  EXPECT_EQ(links_->invite_info.context, nullptr);
  // Once the link is down the manager takes a new invitation.
  LinkDestroyed();
  InviteUpToLetter();
}

TEST_F(Invites, RefusedLetterStopsTheSoftAp) {
  // Another invitation holds the manager.
  auto other = std::make_shared<rux::InviteContext>();
  other->kind = rux::InviteContext::kLetter;
  other->timeout = 70000;
  other->appIds = {9};
  other->connect_type = 4;
  ASSERT_EQ(mgr_.InviteConnection(other), 16);
  links_->inviteConnection({1, 2, 0});
  LinkCreated();
  // Here -137 comes from the manager, and only after the link is up, so the soft access point
  // already exists and has to be destroyed again. Compare the busy server session, which is
  // refused before any link call.
  EXPECT_EQ(owner_.invites, std::vector<int>{-137});
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
  mgr_.AbortInvitation(other);
}

TEST_F(Invites, SoftApThatFailsToStartEndsTheInvitation) {
  links_->inviteConnection({1, 2, 0});
  // The failure arrives while the invitation is still starting, before a letter exists; reason -4
  // is reported to the app as -146.
  links_->onLinkExcepted(ConnectionReason(-4), 7);
  Run();
  EXPECT_EQ(owner_.invites, std::vector<int>{-146});
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
}

TEST_F(Invites, InvitedPeerRecords) {
  // Expected results per record: a Bluetooth address needs six bytes, so five give an empty string
  // while the invitation is still accepted. The mirror column selects the calls expected on the
  // server.
  struct Case {
    const char* what;
    uint16_t app;
    json record;
    std::string btAddr;
    bool mirror;
  } cases[] = {
      {"5-byte Bluetooth address", 1, PhoneRecordFor(1, "0102030405"), "", false},
      {"no apps, other app", 1, PhoneRecordFor(0, "010203040506"), "01:02:03:04:05:06", false},
      {"no apps, mirror app", 3, PhoneRecordFor(0, "010203040506"), "01:02:03:04:05:06", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_.app.appId_ = c.app;
    owner_.found.clear();
    // The cases share one fixture, so servers, reads and log are emptied each time. With the
    // server table empty, the joined peer gets a fresh FakeServer whose calls belong to this case
    // alone.
    owner_.servers.clear();
    owner_.reads.clear();
    log_.clear();
    InviteUpToLetter();
    // The version is sent minor byte first: {6, 1} is 1.6. At this version the mirror peer's
    // accepted-apps record is read as well, unlike the 1.2 peer in the next test.
    if (c.app == 3) owner_.reads[AppWifiLinks::kServerVersionUuid].push_back(Bytes{6, 1});
    Accepted(c.record);
    PeerJoins();
    ASSERT_EQ(owner_.found.size(), 1u);
    const auto ep = owner_.found[0];
    EXPECT_EQ(ep->linkAddr.btAddr, c.btAddr);
    EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_ACCEPTED);
    auto server = owner_.servers.at(ep->endpointId);
    if (c.mirror) {
      EXPECT_EQ(ep->sdkVersion, AppWifiLinks::kMirrorSdkVersion);
      EXPECT_EQ(server->calls, std::vector<std::string>{"mirror joined 192.168.137.23 invited comm 8"});
    } else {
      EXPECT_EQ(ep->sdkVersion, 0);
      EXPECT_EQ(server->calls, std::vector<std::string>{"advanced up 192.168.137.1 192.168.137.23 invited"});
    }
    // An empty app list is worth a warning but does not end the invitation; both such cases have
    // reached INVITE_ACCEPTED above.
    if (c.record["apps"].empty()) {
      EXPECT_TRUE(log_.has(rux::log::kWarning, "LocalAppClient", "apps list is empty"));
    }
    // The peer leaves: the server hears it and the invitation ends with the soft access point.
    links_->onLinkDisconnect(ConnectionReason(0), 7);
    Run();
    EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
    EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
    LinkDestroyed();
    owner_.invites.clear();
  }
}

TEST_F(Invites, MirrorPeerOfVersion12StaysJoined) {
  owner_.app.appId_ = 3;
  InviteUpToLetter();
  // The bytes {2, 1} mean version 1.2. No accepted-apps record is queued: the peer is still handed
  // over, with empty app data, and the status stays at INVITE_WIFI_CONNECTED instead of moving to
  // accepted.
  owner_.reads[AppWifiLinks::kServerVersionUuid].push_back(Bytes{2, 1});
  PeerJoins();
  ASSERT_EQ(owner_.found.size(), 1u);
  const auto ep = owner_.found[0];
  EXPECT_EQ(ep->verMajor, 1);
  EXPECT_EQ(ep->verMinor, 2);
  EXPECT_EQ(ep->discType, 0);
  ASSERT_TRUE(owner_.foundAdv[0]);
  EXPECT_TRUE(owner_.foundAdv[0]->apps().empty());
  EXPECT_EQ(owner_.accepted.size(), 1u);
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_WIFI_CONNECTED);
  PeerJoins();
  EXPECT_EQ(owner_.found.size(), 1u);
}

// Whatever breaks after the peer has joined ends the same way: -134 to the app, the soft access
// point destroyed and the status back to idle.
TEST_F(Invites, FailedStepsAfterTheJoinReportAndStop) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"unreadable record", [] {}},
      {"service connect fails", [this] {
         owner_.connectResult = -1;
         Accepted(PhoneRecordFor(1, ""));
       }},
      {"name not UTF-8", [this] {
         json r = PhoneRecordFor(1, "");
         r.erase("name");
         // The byte ff cannot occur in UTF-8, and json's dump() throws on such a string, so the
         // name travels as hex and the phone peer puts the raw byte into the record.
         r["name_hex"] = "ff";
         Accepted(r);
       }},
      {"no server made", [this] {
         owner_.refuseFound = true;
         Accepted(PhoneRecordFor(1, ""));
       }},
  };
  owner_.app.commSetting_ = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous case arranged. The new arrangement follows the letter and comes
    // before the join, which is when these settings and reads are used.
    owner_.connectResult = 0;
    owner_.refuseFound = false;
    owner_.reads.clear();
    InviteUpToLetter();
    c.arrange();
    PeerJoins();
    EXPECT_EQ(owner_.invites, std::vector<int>{-134});
    EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
    EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
    LinkDestroyed();
    owner_.invites.clear();
  }
}

TEST_F(Invites, DesignatedInvitationContinuesTheAdvancedRequest) {
  auto ep = server_->endpoint;
  ep->inviteAbility = true;
  ASSERT_EQ(links_->StartDesignatedInvite(ep), 0);
  EXPECT_EQ(conn_.calls, std::vector<std::string>{"create role 2 channel 0 derived"});
  // Set before LinkCreated, because the links receive conn_.info in that callback.
  conn_.info.wifi.random_key = 0x21;
  LinkCreated();
  EXPECT_EQ(adverts_, std::vector<uint32_t>{70000});  // the invitation advert for the peer
  EXPECT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_SENT);
  // The peer's record can be read only on the second try.
  owner_.reads[AppWifiLinks::kAcceptAppsUuid].push_back(Bytes());
  json record = PhoneRecordFor(1, "0a0b0c0d0e0f");
  // The first three bytes 01 02 03, low byte first, give 0x030201, which is kPeer. The hand-over
  // therefore lands on server_, and no second server is made.
  record["id_hash"] = "010203aabb";  // this peer: its short id hash gives the endpoint id
  Accepted(record);
  PeerJoins();
  EXPECT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_ACCEPTED);
  // The order matters: the server first hears that the link is up, then is marked, and only then
  // is asked for the advanced connection over type 8.
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"advanced up 192.168.137.1 192.168.137.23 invited", "marked 1",
                                                      "request advanced 8 2 2"}));
  EXPECT_TRUE(log_.has(rux::log::kInfo, "LocalAppClient", "read local accept invitation apps attritute success, time 2"));
  // A second designated invitation while this one runs is busy.
  EXPECT_EQ(links_->StartDesignatedInvite(ep), -141);
  EXPECT_EQ(test::LastOf(owner_.results), std::to_string(kPeer) + " level 2 comm 8 code -141");
}

TEST_F(Invites, DesignatedInvitationNeedsProvisionedKeyMaterial) {
  // The key source returns an empty string from here on. The invitation then ends with -132 before
  // any soft access point is requested, and both its status and its endpoint are reset.
  initKey_.clear();
  links_->StartDesignatedInvite(server_->endpoint);
  EXPECT_TRUE(conn_.calls.empty());  // no link with a passphrase derived from nothing secret
  EXPECT_EQ(owner_.results, std::vector<std::string>{std::to_string(kPeer) + " level 2 comm 8 code -132"});
  EXPECT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_IDLE);
  EXPECT_EQ(links_->invite_info.designated_endpoint, nullptr);
  EXPECT_TRUE(links_->wlanStopped());
}

TEST_F(Invites, DesignatedTimeOutAndWrongStateJoin) {
  owner_.app.commSetting_ = 8;
  links_->StartDesignatedInvite(server_->endpoint);
  LinkCreated();
  Advance(70000);
  Run();
  // A designated invitation reports through ConnectionResult with the endpoint, level and type,
  // and its time-out is -21; the initial one uses InviteResult and -135.
  EXPECT_EQ(owner_.results, std::vector<std::string>{std::to_string(kPeer) + " level 2 comm 8 code -21"});
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_IDLE);
  LinkDestroyed();
  // A join the designated invitation does not wait for.
  owner_.results.clear();
  links_->StartDesignatedInvite(server_->endpoint);
  // Puts the status back by hand so that the join arrives before the invitation counts as sent;
  // that mismatch is reported as -9999.
  links_->invite_info.designated.invite_status = AppWifiLinks::INVITE_STARTING;
  PeerJoins();
  EXPECT_EQ(owner_.results, std::vector<std::string>{std::to_string(kPeer) + " level 2 comm 8 code -9999"});
}

}  // namespace

namespace {

TEST_F(Invites, MacFlowStaysOnTheNetworkAndEndsWithTheDisconnect) {
  links_->inviteConnection({1, 32, 2});
  EXPECT_TRUE(conn_.calls.empty());  // no soft access point
  EXPECT_EQ(owner_.discovery, std::vector<std::string>{"start 2 2 2"});
  // There is no link to wait for in this flow, so the letter goes out within inviteConnection
  // itself, without LinkCreated.
  ASSERT_EQ(owner_.invites, std::vector<int>{16});
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_SENT);
  EXPECT_GE(links_->invite_info.randomKey, 0);
  EXPECT_LE(links_->invite_info.randomKey, 254);
  EXPECT_EQ(PhoneReadsLetter(owner_.letter)["connect_type"], 32);
  // The advanced level of the peer is disconnected: the server does it, and the invitation ends.
  links_->DisconnectAdvancedLevel(server_, 3);
  EXPECT_EQ(server_->calls, std::vector<std::string>{"local disconnect 3"});
  EXPECT_EQ(test::LastOf(owner_.discovery), "stop");
  EXPECT_EQ(InitialStatus(), AppWifiLinks::INVITE_IDLE);
  // Aborted while the letter is out: discovery stops and the invitation resets at once.
  links_->inviteConnection({1, 32, 2});
  links_->abortInvitation({1, 32, 2});
  // Only 17 follows the abort. The 23 of the soft-AP flow reports the link going down, and here no
  // link was created. The earlier disconnect added no code either.
  EXPECT_EQ(owner_.invites, (std::vector<int>{16, 16, 17}));
  EXPECT_EQ(links_->invite_info.context, nullptr);
  EXPECT_TRUE(conn_.calls.empty());
}

TEST_F(Invites, DisconnectBeforeTheDesignatedInvitationRunsEndsIt) {
  owner_.app.commSetting_ = 8;
  links_->StartDesignatedInvite(server_->endpoint);
  LinkCreated();
  ASSERT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_SENT);
  links_->DisconnectAdvancedLevel(server_, 0);
  // The letter is out but the peer has not joined, so the server has no advanced connection to
  // drop and is not called; only the soft access point and the invitation's state are taken down.
  EXPECT_TRUE(server_->calls.empty());
  EXPECT_EQ(test::LastOf(conn_.calls), "destroy");
  EXPECT_EQ(links_->invite_info.designated.invite_status, AppWifiLinks::INVITE_IDLE);
  EXPECT_EQ(links_->invite_info.context, nullptr);
}

}  // namespace
