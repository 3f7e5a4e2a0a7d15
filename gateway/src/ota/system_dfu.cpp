#include "ota/system_dfu.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "components/base/command_runner.h"
#include "components/base/logger.h"
#include "contracts/result_code.h"
#include "ota/ota_net.h"
#include "ota/zigbee_ota.h"

namespace velk {

using json = nlohmann::json;

namespace {

bool DfuFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string failureText(int code) {
  return "failed|" + std::to_string(code) + "|" + ErrorCodeToString(code);
}

}  // namespace

// Carries one installation's reports, tagged with its generation, to the loop thread.
class SystemDfu::InstallReport : public InstallEvent {
 public:
  InstallReport(std::weak_ptr<SystemDfu> dfu, std::weak_ptr<event_cpp::Loop> loop, unsigned generation)
      : dfu_(std::move(dfu)), loop_(std::move(loop)), generation_(generation) {}
  void onInstallProgress(uint8_t progress, bool ok) override {
    std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
    if (!loop) return;
    std::weak_ptr<SystemDfu> dfu = dfu_;
    unsigned generation = generation_;
    loop->runInLoop([dfu, generation, progress, ok] {
      if (auto self = dfu.lock()) self->onInstallReport(generation, progress, ok);
    });
  }

 private:
  std::weak_ptr<SystemDfu> dfu_;
  std::weak_ptr<event_cpp::Loop> loop_;
  unsigned generation_;
};

SystemDfu::SystemDfu(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop, SystemDfuOptions options)
    : sender_(std::move(sender)),
      workDir_(options.install.paths.firmwareDir()),
      loop_(loop),
      options_(std::move(options)),
      delayed_(std::make_shared<DelayedCalls>(loop)) {
  options_.install.delayed = delayed_;
}

SystemDfu::~SystemDfu() {
  if (task_) task_->cancel();
}

void SystemDfu::startRecovery() {
  std::shared_ptr<thread_pool::ThreadPool> pool = options_.pool.lock();
  if (!pool) return;
  std::weak_ptr<SystemDfu> weak = shared_from_this();
  pool->execute(
      [weak] {
        if (auto self = weak.lock()) self->bleRecovery();
      },
      0);
}

void SystemDfu::bleRecovery() {
  const OtaPaths& paths = options_.install.paths;
  const std::string script = options_.install.bleScriptDir + "/ble_fw_boot.sh";
  struct Step {
    std::string image;
    const char* line;
    const char* which;
  };
  const Step steps[] = {
      {paths.bleBootImage(), "check ble boot firmware is exist, then will reupdate again.", "0"},
      {paths.bleAppImage(), "check ble app firmware is exist, then will reupdate again.", "1"},
  };
  auto& runner = util::CommandRunner::get();
  for (const Step& s : steps) {
    if (!DfuFileExists(s.image)) continue;
    runner.run({"killall", "procguard.sh"});
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.install.pauseMillis));
    runner.run({"killall", "ncp_bt_host"});
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.install.pauseMillis));
    VLOGD("%s", s.line);
    runner.run({script, options_.install.bleSerial, s.image, "100", s.which});
  }
}

bool SystemDfu::initialize(int id, const std::string& fileMd5, uint8_t mode) {
  if (phase_ == 1 && mode == 2 && task_) {
    task_->cancel();
    // Released on a later loop turn, in case this runs inside one of its callbacks.
    std::shared_ptr<HttpsDownload> old = std::move(task_);
    if (auto loop = loop_.lock()) loop->runInLoop([old] {});
    progress_ = 0;
    state_ = kStateIdle;
    lastProgress_ = -1;
    phase_ = 0;
    VLOGW("force cancel download!!!");
  }
  if (state_ != kStateIdle && mode != 2) {
    VLOGW("ota is not idle, current state: %s", stateName(state_).c_str());
    reportOTAState(id, kStateFailed, kRefusedCode);
    respResult(id, kRefusedCode);
    VLOGW("return false in initialize!");
    return false;
  }
  if (phase_ == 4 && mode == 2) {
    VLOGW("installing, don't support force dfu");
    reportOTAState(id, kStateFailed, kRefusedCode);
    respResult(id, kRefusedCode);
    return false;
  }
  fileMd5_ = fileMd5;
  mode_ = mode;
  requestId_ = id;
  return true;
}

void SystemDfu::start(const std::string& appUrl) {
  if (mode_ == 0) {
    sendLocalStatus("state_ota", true);
  } else {
    util::CommandRunner::get().run({"touch", options_.install.paths.silentMarker()});
  }
  workDir_ = options_.install.paths.firmwareDir();
  setCurrentState(kStateDownloading, 0);
  if (!startDownload(appUrl, workDir_, kPackageName)) {
    // Without a package file nothing would ever end this update: fail it now.
    setCurrentState(kStateFailed, kOtaDownError);
    respResult(requestId_, kOtaDownError);
    return;
  }
  respResult(requestId_, 0);
}

bool SystemDfu::startDownload(const std::string& url, const std::string& dir, const std::string& name) {
  util::CommandRunner::get().run({"touch", options_.install.paths.otaMarker()});
  const std::string path = dir + name;
  if (access(path.c_str(), R_OK | W_OK) == 0) {
    if (remove(path.c_str()) == 0) {
      VLOGD("remove the old file %s succeed!", path.c_str());
    } else {
      VLOGW("remove the old file %s failed!", path.c_str());
    }
  }
  if (task_) {
    task_->cancel();
    std::shared_ptr<HttpsDownload> old = std::move(task_);
    if (auto loop = loop_.lock()) loop->runInLoop([old] {});
  }
  const OtaNetApi* net = OtaNet();
  if (net == nullptr) return false;
  task_ = net->newDownload(loop_, options_.downloadRetries, options_.stallSeconds);
  task_->setCaBundle(options_.caBundle);
  std::weak_ptr<SystemDfu> weak = shared_from_this();
  task_->setProgressCallback([weak](uint8_t percent) {
    if (auto self = weak.lock()) self->onDownloadProgress(percent);
  });
  task_->setFinishCallback([weak](int code) {
    if (auto self = weak.lock()) self->onDownloadFinished(code);
  });
  if (!task_->perform(url, dir, name)) {
    task_.reset();
    return false;
  }
  return true;
}

void SystemDfu::onDownloadProgress(uint8_t percent) {
  const uint8_t p = static_cast<uint8_t>(percent * 0.5);
  if (p % 5 == 0) setOTAProgress(p);
}

void SystemDfu::setOTAProgress(int p) {
  if (p > 100 || p < lastProgress_) {
    VLOGW("invalid percentage: %d", p);
    return;
  }
  if (p == lastProgress_) return;
  VLOGD("download progress: %d", p);
  progress_ = p;
  reportOTAProgress(p);
  if (lastProgress_ < 50) phase_ = p == 50 ? 4 : 1;
  if (p == 100) {
    std::weak_ptr<SystemDfu> weak = shared_from_this();
    const int states[] = {kStateDownloaded, kStateInstalling, kStateInstalled};
    const unsigned delays[] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
      const int s = states[i];
      delayed_->afterMillis(millis(delays[i]), [weak, s] {
        if (auto self = weak.lock()) self->setCurrentState(s, 0);
      });
    }
  }
  lastProgress_ = p;
}

void SystemDfu::setCurrentState(int state, int code) {
  VLOGD("new state : %s", stateName(state).c_str());
  state_ = state;
  std::weak_ptr<SystemDfu> weak = shared_from_this();
  if (state == kStateIdle) {
    delayed_->afterMillis(millis(5), [weak, code] {
      if (auto self = weak.lock()) self->reportOTAState(self->requestId_, kStateIdle, code);
    });
    return;
  }
  reportOTAState(requestId_, state, code);
  if (state == kStateFailed) {
    sendLocalStatus("ota_failed", true);
    if (auto loop = loop_.lock()) {
      loop->runInLoop([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setCurrentState(kStateIdle, 0);
        self->progress_ = 0;
        self->lastProgress_ = 0;
        self->phase_ = 0;
      });
    }
  }
}

void SystemDfu::reportOTAState(int id, int state, int code) {
  const std::string text = state == kStateFailed ? failureText(code) : stateName(state);
  sendMessage(json{{"id", id}, {"method", "props"}, {"params", {{"ota_state", text}}}}, false);
  if (state == kStateInstalled && !loop_.expired()) {
    std::weak_ptr<event_cpp::Loop> loop = loop_;
    delayed_->afterMillis(millis(1), [loop] {
      if (auto l = loop.lock()) {
        l->runInLoop([] {
          VLOGI("upgrade success, then will reboot... bye~");
          RebootDevice();
        });
      }
    });
  }
}

void SystemDfu::reportOTAProgress(int progress) {
  sendMessage(json{{"id", requestId_}, {"method", "props"}, {"params", {{"ota_progress", progress}}}}, false);
}

void SystemDfu::respResult(int id, int code) {
  json msg{{"id", id}};
  if (code == 0) {
    msg["result"] = json::array({"ok"});
  } else if (code == kRefusedCode) {
    msg["result"] = json::array({"busy"});
  } else {
    msg["error"] = json{{"code", code}, {"message", ErrorCodeToString(code)}};
  }
  sendMessage(msg, false);
}

void SystemDfu::respOTAState(int id) {
  sendMessage(json{{"id", id}, {"result", json::array({stateName(state_)})}}, false);
}

void SystemDfu::respOTAProgress(int id) {
  sendMessage(json{{"id", id}, {"result", json::array({progress_})}}, false);
}

void SystemDfu::sendEvent(const std::string& name, const std::string& text) {
  sendMessage(json{{"id", newMessageId()}, {"method", "event." + name}, {"params", json::array({text})}}, false);
}

void SystemDfu::sendLocalStatus(const std::string& text, bool given) {
  sendMessage(json{{"id", newMessageId()}, {"_to", 1}, {"method", "local.status"},
                   {"params", given ? text : std::string("ota_failed")}},
              true);
}

void SystemDfu::sendMessage(const json& msg, bool immediate) {
  if (auto sender = sender_.lock()) sender->send(msg, immediate);
}

int SystemDfu::newMessageId() {
  auto sender = sender_.lock();
  return sender ? sender->nextId() : 0;
}

void SystemDfu::onDownloadFinished(int code) {
  // The task is inside its own callback: release it on a later loop turn.
  std::shared_ptr<HttpsDownload> done = std::move(task_);
  if (auto loop = loop_.lock()) loop->runInLoop([done] {});
  if (code != 0) {
    setCurrentState(kStateFailed, code);
    return;
  }
  std::shared_ptr<thread_pool::ThreadPool> pool = options_.pool.lock();
  if (!pool) {
    setCurrentState(kStateFailed, kOtaInstallError);
    return;
  }
  const unsigned generation = ++generation_;
  std::weak_ptr<SystemDfu> weak = shared_from_this();
  const std::string md5 = fileMd5_;
  pool->execute(
      [weak, generation, md5] {
        if (auto self = weak.lock()) self->startUnpackage(generation, md5);
      },
      0);
}

void SystemDfu::startUnpackage(unsigned generation, const std::string& md5) {
  const std::string package = workDir_ + kPackageName;
  // A package that is not the one the request named is never opened by the installer.
  const OtaNetApi* net = OtaNet();
  if (net == nullptr || !net->packageMd5Matches(package, md5)) {
    VLOGW("package md5 mismatch, expected %s, got %s", md5.c_str(), net ? net->fileMd5Hex(package).c_str() : "");
    remove(package.c_str());
    std::weak_ptr<SystemDfu> weak = shared_from_this();
    if (auto loop = loop_.lock()) {
      loop->runInLoop([weak, generation] {
        if (auto self = weak.lock()) self->onPackageRejected(generation);
      });
    }
    return;
  }
  VLOGD("start unpackage and install...");
  auto report = std::make_shared<InstallReport>(shared_from_this(), loop_, generation);
  InstallerOptions install = options_.install;
  std::weak_ptr<event_cpp::Loop> loop = loop_;
  std::weak_ptr<OtaDeviceLink> devices = options_.devices;
  const unsigned pollMillis = options_.zigbeePollMillis;
  const int maxPolls = options_.zigbeeMaxPolls;
  install.updateZigbee = [loop, devices, pollMillis, maxPolls](const std::string& image, int version) {
    ZigbeeOta ota(ZigbeeOta::kCoordinatorDid, loop, devices);
    ota.initialize(image, version);
    const bool ok = ota.startOta(pollMillis, maxPolls);
    ota.clearCallbacks();
    return ok;
  };
  Installer installer(package, report, install);
  installer.start();
}

void SystemDfu::onInstallProgress(uint8_t progress, bool ok) {
  // Reports without a generation belong to the newest installation.
  std::weak_ptr<SystemDfu> weak = shared_from_this();
  const unsigned generation = generation_;
  if (auto loop = loop_.lock()) {
    loop->runInLoop([weak, generation, progress, ok] {
      if (auto self = weak.lock()) self->onInstallReport(generation, progress, ok);
    });
  }
}

void SystemDfu::onInstallReport(unsigned generation, uint8_t progress, bool ok) {
  if (generation != generation_ || generation == failedGeneration_) {
    VLOGW("drop install report %d of an ended installation", progress);
    return;
  }
  if (ok) {
    setOTAProgress(progress);
    return;
  }
  failedGeneration_ = generation;
  setCurrentState(kStateFailed, kOtaInstallError);
  sendEvent("ota_install_err", "install error");
  setCurrentState(kStateIdle, 0);
}

void SystemDfu::onPackageRejected(unsigned generation) {
  if (generation != generation_ || generation == failedGeneration_) return;
  failedGeneration_ = generation;
  setCurrentState(kStateFailed, kOtaDownError);
}

void SystemDfu::stop() { VLOGW("!!! Undo !!!"); }
void SystemDfu::cleanup() { VLOGW("!!! Undo !!!"); }
void SystemDfu::onCloudConnected() { VLOGW("!!! Undo !!!"); }

}  // namespace velk
