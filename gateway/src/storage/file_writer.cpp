/*
 * Writes whole files so that a crash leaves either the old text or the new one, and does so on one
 * background thread for callers that must not wait for the disk. submit() queues a text per path
 * and returns a ticket; run() takes the jobs in order, writes each through WriteWholeFile() and
 * leaves a result for takeResults(). Directory syncs are gathered and made when the queue runs
 * empty or enough renames have piled up. The queue, its index by path, the current job and the
 * results are shared under one mutex, which is released around disk work and the notify callback.
 */
#include "storage/file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "components/base/logger.h"

namespace velk {

namespace {

// Renames whose directory waits for its sync: after this many the writer syncs it even while more
// texts are queued, so a long burst does not keep them from being durable.
constexpr int kRenamesPerDirSync = 64;

// Failed writes since the last one that landed (both threads write): the first is said, the
// others are counted, and the count is said when writes land again.
std::atomic<unsigned long> g_failedWrites{0};
std::atomic<int> g_lastWriteError{0};

// fetch_add returns the count before this failure, so only the first one since a write last landed
// gets true.
bool firstFailedWrite() { return g_failedWrites.fetch_add(1) == 0; }

void failedWith(int err) { g_lastWriteError.store(err); }

void writeLanded() {
  const unsigned long failed = g_failedWrites.exchange(0);
  if (failed > 0) VLOGI("file writes land again after %lu failed", failed);
}

// The slash is kept, so "/a.json" gives "/" and "data/a.json" gives "data/"; a bare name gives the
// current directory.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

int LastWriteError() { return g_lastWriteError.load(); }

void SyncDirectory(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

// The temporary file sits beside its target because a rename replaces a file atomically only
// within one filesystem. It is synced before the rename, so the new name never points at text that
// is not yet on disk. The rename itself becomes durable only with SyncDirectory().
bool WriteWholeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept at once, since the logging calls may change errno.
    const int err = errno;
    failedWith(err);
    if (firstFailedWrite()) {
      VLOGW("open file:%s error!", path.c_str());
      VLOGW("cannot create %s: %s", tmp.c_str(), strerror(err));
    }
    return false;
  }
  const char* p = text.data();
  size_t length = text.size();
  bool ok = true;
  // write() may take only part of the text, so the loop goes on from where it stopped; an empty
  // text skips it and yields an empty file.
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so a full disk is reported in its place.
      const int err = n < 0 ? errno : ENOSPC;
      failedWith(err);
      if (firstFailedWrite()) {
        VLOGE("write fd:%d error!!!", fd);
        VLOGE("cannot write %s: %s", tmp.c_str(), strerror(err));
      }
      ok = false;
      break;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) {
    const int err = errno;
    failedWith(err);
    if (firstFailedWrite()) VLOGE("cannot sync %s: %s", tmp.c_str(), strerror(err));
    ok = false;
  }
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    failedWith(err);
    if (firstFailedWrite()) VLOGE("cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(err));
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
  } else {
    writeLanded();
  }
  return ok;
}

FileWriter::FileWriter(std::function<void()> notify) : notify_(std::move(notify)) {}

// run() looks at the stop flag only once the queue and the directory syncs are done, so the join
// waits for everything already submitted.
FileWriter::~FileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A path has at most one queued job. If ticket 5 is still queued when ticket 6 arrives for the
// same path, the job keeps its place, takes the new text and reports only ticket 6.
uint64_t FileWriter::submit(const std::string& path, std::string text, bool syncDir) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  auto queued = queued_.find(path);
  if (queued != queued_.end()) {
    // Not started yet: the newer text takes its place.
    Job& job = *queued->second;
    job.text = std::move(text);
    // A directory sync asked for by the replaced text is still owed.
    job.syncDir = job.syncDir || syncDir;
    job.ticket = ticket;
  } else {
    queue_.push_back(Job{path, std::move(text), syncDir, ticket});
    queued_.emplace(path, std::prev(queue_.end()));
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  work_.notify_one();
  return ticket;
}

bool FileWriter::pending(const std::string& path, std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto queued = queued_.find(path);
  // A queued text is newer than the one being written for the same path, so it is looked for
  // first.
  if (queued != queued_.end()) {
    text = queued->second->text;
    return true;
  }
  if (writing_ && current_.path == path) {
    text = current_.text;
    return true;
  }
  return false;
}

std::vector<std::string> FileWriter::pendingPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& queued : queued_) paths.push_back(queued.first);
  if (writing_) paths.push_back(current_.path);
  return paths;
}

bool FileWriter::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busyLocked();
}

// Takes no lock itself; the caller must hold the mutex.
bool FileWriter::holds(const std::string& path) const {
  return queued_.count(path) != 0 || (writing_ && current_.path == path);
}

void FileWriter::wait(const std::vector<std::string>& paths) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] {
    for (const std::string& path : paths) {
      if (holds(path)) return false;
    }
    return true;
  });
}

// Queued texts are dropped and leave no result. One already being written cannot be recalled, so
// the call waits for it to end.
void FileWriter::discard(const std::vector<std::string>& paths) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const std::string& path : paths) {
    auto queued = queued_.find(path);
    if (queued == queued_.end()) continue;
    queue_.erase(queued->second);
    queued_.erase(queued);
  }
  done_.wait(lock, [&] {
    for (const std::string& path : paths) {
      if (writing_ && current_.path == path) return false;
    }
    return true;
  });
}

void FileWriter::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return !busyLocked(); });
}

std::vector<FileWriter::Result> FileWriter::takeResults() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Result> taken;
  taken.swap(results_);
  return taken;
}

// Entered and left with the lock held, but releases it during the syncs. The set is swapped out
// first, so the slow calls work on a private copy.
void FileWriter::syncDirs(std::unique_lock<std::mutex>& lock) {
  std::set<std::string> dirs;
  dirs.swap(dirsToSync_);
  renamesToSync_ = 0;
  syncing_ = true;
  lock.unlock();
  for (const std::string& dir : dirs) SyncDirectory(dir);
  lock.lock();
  syncing_ = false;
}

void FileWriter::run() {
  pthread_setname_np(pthread_self(), "store_writer");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty() || !dirsToSync_.empty(); });
    if (queue_.empty()) {
      if (!dirsToSync_.empty()) {
        syncDirs(lock);
        done_.notify_all();
        lock.unlock();
        notify_();
        lock.lock();
        continue;
      }
      if (stop_) return;  // everything handed over is written
      continue;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    // Once out of the index, this job can no longer be changed by submit(); a newer text for the
    // path is queued as a job of its own.
    queued_.erase(current_.path);
    writing_ = true;
    lock.unlock();
    // Read without the lock: only this thread changes the current job, and it does so with the
    // lock held.
    const bool ok = WriteWholeFile(current_.path, current_.text);
    lock.lock();
    if (ok && current_.syncDir) {
      dirsToSync_.insert(directoryOf(current_.path));
      if (++renamesToSync_ >= kRenamesPerDirSync) syncDirs(lock);
    }
    // Stored before the writing flag is cleared, so whoever wait() releases already finds the
    // result.
    results_.push_back(Result{current_.path, current_.ticket, ok});
    writing_ = false;
    current_ = Job();
    done_.notify_all();
    // The owner hears of a failure at once, and of everything else once the queue has run empty.
    if (!ok || (queue_.empty() && dirsToSync_.empty())) {
      // Released so that the callback may call back into the writer, whose methods take this same
      // non-recursive mutex.
      lock.unlock();
      notify_();
      lock.lock();
    }
  }
}

}  // namespace velk
