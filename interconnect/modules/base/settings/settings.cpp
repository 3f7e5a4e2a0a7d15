/*
 * Stores string settings as one JSON object in a file and keeps a copy in memory that answers the
 * reads. Settings normalizes keys, applies optional base64 and forwards to LinuxSettingsPrivate,
 * which changes the document under its mutex and saves it at once. A failed save keeps the change
 * in memory, marks it pending and leaves it to a retry thread. FlushAtStop ends that thread and
 * makes the last attempts itself.
 */
#include "base/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/utils/file_utils.h"

namespace rux {

namespace {

constexpr const char* kSettingsTag = "settings";
constexpr const char* kLinuxTag = "settings_linux";

std::string Dump(const nlohmann::json& doc) {
  // Strict: a text that is not UTF-8 throws (values are checked before they enter the document).
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Uses the same strict serializer as Dump, so a text that passes here cannot make a later save
// throw.
bool ValidUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The caller takes errno as the error code, and a write of zero bytes does not set it; a
      // leftover 0 would pass for success.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LinuxSettingsPrivate::LinuxSettingsPrivate(const std::string& organization, const std::string& application,
                                           const std::string& dir)
    : SettingsPrivate(organization, application), dir_(dir) {
  path_ = dir_ + "/" + kFileName;
  RUX_LOGI(kLinuxTag, "linux setting init, target file:%s", path_.c_str());
  nlohmann::json doc;
  // After a failed load doc_ stays null, so reads find nothing until SetValue starts a new object.
  if (Load(doc)) doc_ = std::move(doc);
}

bool LinuxSettingsPrivate::Load(nlohmann::json& doc) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // A missing file is no error: it gives a null document and true, which Write tells apart from
    // an unparsable file.
    doc = nullptr;
    return true;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kLinuxTag, "cannot load settings:%s", e.what());
    return false;
  }
  // A hand-edited file that is not an object of strings counts as unparsable: nothing of it is
  // trusted, and the next change replaces it.
  bool ok = doc.is_object();
  if (ok) {
    for (const auto& item : doc.items()) ok = ok && item.value().is_string();
  }
  if (!ok) {
    RUX_LOGE(kLinuxTag, "cannot load settings:%s", "not an object of strings");
    doc = nullptr;
    return false;
  }
  return true;
}

LinuxSettingsPrivate::~LinuxSettingsPrivate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the retry thread cannot test the flag and then fall asleep past the
    // notification.
    stopping_ = true;
  }
  retry_cv_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
}

// Runs with mutex_ held by the caller. On failure doc_ keeps the change, so a later attempt writes
// the newest document and not the one that failed.
void LinuxSettingsPrivate::Save() {
  const int err = Write();
  if (err == 0) {
    if (failures_ != 0) RUX_LOGW(kLinuxTag, "settings saved after %u failed attempts", failures_);
    failures_ = 0;
    pending_ = false;
    return;
  }
  pending_ = true;
  last_error_ = err;
  // Only the first failure of a run is logged; the count appears in the message of the save that
  // ends it.
  if (failures_++ == 0) {
    RUX_LOGE(kLinuxTag, "cannot save settings:%s, trying again", err == ENOSPC ? "disk full" : strerror(err));
  }
  if (stopping_) return;  // FlushAtStop gives it its last tries
  // A thread asleep since the last period landed waits for this; one in its back-off keeps its
  // time and writes the document as it is then.
  if (retry_thread_.joinable()) {
    retry_cv_.notify_all();
  } else {
    retry_thread_ = std::thread(&LinuxSettingsPrivate::RetryLoop, this);
  }
}

bool LinuxSettingsPrivate::FlushAtStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  retry_cv_.notify_all();
  // Joined without the mutex, which the thread needs in order to wake and leave its loop.
  if (retry_thread_.joinable()) retry_thread_.join();
  std::unique_lock<std::mutex> lock(mutex_);
  for (unsigned attempt = 0; attempt < kStopAttempts && pending_; ++attempt) {
    if (attempt > 0) {
      // The pause comes between attempts, not before the first, and the mutex is free meanwhile so
      // that other calls are not held up.
      lock.unlock();
      sleep(1);
      lock.lock();
    }
    Save();
  }
  if (!pending_) return true;
  RUX_LOGE(kLinuxTag, "settings not saved at the stop: %s (%s)", path_.c_str(),
           last_error_ == ENOSPC ? "disk full" : strerror(last_error_));
  return false;
}

void LinuxSettingsPrivate::RetryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned delay_s = 1;
  while (!stopping_) {
    if (!pending_) {
      delay_s = 1;
      retry_cv_.wait(lock, [this] { return stopping_ || pending_; });
      continue;
    }
    // Only a stop cuts this wait short; a new change does not. While saving keeps failing the
    // waits are 1, 2, 4 and then 4 seconds, and they start at 1 again once nothing is pending.
    if (retry_cv_.wait_for(lock, std::chrono::seconds(delay_s), [this] { return stopping_; })) break;
    if (!pending_) continue;  // a change meanwhile saved it
    Save();
    delay_s = delay_s >= 4 ? 4 : delay_s * 2;
  }
}

// Returns 0 or an errno value, with mutex_ held by the caller. The text goes to a temporary file
// that is synced and then renamed over the target, so a reader finds the old document or the new
// one, not a half-written one.
int LinuxSettingsPrivate::Write() {
  file_utils::EnsureDataDir(dir_, kLinuxTag);
  nlohmann::json on_disk;
  const bool parsed = Load(on_disk);
  const std::string text = Dump(doc_);
  // Both sides are dumped the same way, so spacing in the file does not count as a change. A
  // missing or unparsable file is always written.
  if (parsed && !on_disk.is_null() && Dump(on_disk) == text) {
    RUX_LOGD(kLinuxTag, "settings no change, ignore save");
    return 0;
  }
  const std::string tmp = path_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The mode given to open applies only to a file it creates; a temporary file left from earlier
  // would keep its old mode.
  fchmod(fd, 0600);
  int err = WriteAll(fd, text) ? 0 : errno;
  // The first error is the one kept, and the descriptor is closed whether or not the steps before
  // succeeded.
  if (fsync(fd) != 0 && err == 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return err;
  }
  // Syncing the directory makes the rename itself last through a power loss. A failure here is not
  // reported, as the new file is already in place.
  int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

bool LinuxSettingsPrivate::Value(const std::string& key, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (doc_.is_object()) {
    auto it = doc_.find(key);
    if (it != doc_.end()) {
      // Load and SetValue admit strings only, so this conversion does not throw. When the key is
      // missing, out is left untouched and the caller's default survives.
      if (out) *out = it->get<std::string>();
      return true;
    }
  }
  RUX_LOGD(kLinuxTag, "cannot get key:%s", key.c_str());
  return false;
}

void LinuxSettingsPrivate::SetValue(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ValidUtf8(key) || !ValidUtf8(value)) {
    RUX_LOGE(kLinuxTag, "refuse to set key:%zu bytes, value is not valid UTF-8", key.size());
    return;
  }
  if (doc_.is_null()) doc_ = nlohmann::json::object();
  doc_[key] = value;
  Save();
}

void LinuxSettingsPrivate::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!doc_.is_object()) {
    RUX_LOGW(kLinuxTag, "invalid setting content");
    return;
  }
  if (doc_.erase(key) > 0) {
    Save();
  } else {
    RUX_LOGI(kLinuxTag, "cannot find key:%s", key.c_str());
  }
}

Settings& Settings::GetInstance() {
  static Settings instance;
  return instance;
}

bool Settings::Init(const std::string& organization, const std::string& application, const std::string& dir) {
  RUX_LOGI(kLinuxTag, "linux SettingsPrivate Create in.");
  d_ptr_ = std::make_shared<LinuxSettingsPrivate>(organization, application, dir);
  return true;
}

// Drops leading slashes, merges runs and removes a closing one: "//a///b/" becomes "a/b" and "/"
// becomes empty. The methods below all use it, so the spellings of a key reach one entry.
std::string Settings::NormalizeKey(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string Settings::Value(const std::string& key, const std::string& def, bool decode) {
  std::shared_ptr<SettingsPrivate> d = d_ptr_;
  // Without a store or a key the result is an empty string, not def.
  if (!d || key.empty()) return std::string();
  std::string value = def;
  d->Value(NormalizeKey(key), &value);
  if (!decode) return value;
  try {
    // The default takes this path too when the key is missing. A value that the decoder rejects by
    // throwing is returned as stored.
    return base64::decode(value, true);
  } catch (const std::exception& e) {
    RUX_LOGE(kSettingsTag, "Settings::Value Exception %s", e.what());
    return value;
  }
}

void Settings::SetValue(const std::string& key, const std::string& value, bool encode) {
  std::shared_ptr<SettingsPrivate> d = d_ptr_;
  if (!d) {
    RUX_LOGE(kSettingsTag, "d_ptr_ is null");
    return;
  }
  if (key.empty()) {
    RUX_LOGE(kSettingsTag, "key is empty, return");
    return;
  }
  d->SetValue(NormalizeKey(key), encode ? base64::encode(value) : value);
}

void Settings::Remove(const std::string& key) {
  std::shared_ptr<SettingsPrivate> d = d_ptr_;
  if (d) d->Remove(NormalizeKey(key));
}

bool Settings::Contains(const std::string& key) {
  std::shared_ptr<SettingsPrivate> d = d_ptr_;
  // The null pointer asks only whether the key exists.
  return d && d->Value(NormalizeKey(key), nullptr);
}

bool Settings::FlushAtStop() {
  std::shared_ptr<SettingsPrivate> d = d_ptr_;
  // Before Init there is nothing to save, which counts as success.
  return !d || d->FlushAtStop();
}

}  // namespace rux
