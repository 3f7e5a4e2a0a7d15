// One cloud write of Zigbee 1.2 device properties ("set_device_prop"): it collects one answer per
// (did, property) and answers the request once, with the first error among the answers, or with
// -5033 when its time-out passes, then asks the receiver to drop it. Loop thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cloud/zeb/receiver/request_host.h"
#include "components/event_cpp/loop.h"

namespace velk {


class CloudZ12SetPropsRequest : public std::enable_shared_from_this<CloudZ12SetPropsRequest> {
 public:
  explicit CloudZ12SetPropsRequest(std::weak_ptr<iRequestHost> receiver);
  ~CloudZ12SetPropsRequest();

  void start(const std::string& destination, int id, int timeoutSeconds);
  void startTimer();
  void addEntry(const std::string& did, const std::string& prop);
  // Records one answer; -1 means the device answered the requester itself.
  int respondSetProp(const std::string& did, const std::string& prop, int code);
  bool allAnswered() const;
  void uploadRespond(int code);
  int finish();
  void onTimeout();

  int id() const { return id_; }

 private:
  struct Entry {
    std::string did;
    std::string prop;
    bool answered;
    int code;
  };

  std::weak_ptr<iRequestHost> receiver_;
  int id_ = 0;
  std::map<std::string, Entry> entries_;
  std::unique_ptr<event_cpp::TimerEvent> timer_;
  std::string destination_;
};

}  // namespace velk
