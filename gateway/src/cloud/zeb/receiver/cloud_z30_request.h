// One cloud request over spec properties of Zigbee 3.0 devices ("get_properties",
// "set_properties", "action"): it collects one answer per (did, siid, piid) and answers the
// request once, when every entry is answered or when its time-out passes, then asks the receiver
// to drop it. Loop thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/zeb/receiver/request_host.h"
#include "components/event_cpp/loop.h"

namespace velk {


class CloudZ30Request : public std::enable_shared_from_this<CloudZ30Request> {
 public:
  enum Kind : int { kGetProperties = 0, kSetProperties = 1, kAction = 2 };

  CloudZ30Request(std::weak_ptr<iRequestHost> receiver, int kind);
  ~CloudZ30Request();

  // `destination`: "" answers the cloud, otherwise the asking local program's bind address.
  void start(const std::string& destination, int id, int timeoutSeconds);
  void startTimer();
  // An entry already present under the same key stays as it is.
  void addEntry(const std::string& did, int siid, int piid, const nlohmann::json& value);
  void response(const std::string& did, int siid, int piid, int code, const nlohmann::json& value);
  bool allAnswered() const;
  void uploadRespond(bool complete);
  void finish();
  void onTimeout();

  int id() const { return id_; }
  size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string did;
    int siid;
    int piid;
    bool answered;
    int code;
    nlohmann::json value;
  };
  static std::string Key(const std::string& did, int siid, int piid);

  std::weak_ptr<iRequestHost> receiver_;
  int kind_;
  int id_ = 0;
  std::map<std::string, Entry> entries_;
  std::unique_ptr<event_cpp::TimerEvent> timer_;
  std::string destination_;
};

}  // namespace velk
