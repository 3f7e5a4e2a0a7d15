// The intake of everything that arrives from the local message hub: requests of the cloud and of
// local programs go through the method table to the handler of their method.
#pragma once

#include <memory>

#include "cloud/zeb/receiver/ireceiver.h"
#include "cloud/zeb/receiver/method_table.h"

namespace velk {

class BrekTask;
class iConfigRead;

class Receiver : public IReceiver, public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(std::weak_ptr<BrekTask> task, std::weak_ptr<iConfigRead> config);

  void initialize() override;
  void stop() override;
  void start() override;
  void handleMessage(const nlohmann::json& msg) override;
  void getMethodNames(std::vector<std::string>& names) override;
  void onAgentConnected() override;

  MethodTable& methods() { return methods_; }

 private:
  std::weak_ptr<BrekTask> task_;
  std::weak_ptr<iConfigRead> config_;
  MethodTable methods_;
};

}  // namespace velk
