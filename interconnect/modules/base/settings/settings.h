// The runtime's persistent key/value store: one JSON object of string members in
// /data/local/rux/cache, rewritten whole after every change that alters it. Callers go through the
// process-wide facade Settings, which normalises keys and optionally base64-encodes values; the
// backend holds the document in memory and serialises every file access under its mutex.
//
// A save writes cache.tmp (0600) in the same directory, syncs it, renames it over cache and syncs
// the directory, so a crash leaves the old or the new store, never a truncated one. A value that
// is not valid UTF-8 is refused before the document changes, so one bad value never stops later
// saves.
//
// A save that fails (a full disk) leaves the change pending: a retry thread, started at the first
// failure, writes the document as it is then after 1 s, 2 s, then every 4 s until a save lands. A
// later failure, whenever it comes, wakes the thread again; a change during the back-off joins the
// pending save, the newest document winning. The failure is logged once per failure period; the
// line that says it landed counts the attempts. At a stop, FlushAtStop ends the thread and gives a
// pending change its last few tries; one that does not land is named in one error line.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace rux {

class SettingsPrivate {
 public:
  SettingsPrivate(const std::string& organization, const std::string& application)
      : organization_(organization), application_(application) {}
  virtual ~SettingsPrivate() = default;
  virtual void Remove(const std::string& key) = 0;
  virtual void SetValue(const std::string& key, const std::string& value) = 0;
  // True when key is stored; its text then goes to *out when out is given.
  virtual bool Value(const std::string& key, std::string* out) = 0;
  // At a stop: a change still pending gets its last tries. True when nothing is left unsaved.
  virtual bool FlushAtStop() { return true; }

 protected:
  std::string organization_;
  std::string application_;
  std::string path_;
};

class LinuxSettingsPrivate : public SettingsPrivate {
 public:
  // dir defaults to the runtime's data directory; tests give their own.
  LinuxSettingsPrivate(const std::string& organization, const std::string& application,
                       const std::string& dir = kDefaultDir);
  ~LinuxSettingsPrivate() override;
  LinuxSettingsPrivate(const LinuxSettingsPrivate&) = delete;
  LinuxSettingsPrivate& operator=(const LinuxSettingsPrivate&) = delete;
  void Remove(const std::string& key) override;
  void SetValue(const std::string& key, const std::string& value) override;
  bool Value(const std::string& key, std::string* out) override;
  // Ends the retry thread; a pending change gets kStopAttempts tries a second apart (none when
  // nothing is pending). False, said in one error line, when it still did not land.
  bool FlushAtStop() override;

  static constexpr unsigned kStopAttempts = 3;
  static constexpr const char* kDefaultDir = "/data/local/rux";
  static constexpr const char* kFileName = "cache";

 private:
  // Reads the file into doc; false (logged) when it exists but does not parse as an object of
  // strings.
  bool Load(nlohmann::json& doc);
  // Writes doc_ (under mutex_); a failure leaves it pending for the retry thread.
  void Save();
  // 0, or the errno of the step that failed.
  int Write();
  void RetryLoop();

  std::string dir_;
  nlohmann::json doc_;
  std::mutex mutex_;
  // Under mutex_: a change not yet on disk, the failed saves since the last that landed, the
  // retry thread and its stop flag.
  bool pending_ = false;
  unsigned failures_ = 0;
  int last_error_ = 0;
  bool stopping_ = false;
  std::condition_variable retry_cv_;
  std::thread retry_thread_;
};

class Settings {
 public:
  static Settings& GetInstance();
  // Always true. dir: see LinuxSettingsPrivate.
  bool Init(const std::string& organization, const std::string& application,
            const std::string& dir = LinuxSettingsPrivate::kDefaultDir);
  std::string Value(const std::string& key, const std::string& def = std::string(), bool decode = false);
  void SetValue(const std::string& key, const std::string& value, bool encode = false);
  void Remove(const std::string& key);
  bool Contains(const std::string& key);
  // At a stop, after the runtime has ended: see LinuxSettingsPrivate::FlushAtStop. True when
  // nothing is left unsaved (also when the store was never made).
  bool FlushAtStop();

  // Leading slashes dropped, runs of slashes collapsed, one trailing slash dropped.
  static std::string NormalizeKey(const std::string& key);

 private:
  std::shared_ptr<SettingsPrivate> d_ptr_;
};

}  // namespace rux
