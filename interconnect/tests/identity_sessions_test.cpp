// The device identity's session registry and its own pairing keys, with the device image's
// commands stubbed (testing/rux_stubs) so the identity is built without a cloud; the account
// module's listener hand-off.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "base/threading/thread_manager.h"
#include "identity/account_module.h"
#include "identity/handshake_session.h"
#include "identity/pub_key_util.h"
#include "identity/zeb_identity.h"
#include "log_sink.h"
#include "testing/support/temp_dir.h"

namespace {

class Identity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ruxid");
    std::ofstream(dir_->path() + "/rvget_uid") << "4242\n";
    std::ofstream(dir_->path() + "/rvget_did") << "device-1\n";
    setenv("PATH", (std::string(TESTING_DIR) + "/rux_stubs:" + getenv("PATH")).c_str(), 1);
    setenv("RUX_STUB_CONTROL", dir_->path().c_str(), 1);
  }
  static test_support::TempDir* dir_;
};
test_support::TempDir* Identity::dir_ = nullptr;

}  // namespace

TEST_F(Identity, SessionRegistry) {
  rux::ZebIdentity& id = rux::ZebIdentity::getInstance();
  EXPECT_EQ(id.createSession(2, 1), nullptr);
  auto discovery = id.createSession(rux::ZebIdentity::kDiscoverySession, 3);
  ASSERT_NE(std::dynamic_pointer_cast<rux::DiscoverySession>(discovery), nullptr);
  EXPECT_EQ(discovery->getVerifyType(), 3);
  EXPECT_EQ(id.getSession(discovery->getSessionId()), discovery);

  auto first = id.createSessionWithId("s1", rux::ZebIdentity::kHandShakeSession, 1);
  auto handshake = std::dynamic_pointer_cast<rux::HandShakeSession>(first);
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->getIdentityProvider(), &id);
  // The same id again replaces the registry's entry; the old holder keeps its session.
  auto second = id.createSessionWithId("s1", rux::ZebIdentity::kDiscoverySession, 1);
  EXPECT_EQ(id.getSession("s1"), second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->getSessionId(), "s1");
  EXPECT_EQ(id.removeSession("s1"), 1u);
  EXPECT_EQ(id.removeSession("s1"), 0u);
  EXPECT_EQ(id.getSession("s1"), nullptr);
  id.clear();
  EXPECT_EQ(id.getSession(discovery->getSessionId()), nullptr);
}

// The BasicConn Thread opens and ends handshake sessions and records verdicts while the App Thread
// does the same for the advertising side and an account change refreshes the identity: the
// registry and the verdict table are used from all of them at once (the ThreadSanitizer build
// judges the locks). Every session a thread made is its own until it removes it.
TEST_F(Identity, SessionsAndVerdictsFromSeveralThreadsAtOnce) {
  rux::ZebIdentity& id = rux::ZebIdentity::getInstance();
  std::atomic<int> wrong{0};
  auto user = [&](const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      const std::string sid = prefix + std::to_string(i);
      auto s = id.createSessionWithId(sid, rux::ZebIdentity::kHandShakeSession, i % 2 ? 3 : 1);
      if (!s || id.getSession(sid) != s) ++wrong;
      id.setVerifyStatus(prefix + "id" + std::to_string(i), 1);
      id.verifyDeviceNow(prefix + "id" + std::to_string(i));
      if (id.removeSession(sid) != 1) ++wrong;
    }
  };
  std::thread basicConn(user, "b");
  std::thread app(user, "a");
  for (int i = 0; i < 3; ++i) id.refreshIdentityInfo();
  basicConn.join();
  app.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(id.getSession("b49"), nullptr);
  id.clear();
}

TEST_F(Identity, VerifiedTableKeepsShortIdHashes) {
  rux::ZebIdentity& id = rux::ZebIdentity::getInstance();
  EXPECT_EQ(id.setVerifyStatus("ab", 1), 0);
  EXPECT_EQ(id.verifyDeviceNow("ab"), 0);
  EXPECT_EQ(id.setVerifyStatus("abcdef", 1), 0);
  EXPECT_EQ(id.setVerifyStatus("abcxyz", 2), 1);  // the same first 3 characters
  EXPECT_EQ(id.verifyDeviceNow("abc"), 2);
  id.refreshIdentityInfo();  // the account may have changed: every verdict is dropped
  EXPECT_EQ(id.verifyDeviceNow("abc"), 0);
}

TEST_F(Identity, OwnPairingKeysAgreeWithThePeers) {
  LogSink sink;
  rux::ZebIdentity& id = rux::ZebIdentity::getInstance();
  ASSERT_EQ(id.getPublicKey().size(), 91u);
  EXPECT_EQ(id.getIdHash().size(), 40u);
  std::string peer_pub, peer_priv;
  ASSERT_EQ(rux::GenerateKeyPair(peer_pub, peer_priv), 0);
  const std::string nonce = "12345678", extra = "extra";
  // The connecting side puts its own key first.
  EXPECT_EQ(id.deriveKeyWithPublicKeys(true, nonce, extra, peer_pub),
            rux::keyderive::DeriveKeyWithPublicKeys(peer_priv, peer_pub, false, nonce, extra, id.getPublicKey()));
  EXPECT_EQ(id.deriveKey("i", extra, peer_pub), rux::keyderive::DeriveKey(peer_priv, "i", extra, id.getPublicKey()));
  EXPECT_EQ(id.getDHKey(peer_pub), rux::GetDHKey(id.getPublicKey(), peer_priv));
  EXPECT_EQ(id.deriveKey("i", extra, "junk"), "");
}

// A null listener is refused and leaves the installed one in place: logon and logout still reach it.
TEST(AccountModule, NullListenerIsRefusedAndTheInstalledOneKept) {
  struct Recorder : rux::IZebAccountStateListener {
    void onAccountLogin(const std::string& uid) override { events.push_back("in " + uid); }
    void onAccountLogout(const std::string& uid) override { events.push_back("out " + uid); }
    void onAccountChange(const std::string& from, const std::string& to) override {
      events.push_back("change " + from + " " + to);
    }
    std::vector<std::string> events;
  } recorder;
  LogSink sink;
  rux::AccountModule::getInstance().setAccountStateListener(&recorder);
  rux::AccountModule::getInstance().setAccountStateListener(nullptr);
  EXPECT_TRUE(sink.has(rux::log::kError, "AccountModule", "setAccountStateListener: listener is null"));
  rux::ZebAccountDelegate& delegate = rux::ZebAccountDelegate::getInstance();
  delegate.onLogon("42");
  delegate.onLogon("");  // no uid: nothing to report
  delegate.onLogout();
  delegate.setListener(nullptr);  // the recorder goes out of scope
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"in 42", "out 42"}));
  EXPECT_EQ(sink.count(rux::log::kInfo, "ZebAccountDelegate", "new Account logon"), 2);
  EXPECT_EQ(sink.count(rux::log::kInfo, "ZebAccountDelegate", "one Account logout"), 1);
}

// Static objects are destroyed at exit while a worker may still run: a certificate refresh on the
// IO thread that uses the identity once exit() has begun. The identity outlives it (a use after its
// end is an error the sanitizer build reports, which fails the exit).
namespace {

std::atomic<bool> g_exit_go{false};
std::atomic<bool> g_exit_done{false};

void ExitWhileTheIoThreadUsesTheIdentity() {
  // Registered before the identity is made: runs after what exit() destroys of it.
  std::atexit([] {
    g_exit_go = true;
    for (int i = 0; i < 1000 && !g_exit_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_exit_done) _exit(3);
  });
  base::threading::CThreadManager::GetInstance().Init();
  rux::ZebIdentity::getInstance();
  base::threading::CThreadManager::GetInstance().PostTask(base::threading::kIoThread, [] {
    while (!g_exit_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_exit_done = rux::ZebIdentity::getInstance().getPublicKey().size() == 91;
  });
  std::exit(0);
}

}  // namespace

TEST_F(Identity, AWorkerMayUseTheIdentityWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileTheIoThreadUsesTheIdentity(), ::testing::ExitedWithCode(0), "");
}
