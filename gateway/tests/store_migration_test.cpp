// Migration of the old single-file database through a fake reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/event_cpp/loop.h"
#include "storage/database.h"
#include "storage/old_db_reader.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

using velk::Database;
using velk::OldDbReader;
using velk::Value;
using velk::event_cpp::Loop;
using velk::test::LogCapture;
using velk::test::RunFor;
using velk::test::RunUntil;

namespace {

// The script and the record of one FakeReader. The test owns it and sets the records and failure
// flags before Database::Create takes the reader; openedPath and closed stay readable here after
// the reader has been handed over. It must outlive the reader, which keeps a bare pointer to it,
// so the tests declare it before the database.
struct FakeDb {
  std::vector<std::pair<std::string, std::string>> records;
  bool failOpen = false;
  bool failCursor = false;
  bool closed = false;
  // Stays empty until open() is called, which is how a test tells that the reader was never used.
  std::string openedPath;
};

// Walks FakeDb::records in vector order, so a repeated key is delivered twice, earlier value
// first. key() and data() index without a bounds check and may be called only while valid() is
// true.
class FakeReader : public OldDbReader {
 public:
  explicit FakeReader(FakeDb* db) : db_(db) {}
  bool open(const std::string& path) override {
    db_->openedPath = path;
    return !db_->failOpen;
  }
  // Does not rewind pos_: a second cursor would go on where the first one stopped.
  bool openCursor() override { return !db_->failCursor; }
  bool valid() override { return pos_ < db_->records.size(); }
  std::string key() override { return db_->records[pos_].first; }
  std::string data() override { return db_->records[pos_].second; }
  void next() override { ++pos_; }
  void close() override { db_->closed = true; }

 private:
  FakeDb* db_;
  size_t pos_ = 0;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.reset(Loop::New(velk::event_cpp::kLibeventLoop));
    root_ = test_support::MakeTempDir("gnet_migr");
    ASSERT_FALSE(root_.empty());
  }
  // The databases are locals of the test bodies, so they are gone before the directory is removed.
  void TearDown() override {
    test_support::RemoveTree(root_);
  }
  // The returned path ends in a slash; callers append file names to it directly.
  std::string makeDir(const std::string& name, bool withOldDb) {
    std::string dir = root_ + "/" + name + "/";
    ::mkdir(dir.c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the return. FakeReader never looks at them; the records come from FakeDb.
    if (withOldDb) std::ofstream(dir + "tirrow.db") << "old database bytes";
    return dir;
  }

  std::shared_ptr<Loop> loop_;
  std::string root_;
};

TEST_F(MigrationTest, WithoutOldFileOnlyTheFlushTimerStarts) {
  const std::string dir = makeDir("a", false);
  FakeDb fake;
  auto db = Database::Create(loop_, dir, std::make_unique<FakeReader>(&fake));
  EXPECT_EQ(fake.openedPath, "");
  db->asyncSet("velk.1.x", Value("1"), 0);
  // The timer is running: its first tick, a second from now, writes the entry.
  EXPECT_TRUE(db->flushTimerArmed());
  // An empty cache alone is not enough: entries leave it when a flush starts, while their file may
  // still be waiting to be written.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return db->cacheSize(0) == 0 && !db->flushing(); }, 3000));
  EXPECT_EQ(db->get("velk.1.x").asString(), "1");
}

TEST_F(MigrationTest, RecordsAreMigratedTheOldFileRemovedAndUnlistedDevicesPurgedLater) {
  const std::string dirA = makeDir("a", true);
  const std::string dirB = makeDir("b", true);
  FakeDb good;
  // Lists velk.1 only, which makes velk.2 the device whose file must go later.
  good.records = {{"dev_list", "[\"velk.1\"]"},
                  {"velk.1.power", "on"},
                  {"velk.2.power", "off"},
                  {"velk.1.name", std::string("Lamp\0junk", 9)},
                  {"home_mode", "away"},
                  {"velk.1.power", "on2"}};  // a repeated key keeps the later value
  FakeDb badList;
  badList.records = {{"dev_list", "not json"}, {"velk.1.power", "on"}, {"velk.2.power", "off"}};

  // Starts before Create because the migration runs inside that call: the checks below pass
  // without the loop having run.
  LogCapture log;
  auto dbA = Database::Create(loop_, dirA, std::make_unique<FakeReader>(&good));
  auto dbB = Database::Create(loop_, dirB, std::make_unique<FakeReader>(&badList));
  EXPECT_EQ(good.openedPath, dirA + "tirrow.db");
  EXPECT_TRUE(good.closed);
  EXPECT_TRUE(log.contains("read data from : " + dirA + "tirrow.db"));
  EXPECT_FALSE(exists(dirA + "tirrow.db"));
  EXPECT_TRUE(log.contains("remove old db_file : " + dirA + "tirrow.db succeed!"));
  EXPECT_TRUE(exists(dirA + "velk.1.json"));
  EXPECT_TRUE(exists(dirA + "velk.2.json"));
  EXPECT_EQ(dbA->get("velk.1.power").asString(), "on2");
  // The record holds nine bytes: "Lamp", a zero byte and "junk". The migrated text ends at the
  // zero byte.
  EXPECT_EQ(dbA->get("velk.1.name").asString(), "Lamp");
  EXPECT_EQ(dbA->get("home_mode").asString(), "away");
  EXPECT_TRUE(log.contains("SetOldDbDataToNewDb: Exception:"));

  RunFor(loop_.get(), 3500);
  EXPECT_TRUE(exists(dirA + "velk.2.json"));  // not before 5 seconds
  // Together with the 3.5 seconds already run, this accepts a purge up to about 7.5 seconds after
  // the start.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return !exists(dirA + "velk.2.json"); }, 4000));
  EXPECT_TRUE(exists(dirA + "velk.1.json"));
  EXPECT_FALSE(exists(dirA + "velk.2.json"));
  EXPECT_FALSE(exists(dirA + "velk.2.json.bak"));
  // A device list that cannot be read purges nothing.
  EXPECT_TRUE(exists(dirB + "velk.1.json"));
  EXPECT_TRUE(exists(dirB + "velk.2.json"));
  EXPECT_FALSE(exists(dirB + "tirrow.db"));
}

TEST_F(MigrationTest, AnOldFileThatCannotBeReadIsLoggedAndLeftUntouched) {
  struct Case {
    const char* name;
    // False selects the Create overload without a reader, so the fake and its flags go unused.
    bool reader;
    bool failOpen;
    bool failCursor;
    const char* logLine;
  };
  const Case cases[] = {
      {"no_reader", false, false, false, "no reader for the old database format"},
      {"bad_open", true, true, false, "open unqlite database failed."},
      {"bad_cursor", true, false, true, "init cursor failed."},
  };
  for (const Case& c : cases) {
    // A directory for each case keeps the files of one from satisfying the checks of another.
    const std::string dir = makeDir(c.name, true);
    FakeDb fake;
    fake.failOpen = c.failOpen;
    fake.failCursor = c.failCursor;
    fake.records = {{"velk.1.power", "on"}};
    // A fresh capture for each case, since all three expect the same "left untouched" text.
    LogCapture log;
    auto db = c.reader ? Database::Create(loop_, dir, std::make_unique<FakeReader>(&fake)) : Database::Create(loop_, dir);
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
    EXPECT_TRUE(log.contains("left untouched")) << c.name;
    EXPECT_TRUE(exists(dir + "tirrow.db")) << c.name;
    // The fake does hold a velk.1 record, so a missing file shows that nothing was copied.
    EXPECT_FALSE(exists(dir + "velk.1.json")) << c.name;
    // Here open() succeeded before the cursor failed, so the reader still has to be closed.
    if (c.failCursor) {
      EXPECT_TRUE(fake.closed);
    }
  }
}

}  // namespace
