// Which property changes and events of a Zigbee 1.2 device model are also uploaded as device-log
// records, read once from "log_upload_table.conf": a JSON array (or an object whose member values
// are taken) of rules {"models": [...], "properties": [...], "events": [...]}. A model listed by
// several rules follows the first. Loop thread only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex {

class LogUploadTable {
 public:
  enum LoadResult : int { kLoaded = 0, kCannotOpen = 1, kNotJson = 2 };

  // Replaces the whole table; a rule that is not an object or holds a member of the wrong kind is
  // skipped with a warning and the others are kept.
  int loadConfig(const std::string& path);
  // The same from a text already read (path only names it in log lines).
  int loadText(const char* data, size_t length);
  bool isPropOfModelNeedUpload(const std::string& model, const std::string& name) const;
  bool isEventOfModelNeedUpload(const std::string& model, const std::string& name) const;

 private:
  struct Rule {
    std::set<std::string> properties;
    std::set<std::string> events;
  };
  const Rule* find(const std::string& model) const;
  void addRule(const nlohmann::json& element, size_t index);

  std::map<std::string, const Rule*> models_;
  std::vector<std::unique_ptr<Rule>> rules_;
};

}  // namespace korvex
