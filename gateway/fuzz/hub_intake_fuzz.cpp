// What the intake does with any object from the hub: the repeat filter, the pending-reply table
// and the method table of the receiver, and the sender's readers of replies to its own requests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/receiver/receiver.h"
#include "cloud/zeb/sender/sender.h"
#include "components/base/command_runner.h"

namespace {
// The handlers of system commands run programs; under the fuzzer nothing is ever run.
class NoCommands : public velk::util::CommandRunner {
 public:
  int run(const std::vector<std::string>&) override { return 1; }
  void start(const std::vector<std::string>&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  static std::shared_ptr<velk::Receiver> receiver = [] {
    auto r = std::make_shared<velk::Receiver>(std::weak_ptr<velk::BrekTask>(), std::weak_ptr<velk::iConfigRead>());
    r->methods().setHandler("local.status", [](const json& m) { (void)m.dump(); });
    return r;
  }();
  static velk::Sender sender{std::weak_ptr<velk::BrekTask>()};
  static NoCommands noCommands;
  velk::util::CommandRunner::set(&noCommands);

  const char* text = reinterpret_cast<const char*>(data);
  json msg = json::parse(text, text + size, nullptr, false);
  if (msg.is_discarded()) msg = json();
  if (msg.is_object() && msg.dump().size() > 4096) return 0;  // keep runs quick
  receiver->addResponseCallback(static_cast<int>(size % 4), [](int, const json& reply) { (void)reply.dump(); }, 0);
  receiver->handleMessage(msg);
  receiver->tick();
  std::string error;
  sender.handleGeneralRsp(0, msg, error);
  velk::AppendInstallCodeCrc(std::string(text, size < 40 ? size : 40));
  velk::MacWithColons(std::string(text, size < 20 ? size : 20));
  return 0;
}
