// Sends one gateway heartbeat the way the maintenance tick does, through a device manager with a
// thread pool and a sender that prints what leaves, for the black-box test of the status readers
// inside a namespace (stub wpa_cli first on PATH, a setup-code file, a stand-in wlan0). Prints the
// message as one JSON line on standard output and exits 0, or exits 1 when nothing was sent within
// five seconds; the readers' log lines go to standard error, coloured only on a terminal.
//   tirrow_heartbeat_driver CONFIG_DIR STORAGE_DIR
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "contracts/config_read.h"
#include "contracts/isender.h"
#include "device/device_manager.h"

namespace {

using json = nlohmann::json;

class Dirs final : public velk::iConfigRead {
 public:
  Dirs(std::string config, std::string storage) : config_(std::move(config)), storage_(std::move(storage)) {}
  std::string getStorageDir() override { return storage_; }
  bool isBackground() override { return false; }
  std::string getConfigDir() override { return config_; }
  int getLogLevel() override { return 4; }
  std::string getPidFile() override { return ""; }

 private:
  std::string config_;
  std::string storage_;
};

class PrintingSender : public velk::ISender {
 public:
  explicit PrintingSender(velk::event_cpp::Loop* loop) : loop_(loop) {}
  void sendRequest(const json&, ResponseCallback, int, bool) override {}
  void send(const json& msg, bool local) override {
    if (local || msg.value("method", "") != "event.gw.heartbeat") return;
    std::printf("%s\n", msg.dump().c_str());
    std::fflush(stdout);
    sent = true;
    loop_->exit({0, 0});
  }
  void requestInstallCode(const std::string&, ReqInstallCodeRspCallback) override {}
  int nextId() override { return ++id_; }
  void sendResponse(int, int, int, const char*) override {}
  bool handleGeneralRsp(int, const json&, std::string&) override { return true; }
  void reportDevJoinFail() override {}
  void reportGatewayProperty(const std::string&, const json&) override {}
  bool sent = false;

 private:
  velk::event_cpp::Loop* loop_;
  int id_ = 100;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONFIG_DIR STORAGE_DIR\n", argv[0]);
    return 2;
  }
  logger_t* log = logger_instance();
  logger_set_output(log, stderr);
  log->colour = isatty(STDERR_FILENO) == 1;
  std::shared_ptr<velk::event_cpp::Loop> loop(velk::event_cpp::Loop::New(velk::event_cpp::kLibeventLoop));
  auto pool = std::make_shared<velk::thread_pool::ThreadPool>(loop.get());
  pool->initialize(1, 1);
  auto config = std::make_shared<Dirs>(argv[1], argv[2]);
  auto sender = std::make_shared<PrintingSender>(loop.get());
  {
    auto manager = std::make_shared<velk::DeviceManager>();
    manager->initialize(loop, std::weak_ptr<velk::ZbMsg>(), config);
    manager->setSender(sender);
    manager->setThreadPool(pool);
    manager->sendHeartbeat();
    loop->exit({5, 0});
    loop->run(true);
    manager->cleanup();
  }
  pool->cleanup();
  return sender->sent ? 0 : 1;
}
