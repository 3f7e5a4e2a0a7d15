// The gateway's own firmware update on the cloud's request ("hoVO.ota"): accepts or refuses the
// request, downloads the package into the firmware folder, hands it to the installer on a worker,
// turns download (0..50) and install (55..100) progress into one percentage, reports states and
// progress to the cloud and reboots once the installation is complete. On start it also finishes
// an interrupted BLE chip update. Loop thread only, except the installer's progress, which is
// posted to the loop. A package whose MD5 differs from the request's "file_md5" fails the update
// with the download error before anything is installed. Once an installation has reported a
// failure, its later progress is ignored, so the cloud never sees "installed" after "failed".
#pragma once

#include <cstdint>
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

struct SystemDfuOptions {
  std::weak_ptr<thread_pool::ThreadPool> pool;
  std::weak_ptr<OtaDeviceLink> devices;
  InstallerOptions install;  // paths, signature check, BLE scripts, pauses
  std::string caBundle = HttpsDownload::kDefaultCaBundle;
  int downloadRetries = 2;
  int stallSeconds = HttpsDownload::kStallSeconds;
  // Length of the "second" of the fixed state, idle and reboot delays (tests shorten it).
  unsigned secondMillis = 1000;
  // Coordinator update: poll period and poll limit.
  unsigned zigbeePollMillis = 1000;
  int zigbeeMaxPolls = 300;
};

class SystemDfu : public InstallEvent, public std::enable_shared_from_this<SystemDfu> {
 public:
  static constexpr int kRefusedCode = -33008;  // the cloud link's "busy"
  static constexpr const char* kPackageName = "firmware_ota.bin";

  SystemDfu(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop, SystemDfuOptions options);
  ~SystemDfu() override;

  // Queues the BLE recovery on the worker pool; call once after construction.
  void startRecovery();

  bool initialize(int id, const std::string& fileMd5, uint8_t mode);
  void start(const std::string& appUrl);
  void respOTAState(int id);
  void respOTAProgress(int id);
  void onInstallProgress(uint8_t progress, bool ok) override;
  void stop();
  void cleanup();
  void onCloudConnected();

  int state() const { return state_; }
  int progress() const { return progress_; }
  // The download task's progress and end: code 0 hands the package to the installer (public for
  // tests).
  void onDownloadProgress(uint8_t percent);
  void onDownloadFinished(int code);

 private:
  class InstallReport;

  bool startDownload(const std::string& url, const std::string& dir, const std::string& name);
  // Worker: checks the package against the request's MD5, then runs the installer.
  void startUnpackage(unsigned generation, const std::string& md5);
  void onPackageRejected(unsigned generation);
  void onInstallReport(unsigned generation, uint8_t progress, bool ok);
  void setOTAProgress(int progress);
  void setCurrentState(int state, int code);
  void reportOTAState(int id, int state, int code);
  void reportOTAProgress(int progress);
  void respResult(int id, int code);
  void sendEvent(const std::string& name, const std::string& text);
  void sendLocalStatus(const std::string& text, bool given);
  void sendMessage(const nlohmann::json& msg, bool immediate);
  int newMessageId();
  void bleRecovery();
  unsigned millis(unsigned seconds) const { return seconds * options_.secondMillis; }

  std::weak_ptr<ISender> sender_;
  int state_ = kStateIdle;
  int phase_ = 0;
  int progress_ = 0;
  int lastProgress_ = -1;
  int requestId_ = 0;
  uint8_t mode_ = 0;
  std::string workDir_;
  std::string fileMd5_;
  std::shared_ptr<HttpsDownload> task_;
  std::weak_ptr<event_cpp::Loop> loop_;
  SystemDfuOptions options_;
  std::shared_ptr<DelayedCalls> delayed_;
  // Installations started; reports of an older one, or of one that failed, are dropped.
  unsigned generation_ = 0;
  unsigned failedGeneration_ = ~0u;
};

}  // namespace velk
