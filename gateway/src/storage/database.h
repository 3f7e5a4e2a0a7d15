// The property store: one JSON file per Zigbee sub-device ("velk.DID.json", keys velk.DID.NAME)
// and "device_properties.json" for every other key, each with a ".bak" copy that repairs a file
// which no longer reads whole; a file that nothing can repair, and a damaged backup, are kept aside
// as "<file>.bad" (the last few damaged copies, each under its own name). Every
// change re-reads, edits and rewrites one whole file through a synced temporary file renamed over
// it, so a failed write leaves the file and its backup intact.
//
// Three write-behind caches (high, medium, low) are flushed by a one-second loop timer: high within
// a second, medium every five minutes, low every two hours, or at the next tick once a cache holds
// more than 1000 entries. A flush builds each file once with all of its entries, one file per turn
// of the loop, and hands the text to a writer thread (storage/file_writer.h) that syncs it, renames
// it into place and syncs the directory, so the loop never waits for the disk during a flush. Until
// a handed-over text is on disk, every read of its file sees it; a synchronous write to such a file
// waits for it first, so versions never land out of order. A failed write puts its entries back in
// their caches. sync() waits for the writer, so an orderly stop loses nothing. The timer sleeps
// while every cache is empty. Everything but the writer runs on the loop thread; without a loop
// every write is made at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "storage/database_access_interface.h"
#include "storage/file_writer.h"
#include "storage/old_db_reader.h"

namespace velk {

class Database : public DatabaseAccessInterface, public std::enable_shared_from_this<Database> {
 public:
  using json = nlohmann::json;

  static constexpr size_t kCacheLimit = 5000;
  static constexpr size_t kForceFlushEntries = 1000;
  static constexpr int kMediumPeriodTicks = 300;
  static constexpr int kLowPeriodTicks = 7200;
  // Damaged copies kept per file: "<file>.bad" (the newest), then ".bad.1" up to ".bad.3".
  static constexpr int kBadCopies = 4;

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
  // Writes every queued entry of all three caches and waits until every write handed to the
  // writer is on disk, so an orderly stop loses nothing.
  void sync() override;
  // sync(), then kStopAttempts - 1 more a second apart while changes are still not on disk (a full
  // disk); what is left is named, with the reason, in one error line, and false returned.
  bool syncAtStop() override;
  static constexpr int kStopAttempts = 3;

  // Flushes one cache (0 high, 1 medium, other low) at once, with every flush still under way, and
  // waits until its files are on disk.
  void store(int priority);
  // The flush timer's callback (once a second on the loop thread): starts the flushes that are
  // due, which then build one file per turn of the loop.
  void onFlushTimer();

  size_t cacheSize(int priority) const;
  // Whether a flush still has files to build, or the writer has texts not yet on disk.
  bool flushing() const { return !flushFiles_.empty() || (writer_ && writer_->busy()); }
  // Whether the flush timer is armed (it sleeps while every cache is empty, and while only medium
  // or low entries wait, until the tick that flushes them).
  bool flushTimerArmed() const;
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

  // One entry of a flush under way: its value and the cache it came from.
  struct FlushEntry {
    Value value;
    int priority;
  };
  using FileEntries = std::map<std::string, FlushEntry>;
  // The entries in the texts handed to the writer for one file and not yet known to be on disk,
  // and the ticket of the latest text, whose result settles them all.
  struct HandedOver {
    uint64_t ticket = 0;
    FileEntries entries;
  };

  WriteResult write(const std::string& key, const Value& value);
  // Moves one cache into the flush, grouped by file; a later value of a key replaces an earlier.
  void startFlush(int priority);
  // One turn of the flush: builds its next file and hands it over; false when nothing was left.
  bool flushNextFile();
  // Builds every file of the flush now.
  void finishFlush();
  // Writes (or hands over) a file's entries; on failure they wait in their caches for the next
  // flush.
  void flushEntries(const std::string& path, FileEntries& entries);
  // Puts entries that could not be written back in their caches, unless a newer value waits.
  void requeue(const FileEntries& entries);
  // Every other operation on a file sees it as a flush that ran whole would have left it: what a
  // flush under way still holds for the file is handed over (or written) first.
  void settle(const std::string& path);
  // Before a synchronous write of a file: settles it and waits until the writer holds nothing for
  // it or its backup.
  void awaitFile(const std::string& path);
  // Writes one file with all of its entries (one read, one synced rewrite), or hands it over.
  WriteResult writeEntries(const std::string& path, FileEntries& entries);
  // Takes the writer's results: a failed text puts its file's entries back in their caches.
  void collectWrites();
  // Waits until the writer is idle, then takes its results.
  void drainWriter();
  // Arms the turn of the loop that writes the next file.
  void scheduleFlushSlice();
  // The timer's tick: counts the ticks it skipped, runs one, plans the next.
  void onFlushTimerFired();
  // Arms the timer for the first tick that has something to do, or lets it sleep.
  void planFlushTimer();
  void armFlushTimer(int64_t delayMs);
  // A new entry waits: a sleeping timer ticks within a second, and so does a planned one when
  // the entry is urgent (high priority, or a cache over its force-flush size).
  void wakeFlushTimer(bool urgent);
  WriteResult update(const std::string& key, const Value& value, const std::string& path);
  Value getValue(const std::string& key, const std::string& path);
  // false when the file could not be rewritten (it keeps the key).
  bool deleteKey(const std::string& key, const std::string& path);
  // Deletes every key of the shared file that begins with `prefix`; false as above.
  bool deleteShared(const std::string& prefix);
  // What a synchronous set, remove or removeAll does to the files, without keeping it on failure.
  enum class ChangeKind { kSet, kRemove, kRemoveAll };
  bool apply(ChangeKind kind, const std::string& key, const Value& value);
  // A synchronous change: made at once, after the changes of its file still waiting; one that
  // does not reach the disk waits in `unsaved_` and is tried again at each tick until it lands.
  void change(ChangeKind kind, const std::string& key, const Value& value);
  // Tries the waiting changes in order, each file's stopping at its first failure; false when
  // some still wait.
  bool retryUnsaved();
  // The files whose changes are not on disk: those waiting to be retried and those of cache entries.
  std::set<std::string> unwrittenFiles() const;
  // Says a failed write of `key` once; its later failures are counted until it lands.
  bool firstFailure(const std::string& key);
  void landed(const std::string& key);
  json ParseFromFile(const std::string& path);
  // Reads a store file, repairing a damaged one from its backup; kOk with null for "null".
  ReadStatus LoadFile(const std::string& path, json& value);
  // Reads one file whole: its text and its value, or why it is damaged.
  // A text on its way to disk is read in place of the file.
  ReadStatus ReadDocument(const std::string& path, json& value, std::string& text, std::string& why) const;
  json ParseFromBackupFile(const std::string& path);
  json restoreFromBackup(const std::string& path, const json& backup);
  // Moves a damaged file (one that no backup can repair, or a damaged backup) to "<path>.bad",
  // earlier damaged copies moving on to ".bad.1" and so on, the oldest beyond kBadCopies going.
  // The name the bytes now have (the path itself for an empty file: nothing to keep), or empty when
  // they could not be kept (the file is then left).
  std::string KeepAside(const std::string& path, const std::string& text);
  void MakeBackup(const std::string& path, const std::string& text, const std::string& backupPath);
  void CreateFileIfNotExist(const std::string& path);
  static std::vector<std::string> GetDirFilenames(const std::string& directory);
  static std::string Serialize(const json& value);
  // Writes a whole file through a temporary file and a rename; false leaves the file as it was.
  // A backup (syncDir false) is synced before its rename too, but the rename itself is not made
  // durable: lost in a crash, it leaves the previous good backup. During a flush's turn the text
  // goes to the writer (true); otherwise the writer's text for the path lands first.
  bool WriteFile(const std::string& path, const std::string& text, bool syncDir = true);

  std::weak_ptr<event_cpp::Loop> loop_;
  std::unique_ptr<event_cpp::TimerEvent> flushTimer_;
  std::map<std::string, Value> cacheHigh_;
  std::map<std::string, Value> cacheMedium_;
  std::map<std::string, Value> cacheLow_;
  std::string propertiesPath_;
  std::string directory_;
  int tickCount_ = 0;
  int64_t lastTickMs_ = 0;  // monotonic time of the last tick, for the ticks skipped since
  int64_t flushDueMs_ = 0;  // when the armed timer fires
  bool flushTimerStarted_ = false;
  std::unique_ptr<event_cpp::TimerEvent> sliceTimer_;
  // Files a flush still has to build: path -> key -> entry.
  std::map<std::string, FileEntries> flushFiles_;
  // The writer of the texts a flush builds (with a loop only), what it holds per file, and
  // whether a collection of its results is queued on the loop.
  std::unique_ptr<FileWriter> writer_;
  std::map<std::string, HandedOver> handedOver_;
  std::shared_ptr<std::atomic<bool>> collectQueued_ = std::make_shared<std::atomic<bool>>(false);
  // Set during a flush's turn: every file it writes is handed to the writer.
  bool handingOver_ = false;
  std::unique_ptr<event_cpp::TimerEvent> purgeTimer_;
  // Synchronous changes that did not reach the disk, oldest first; a later change of the same key
  // replaces its waiting set or remove.
  struct Unsaved {
    ChangeKind kind;
    std::string key;
    Value value;
  };
  std::vector<Unsaved> unsaved_;
  // Keys whose failed write was said, and the failed tries counted since.
  std::set<std::string> failingKeys_;
  uint64_t failedTries_ = 0;
};

}  // namespace velk
