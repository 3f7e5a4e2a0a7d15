// A configuration that only names the storage and configuration folders, for tests of what reads
// or writes below them.
#pragma once

#include <string>
#include <utility>

#include "contracts/config_read.h"

namespace velk {
namespace test {

class DirConfig final : public iConfigRead {
 public:
  explicit DirConfig(std::string dir) : storage_(dir), config_(std::move(dir)) {}
  DirConfig(std::string storage, std::string config) : storage_(std::move(storage)), config_(std::move(config)) {}
  std::string getStorageDir() override { return storage_; }
  bool isBackground() override { return false; }
  std::string getConfigDir() override { return config_; }
  int getLogLevel() override { return 7; }
  std::string getPidFile() override { return ""; }

 private:
  std::string storage_;
  std::string config_;
};

}  // namespace test
}  // namespace velk
