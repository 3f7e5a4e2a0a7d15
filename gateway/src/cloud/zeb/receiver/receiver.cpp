#include "cloud/zeb/receiver/receiver.h"

#include <exception>

#include "components/base/logger.h"

namespace velk {

Receiver::Receiver(std::weak_ptr<BrekTask> task, std::weak_ptr<iConfigRead> config)
    : task_(std::move(task)), config_(std::move(config)) {}

void Receiver::initialize() {}

void Receiver::stop() {}

void Receiver::start() {}

void Receiver::handleMessage(const nlohmann::json& msg) {
  // A message without a method (a reply, or one that did not parse) is dropped without a word, and
  // so is a method that no entry handles.
  try {
    if (!msg.is_object()) return;
    auto it = msg.find("method");
    if (it == msg.end()) return;
    methods_.dispatch(it->get<std::string>(), msg);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void Receiver::getMethodNames(std::vector<std::string>& names) { methods_.appendRegisteredNames(names); }

void Receiver::onAgentConnected() {}

}  // namespace velk
