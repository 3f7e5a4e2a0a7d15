// Whole-file writes made durable off the caller's thread.
//
// WriteWholeFile is the store's one way to replace a file: the bytes go to "<path>.tmp" in the same
// directory, which is synced and renamed over the path only when every byte was written, so a full
// disk, a failed write or a kill part way leaves the old file as it was.
//
// FileWriter runs those writes on a thread of its own, so the thread that hands them over (the
// event loop) never waits for a sync. It is given immutable texts: a text handed over for a path
// whose earlier text has not started yet replaces that one in its place in the queue, so a file is
// written once with its latest version. Until a text is on disk it is what pending() reports for
// its path, so readers see the version that is on its way. Each rename whose directory must be
// durable is followed, once the queue has run empty (or after a batch of them), by one sync of
// that directory. Destroying the writer finishes every write handed over before it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velk {

// Replaces `path` whole through a synced temporary file; false (and a log line) leaves it as it was.
bool WriteWholeFile(const std::string& path, const std::string& text);
// The errno of the last failed WriteWholeFile on any thread (ENOSPC for a full disk), 0 before any.
int LastWriteError();
// Makes the renames into a directory durable.
void SyncDirectory(const std::string& dir);

class FileWriter {
 public:
  // What became of one text handed over: ok is false when the file kept its previous version.
  struct Result {
    std::string path;
    uint64_t ticket;
    bool ok;
  };

  // `notify` runs on the writer's thread after a write failed and whenever the queue has run empty
  // (its renames synced): the owner collects the results then, on its own thread.
  explicit FileWriter(std::function<void()> notify);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues `text` as the next version of `path`; syncDir asks for the rename to be made durable.
  // Returns the ticket its Result will carry.
  uint64_t submit(const std::string& path, std::string text, bool syncDir);
  // The latest text handed over for `path` that is not known to be on disk yet.
  bool pending(const std::string& path, std::string& text) const;
  // The paths whose latest text is not known to be on disk yet.
  std::vector<std::string> pendingPaths() const;
  // Whether anything is queued, being written or waiting for its directory's sync.
  bool busy() const;
  // Waits until no text for any of `paths` is queued or being written.
  void wait(const std::vector<std::string>& paths);
  // Drops the queued texts of `paths` and waits for one of them being written.
  void discard(const std::vector<std::string>& paths);
  // Waits until everything handed over is written and its directory synced.
  void drain();
  // The results since the last call, oldest first.
  std::vector<Result> takeResults();

 private:
  struct Job {
    std::string path;
    std::string text;
    bool syncDir = false;
    uint64_t ticket = 0;
  };

  void run();
  bool holds(const std::string& path) const;  // with mutex_ held
  bool busyLocked() const { return !queue_.empty() || writing_ || syncing_ || !dirsToSync_.empty(); }
  void syncDirs(std::unique_lock<std::mutex>& lock);

  std::function<void()> notify_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // something was queued, or the writer is to stop
  std::condition_variable done_;  // a write or a directory sync finished
  std::list<Job> queue_;
  std::map<std::string, std::list<Job>::iterator> queued_;  // path -> its queued job
  Job current_;                                             // valid while writing_
  bool writing_ = false;
  std::set<std::string> dirsToSync_;
  int renamesToSync_ = 0;
  bool syncing_ = false;
  std::vector<Result> results_;
  uint64_t nextTicket_ = 1;
  bool stop_ = false;
  std::thread thread_;  // started by the first text handed over
};

}  // namespace velk
