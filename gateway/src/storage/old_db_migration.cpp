// One-time migration of the old single-file database "tirrow.db" into the JSON store.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "storage/database.h"

namespace velk {

namespace {
const char kOldDbFile[] = "tirrow.db";
const int kPurgeDelaySeconds = 5;
}  // namespace

void Database::ReadDataFromOldDb(OldDbReader* reader) {
  // Runs before the early returns below, so an existing flush timer is started whether or not
  // there is an old database to migrate.
  if (flushTimer_) {
    flushTimerStarted_ = true;
    lastTickMs_ = Clock::get().monotonicMs();
    armFlushTimer(1000);
  }

  // The two parts are joined without a separator, so directory_ has to end with a slash.
  const std::string path = directory_ + kOldDbFile;
  // With no file to read there is nothing to migrate. This is also how later starts end, once
  // RemoveOldDbFile has unlinked the file.
  if (::access(path.c_str(), R_OK) != 0) return;
  VLOGW("read data from : %s", path.c_str());

  // Data that could not be read is never deleted: the file stays for a build that can read it.
  if (reader == nullptr) {
    VLOGW("no reader for the old database format in this build, %s left untouched", path.c_str());
    return;
  }
  if (!reader->open(path)) {
    VLOGW("open unqlite database failed.");
    VLOGW("%s left untouched", path.c_str());
    return;
  }
  if (!reader->openCursor()) {
    VLOGW("init cursor failed.");
    VLOGW("%s left untouched", path.c_str());
    // Only a reader whose open() succeeded is closed, which is why the branch above returns
    // without it.
    reader->close();
    return;
  }
  std::map<std::string, Value> records;
  // Everything is collected in memory before the store is touched; a key met twice keeps the value
  // the cursor reaches last.
  for (; reader->valid(); reader->next()) {
    const std::string data = reader->data();
    // A value ends at its first zero byte.
    records[reader->key()] = Value(std::string(data.c_str()));
  }
  reader->close();

  std::vector<std::string> keptDevices;
  if (SetOldDbDataToNewDb(records, keptDevices)) {
    schedulePurge(std::move(keptDevices));
  } else {
    VLOGW("device list unreadable, device files are not purged");
  }
  RemoveOldDbFile(path);
}

// On false, keptDevices may hold the entries read before the bad one, so the caller must not purge
// by it.
bool Database::SetOldDbDataToNewDb(const std::map<std::string, Value>& records, std::vector<std::string>& keptDevices) {
  for (const auto& record : records) set(record.first, record.second);

  // Read back through the store after the records were set, so a migrated "dev_list" is the one
  // that counts.
  const std::string list = get("dev_list").asString();
  if (list.empty()) return true;
  try {
    const json devices = json::parse(list);
    if (!devices.is_array()) throw std::runtime_error("dev_list is not an array");
    for (const json& device : devices) keptDevices.push_back(device.get<std::string>());
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    // Purging on a list we could not read would delete the files of devices that are still there.
    return false;
  }
  return true;
}

void Database::schedulePurge(std::vector<std::string> keptDevices) {
  auto loop = loop_.lock();
  if (!loop) return;
  purgeTimer_.reset(loop->newTimerEvent());
  purgeTimer_->initialize(timeval{kPurgeDelaySeconds, 0}, true);
  purgeTimer_->setCallback([this, kept = std::move(keptDevices)]() {
    // The entries may be delivered after the database is gone, so the inner callback holds a weak
    // pointer and locks it for each entry.
    std::weak_ptr<Database> self = weak_from_this();
    asyncGetAll([self, kept](bool ok, const std::string& name, const Value&) {
      auto db = self.lock();
      if (!db || !ok || name.compare(0, 5, "velk.") != 0) return;
      // Cuts at the last dot: "velk.12.json" would give "velk.12", which is then looked up in the
      // kept list.
      const std::string id = name.substr(0, name.rfind('.'));
      if (std::find(kept.begin(), kept.end(), id) == kept.end()) db->removeAll(id);
    });
  });
  purgeTimer_->enable();
}

void Database::RemoveOldDbFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    VLOGD("remove old db_file : %s succeed! use new database(with json file) now.", path.c_str());
  } else {
    VLOGW("remove old db_file : %s failed!", path.c_str());
  }
}

}  // namespace velk
