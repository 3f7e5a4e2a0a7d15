#include "ota/subdev_dfu.h"

#include <stdio.h>

#include <chrono>
#include <cctype>
#include <future>
#include <thread>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "ota/ota_net.h"
#include "ota/zigbee_image.h"
#include "ota/zigbee_ota.h"

namespace velk {

using json = nlohmann::json;

std::string ResolveZigbeeDid(const std::string& did, OtaDeviceLink* devices) {
  switch (GetDidType(did)) {
    case 1:
      return did;
    case 2:
      return devices ? devices->getDidByCloudDid(did) : std::string();
    default:
      return std::string();
  }
}

SubdevDfu::SubdevDfu(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop, SubdevDfuOptions options)
    : sender_(std::move(sender)),
      loop_(loop),
      options_(std::move(options)),
      delayed_(std::make_shared<DelayedCalls>(loop)) {}

SubdevDfu::~SubdevDfu() {
  installing_ = false;
  if (task_) task_->cancel();
}

void SubdevDfu::post(std::function<void(SubdevDfu&)> fn) {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  if (!loop) return;
  std::weak_ptr<SubdevDfu> weak = shared_from_this();
  loop->runInLoop([weak, fn] {
    if (auto self = weak.lock()) fn(*self);
  });
}

int SubdevDfu::initialize(int id, const std::string& did) {
  if (state_ != kStateIdle) {
    VLOGW("ota is not idle, current state: %s", stateName(state_).c_str());
    reportOTAState(kStateFailed, kOtaCancel, did);
    reply(id, kOtaBusy);
    return 0;
  }
  progress_ = 0;
  lastProgress_ = 0;
  requestId_ = id;
  deviceId_ = did;
  return 1;
}

void SubdevDfu::start(const std::string& url) {
  if (state_ != kStateIdle) {
    VLOGW("ota is not idle, current state: %s", stateName(state_).c_str());
    return;
  }
  VLOGI("subdev firmware file wiil be downloaded at %s", options_.paths.zigbeeOtaDir().c_str());
  setCurrentState(kStateDownloading, 0);
  const OtaNetApi* net = OtaNet();
  if (net != nullptr) task_ = net->newDownload(loop_, options_.downloadRetries, options_.stallSeconds);
  if (!task_) {
    reply(requestId_, kOtaDownError);
    finishFailed(kOtaDownError);
    return;
  }
  task_->setCaBundle(options_.caBundle);
  std::weak_ptr<SubdevDfu> weak = shared_from_this();
  task_->setProgressCallback([weak](uint8_t p) {
    if (auto self = weak.lock()) self->setOTAProgress(static_cast<int>(p * 0.2));
  });
  task_->setFinishCallback([weak](int code) {
    if (auto self = weak.lock()) self->onDownloadFinished(code);
  });
  if (!task_->perform(url, options_.paths.zigbeeOtaDir(), kImageName)) {
    // Without an image file nothing would ever end this update: fail it now.
    task_.reset();
    reply(requestId_, kOtaDownError);
    finishFailed(kOtaDownError);
    return;
  }
  reply(requestId_, 0);
}

void SubdevDfu::finishFailed(int code) {
  setCurrentState(kStateFailed, code);
  setCurrentState(kStateIdle, 0);
}

void SubdevDfu::stop() {
  installing_ = false;
  std::shared_ptr<thread_pool::ThreadPool> pool = options_.pool.lock();
  if (!pool || taskId_ < 0) return;
  switch (pool->cancel(taskId_)) {
    case 2:
      VLOGI("thread: %d is working.", taskId_);
      break;
    case 1:
      VLOGI("can not find thread task id: %d.", taskId_);
      break;
    default:
      VLOGI("cancel task id: %d", taskId_);
      break;
  }
}

void SubdevDfu::cleanup() { VLOGW("!!! Undo !!!"); }

void SubdevDfu::setCurrentState(int state, int code) {
  VLOGD("new state : %s", stateName(state).c_str());
  state_ = state;
  if (state != kStateIdle) {
    reportOTAState(state, code, "");
    return;
  }
  std::weak_ptr<SubdevDfu> weak = shared_from_this();
  delayed_->afterMillis(millis(3), [weak, code] {
    if (auto self = weak.lock()) self->reportOTAState(kStateIdle, code, "");
  });
}

void SubdevDfu::setOTAProgress(int percent) {
  if (percent > 100 || percent < lastProgress_) {
    VLOGW("invalid percentage: %d", percent);
    return;
  }
  if (percent == lastProgress_) return;
  progress_ = percent;
  if (percent < 95) setCurrentState(kStateDownloading, 0);
  std::weak_ptr<SubdevDfu> weak = shared_from_this();
  auto later = [this, weak](unsigned ms, int state) {
    delayed_->afterMillis(ms, [weak, state] {
      if (auto self = weak.lock()) self->setCurrentState(state, 0);
    });
  };
  if (lastProgress_ < 95 && percent >= 95) {
    later(millis(1), kStateDownloaded);
    later(millis(2), kStateInstalling);
  }
  if (percent == 100) {
    // One millisecond behind "installing", which shares its delay, so the order is fixed.
    later(millis(2) + 1, kStateInstalled);
    later(millis(3), kStateIdle);
  }
  lastProgress_ = percent;
}

void SubdevDfu::onDownloadFinished(int result) {
  std::shared_ptr<HttpsDownload> done = std::move(task_);
  if (auto loop = loop_.lock()) loop->runInLoop([done] {});
  if (result != 0) {
    finishFailed(kOtaDownError);
    return;
  }
  std::shared_ptr<thread_pool::ThreadPool> pool = options_.pool.lock();
  if (!pool) {
    finishFailed(kOtaInstallError);
    return;
  }
  std::weak_ptr<SubdevDfu> weak = shared_from_this();
  taskId_ = pool->execute(
      [weak] {
        if (auto self = weak.lock()) self->startInstall();
      },
      0);
}

void SubdevDfu::startInstall() {
  const std::string image = imagePath();
  uint32_t version = 0;
  const eImageRepair repair = RepairZigbeeImage(image, &version);
  auto fail = [this, &image](int code) {
    post([code](SubdevDfu& self) {
      self.finishFailed(code);
    });
    remove(image.c_str());
  };
  if (repair == kImageShort || repair == kImageUnreadable) {
    VLOGE("subdevice image %s cannot be served", image.c_str());
    fail(kOtaInstallError);
    return;
  }
  ZigbeeOta ota(deviceId_, loop_, options_.devices);
  ota.initialize(image, static_cast<int>(version));
  // The device model is read on the loop thread; the worker waits for the answer.
  std::string zigbeeDid;
  {
    std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
    if (loop) {
      auto promise = std::make_shared<std::promise<std::string>>();
      std::future<std::string> answer = promise->get_future();
      std::weak_ptr<OtaDeviceLink> weakDevices = options_.devices;
      const std::string did = deviceId_;
      loop->runInLoop([promise, weakDevices, did] {
        auto d = weakDevices.lock();
        promise->set_value(ResolveZigbeeDid(did, d.get()));
      });
      if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) zigbeeDid = answer.get();
    }
  }
  if (zigbeeDid.empty()) {
    VLOGE("subdevice not found!");
    ota.clearCallbacks();
    fail(kOtaInstallError);
    return;
  }
  ota.startOta(zigbeeDid);
  installing_ = true;
  if (loop_.expired()) {
    ota.clearCallbacks();
    return;
  }
  post([](SubdevDfu& self) {
    std::shared_ptr<event_cpp::Loop> loop = self.loop_.lock();
    if (!loop) return;
    if (!self.keepAlive_) {
      self.keepAlive_.reset(loop->newTimerEvent());
      self.keepAlive_->initialize({static_cast<time_t>(self.options_.keepAliveSeconds), 0}, false);
      SubdevDfu* raw = &self;
      self.keepAlive_->setCallback([raw] { raw->setCurrentState(raw->state_, 0); });
    }
    self.keepAlive_->enable();
  });

  int last = 20;
  int64_t lastChange = Clock::get().monotonicMs();
  bool failed = false;
  while (installing_) {
    const int q = ota.progress();
    if (q < 0) {
      VLOGE("zigbee ota progress: %d, subdev ota install error!!!", q);
      failed = true;
      break;
    }
    if (q != last) {
      const int overall = static_cast<int>(q * 0.8 + 20);
      post([overall](SubdevDfu& self) {
        if (self.keepAlive_) self.keepAlive_->disable();
        self.setOTAProgress(overall);
      });
      if (q > 100) break;
      last = q;
      lastChange = Clock::get().monotonicMs();
    } else if (Clock::get().monotonicMs() - lastChange > static_cast<int64_t>(options_.stallLimitSeconds) * 1000) {
      VLOGE("no progress from the device for %u s", options_.stallLimitSeconds);
      failed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.pollMillis));
  }
  ota.clearCallbacks();
  installing_ = false;
  post([failed](SubdevDfu& self) {
    if (self.keepAlive_) self.keepAlive_->disable();
    if (failed) self.setCurrentState(kStateFailed, kOtaInstallError);
    self.setCurrentState(kStateIdle, 0);
  });
  remove(image.c_str());
}

void SubdevDfu::reportOTAState(int state, int code, const std::string& did) {
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  json params{{"did", did.empty() ? deviceId_ : did}};
  if (state == kStateFailed) {
    params["ota_state"] = "failed|" + std::to_string(code) + "|" + resultText(code);
  } else {
    params["ota_state"] = stateName(state);
    params["ota_progress"] = (state == kStateIdle || state == kStateBusy) ? 101 : progress_;
  }
  if (state == kStateInstalled) VLOGI("subdevice update success.");
  sender->send(json{{"id", sender->nextId()}, {"method", "_sync.subdev_ota_info"}, {"params", params}}, false);
}

void SubdevDfu::reply(int id, int code) {
  std::shared_ptr<ISender> sender = sender_.lock();
  if (!sender) return;
  if (code == 0) {
    sender->send(json{{"id", id}, {"result", "ok"}}, false);
  } else {
    sender->send(json{{"id", id}, {"error", {{"code", code}, {"message", resultText(code)}}}}, false);
  }
}

}  // namespace velk
