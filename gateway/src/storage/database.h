// The property store: one JSON file per Zigbee sub-device ("velk.DID.json", keys velk.DID.NAME)
// and "device_properties.json" for every other key, each with a ".bak" copy that repairs a file
// which no longer reads whole. Every change re-reads, edits and rewrites one whole file through a
// synced temporary file renamed over it, so a failed write leaves the file and its backup intact. Three write-behind caches (high, medium, low) are flushed by a one-second
// loop timer: high within a second, medium every five minutes, low every two hours, or at the next
// tick once a cache holds more than 1000 entries. Everything runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "storage/database_access_interface.h"
#include "storage/old_db_reader.h"

namespace velk {

class Database : public DatabaseAccessInterface, public std::enable_shared_from_this<Database> {
 public:
  using json = nlohmann::json;

  static constexpr size_t kCacheLimit = 5000;
  static constexpr size_t kForceFlushEntries = 1000;
  static constexpr int kMediumPeriodTicks = 300;
  static constexpr int kLowPeriodTicks = 7200;

  // Builds the store in `directory` (used as a path prefix, so it ends with '/'), ensures the
  // shared file exists and migrates an old database file once. The loop must be alive, and the
  // store is destroyed before it.
  static std::shared_ptr<Database> Create(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory);
  // The same with a reader for the old database file (this build has none of its own).
  static std::shared_ptr<Database> Create(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory,
                                          std::unique_ptr<OldDbReader> oldDbReader);
  ~Database() override;

  void set(const std::string& key, const Value& value) override;
  Value get(const std::string& key) override;
  void remove(const std::string& key) override;
  void removeAll(const std::string& key) override;
  void cancelAsyncSet(const std::string& key, uint8_t priority) override;
  void asyncSet(const std::string& key, const Value& value, uint8_t priority) override;
  void asyncGet(const std::string& key, GetCallback cb) override;
  void asyncRemove(const std::string& key) override;
  void asyncRemoveAll(const std::string& key) override;
  void asyncGetAll(GetCallback cb) override;
  void asyncGetAllMatchKey(const std::string& key, GetCallback cb) override;
  void clean() override;
  // Writes every queued entry of all three caches, so an orderly stop loses nothing.
  void sync() override;

  // Flushes one cache (0 high, 1 medium, other low).
  void store(int priority);
  // The flush timer's callback (once a second on the loop thread).
  void onFlushTimer();

  size_t cacheSize(int priority) const;
  int tickCount() const { return tickCount_; }
  const std::string& directory() const { return directory_; }

 private:
  Database(std::weak_ptr<event_cpp::Loop> loop, const std::string& directory);

  void initialize();
  void ReadDataFromOldDb(OldDbReader* reader);
  bool SetOldDbDataToNewDb(const std::map<std::string, Value>& records, std::vector<std::string>& keptDevices);
  void schedulePurge(std::vector<std::string> keptDevices);
  void RemoveOldDbFile(const std::string& path);

  // Queues `work` for a later turn of the loop; it runs only if the store still exists then.
  void post(std::function<void(Database&)> work);
  // Reports every member of `object` whose name begins with `prefix`.
  static void reportMembers(const json& object, const std::string& prefix, const GetCallback& cb);
  std::map<std::string, Value>& cacheFor(int priority);
  // File of a key; false (and a log line) when the key would name a file outside the directory.
  bool fileOfKey(const std::string& key, std::string& path) const;
  // What a write of one key did; only kFailed leaves a cache entry waiting.
  enum class WriteResult { kWritten, kUnchanged, kRefused, kFailed };
  enum class ReadStatus { kOk, kMissing, kDamaged };

  WriteResult write(const std::string& key, const Value& value);
  WriteResult update(const std::string& key, const Value& value, const std::string& path);
  Value getValue(const std::string& key, const std::string& path);
  void deleteKey(const std::string& key, const std::string& path);
  json ParseFromFile(const std::string& path);
  // Reads a store file, repairing a damaged one from its backup; kOk with null for "null".
  ReadStatus LoadFile(const std::string& path, json& value);
  // Reads one file whole: its text and its value, or why it is damaged.
  static ReadStatus ReadDocument(const std::string& path, json& value, std::string& text, std::string& why);
  json ParseFromBackupFile(const std::string& path);
  json restoreFromBackup(const std::string& path, const json& backup);
  // Moves a damaged file that no backup can repair to "<path>.bad"; false when its bytes could
  // not be kept (the file is then left alone).
  bool KeepAside(const std::string& path, const std::string& text);
  void MakeBackup(const std::string& path, const std::string& text, const std::string& backupPath);
  void CreateFileIfNotExist(const std::string& path);
  static std::vector<std::string> GetDirFilenames(const std::string& directory);
  static std::string Serialize(const json& value);
  // Writes a whole file through a temporary file and a rename; false leaves the file as it was.
  static bool WriteFile(const std::string& path, const std::string& text);

  std::weak_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> flushTimer_;
  std::map<std::string, Value> cacheHigh_;
  std::map<std::string, Value> cacheMedium_;
  std::map<std::string, Value> cacheLow_;
  std::string propertiesPath_;
  std::string directory_;
  int tickCount_ = 0;
  std::unique_ptr<event_cpp::TimerEvent> purgeTimer_;
};

}  // namespace velk
