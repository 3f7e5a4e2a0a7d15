// One HTTPS download into a local file on the application's event loop, as the firmware updates
// use it. The transfer itself (libcurl) lives in the firmware network module (ota/ota_net.h); this
// interface is all the rest of the program sees of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk {

class HttpsDownload {
 public:
  using ProgressCallback = std::function<void(uint8_t percent)>;
  using FinishCallback = std::function<void(int code)>;

  static constexpr int kStallSeconds = 40;
  static constexpr const char* kDefaultCaBundle = "/etc/ca-certificates.crt";

  virtual ~HttpsDownload() = default;
  virtual void setProgressCallback(ProgressCallback cb) = 0;
  virtual void setFinishCallback(FinishCallback cb) = 0;
  // Certificates the server's chain must end in.
  virtual void setCaBundle(const std::string& path) = 0;
  // Starts fetching url into dir + name (dir made when missing). False when the file cannot be
  // created or the transfer is refused; nothing is reported then.
  virtual bool perform(const std::string& url, const std::string& dir, const std::string& name) = 0;
  // Abandons the current transfer; nothing is reported.
  virtual void cancel() = 0;
};

}  // namespace velk
