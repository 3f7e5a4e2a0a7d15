/*
 * Turns the inotify events of a directory into callbacks about one file name in it. The
 * constructor splits the path, opens the inotify descriptor and an eventfd, adds the directory
 * watch and starts the thread last, so a failed set-up leaves no thread behind. The thread sleeps
 * in poll on both descriptors and reports events that carry the watched name. The destructor wakes
 * it through the eventfd, joins it, and closes the descriptors only after that.
 */
#include "base/log/file_watch.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/log/rux_log.h"

namespace filewatch {

namespace {
const char* const kFileWatchTag = "filewatch";
}

FileWatch::FileWatch(const std::string& path, Callback callback) : path_(path), callback_(std::move(callback)) {
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    name_ = path_;
  } else {
    // A slash at index 0 would give an empty directory, so "/log.cfg" is watched in "/";
    // "/tmp/rux/log.cfg" splits into "/tmp/rux" and "log.cfg".
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_fd_ < 0 || stop_fd_ < 0) {
    RUX_LOGE(kFileWatchTag, "cannot set up inotify: %s", strerror(errno));
    return;
  }
  // Close-after-write marks a finished rewrite; plain writes are left out so a file is read once.
  uint32_t mask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
  if (inotify_add_watch(inotify_fd_, dir_.c_str(), mask) < 0) {
    RUX_LOGE(kFileWatchTag, "cannot watch %s: %s", dir_.c_str(), strerror(errno));
    return;
  }
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

FileWatch::~FileWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) < 0) {
      RUX_LOGE(kFileWatchTag, "cannot stop the watch thread: %s", strerror(errno));
    }
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void FileWatch::Run() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      RUX_LOGE(kFileWatchTag, "poll failed: %s", strerror(errno));
      return;
    }
    // Tested before the inotify descriptor, so a stop wins over events still queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = read(inotify_fd_, buf, sizeof(buf));
    if (len <= 0) continue;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // A record is a fixed header plus ev->len name bytes, padding included. The offset moves on
      // first, so that the continue statements below cannot loop on one record.
      off += sizeof(struct inotify_event) + ev->len;
      if (ev->len == 0 || name_ != ev->name) continue;
      Event kind;
      if (ev->mask & IN_CREATE) {
        kind = Event::added;
      } else if (ev->mask & IN_DELETE) {
        kind = Event::removed;
      } else if (ev->mask & IN_CLOSE_WRITE) {
        kind = Event::modified;
      } else if (ev->mask & IN_MOVED_FROM) {
        kind = Event::renamed_old;
      } else if (ev->mask & IN_MOVED_TO) {
        kind = Event::renamed_new;
      } else {
        continue;
      }
      // An exception that left the thread function would end the whole process.
      try {
        callback_(path_, kind);
      } catch (const std::exception& e) {
        RUX_LOGE(kFileWatchTag, "watch callback of %s threw: %s", path_.c_str(), e.what());
      } catch (...) {
        RUX_LOGE(kFileWatchTag, "watch callback of %s threw", path_.c_str());
      }
    }
  }
}

}  // namespace filewatch
