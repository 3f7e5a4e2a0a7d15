#include "cloud/zeb/log_upload_table.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "components/base/json_text.h"
#include "components/base/logger.h"

namespace korvex {

using json = nlohmann::json;

namespace {
constexpr size_t kMaxTableNesting = 16;

// The text elements of member `name` of a rule; throws when the member is missing or not an array
// of texts.
std::set<std::string> Texts(const json& rule, const char* name) {
  std::set<std::string> out;
  for (const json& element : rule.at(name)) out.insert(element.get<std::string>());
  return out;
}
}  // namespace

int LogUploadTable::loadConfig(const std::string& path) {
  models_.clear();
  rules_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VLOGW("can't open file %s", path.c_str());
    return kCannotOpen;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return loadText(text.data(), text.size());
}

int LogUploadTable::loadText(const char* data, size_t length) {
  models_.clear();
  rules_.clear();
  json doc;
  try {
    if (velk::JsonNestingDepth(data, length) > kMaxTableNesting) throw std::runtime_error("nested too deep");
    doc = json::parse(data, data + length);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return kNotJson;
  }
  if (!doc.is_array() && !doc.is_object()) {
    VLOGW("log upload table is neither an array nor an object");
    return kLoaded;
  }
  size_t index = 0;
  for (const json& element : doc) addRule(element, index++);
  return kLoaded;
}

void LogUploadTable::addRule(const json& element, size_t index) {
  try {
    if (!element.is_object()) throw std::runtime_error("rule is not an object");
    // Everything is read before anything is mapped, so a bad rule leaves no trace.
    const std::set<std::string> models = Texts(element, "models");
    std::unique_ptr<Rule> rule(new Rule{Texts(element, "properties"), Texts(element, "events")});
    // Rules are mapped in file order, so the first rule that lists a model keeps it.
    for (const std::string& model : models) models_.emplace(model, rule.get());
    rules_.push_back(std::move(rule));
  } catch (const std::exception& e) {
    VLOGW("skip log upload rule %zu: %s", index, e.what());
  }
}

const LogUploadTable::Rule* LogUploadTable::find(const std::string& model) const {
  auto it = models_.find(model);
  if (it == models_.end()) {
    VLOGW("can't find model:%s", model.c_str());
    return nullptr;
  }
  return it->second;
}

bool LogUploadTable::isPropOfModelNeedUpload(const std::string& model, const std::string& name) const {
  const Rule* rule = find(model);
  return rule != nullptr && rule->properties.count(name) > 0;
}

bool LogUploadTable::isEventOfModelNeedUpload(const std::string& model, const std::string& name) const {
  const Rule* rule = find(model);
  return rule != nullptr && rule->events.count(name) > 0;
}

}  // namespace korvex
