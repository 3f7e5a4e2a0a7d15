// The two firmware-update components the receiver drives: the gateway's own image and a
// sub-device's image. The receiver makes them once in initialize() from the sender and the loop
// through the factory the cloud task was given and hands them the cloud's requests; they answer those requests
// themselves. Without a factory the receiver has none and answers update requests with -5032.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velk {

class ISender;
namespace event_cpp {
class Loop;
}

class ISystemDfu {
 public:
  virtual ~ISystemDfu() = default;
  // Accepts an update for cloud request `id` with the image's MD5 text; `mode` 0 (not given) or 1
  // (not forced) or 2 (forced). When it refuses it has already answered `id` itself.
  virtual bool initialize(int id, const std::string& md5, int mode) = 0;
  // Downloads and installs the image, reporting state, progress and the result.
  virtual void start(const std::string& url) = 0;
  // Answer {"id", "result": [state name]} / {"id", "result": [progress]}.
  virtual void respOTAState(int id) = 0;
  virtual void respOTAProgress(int id) = 0;
  virtual void onCloudConnected() = 0;
  virtual void stop() = 0;
  virtual void cleanup() = 0;
};

class ISubdevDfu {
 public:
  virtual ~ISubdevDfu() = default;
  // Accepts an update of device `did` for cloud request `id` when idle; false when it refuses.
  virtual bool initialize(int id, const std::string& did) = 0;
  virtual void start(const std::string& url) = 0;
  virtual void stop() = 0;
  virtual void cleanup() = 0;
};

struct FirmwareUpdaters {
  std::shared_ptr<ISubdevDfu> subdev;
  std::shared_ptr<ISystemDfu> system;
};

using FirmwareUpdaterFactory =
    std::function<FirmwareUpdaters(std::weak_ptr<ISender> sender, std::weak_ptr<event_cpp::Loop> loop)>;

}  // namespace velk
