// One HTTPS download into a local file, driven by the application's event loop: libcurl's multi
// interface in its socket-action form tells the task which sockets to watch and when to wake it.
// The task reports each new download percentage once, restarts a transfer whose percentage has
// stopped moving (a limited number of times) and reports the end once as a result code
// (0, kOtaDownError, kOtaDnsError, kOtaConnectError). Only https URLs are fetched, and the server
// must present a certificate that the CA bundle trusts for its host name.
//
// Loop thread only. Users cancel a running transfer before releasing the task, and never release
// it inside its own finish callback (post the release to the loop).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "components/event_cpp/loop.h"
#include "ota/https_download.h"

namespace velk {

class HttpsTask : public HttpsDownload {
 public:
  static constexpr long kConnectTimeoutSeconds = 60;
  static constexpr long kTotalTimeoutSeconds = 900;

  // The loop must exist. `stallSeconds` is the period of the progress watchdog: a transfer whose
  // percentage did not change within two periods is restarted while retries are left.
  HttpsTask(std::weak_ptr<event_cpp::Loop> loop, int retries, int stallSeconds = kStallSeconds);
  ~HttpsTask() override;
  HttpsTask(const HttpsTask&) = delete;
  HttpsTask& operator=(const HttpsTask&) = delete;

  bool initialize();
  void setProgressCallback(ProgressCallback cb) override { progressCallback_ = std::move(cb); }
  void setFinishCallback(FinishCallback cb) override { finishCallback_ = std::move(cb); }
  // Certificates the server's chain must end in.
  void setCaBundle(const std::string& path) override { caBundle_ = path; }

  // Starts fetching url into dir + name (dir made when missing). False when the file cannot be
  // created or libcurl refuses the transfer; nothing is reported then.
  bool perform(const std::string& url, const std::string& dir, const std::string& name) override;
  // Abandons the current transfer; nothing is reported.
  void cancel() override;
  // Restarts the current transfer from the beginning when retries are left.
  void retry();

  // libcurl's socket and timer callbacks (public so tests can drive them as libcurl would).
  int handleSocket(CURL* easy, curl_socket_t s, int what, void* socketData);
  int handleTimer(long timeoutMs);
  // Directions watched on a socket (1 read, 2 write), 0 when not watched.
  int watchedFlags(curl_socket_t s) const;
  // Milliseconds the wake-up timer was last armed for; -1 when disarmed.
  long timerMillis() const { return timerMillis_; }
  int retriesLeft() const { return retriesLeft_; }

  // Maps a libcurl result to the update result codes.
  static int mapResult(CURLcode code);

 private:
  struct Watch {
    std::unique_ptr<event_cpp::FdEvent> event;
    int flags = 0;
  };

  void onTimeout();
  void onSocketEvent(curl_socket_t s, int events);
  void onProgressCheck();
  void checkMultiInfo();
  void onProgress(curl_off_t total, curl_off_t now);
  void dropTransfer();
  void armWatchdog();

  static int socketCallback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int timerCallback(CURLM* multi, long timeoutMs, void* userp);
  static int progressCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow);
  static size_t writeData(char* ptr, size_t size, size_t nmemb, void* userdata);

  ProgressCallback progressCallback_;
  FinishCallback finishCallback_;
  uint8_t lastPercent_ = 255;
  bool progressSeen_ = false;
  std::weak_ptr<event_cpp::Loop> loop_;
  int retriesLeft_;
  int stallSeconds_;
  std::map<curl_socket_t, Watch> sockets_;
  std::unique_ptr<event_cpp::TimerEvent> timeoutTimer_;
  std::unique_ptr<event_cpp::TimerEvent> watchdogTimer_;
  long timerMillis_ = -1;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  FILE* file_ = nullptr;
  std::string url_, dir_, fileName_;
  std::string caBundle_ = kDefaultCaBundle;
  bool retrying_ = false;
};

}  // namespace velk
