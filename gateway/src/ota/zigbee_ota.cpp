/*
 * Sends an OTA command through the device model and tracks its outcome in one shared atomic
 * number. Calls on the link go through post(), which runs them on the loop thread, while the
 * callbacks store progress or a final code that startOta() polls from another thread. initialize()
 * has to come before either startOta(), since it sets the path and version the command carries and
 * installs the callbacks.
 */
#include "ota/zigbee_ota.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "components/base/command_runner.h"
#include "components/base/logger.h"

namespace velk {

ZigbeeOta::ZigbeeOta(const std::string& deviceId, std::weak_ptr<event_cpp::Loop> loop,
                     std::weak_ptr<OtaDeviceLink> link)
    : deviceId_(deviceId), loop_(std::move(loop)), link_(std::move(link)) {}

ZigbeeOta::~ZigbeeOta() = default;

// True means that fn ran or was queued, not that it took effect: the link is locked again when the
// work runs, and fn is dropped if it has gone by then.
bool ZigbeeOta::post(std::function<void(OtaDeviceLink&)> fn) {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  if (!loop || link_.expired()) return false;
  std::weak_ptr<OtaDeviceLink> weak = link_;
  auto run = [weak, fn] {
    if (auto link = weak.lock()) fn(*link);
  };
  if (loop->isInLoopThread()) {
    run();
  } else {
    loop->runInLoop(run);
  }
  return true;
}

void ZigbeeOta::initialize(const std::string& imagePath, int version) {
  imagePath_ = imagePath;
  version_ = version;
  // The callbacks hold the shared progress, never this object, so a late report is harmless.
  std::shared_ptr<Shared> state = state_;
  const std::string did = deviceId_;
  post([state, did](OtaDeviceLink& link) {
    // Clamping keeps a progress report apart from the end codes: 150 is stored as 100, not read as
    // success, and -5 as 0, not as failure.
    link.setOtaProgressCallback([state](int v) { state->progress.store(std::min(100, std::max(0, v))); });
    link.setOtaResultCallback([state](int v) { state->progress.store(v == 0 ? kSucceeded : kFailed); });
    link.setOtaDevice(did);
  });
  VLOGI("zigbee firmware path:%s, version %d", imagePath.c_str(), version);
}

nlohmann::json ZigbeeOta::commandValue() const {
  return nlohmann::json{{"file_name", imagePath_}, {"version", std::to_string(version_)}};
}

void ZigbeeOta::sendCommand(const std::string& did) {
  std::shared_ptr<Shared> state = state_;
  nlohmann::json value = commandValue();
  const bool sent = post([state, did, value](OtaDeviceLink& link) {
    // A zero code leaves progress alone, because it answers the write and not the transfer.
    link.writeResource(did, kOtaResource, value, [state](int code) {
      if (code != 0) {
        VLOGW("ota command answered %d", code);
        state->progress.store(kFailed);
      }
    });
  });
  if (!sent) {
    // Nobody could carry the command: fail now instead of waiting out every poll.
    VLOGW("no device model for the ota command");
    state->progress.store(kFailed);
  }
}

bool ZigbeeOta::startOta(unsigned pollMillis, int maxPolls) {
  sendCommand(kCoordinatorDid);
  // Progress is checked before each sleep, so the defaults of 300 polls and 1000 ms give up after
  // 299 sleeps, about five minutes.
  for (int poll = 1;; ++poll) {
    const int p = state_->progress.load();
    if (p > 100) return true;
    if (p < 0 || poll >= maxPolls) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMillis));
  }
}

void ZigbeeOta::startOta(const std::string& zigbeeDid) { sendCommand(zigbeeDid); }

void ZigbeeOta::clearCallbacks() {
  post([](OtaDeviceLink& link) {
    link.setOtaProgressCallback(nullptr);
    link.setOtaResultCallback(nullptr);
    link.setOtaDevice("");
  });
}

void RebootDevice() { util::CommandRunner::get().run({"reboot"}); }

}  // namespace velk
