#include "storage/database.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "components/base/clock.h"
#include "components/base/json_text.h"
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

// Reads a whole file: 0, the errno of its open, or -1 for a failed read. A read never updates the
// file's access time where the store may avoid it: on a relatime mount the first read of a file
// just written would otherwise be a metadata write, which waits for the journal while the disk is
// busy, and wears flash for nothing.
int ReadWholeFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // not the file's owner
  if (fd < 0) return errno;
  text.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Nesting deeper than this is damage: it is refused before anything walks the document
// recursively (comparison, serialisation), so a hostile or broken file cannot exhaust the stack.
constexpr size_t kMaxStoreNesting = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

Database::Database(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory)
    : loop_(std::move(loop)), propertiesPath_(directory + kPropertiesFile), directory_(directory) {}

Database::~Database() {
  writer_.reset();  // every text handed over is on disk before the store goes
  purgeTimer_.reset();
  sliceTimer_.reset();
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
    flushTimer_->initialize(timeval{1, 0}, true);
    flushTimer_->setCallback([this]() { onFlushTimerFired(); });
    sliceTimer_.reset(loop->newTimerEvent());
    sliceTimer_->initialize(timeval{0, 0}, true);
    sliceTimer_->setCallback([this]() {
      if (flushNextFile()) scheduleFlushSlice();
    });
    // The writer reports from its own thread: the results are collected on a later turn of the
    // loop, once per report that finds none queued.
    std::weak_ptr<event_cpp::Loop> weakLoop = loop_;
    std::weak_ptr<Database> self = weak_from_this();
    std::shared_ptr<std::atomic<bool>> queued = collectQueued_;
    writer_.reset(new FileWriter([weakLoop, self, queued] {
      if (queued->exchange(true)) return;
      if (auto loop = weakLoop.lock()) {
        loop->runInLoop([self] {
          if (auto db = self.lock()) db->collectWrites();
        });
      }
    }));
  }
  CreateFileIfNotExist(propertiesPath_);
}

// ---------------------------------------------------------------------------------------------
// Files

std::string Database::Serialize(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::strict);
}

bool Database::WriteFile(const std::string& path, const std::string& text, bool syncDir) {
  if (writer_) {
    if (handingOver_) {
      writer_->submit(path, text, syncDir);
      return true;
    }
    writer_->wait({path});
  }
  if (!WriteWholeFile(path, text)) return false;
  if (syncDir) {
    const size_t slash = path.rfind('/');
    SyncDirectory(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  }
  return true;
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

Database::ReadStatus Database::ReadDocument(const std::string& path, json& value, std::string& text,
                                            std::string& why) const {
  value = json();
  if (!writer_ || !writer_->pending(path, text)) {
    const int err = ReadWholeFile(path, text);
    if (err == -1) {
      why = "read error";
      return ReadStatus::kDamaged;
    }
    if (err != 0) {
      why = strerror(err);
      return ReadStatus::kMissing;
    }
  }
  if (JsonNestingDepth(text.data(), text.size()) > kMaxStoreNesting) {
    why = "nested deeper than " + std::to_string(kMaxStoreNesting) + " levels";
    return ReadStatus::kDamaged;
  }
  // Every failure to read the file whole is damage: syntax errors, numbers out of range and
  // documents that are not the one object a store file holds. "null" (what a repair without a
  // usable backup left in earlier versions) reads as an empty file.
  try {
    value = json::parse(text, nullptr, true, false);
  } catch (const json::parse_error& e) {
    why = "byte:" + std::to_string(e.byte) + ", msg:" + e.what();
    value = json();
    return ReadStatus::kDamaged;
  } catch (const json::exception& e) {
    why = e.what();
    value = json();
    return ReadStatus::kDamaged;
  }
  if (!value.is_object() && !value.is_null()) {
    why = std::string("holds ") + value.type_name() + ", not an object";
    value = json();
    return ReadStatus::kDamaged;
  }
  return ReadStatus::kOk;
}

Database::json Database::ParseFromBackupFile(const std::string& path) {
  json value;
  std::string text, why;
  switch (ReadDocument(path, value, text, why)) {
    case ReadStatus::kOk:
      return value;
    case ReadStatus::kMissing:
      return json();
    case ReadStatus::kDamaged: {
      VLOGE("parse error at file:%s, %s!!!", path.c_str(), why.c_str());
      // Its bytes are kept before a fresh backup replaces them.
      const std::string kept = KeepAside(path, text);
      if (!kept.empty() && kept != path) VLOGE("damaged backup:%s kept aside as %s", path.c_str(), kept.c_str());
      return json();
    }
  }
  return json();
}

void Database::MakeBackup(const std::string& path, const std::string& text, const std::string& backupPath) {
  // The backup is only ever a copy of a version that read whole, written like every other
  // file, so a failed copy keeps the previous good backup.
  VLOGD("make a backup from: %s to: %s", path.c_str(), backupPath.c_str());
  if (!WriteFile(backupPath, text, false)) VLOGW("backup:%s keeps its last good version", backupPath.c_str());
}

Database::json Database::restoreFromBackup(const std::string& path, const json& backup) {
  if (!WriteFile(path, Serialize(backup))) VLOGE("restore of file:%s from its backup failed", path.c_str());
  return backup;
}

std::string Database::KeepAside(const std::string& path, const std::string& text) {
  if (text.empty()) return path;  // nothing left to keep
  const std::string bad = path + ".bad";
  auto copy = [&bad](int n) { return n == 0 ? bad : bad + "." + std::to_string(n); };
  ::unlink(copy(kBadCopies - 1).c_str());
  for (int n = kBadCopies - 2; n >= 0; --n) ::rename(copy(n).c_str(), copy(n + 1).c_str());
  // The rename keeps the bytes as they are; where it cannot be done, a copy is written instead.
  if (::rename(path.c_str(), bad.c_str()) != 0 && !WriteWholeFile(bad, text)) {
    VLOGE("damaged file:%s cannot be kept aside as %s, left as it is", path.c_str(), bad.c_str());
    return std::string();
  }
  return bad;
}

Database::json Database::ParseFromFile(const std::string& path) {
  settle(path);
  json value;
  LoadFile(path, value);
  return value;
}

Database::ReadStatus Database::LoadFile(const std::string& path, json& value) {
  const std::string backupPath = path + ".bak";
  std::string text, why;
  try {
    if (writer_ && writer_->pending(path, text)) {
      // A version on its way to disk: the store wrote it whole, and its backup is made from it
      // on a read once it has landed.
      value = json::parse(text);
      return ReadStatus::kOk;
    }
    const ReadStatus status = ReadDocument(path, value, text, why);
    if (status == ReadStatus::kMissing) {
      VLOGW("open:%s failed.", path.c_str());
      return status;
    }
    if (status == ReadStatus::kDamaged) {
      if (why.compare(0, 5, "byte:") == 0) VLOGE("parse error at %s!!!", why.c_str());
      VLOGE("damaged file:%s (%s), repairing it from its backup", path.c_str(), why.c_str());
      const json backup = ParseFromBackupFile(backupPath);
      if (backup.is_null()) {
        // Nothing can repair it: what the file still holds is kept beside it, and the store
        // goes on with an empty object.
        const std::string kept = KeepAside(path, text);
        if (kept.empty()) return ReadStatus::kDamaged;
        if (kept != path) VLOGE("damaged file:%s has no usable backup, kept aside as %s", path.c_str(), kept.c_str());
        value = restoreFromBackup(path, json::object());
      } else {
        value = restoreFromBackup(path, backup);
      }
      VLOGW("write backup data to file:%s!!!", path.c_str());
      return ReadStatus::kOk;
    }
    const json backup = ParseFromBackupFile(backupPath);
    if (!backup.empty() && backup == value) return status;
    if (value.is_null() && backup.is_object() && !backup.empty()) {
      // "null" is what a repair without a readable backup once left; copying it over a good
      // backup would lose that too.
      value = restoreFromBackup(path, backup);
      VLOGW("write backup data to file:%s!!!", path.c_str());
      return status;
    }
    MakeBackup(path, text, backupPath);
    return status;
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    value = json();
    return ReadStatus::kDamaged;
  }
}

void Database::CreateFileIfNotExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  if (!WriteFile(path, Serialize(json::object()))) VLOGE("cannot create store file:%s", path.c_str());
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

Database::WriteResult Database::update(const std::string& key, const Value& value, const std::string& path) {
  try {
    awaitFile(path);
    CreateFileIfNotExist(path);
    json object;
    if (LoadFile(path, object) != ReadStatus::kOk) {
      // A file that exists but cannot be read is never replaced by one holding this key alone.
      if (firstFailure(key)) {
        VLOGE("write properties:%s to file:%s failed, the file cannot be read", key.c_str(), path.c_str());
      }
      return WriteResult::kFailed;
    }
    if (object.is_object()) {
      auto it = object.find(key);
      if (it != object.end() && it->is_string() && it->get<std::string>() == value.asString()) {
        VLOGD("ignore the same value of key: %s", key.c_str());
        landed(key);
        return WriteResult::kUnchanged;
      }
    }
    if (object.is_null()) object = json::object();
    object[key] = value.toJson();
    std::string text;
    try {
      text = Serialize(object);
    } catch (const json::exception& e) {
      VLOGW("Exception: %s", e.what());
      return WriteResult::kRefused;
    }
    if (!WriteFile(path, text)) {
      if (firstFailure(key)) {
        VLOGE("write properties:%s to file:%s failed, the file keeps its last version; tried again until it lands",
              key.c_str(), path.c_str());
      }
      return WriteResult::kFailed;
    }
    VLOGD("write properties:%s=>%s to file:%s", key.c_str(), value.asString().c_str(), path.c_str());
    landed(key);
    return WriteResult::kWritten;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return WriteResult::kFailed;
  }
}

Database::WriteResult Database::write(const std::string& key, const Value& value) {
  std::string path;
  if (!fileOfKey(key, path)) return WriteResult::kRefused;
  return update(key, value, path);
}

void Database::set(const std::string& key, const Value& value) {
  try {
    change(ChangeKind::kSet, key, value);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Synchronous changes that wait for room on the disk

bool Database::firstFailure(const std::string& key) {
  ++failedTries_;
  return failingKeys_.insert(key).second;
}

void Database::landed(const std::string& key) {
  if (failingKeys_.erase(key) == 0 || !failingKeys_.empty()) return;
  VLOGI("store writes land again, %llu failed tries since the first failure",
        static_cast<unsigned long long>(failedTries_));
  failedTries_ = 0;
}

bool Database::apply(ChangeKind kind, const std::string& key, const Value& value) {
  if (kind == ChangeKind::kSet) return write(key, value) != WriteResult::kFailed;
  if (kind == ChangeKind::kRemoveAll) return deleteShared(key);
  if (!isDeviceKey(key)) return deleteKey(key, propertiesPath_);
  std::string path;
  if (!fileOfKey(key, path)) return true;  // refused: trying again cannot help it
  awaitFile(path);
  const std::string name = path.substr(directory_.size());
  for (const std::string& listed : GetDirFilenames(directory_)) {
    if (listed == name) return deleteKey(key, directory_ + listed);
  }
  return true;
}

void Database::change(ChangeKind kind, const std::string& key, const Value& value) {
  // The newest change of a key wins: it replaces the set or remove of that key still waiting, and a
  // removal by prefix (in the shared file) every waiting change it covers, so no key waits twice.
  unsaved_.erase(std::remove_if(unsaved_.begin(), unsaved_.end(),
                                [&](const Unsaved& u) {
                                  if (kind != ChangeKind::kRemoveAll) {
                                    return u.kind != ChangeKind::kRemoveAll && u.key == key;
                                  }
                                  if (isDeviceKey(u.key) || !startsWith(u.key, key)) return false;
                                  // Covered (in the shared file): its failure is settled here.
                                  if (u.kind != ChangeKind::kRemoveAll) {
                                    failingKeys_.erase(u.key);
                                  } else if (u.key != key) {
                                    failingKeys_.erase(u.key + "*");
                                  }
                                  return true;
                                }),
                 unsaved_.end());
  if (unsaved_.empty()) {
    if (apply(kind, key, value)) return;
    unsaved_.push_back({kind, key, value});
  } else {
    // Behind the changes still waiting, so every file takes its changes in the order they came.
    unsaved_.push_back({kind, key, value});
    if (retryUnsaved()) return;
  }
  wakeFlushTimer(true);
}

bool Database::retryUnsaved() {
  std::set<std::string> stuck;  // files whose earlier change still waits
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    std::string path = propertiesPath_;
    if (it->kind != ChangeKind::kRemoveAll && !fileOfKey(it->key, path)) {
      it = unsaved_.erase(it);
      continue;
    }
    if (stuck.count(path) == 0 && apply(it->kind, it->key, it->value)) {
      it = unsaved_.erase(it);
      continue;
    }
    stuck.insert(path);
    ++it;
  }
  return unsaved_.empty();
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

bool Database::deleteKey(const std::string& key, const std::string& path) {
  try {
    awaitFile(path);
    json object;
    if (LoadFile(path, object) != ReadStatus::kOk && ::access(path.c_str(), F_OK) == 0) {
      if (firstFailure(key)) {
        VLOGE("delete key:%s from file:%s failed, the file cannot be read", key.c_str(), path.c_str());
      }
      return false;
    }
    if (object.is_object()) object.erase(key);
    // A missing file becomes an empty object, never "null", which a read would take for damage.
    if (object.is_null()) object = json::object();
    if (!WriteFile(path, Serialize(object))) {
      if (firstFailure(key)) {
        VLOGE("delete key:%s from file:%s failed, the file keeps its last version; tried again until it lands",
              key.c_str(), path.c_str());
      }
      return false;
    }
    VLOGD("delete key:%s from file:%s", key.c_str(), path.c_str());
    landed(key);
    return true;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return true;  // what threw would throw again
  }
}

void Database::remove(const std::string& key) {
  try {
    change(ChangeKind::kRemove, key, Value());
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
      // What a flush under way, the writer or a cache still holds for the device would only bring
      // its file back.
      flushFiles_.erase(directory_ + name);
      handedOver_.erase(directory_ + name);
      unsaved_.erase(std::remove_if(unsaved_.begin(), unsaved_.end(),
                                    [&](const Unsaved& u) {
                                      return u.kind != ChangeKind::kRemoveAll && startsWith(u.key, key + ".");
                                    }),
                     unsaved_.end());
      if (writer_) writer_->discard({directory_ + name, directory_ + name + ".bak"});
      const std::string prefix = key + ".";
      for (int priority = 0; priority < 3; ++priority) {
        std::map<std::string, Value>& cache = cacheFor(priority);
        for (auto it = cache.lower_bound(prefix); it != cache.end() && startsWith(it->first, prefix);) {
          it = cache.erase(it);
        }
      }
      // The device's file, its backup and the damaged copies kept of either go with it.
      for (const std::string& listed : GetDirFilenames(directory_)) {
        if (listed == name || listed == name + ".bak" || startsWith(listed, name + ".bad") ||
            startsWith(listed, name + ".bak.bad")) {
          const std::string path = directory_ + listed;
          if (::unlink(path.c_str()) == 0) VLOGD("remove db file: %s", path.c_str());
        }
      }
      return;
    }
    change(ChangeKind::kRemoveAll, key, Value());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

bool Database::deleteShared(const std::string& key) {
  try {
    awaitFile(propertiesPath_);
    json object;
    if (LoadFile(propertiesPath_, object) != ReadStatus::kOk && ::access(propertiesPath_.c_str(), F_OK) == 0) {
      if (firstFailure(key + "*")) {
        VLOGE("remove key:%s failed, file:%s cannot be read", key.c_str(), propertiesPath_.c_str());
      }
      return false;
    }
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
    if (!WriteFile(propertiesPath_, Serialize(object))) {
      if (firstFailure(key + "*")) {
        VLOGE("remove key:%s failed, file:%s keeps its last version; tried again until it lands", key.c_str(),
              propertiesPath_.c_str());
      }
      return false;
    }
    VLOGD("remove key:%s", key.c_str());
    landed(key + "*");
    return true;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return true;
  }
}

void Database::clean() {
  // The files a flush would write are going; what the writer holds lands first, then goes too.
  flushFiles_.clear();
  handedOver_.clear();
  drainWriter();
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
      // A file still on its way to disk counts as well.
      std::set<std::string> names;
      for (std::string& name : GetDirFilenames(db.directory_)) names.insert(std::move(name));
      if (db.writer_) {
        for (const std::string& path : db.writer_->pendingPaths()) {
          if (startsWith(path, db.directory_)) names.insert(path.substr(db.directory_.size()));
        }
      }
      for (const std::string& name : names) {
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
  // Newer than a synchronous change of the key still waiting for room: that one must not land after.
  unsaved_.erase(std::remove_if(unsaved_.begin(), unsaved_.end(),
                                [&](const Unsaved& u) { return u.kind != ChangeKind::kRemoveAll && u.key == key; }),
                 unsaved_.end());
  wakeFlushTimer(priority == 0 || cache.size() > kForceFlushEntries);
}

bool Database::flushTimerArmed() const { return flushTimer_ && flushTimer_->isPending(); }

void Database::armFlushTimer(int64_t delayMs) {
  flushTimer_->initialize({static_cast<time_t>(delayMs / 1000), static_cast<suseconds_t>((delayMs % 1000) * 1000)},
                          true);
  flushTimer_->enable();
  flushDueMs_ = Clock::get().monotonicMs() + delayMs;
}

void Database::wakeFlushTimer(bool urgent) {
  if (!flushTimer_ || !flushTimerStarted_) return;
  if (!flushTimer_->isPending()) {
    armFlushTimer(1000);  // that tick plans the next ones
  } else if (urgent && flushDueMs_ > Clock::get().monotonicMs() + 1000) {
    armFlushTimer(1000);
  }
}

void Database::onFlushTimerFired() {
  // The timer skips the ticks that would have found nothing due; counting them keeps the medium
  // and low periods where they were.
  const int64_t elapsed = Clock::get().monotonicMs() - lastTickMs_;
  const int64_t ticks = (elapsed + 500) / 1000;
  if (ticks > 1) tickCount_ = static_cast<int>((tickCount_ + (ticks - 1) % kLowPeriodTicks) % kLowPeriodTicks);
  onFlushTimer();
  planFlushTimer();
}

void Database::planFlushTimer() {
  if (!flushTimer_) return;
  // Ticks from the next one (number tickCount_) to the first that has something to do.
  int64_t skip = -1;
  auto consider = [&](int64_t ticks) {
    if (skip < 0 || ticks < skip) skip = ticks;
  };
  if (!cacheHigh_.empty() || !unsaved_.empty() || cacheMedium_.size() > kForceFlushEntries ||
      cacheLow_.size() > kForceFlushEntries) {
    consider(0);
  }
  if (!cacheMedium_.empty()) consider((kMediumPeriodTicks - tickCount_ % kMediumPeriodTicks) % kMediumPeriodTicks);
  if (!cacheLow_.empty()) consider((kLowPeriodTicks - tickCount_ % kLowPeriodTicks) % kLowPeriodTicks);
  if (skip < 0) {
    flushTimer_->disable();  // nothing waits: sleep until an entry arrives
  } else {
    armFlushTimer((skip + 1) * 1000);
  }
}

void Database::startFlush(int priority) {
  std::map<std::string, Value>& cache = cacheFor(priority);
  for (auto& entry : cache) {
    std::string path;
    if (!fileOfKey(entry.first, path)) continue;  // refused: retrying cannot help it
    FlushEntry& pending = flushFiles_[path][entry.first];
    pending.value = std::move(entry.second);
    pending.priority = priority;
  }
  cache.clear();
}

bool Database::flushNextFile() {
  if (flushFiles_.empty()) return false;
  auto first = flushFiles_.begin();
  const std::string path = first->first;
  FileEntries entries = std::move(first->second);
  flushFiles_.erase(first);
  flushEntries(path, entries);
  return true;
}

void Database::flushEntries(const std::string& path, FileEntries& entries) {
  handingOver_ = writer_ != nullptr;
  const WriteResult result = writeEntries(path, entries);
  handingOver_ = false;
  if (result == WriteResult::kFailed) requeue(entries);
}

void Database::requeue(const FileEntries& entries) {
  // The file could not be written (a full disk, say): its entries wait for the next flush in
  // their caches, unless a newer value of the key waits there already.
  // Each entry's failure is said once; its further failures are counted until it lands.
  bool urgent = false;
  size_t fresh = 0;
  for (const auto& entry : entries) {
    std::map<std::string, Value>& cache = cacheFor(entry.second.priority);
    if (cache.count(entry.first) == 0 && cache.size() < kCacheLimit) cache.emplace(entry.first, entry.second.value);
    urgent = urgent || entry.second.priority == 0;
    if (firstFailure(entry.first)) ++fresh;
  }
  if (fresh > 0) VLOGE("entries not written: %zu, kept for the next flush", fresh);
  wakeFlushTimer(urgent);
}

void Database::settle(const std::string& path) {
  auto it = flushFiles_.find(path);
  if (it == flushFiles_.end()) return;
  FileEntries entries = std::move(it->second);
  flushFiles_.erase(it);
  flushEntries(path, entries);
}

void Database::awaitFile(const std::string& path) {
  settle(path);
  if (!writer_) return;
  writer_->wait({path, path + ".bak"});
  collectWrites();
}

void Database::collectWrites() {
  collectQueued_->store(false);
  if (!writer_) return;
  for (const FileWriter::Result& result : writer_->takeResults()) {
    auto it = handedOver_.find(result.path);
    // Results of backups, and of texts a later text of the same file includes, settle nothing.
    if (it == handedOver_.end() || it->second.ticket != result.ticket) continue;
    if (!result.ok) {
      if (firstFailure(result.path)) {
        VLOGE("write %zu properties to file:%s failed, the file keeps its last version", it->second.entries.size(),
              result.path.c_str());
      }
      requeue(it->second.entries);
    } else {
      landed(result.path);
      for (const auto& entry : it->second.entries) landed(entry.first);
    }
    handedOver_.erase(it);
  }
}

void Database::drainWriter() {
  if (!writer_) return;
  writer_->drain();
  collectWrites();
}

void Database::finishFlush() {
  while (flushNextFile()) {
  }
}

void Database::scheduleFlushSlice() {
  if (sliceTimer_ && !sliceTimer_->isPending()) sliceTimer_->enable();
}

Database::WriteResult Database::writeEntries(const std::string& path, FileEntries& entries) {
  try {
    json object;
    std::string onItsWay;
    if (!(writer_ && writer_->pending(path, onItsWay)) && ::access(path.c_str(), F_OK) != 0) {
      object = json::object();  // a new file
    } else if (LoadFile(path, object) != ReadStatus::kOk) {
      VLOGE("write %zu properties to file:%s failed, the file cannot be read", entries.size(), path.c_str());
      return WriteResult::kFailed;
    }
    if (object.is_null()) object = json::object();
    size_t changed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
      const std::string& key = it->first;
      const Value& value = it->second.value;
      auto stored = object.find(key);
      if (stored != object.end() && stored->is_string() && stored->get<std::string>() == value.asString()) {
        VLOGD("ignore the same value of key: %s", key.c_str());
        it = entries.erase(it);
        continue;
      }
      json member = value.toJson();
      try {
        (void)member.dump(-1, ' ', false, json::error_handler_t::strict);
      } catch (const json::exception& e) {
        // A text the file format cannot hold (invalid UTF-8) is dropped; the others are written.
        VLOGW("Exception: %s", e.what());
        it = entries.erase(it);
        continue;
      }
      object[key] = std::move(member);
      ++changed;
      ++it;
    }
    if (changed == 0) return WriteResult::kUnchanged;
    if (handingOver_) {
      HandedOver& handed = handedOver_[path];
      handed.ticket = writer_->submit(path, Serialize(object), true);
      for (const auto& entry : entries) handed.entries[entry.first] = entry.second;
    } else if (!WriteFile(path, Serialize(object))) {
      if (firstFailure(path)) {
        VLOGE("write %zu properties to file:%s failed, the file keeps its last version", changed, path.c_str());
      }
      return WriteResult::kFailed;
    } else {
      landed(path);
      for (const auto& entry : entries) landed(entry.first);
    }
    for (const auto& entry : entries) {
      VLOGD("write properties:%s=>%s to file:%s", entry.first.c_str(), entry.second.value.asString().c_str(),
            path.c_str());
    }
    return WriteResult::kWritten;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return WriteResult::kFailed;
  }
}

void Database::store(int priority) {
  try {
    startFlush(priority);
    finishFlush();
    drainWriter();
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void Database::onFlushTimer() {
  lastTickMs_ = Clock::get().monotonicMs();
  if (!unsaved_.empty()) retryUnsaved();
  if (!cacheHigh_.empty()) startFlush(0);
  if (tickCount_ % kMediumPeriodTicks == 0 || cacheMedium_.size() > kForceFlushEntries) startFlush(1);
  if (tickCount_ % kLowPeriodTicks == 0 || cacheLow_.size() > kForceFlushEntries) startFlush(2);
  ++tickCount_;
  if (tickCount_ >= kLowPeriodTicks) tickCount_ = 0;
  if (!flushFiles_.empty()) {
    if (sliceTimer_) {
      scheduleFlushSlice();
    } else {
      finishFlush();  // no loop to share
    }
  }
}

void Database::sync() {
  try {
    retryUnsaved();
    store(0);
    store(1);
    store(2);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

std::set<std::string> Database::unwrittenFiles() const {
  std::set<std::string> files;
  for (const Unsaved& u : unsaved_) {
    std::string path = propertiesPath_;
    if (u.kind == ChangeKind::kRemoveAll || fileOfKey(u.key, path)) files.insert(path);
  }
  for (const auto* cache : {&cacheHigh_, &cacheMedium_, &cacheLow_}) {
    for (const auto& entry : *cache) {
      std::string path;
      if (fileOfKey(entry.first, path)) files.insert(path);
    }
  }
  return files;
}

bool Database::syncAtStop() {
  std::set<std::string> files;
  for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
    if (attempt > 0) sleep(1);
    sync();
    files = unwrittenFiles();
    if (files.empty()) return true;
  }
  std::string names;
  for (const std::string& path : files) names += (names.empty() ? "" : ", ") + path;
  const int err = LastWriteError();
  VLOGE("stopping with changes not written to %s (%s)", names.c_str(),
        err == ENOSPC ? "disk full" : err != 0 ? strerror(err) : "write failed");
  return false;
}

}  // namespace velk
