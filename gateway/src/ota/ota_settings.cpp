/*
 * Parses the update's key=value settings over a set of built-in defaults. Each line is trimmed,
 * split at its first '=' and matched against the four known keys. A bad line is logged and
 * skipped, so loading carries on, and only the first such problem is reported to the caller.
 */
#include "ota/ota_settings.h"

#include <fstream>

#include "components/base/logger.h"

namespace velk {

namespace {

// Counts '\r' as blank, so files with CRLF line ends parse too. " a b \r" gives b = 1 and e = 3,
// hence the three characters "a b".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool isDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

OtaSettings OtaSettings::load(const std::string& path, std::string* problem) {
  OtaSettings settings;
  if (problem != nullptr) problem->clear();
  auto note = [problem](const std::string& text) {
    // Later problems leave the first text in place.
    if (problem != nullptr && problem->empty()) *problem = text;
  };
  std::ifstream in(path);
  if (!in) return settings;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the reported number matches the one
    // an editor shows.
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so a value may contain more of them. A key given twice keeps its
    // last accepted value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      VLOGW("no '=' in a line of %s", path.c_str());
      note("line " + std::to_string(number) + " has no '='");
      continue;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key == "ca_bundle") {
      settings.caBundle = value;
    } else if (key == "root_cert") {
      settings.rootCert = value;
    } else if (key == "min_developer_serial") {
      if (isDecimal(value)) {
        settings.minDeveloperSerial = value;
      } else {
        VLOGW("min_developer_serial is not a decimal number, keeping %s", settings.minDeveloperSerial.c_str());
        note("line " + std::to_string(number) + ": min_developer_serial \"" + value + "\" is not a decimal number");
      }
    } else if (key == "ble_script_dir") {
      settings.bleScriptDir = value;
    } else {
      VLOGW("unknown key %s in %s", key.c_str(), path.c_str());
      note("line " + std::to_string(number) + ": unknown key \"" + key +
           "\" (known: ca_bundle, root_cert, min_developer_serial, ble_script_dir)");
    }
  }
  return settings;
}

}  // namespace velk
