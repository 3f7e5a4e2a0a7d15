// What the intake does with any object from the hub: the repeat filter, the pending-reply table
// and the method table of the receiver, and the sender's readers of replies to its own requests.
// A fuzz run has no namespace of its own: the files the system commands write lie in a scratch
// folder, removed at exit, never at their places on a device.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/zeb/cloud_brek.h"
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

char g_dir[32];  // plain storage: still there when the exit handler runs

void removeScratch() {
  const std::string dir = g_dir;
  for (const char* name : {"hap_bak.conf", "hap_bak.conf.tmp", "zoneinfo/localtime", "zoneinfo/localtime.new"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir((dir + "/zoneinfo").c_str());
  rmdir(g_dir);
}

// The scratch folder's files; the token file exists, so its rewrite is reached too.
velk::Receiver::SystemFiles scratchFiles() {
  snprintf(g_dir, sizeof g_dir, "/tmp/hub_intake_fuzz_XXXXXX");
  if (mkdtemp(g_dir) == nullptr) abort();
  atexit(removeScratch);
  velk::Receiver::SystemFiles files;
  files.softToken = std::string(g_dir) + "/hap_bak.conf";
  files.zoneDir = std::string(g_dir) + "/zoneinfo";
  std::ofstream(files.softToken) << "{}";
  return files;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  static std::shared_ptr<velk::Receiver> receiver = [] {
    auto r = std::make_shared<velk::Receiver>(std::weak_ptr<velk::BrekTask>(), std::weak_ptr<velk::iConfigRead>());
    r->methods().setHandler("local.status", [](const json& m) { (void)m.dump(); });
    r->setSystemFiles(scratchFiles());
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
