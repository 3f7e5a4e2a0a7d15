// Helpers of the firmware update tests: a command runner that records instead of running, the
// test PKI and package signer of testing/ota_pki.py, and small file helpers.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "components/base/command_runner.h"
#include "testing/support/source_path.h"

extern char** environ;

namespace velk {
namespace test {

// Records every command; `onRun` may act like the real tool (write a result file, remove an image).
class RecordingRunner : public util::CommandRunner {
 public:
  RecordingRunner() { util::CommandRunner::set(this); }
  // Detached runs (the guard started again after an install) may still be inside run(), with a
  // hook that uses the test's members: wait for them before those go.
  ~RecordingRunner() override {
    util::CommandRunner::set(nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inflight_ == 0; });
  }

  int run(const std::vector<std::string>& argv) override {
    std::function<int(const std::vector<std::string>&)> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++inflight_;
      commands_.push_back(argv);
      hook = onRun;
    }
    cv_.notify_all();
    int status = hook ? hook(argv) : 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      --inflight_;
    }
    cv_.notify_all();
    return status;
  }
  std::vector<std::vector<std::string>> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  // Commands whose first word ends in `tool`.
  std::vector<std::vector<std::string>> commandsOf(const std::string& tool) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : commands()) {
      if (!c.empty() && c[0].size() >= tool.size() && c[0].compare(c[0].size() - tool.size(), tool.size(), tool) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Waits (a few seconds at most) until `tool` has been run `count` times.
  bool waitFor(const std::string& tool, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      size_t n = 0;
      for (const auto& c : commands_) n += !c.empty() && c[0] == tool;
      return n >= count;
    });
  }

  std::function<int(const std::vector<std::string>&)> onRun;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> commands_;
  int inflight_ = 0;
};

// Runs a program with an argument vector and returns its exit status (-1 when it did not run).
inline int RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string CheckoutDir() {
  std::string here = source_path(__FILE__);  // <checkout>/gateway/tests/support/ota_test_util.h
  for (int i = 0; i < 4; ++i) here = here.substr(0, here.rfind('/'));
  return here;
}

inline std::string PkiScript() { return CheckoutDir() + "/testing/ota_pki.py"; }

inline bool MakePki(const std::string& dir) { return RunProcess({"/usr/bin/python3", PkiScript(), "make", dir}) == 0; }

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Signs `body` into `out` with the developer certificate `dev` (dev.pem / dev.key) of the PKI in
// `pki`, under the intermediate `open` (open.pem).
inline bool SignPackage(const std::string& pki, const std::string& body, const std::string& out,
                        const std::string& dev = "dev", const std::string& open = "open") {
  const std::string bodyPath = out + ".body";
  WriteFile(bodyPath, body);
  return RunProcess({"/usr/bin/python3", PkiScript(), "sign", bodyPath, pki + "/" + open + ".pem",
                     pki + "/" + dev + ".pem", pki + "/" + dev + ".key", out}) == 0;
}

// A package body: header and entries (type0, type1, version, image), big-endian.
struct PackageEntry {
  int type0, type1;
  unsigned version;
  std::string image;
};

inline std::string PackageBody(const std::vector<PackageEntry>& entries) {
  std::string b = "GWFW";
  auto be = [&b](unsigned long v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  be(17, 2);
  be(1, 1);
  be(1700000000, 4);
  be(entries.size(), 1);
  be(0, 1);
  be(0x12345678, 4);
  for (const auto& e : entries) {
    be(e.image.size() + 10, 4);
    be(e.type0, 1);
    be(e.type1, 1);
    be(e.version, 4);
    b += e.image;
  }
  return b;
}

}  // namespace test
}  // namespace velk
