// Firmware update of one Zigbee sub-device at a time on the cloud's request ("hoVO.subdev_ota"):
// downloads the device's Zigbee OTA image into the Zigbee host's OTA folder (0..20 %), repairs its
// size field when the file carries bytes behind the image, has the Zigbee controller serve it to
// the device and follows the device's progress (20..100 %), reporting each state to the cloud as
// "_sync.subdev_ota_info". Requests, download callbacks and reports run on the loop thread; the
// install step runs on a worker and posts every state change to the loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "contracts/isender.h"
#include "ota/https_download.h"
#include "ota/installer.h"
#include "ota/ota_device_link.h"
#include "ota/ota_state.h"
#include "ota/run_after.h"

namespace velk {

struct SubdevDfuOptions {
  std::weak_ptr<thread_pool::ThreadPool> pool;
  std::weak_ptr<OtaDeviceLink> devices;
  OtaPaths paths;
  std::string caBundle = HttpsDownload::kDefaultCaBundle;
  int downloadRetries = 2;
  int stallSeconds = HttpsDownload::kStallSeconds;
  unsigned secondMillis = 1000;        // length of the "second" of the fixed state delays
  unsigned pollMillis = 1000;          // device progress poll period
  unsigned stallLimitSeconds = 2400;   // no device progress for this long fails the install
  unsigned keepAliveSeconds = 30;      // the state is re-reported this often while installing
};

class SubdevDfu : public std::enable_shared_from_this<SubdevDfu> {
 public:
  static constexpr const char* kImageName = "subdev_firmware.ota";

  SubdevDfu(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop, SubdevDfuOptions options);
  ~SubdevDfu();

  // 1 when the request is accepted, 0 when refused (reported and answered busy).
  int initialize(int id, const std::string& did);
  void start(const std::string& url);
  void stop();
  void cleanup();

  int state() const { return state_; }
  int progress() const { return progress_; }
  std::string imagePath() const { return options_.paths.zigbeeOtaDir() + kImageName; }
  // The download task's end: result 0 starts the install step (public for tests).
  void onDownloadFinished(int result);

 private:
  void setCurrentState(int state, int code);
  void setOTAProgress(int percent);
  void startInstall();
  void reportOTAState(int state, int code, const std::string& did);
  void reply(int id, int code);
  void post(std::function<void(SubdevDfu&)> fn);
  void finishFailed(int code);
  unsigned millis(unsigned seconds) const { return seconds * options_.secondMillis; }

  std::weak_ptr<ISender> sender_;
  int state_ = kStateIdle;
  int progress_ = 0;
  int lastProgress_ = 0;
  int requestId_ = 0;
  std::string deviceId_;
  int taskId_ = -1;
  std::atomic<bool> installing_{false};
  std::shared_ptr<HttpsDownload> task_;
  std::weak_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> keepAlive_;
  SubdevDfuOptions options_;
  std::shared_ptr<DelayedCalls> delayed_;
};

// The Zigbee id for a device id from the cloud: a Zigbee id ("velk." and hex digits) as it is, a
// numeric cloud id through the device model, anything else "".
std::string ResolveZigbeeDid(const std::string& did, OtaDeviceLink* devices);

}  // namespace velk
