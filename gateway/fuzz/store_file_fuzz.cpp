// The property store reading a damaged file: the input becomes a device file (and, by its first
// byte, sometimes its backup), then the store reads, writes and removes keys of it. Whatever the
// bytes, the store keeps running, and once it has repaired or rewritten the file the file holds a
// JSON object again and a key just written reads back.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "storage/database.h"

namespace {

char g_dir[32];  // plain storage: still there when the exit handler runs

void removeDirectory() {
  for (const char* name : {"velk.1.json", "velk.1.json.bak", "velk.1.json.tmp", "device_properties.json",
                           "device_properties.json.bak", "device_properties.json.tmp"}) {
    unlink((std::string(g_dir) + "/" + name).c_str());
  }
  rmdir(g_dir);
}

std::string directory() {
  if (g_dir[0] == '\0') {
    logger_instance()->level = 0;
    snprintf(g_dir, sizeof g_dir, "/tmp/store_fuzz_XXXXXX");
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(removeDirectory);
  }
  return std::string(g_dir) + "/";
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = directory();
  const std::string file = dir + "velk.1.json";
  const uint8_t mode = size > 0 ? data[0] : 0;
  write(file, data, size);
  if (mode & 1) {
    write(file + ".bak", data, size);  // both damaged alike
  } else {
    std::ofstream(file + ".bak", std::ios::trunc) << "{\"velk.1.a\": \"good\"}";
  }
  auto db = velk::Database::Create(std::weak_ptr<velk::event_cpp::Loop>(), dir);
  (void)db->get("velk.1.a");
  db->set("velk.1.b", velk::Value("written"));
  if (db->get("velk.1.b").asString() != "written") abort();
  nlohmann::json after = nlohmann::json::parse(read(file), nullptr, false);
  if (!after.is_object()) abort();
  db->remove("velk.1.a");
  db->removeAll("velk.1");
  return 0;
}
