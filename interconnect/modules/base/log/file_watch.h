// A watch on one file, over inotify on its parent directory so that a file replaced by rename (or
// deleted and created again) stays watched. The callback runs on the watch's own thread; deleting
// the watch stops and joins that thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace filewatch {

enum class Event {
  added,
  removed,
  modified,
  renamed_old,
  renamed_new,
};

class FileWatch {
 public:
  using Callback = std::function<void(const std::string& path, Event event)>;

  FileWatch(const std::string& path, Callback callback);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // False when inotify or the directory watch could not be set up; the watch then reports nothing.
  bool ok() const { return ok_; }

 private:
  void Run();

  std::string path_;
  std::string dir_;
  std::string name_;
  Callback callback_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace filewatch
