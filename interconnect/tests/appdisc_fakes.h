// Test helpers of the advertising and discovery side: a governor that records what the managers
// ask of it and answers with set results, a test identity, a recording app callback, and an inner
// callback for tests that do not follow the request updates.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appmanager/app_info.h"
#include "appmanager/app_manager_callback.h"
#include "appmanager/app_objects.h"
#include "discovery/governor_ports.h"
#include "identity/app_identity.h"
#include "ipc/zeb_connect_adv_data.h"
#include "stub_governor.h"

// What a recording double keeps, one line per call.
using Lines = std::vector<std::string>;

// Stands in for a radio governor: each start, update or stop call is logged as one line of text,
// then answered with a result field the test set beforehand. Starts, stops and discovery updates
// also move the advertising or discovering flag, which is what callers see through Port(), so a
// manager reacts to the fake's state as it would to a running advert or scan.
class FakeGovernor : public StubGovernor {
 public:
  explicit FakeGovernor(std::string name) : StubGovernor(0, -1), name_(std::move(name)) {}

  // The port the managers use: the flags are the fake's own.
  rux::GovernorPort Port() {
    // The lambdas capture this and read the flags on each call, so a test can flip a flag between
    // two manager calls and the next query sees it. The fake must outlive every copy of the port.
    return {this, [this] { return advertising.load(); }, [this] { return discovering.load(); }};
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Swapping under the lock empties the log in the same step, so each Take() returns just the
    // calls since the previous one.
    out.swap(calls_);
    return out;
  }

  // Independent of the other answers: the start methods don't consult it and return their set
  // result even when it is false, so checking availability first is up to the caller.
  bool IsAvailable() override { return available.load(); }
  void SetAdvertisingCallback(rux::IAdvertisingCallback* cb) override { advCallback = cb; }
  void SetDiscoveryCallback(rux::IDiscoveryCallback* cb) override { discCallback = cb; }
  int StartAdvertising(rux::AdvDataPtr adv) override {
    Rec("StartAdvertising " + Describe(adv));
    // Kept even when the start is set to fail, so last is the latest record asked for, not
    // necessarily one being advertised.
    last = adv;
    // Only 3 counts as started. With startAdvResult at -5 the flag becomes false, even if an
    // advert was running before.
    advertising = startAdvResult == 3;
    return startAdvResult;
  }
  // Leaves both the advertising flag and last as they were, whatever the result.
  int UpdateAdvertising(rux::AdvDataPtr adv) override {
    Rec("UpdateAdvertising " + Describe(adv));
    return updateAdvResult;
  }
  int StopAdvertising() override {
    Rec("StopAdvertising");
    advertising = false;
    return 4;
  }
  int StartDiscovery(rux::AdvDataPtr adv) override {
    Rec("StartDiscovery " + Describe(adv));
    discovering = startDiscResult == 1;
    return startDiscResult;
  }
  int UpdateDiscovery(rux::AdvDataPtr adv) override {
    // A null record is accepted here and logged as "none"; the other calls pass theirs straight to
    // Describe(), which dereferences it.
    Rec(std::string("UpdateDiscovery ") + (adv ? Describe(adv) : "none"));
    discovering = updateDiscResult == 1;
    return updateDiscResult;
  }
  int StopDiscovery() override {
    Rec("StopDiscovery");
    discovering = false;
    return 0;
  }

  // "apps=1,2 data=61,- modes=0,2 flags=02".
  static std::string Describe(const rux::AdvDataPtr& adv) {
    std::string s = "apps=";
    for (size_t i = 0; i < adv->apps().size(); ++i) s += (i ? "," : "") + std::to_string(adv->apps()[i]);
    s += " data=";
    for (size_t i = 0; i < adv->appsData().size(); ++i) {
      const std::string& d = adv->appsData()[i];
      // The dash keeps an empty entry visible: data {"a", ""} gives "61,-", and a single empty
      // entry gives "-", while an empty list leaves nothing after "data=".
      s += (i ? "," : "") + (d.empty() ? std::string("-") : Hex(d));
    }
    s += " modes=";
    for (size_t i = 0; i < adv->advModes().size(); ++i) s += (i ? "," : "") + std::to_string(adv->advModes()[i]);
    return s + " flags=" + Hex(adv->flags());
  }
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up from turning into negative indexes. For 'k', 0x6b,
    // the high half picks '6' and the low half, 11, picks 'b'.
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  std::atomic<bool> available{true};
  // Atomic because the port's lambdas read the flags without taking mutex_, which guards calls_
  // alone.
  std::atomic<bool> advertising{false};
  std::atomic<bool> discovering{false};
  int startAdvResult = 3;
  int updateAdvResult = 0;
  int startDiscResult = 1;
  int updateDiscResult = 1;
  rux::AdvDataPtr last;
  rux::IAdvertisingCallback* advCallback = nullptr;
  rux::IDiscoveryCallback* discCallback = nullptr;

 private:
  void Rec(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The local device of the tests: "hub", short id hash "HUB", type 14; login and verification as set.
struct TestIdentity {
  std::atomic<bool> login{false};
  std::atomic<bool> certs{true};
  std::atomic<int> status{1};
  std::atomic<bool> onlineChanged{false};
  // Guards setStatus, which grows in call order and is not cleared by anything here.
  std::mutex mutex;
  std::vector<std::string> setStatus;  // "idhash status"
  // Declared last so that it is built after the fields its lambdas read and destroyed before them.
  // The fields are read at call time, so setting login halfway through a test affects the next
  // query. One certs, status or onlineChanged value answers for every id.
  rux::AppIdentityOverride installed{rux::AppIdentity{
      [this] { return login.load(); },
      [] { return std::string("hub"); },
      [] { return std::string("HUB"); },
      [] { return 14u; },
      [this](uint16_t) { return certs.load(); },
      [this](const std::string&, int) { return status.load(); },
      [this](const std::string&) { return onlineChanged.load(); },
      [this](const std::string& id, int s) {
        std::lock_guard<std::mutex> lock(mutex);
        setStatus.push_back(id + " " + std::to_string(s));
      },
  }};
};

// Records the app results the local app objects report, one line per call.
class RecordingAppCallback : public rux::IAppManagerCallback {
 public:
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  void onAdvertisingResult(int a, int r) override { Rec("adv " + std::to_string(a) + " " + std::to_string(r)); }
  void onDiscoveryResult(int a, int r) override { Rec("disc " + std::to_string(a) + " " + std::to_string(r)); }
  // info must not be null. App 3, endpoint 7, name "peer", data {0x61}, discType 64 and
  // verifyStatus 1 give "found 3 7 peer 61 disc=64 verify=1"; empty data leaves two spaces before
  // "disc=".
  void onEndpointFound(int a, int e, const rux::AppEndPointInfo* info, const std::vector<uint8_t>& data) override {
    Rec("found " + std::to_string(a) + " " + std::to_string(e) + " " + info->name + " " +
        FakeGovernor::Hex(std::string(data.begin(), data.end())) + " disc=" + std::to_string(info->discType) +
        " verify=" + std::to_string(info->verifyStatus));
  }
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, std::string, const std::string&) override {}
  void onConnectionInitiated(int, int, const rux::AppEndPointInfo*, int, const rux::AppConnectionInfo*, std::string,
                             const std::string&) override {}
  void onConnectionResult(int a, int e, const rux::AppEndPointInfo*, int r) override {
    Rec("result " + std::to_string(a) + " " + std::to_string(e) + " " + std::to_string(r));
  }
  void onConnectionResult(int a, int e, const rux::AppEndPointInfo* info, int level, const rux::AppConnectionInfo*,
                          int r) override {
    // The level suffix tells this overload from the shorter one, and " info" appears only for a
    // non-null pointer: "result 3 7 0 level 2 info".
    Rec("result " + std::to_string(a) + " " + std::to_string(e) + " " + std::to_string(r) + " level " +
        std::to_string(level) + (info ? " info" : ""));
  }
  void onDisconnection(int, int) override {}
  void onDisconnection(int, int, int) override {}
  void onPayloadSentResult(int a, int e, int r) override {
    Rec("sent " + std::to_string(a) + " " + std::to_string(e) + " " + std::to_string(r));
  }
  void onPayloadReceived(int, int, const std::vector<uint8_t>&) override {}
  void onEndpointLost(int a, int e, const rux::AppEndPointInfo* info) override {
    Rec("lost " + std::to_string(a) + " " + std::to_string(e) + " " + info->name);
  }
  void onInviteConnection(int, int, const std::string&) override {}
  void onInvitationAccepted(int, int, const rux::AppEndPointInfo*, const std::vector<uint8_t>&) override {}
  void onOobInfoCreatedResult(int, int, const std::string&) override {}

 private:
  void Rec(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct SilentInnerCallback : rux::IAppManagerInnerCallback {
  void OnAdvertisingRequestUpdated(uint16_t, uint32_t, uint32_t) override {}
  void OnDiscoveringRequestUpdated(uint16_t, uint32_t) override {}
};
