#include "storage/database.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "components/base/logger.h"

namespace velk {

namespace {

const char kDevicePrefix[] = "velk.";
const size_t kDevicePrefixLen = sizeof(kDevicePrefix) - 1;
const char kPropertiesFile[] = "device_properties.json";

bool isDeviceKey(const std::string& key) { return key.compare(0, kDevicePrefixLen, kDevicePrefix) == 0; }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file name taken from a key must stay one name inside the store directory.
bool isSafeFileName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
         name != "..";
}

// Scoped writer of one whole file, rewritten in place with synchronous writes. The backup copy
// repairs a file that a write left short.
class Writter {
 public:
  explicit Writter(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    if (fd_ < 0) VLOGW("open file:%s error!", path.c_str());
  }
  ~Writter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Writter(const Writter&) = delete;
  Writter& operator=(const Writter&) = delete;

  void operator()(const void* data, size_t length) {
    if (fd_ < 0) {
      VLOGW("fd %d error!", fd_);
      return;
    }
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0 || static_cast<size_t>(n) != length) VLOGE("write fd:%d error!!!", fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

Database::Database(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory)
    : loop_(std::move(loop)), propertiesPath_(directory + kPropertiesFile), directory_(directory) {}

Database::~Database() {
  purgeTimer_.reset();
  flushTimer_.reset();
}

std::shared_ptr<Database> Database::Create(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory) {
  return Create(std::move(loop), directory, nullptr);
}

std::shared_ptr<Database> Database::Create(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory,
                                           std::unique_ptr<OldDbReader> oldDbReader) {
  std::shared_ptr<Database> db(new Database(std::move(loop), directory));
  db->initialize();
  db->ReadDataFromOldDb(oldDbReader.get());
  return db;
}

void Database::initialize() {
  if (auto loop = loop_.lock()) {
    flushTimer_.reset(loop->newTimerEvent());
    flushTimer_->initialize(timeval{1, 0}, false);
    flushTimer_->setCallback([this]() { onFlushTimer(); });
  }
  CreateFileIfNotExist(propertiesPath_);
}

// ---------------------------------------------------------------------------------------------
// Files

std::string Database::Serialize(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::strict);
}

void Database::WriteFile(const std::string& path, const std::string& text) {
  Writter writer(path);
  writer(text.data(), text.size());
}

bool Database::fileOfKey(const std::string& key, std::string& path) const {
  if (!isDeviceKey(key)) {
    path = propertiesPath_;
    return true;
  }
  const std::string name = key.substr(0, key.rfind('.')) + ".json";
  if (!isSafeFileName(name)) {
    VLOGW("refuse key:%s, it names no file of the store", key.c_str());
    return false;
  }
  path = directory_ + name;
  return true;
}

Database::json Database::ParseFromBackupFile(const std::string& path) {
  json value;
  try {
    std::ifstream in(path);
    if (!in.is_open()) return value;
    value = json::parse(in, nullptr, true, false);
  } catch (const json::parse_error& e) {
    VLOGE("parse error at file:%s, byte:%d, msg:%s!!!", path.c_str(), static_cast<int>(e.byte), e.what());
    value = json();
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    value = json();
  }
  return value;
}

void Database::MakeBackup(const std::string& path, const std::string& backupPath) {
  try {
    std::ifstream in(path, std::ios::binary);
    const int fd = ::open(backupPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    if (!in.is_open() || fd < 0) {
      if (fd >= 0) ::close(fd);
      VLOGW("open: %s, %s failed!", path.c_str(), backupPath.c_str());
      return;
    }
    VLOGD("make a backup from: %s to: %s", path.c_str(), backupPath.c_str());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 || static_cast<size_t>(n) != bytes.size()) VLOGW("write backup:%s error!", backupPath.c_str());
    ::close(fd);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

Database::json Database::restoreFromBackup(const std::string& path, const json& backup) {
  WriteFile(path, Serialize(backup));
  return backup;
}

Database::json Database::ParseFromFile(const std::string& path) {
  json value;
  const std::string backupPath = path + ".bak";
  try {
    std::ifstream in(path);
    if (!in.is_open()) {
      VLOGW("open:%s failed.", path.c_str());
      return value;
    }
    value = json::parse(in, nullptr, true, false);
    in.close();
    const json backup = ParseFromBackupFile(backupPath);
    if (!backup.empty() && backup == value) return value;
    if (value.is_null() && backup.is_object() && !backup.empty()) {
      // A store file holds an object: "null" is what a repair without a readable backup left.
      // Copying it over a good backup would lose that too.
      value = restoreFromBackup(path, backup);
      VLOGW("write backup data to file:%s!!!", path.c_str());
      return value;
    }
    MakeBackup(path, backupPath);
    return value;
  } catch (const json::parse_error& e) {
    VLOGE("parse error at byte:%d, msg:%s!!!", static_cast<int>(e.byte), e.what());
    try {
      value = restoreFromBackup(path, ParseFromBackupFile(backupPath));
      VLOGW("write backup data to file:%s!!!", path.c_str());
    } catch (const std::exception& e2) {
      VLOGW("Exception:%s", e2.what());
    }
    return value;
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    return json();
  }
}

void Database::CreateFileIfNotExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  WriteFile(path, Serialize(json::object()));
}

std::vector<std::string> Database::GetDirFilenames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    VLOGW("open dir:%s failed!", directory.c_str());
    return names;
  }
  while (struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Synchronous operations

void Database::update(const std::string& key, const Value& value, const std::string& path) {
  try {
    CreateFileIfNotExist(path);
    json object = ParseFromFile(path);
    if (object.is_object()) {
      auto it = object.find(key);
      if (it != object.end() && it->is_string() && it->get<std::string>() == value.asString()) {
        VLOGD("ignore the same value of key: %s", key.c_str());
        return;
      }
    }
    if (object.is_null()) object = json::object();
    object[key] = value.toJson();
    WriteFile(path, Serialize(object));
    VLOGD("write properties:%s=>%s to file:%s", key.c_str(), value.asString().c_str(), path.c_str());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::set(const std::string& key, const Value& value) {
  try {
    std::string path;
    if (!fileOfKey(key, path)) return;
    update(key, value, path);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

Value Database::getValue(const std::string& key, const std::string& path) {
  Value value;
  try {
    const json object = ParseFromFile(path);
    if (object.is_object()) {
      auto it = object.find(key);
      if (it != object.end()) value.set(*it);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return value;
}

Value Database::get(const std::string& key) {
  std::string path;
  if (!fileOfKey(key, path)) return Value();
  return getValue(key, path);
}

void Database::deleteKey(const std::string& key, const std::string& path) {
  try {
    json object = ParseFromFile(path);
    if (object.is_object()) object.erase(key);
    // A missing file becomes an empty object, never "null", which a read would take for damage.
    if (object.is_null()) object = json::object();
    WriteFile(path, Serialize(object));
    VLOGD("delete key:%s from file:%s", key.c_str(), path.c_str());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::remove(const std::string& key) {
  try {
    if (!isDeviceKey(key)) {
      deleteKey(key, propertiesPath_);
      return;
    }
    std::string path;
    if (!fileOfKey(key, path)) return;
    const std::string name = path.substr(directory_.size());
    for (const std::string& listed : GetDirFilenames(directory_)) {
      if (listed == name) {
        deleteKey(key, directory_ + listed);
        break;
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::removeAll(const std::string& key) {
  try {
    if (isDeviceKey(key)) {
      const std::string name = key + ".json";
      if (!isSafeFileName(name)) {
        VLOGW("refuse device id:%s, it names no file of the store", key.c_str());
        return;
      }
      for (const std::string& path : {directory_ + name, directory_ + name + ".bak"}) {
        if (::access(path.c_str(), R_OK) == 0) {
          ::unlink(path.c_str());
          VLOGD("remove db file: %s", path.c_str());
        }
      }
      return;
    }
    json object = ParseFromFile(propertiesPath_);
    if (object.is_object()) {
      for (auto it = object.begin(); it != object.end();) {
        if (startsWith(it.key(), key)) {
          it = object.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (object.is_null()) object = json::object();
    WriteFile(propertiesPath_, Serialize(object));
    VLOGD("remove key:%s", key.c_str());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::clean() {
  for (const std::string& name : GetDirFilenames(directory_)) {
    if (startsWith(name, kDevicePrefix) || name == kPropertiesFile) {
      const std::string path = directory_ + name;
      ::unlink(path.c_str());
      VLOGD("clean database... remove file:%s", path.c_str());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous reads and removals: queued on the loop, run on a later turn.

void Database::post(std::function<void(Database&)> work) {
  auto loop = loop_.lock();
  if (!loop) return;
  std::weak_ptr<Database> self = weak_from_this();
  loop->runInLoop([self, work]() {
    if (auto db = self.lock()) work(*db);
  });
}

void Database::reportMembers(const json& object, const std::string& prefix, const GetCallback& cb) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!startsWith(it.key(), prefix)) continue;
    Value value;
    value.set(it.value());
    cb(true, it.key(), value);
  }
}

void Database::asyncGet(const std::string& key, GetCallback cb) {
  try {
    post([key, cb](Database& db) {
      std::string path;
      if (!cb || !db.fileOfKey(key, path)) return;
      const json object = db.ParseFromFile(path);
      if (!object.is_object()) return;
      auto it = object.find(key);
      if (it == object.end()) return;
      Value value;
      value.set(*it);
      cb(true, key, value);
    });
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::asyncGetAll(GetCallback cb) {
  try {
    post([cb](Database& db) {
      if (!cb) return;
      for (const std::string& name : GetDirFilenames(db.directory_)) {
        const bool storeFile = (startsWith(name, kDevicePrefix) && endsWith(name, ".json")) || name == kPropertiesFile;
        if (storeFile) reportMembers(db.ParseFromFile(db.directory_ + name), "", cb);
      }
    });
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::asyncGetAllMatchKey(const std::string& key, GetCallback cb) {
  try {
    post([key, cb](Database& db) {
      std::string path;
      if (cb && db.fileOfKey(key, path)) reportMembers(db.ParseFromFile(path), key, cb);
    });
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::asyncRemove(const std::string& key) {
  try {
    post([key](Database& db) { db.remove(key); });
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::asyncRemoveAll(const std::string& key) {
  try {
    post([key](Database& db) { db.removeAll(key); });
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Write-behind caches

std::map<std::string, Value>& Database::cacheFor(int priority) {
  if (priority == 0) return cacheHigh_;
  if (priority == 1) return cacheMedium_;
  return cacheLow_;
}

size_t Database::cacheSize(int priority) const {
  return const_cast<Database*>(this)->cacheFor(priority).size();
}

void Database::cancelAsyncSet(const std::string& key, uint8_t priority) { cacheFor(priority).erase(key); }

void Database::asyncSet(const std::string& key, const Value& value, uint8_t priority) {
  static const char* const kFull[] = {"The data cache high is full!", "The data cache medium is full!",
                                      "The data cache low is full!"};
  if (priority > 2) {
    VLOGE("Unsupported priority:%d!!!", priority);
    return;
  }
  std::string path;
  if (!fileOfKey(key, path)) return;
  std::map<std::string, Value>& cache = cacheFor(priority);
  if (cache.size() >= kCacheLimit) {
    VLOGW("%s", kFull[priority]);
    return;
  }
  cache[key] = value;
}

void Database::store(int priority) {
  std::map<std::string, Value>& cache = cacheFor(priority);
  try {
    for (const auto& entry : cache) set(entry.first, entry.second);
    cache.clear();
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::onFlushTimer() {
  if (!cacheHigh_.empty()) store(0);
  if (tickCount_ % kMediumPeriodTicks == 0 || cacheMedium_.size() > kForceFlushEntries) store(1);
  if (tickCount_ % kLowPeriodTicks == 0 || cacheLow_.size() > kForceFlushEntries) store(2);
  ++tickCount_;
  if (tickCount_ >= kLowPeriodTicks) tickCount_ = 0;
}

void Database::sync() {
  try {
    store(0);
    store(1);
    store(2);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

}  // namespace velk
