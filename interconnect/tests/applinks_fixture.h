// The Wi-Fi links of one local app client over the fakes of applinks_fakes.h, with the App Thread
// and the Connection Thread run by hand: a link's callbacks hop onto them and run only when a test
// says so. Every log line of a test is checked at its end for the passphrase it used (secret_).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "applinks_fakes.h"
#include "base/threading/thread_manager.h"
#include "log_sink.h"

namespace applinks_test {

class LinksFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& threads = base::threading::CThreadManager::GetInstance();
    threads.SetManualThreads({base::threading::kAppThread, base::threading::kConnectionThread});
    threads.Init();
  }
  void SetUp() override {
    owner_.app.appId_ = 1;
    server_ = owner_.AddServer(kPeer);
    links_ = std::make_shared<rux::AppWifiLinks>(&owner_, &conn_, &invites_);
    links_->SetSleep([this](int ms) { slept_.push_back(ms); });
    conn_.info.link_type = 1;
  }
  void TearDown() override {
    links_.reset();
    RunConnectionThread();
    RunAppThread();
    for (const auto& l : log_.lines()) {
      EXPECT_EQ(l.text.find(secret_), std::string::npos) << l.text;
    }
  }
  static size_t RunAppThread() {
    return base::threading::CThreadManager::GetInstance().RunPending(base::threading::kAppThread);
  }
  static size_t RunConnectionThread() {
    return base::threading::CThreadManager::GetInstance().RunPending(base::threading::kConnectionThread);
  }

  LogSink log_;
  FakeConnection conn_;
  FakeOwner owner_;
  NoInvites invites_;
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<rux::AppWifiLinks> links_;
  std::vector<int> slept_;
  std::string secret_ = "a passphrase no test uses";
};

}  // namespace applinks_test
