/*
 * Checks a configuration folder against a fixed table of file names and forms, then tries each
 * device type file with the real device parser. CheckConfiguration drives the run and returns the
 * first problem found, so one call reports at most one mistake. CheckFile and CheckDeviceTypes
 * read a file, pass its text through ParseJson and then test its shape. The helpers share one
 * convention: an empty string means good, and other text says what is wrong until Problem adds the
 * path and the expected form. Nothing that is parsed here is kept.
 */
#include "main/config_check.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/base/json_text.h"
#include "device/z12_device_config_parse.h"
#include "ota/ota_settings.h"

namespace velk {

namespace {

using json = nlohmann::json;

// Deeper than any real configuration file; a deeper one is refused before it is parsed.
constexpr size_t kMaxConfigFileNesting = 16;

// Selects the shape test in FormProblem. kKeyValue is the exception: CheckFile handles it before
// the JSON steps.
enum class Form {
  kListsOfModels,  // object: name -> array of model texts
  kModelList,      // array of model texts
  kModelToNumber,  // object: model -> integer
  kRules,          // array (or object) of rule objects
  kKeyValue,       // "key=value" lines
};

// One row of the table below. `expected` ends up word for word in the error line, so it must
// change together with the test for its `form`.
struct ConfigFile {
  const char* name;
  Form form;
  const char* expected;
};

// Every file of the folder that tirrow reads, besides devices/<type>.conf.
constexpr ConfigFile kFiles[] = {
    {"type_models_map.conf", Form::kListsOfModels, "a JSON object of device type -> array of model ids"},
    {"accessory_models.conf", Form::kListsOfModels, "a JSON object of list name -> array of model ids"},
    {"z30_as_z12_models.conf", Form::kModelList, "a JSON array of model ids"},
    {"model_to_pid.conf", Form::kModelToNumber, "a JSON object of model id -> integer product id"},
    {"log_upload_table.conf", Form::kRules,
     "a JSON array of objects with \"models\", \"properties\" and \"events\" arrays of texts"},
    {"ota.conf", Form::kKeyValue, "key=value lines"},
};

// Builds the one-line message, for example "configuration /etc/tirrow_conf/ota.conf: not a regular
// file; expected key=value lines".
std::string Problem(const std::string& path, const std::string& what, const std::string& expected) {
  return "configuration " + path + ": " + what + "; expected " + expected;
}

// The file's text; false with errno set when it cannot be read.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open that leaves errno at 0 is turned into EIO, so the caller's strerror has an
    // error to name.
    if (errno == 0) errno = EIO;
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    errno = EIO;
    return false;
  }
  return true;
}

// An empty array passes, since there is no element that could fail the test.
bool IsTextArray(const json& j) {
  return j.is_array() && std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_string(); });
}

// What is wrong with a parsed JSON file of `form`, "" when nothing.
std::string FormProblem(const json& j, Form form) {
  switch (form) {
    case Form::kListsOfModels:
      if (!j.is_object()) return "not a JSON object";
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!IsTextArray(it.value())) return "\"" + it.key() + "\" is not an array of texts";
      }
      return "";
    case Form::kModelList:
      return IsTextArray(j) ? "" : "not an array of texts";
    case Form::kModelToNumber:
      if (!j.is_object()) return "not a JSON object";
      for (auto it = j.begin(); it != j.end(); ++it) {
        // The JSON type decides, not the value: 12 passes, while 12.0 is a float and "12" a text,
        // so both are refused.
        if (!it.value().is_number_integer()) return "\"" + it.key() + "\" is not an integer";
      }
      return "";
    case Form::kRules: {
      // Iterating a JSON object visits its values, so rules may also be the members of an object;
      // `index` then counts them in iteration order.
      if (!j.is_array() && !j.is_object()) return "neither an array nor an object";
      size_t index = 0;
      for (const json& rule : j) {
        if (!rule.is_object()) return "rule " + std::to_string(index) + " is not an object";
        // All three keys must be there, though their arrays may be empty. If the second rule lacks
        // "events", the result is: rule 1 has no array of texts "events".
        for (const char* key : {"models", "properties", "events"}) {
          auto it = rule.find(key);
          if (it == rule.end() || !IsTextArray(*it)) {
            return "rule " + std::to_string(index) + " has no array of texts \"" + key + "\"";
          }
        }
        ++index;
      }
      return "";
    }
    case Form::kKeyValue:
      break;
  }
  return "";
}

std::string ParseJson(const std::string& text, json* out) {
  // The limit itself is allowed: depth 16 goes on to the parser, depth 17 is refused.
  if (JsonNestingDepth(text.data(), text.size()) > kMaxConfigFileNesting) return "nested deeper than " + std::to_string(kMaxConfigFileNesting);
  try {
    *out = json::parse(text);
  } catch (const std::exception& e) {
    // An empty file lands here too, because empty text is not valid JSON; only an absent file
    // counts as left out.
    return std::string("not valid JSON (") + e.what() + ")";
  }
  return "";
}

std::string CheckFile(const std::string& dir, const ConfigFile& file) {
  const std::string path = dir + file.name;
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone also gives ENOENT and is treated
  // as absent.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";  // optional
    return Problem(path, strerror(errno), file.expected);
  }
  std::string text;
  // Must come before the read: on Linux a folder can be opened for reading, and the failure would
  // only show up later.
  if (!S_ISREG(st.st_mode)) return Problem(path, "not a regular file", file.expected);
  if (!ReadText(path, &text)) return Problem(path, strerror(errno), file.expected);
  if (file.form == Form::kKeyValue) {
    std::string problem;
    // The read above only proved that the file opens; the loader goes by path and reports through
    // `problem`. The settings themselves are not used here.
    OtaSettings::load(path, &problem);
    return problem.empty() ? "" : Problem(path, problem, file.expected);
  }
  json j;
  std::string problem = ParseJson(text, &j);
  if (problem.empty()) problem = FormProblem(j, file.form);
  return problem.empty() ? "" : Problem(path, problem, file.expected);
}

// Every devices/<type>.conf present parses as a device type; a missing devices/ folder means no
// Zigbee 1.2 device types.
std::string CheckDeviceTypes(const std::string& dir) {
  const std::string devices = dir + "devices/";
  constexpr const char* kExpected = "a device type's JSON object with \"type\", \"mode\", \"props\" and \"prop_trans\"";
  DIR* d = opendir(devices.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return "";
    return Problem(devices, strerror(errno), "a readable folder of <type>.conf files");
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test keeps the subtraction from wrapping on short names and skips a file called
    // just ".conf". For "a.conf" the size is 6, so the compare starts at 1.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the same file be reported on every run when
  // several are wrong.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = devices + name;
    std::string text;
    if (!ReadText(path, &text)) return Problem(path, strerror(errno), kExpected);
    json j;
    std::string problem = ParseJson(text, &j);
    if (problem.empty() && !j.is_object()) problem = "not a JSON object";
    // Parses into a temporary only for the verdict. The object test comes first, so fromJson is
    // given nothing but JSON objects.
    if (problem.empty() && !Z12DeviceConfig().fromJson(j)) problem = "a key is missing or of the wrong kind";
    if (!problem.empty()) return Problem(path, problem, kExpected);
  }
  return "";
}

}  // namespace

std::string CheckConfiguration(const std::string& configDir) {
  // Opened only to prove that the folder exists and can be listed. Without this, a missing folder
  // would pass, because each absent file in it is accepted.
  DIR* d = opendir(configDir.c_str());
  if (d == nullptr) {
    return "configuration folder " + configDir + ": " + strerror(errno) + "; expected an existing folder (-c)";
  }
  closedir(d);
  for (const ConfigFile& file : kFiles) {
    std::string problem = CheckFile(configDir, file);
    if (!problem.empty()) return problem;
  }
  return CheckDeviceTypes(configDir);
}

}  // namespace velk
