// Property store on a temporary directory: file layout, backups and repair, write-behind caches,
// removal, clean, refused keys, damaged files of every kind, a full disk, a writer killed in the
// middle of a burst, a flush whose write is held up, and a stop during a flush.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/event_cpp/loop.h"
#include "storage/database.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

using velk::Database;
using velk::Value;
using velk::event_cpp::Loop;
using velk::test::LogCapture;
using velk::test::RunFor;
using velk::test::RunUntil;
using json = nlohmann::json;

namespace {

std::string readStoreFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool storeFileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.reset(Loop::New(velk::event_cpp::kLibeventLoop));
    root_ = test_support::MakeTempDir("gnet_store");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/data/";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    db_.reset();
    loop_.reset();
    test_support::RemoveTree(root_);
  }
  std::shared_ptr<Database> open() {
    db_ = Database::Create(loop_, dir_);
    return db_;
  }
  std::string file(const std::string& name) { return dir_ + name; }
  // Runs body in a child with a mount namespace of its own and a 64 KiB tmpfs as the store
  // directory, so it can fill that disk; the child's failures fail the test.
  void onSmallDisk(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        std::_Exit(77);
      }
      body();
      std::fflush(nullptr);
      std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
  }
  // Fills the store's disk to its last block.
  void fillDisk() {
    std::ofstream filler(file("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Database> db_;
  std::string root_;
  std::string dir_;
};

TEST_F(StoreTest, KeysLandInTheirFilesInTheFileFormat) {
  auto db = open();
  EXPECT_EQ(readStoreFile(file("device_properties.json")), "{}");
  db->set("velk.123.power", Value("on"));
  db->set("velk.123.level.max", Value(int64_t{80}));
  db->set("dev_list", Value("[\"velk.123\"]"));
  db->set("velk.abc", Value(true));
  db->set("velk.123.ratio", Value(0.5));
  db->set("velk.123.name", Value("Küche"));
  EXPECT_EQ(readStoreFile(file("velk.123.json")),
            "{\n  \"velk.123.name\": \"Küche\",\n  \"velk.123.power\": \"on\",\n  \"velk.123.ratio\": 0.5\n}");
  EXPECT_EQ(readStoreFile(file("velk.123.level.json")), "{\n  \"velk.123.level.max\": 80\n}");  // ends at the last point
  EXPECT_EQ(json::parse(readStoreFile(file("device_properties.json"))), json({{"dev_list", "[\"velk.123\"]"}}));
  EXPECT_EQ(json::parse(readStoreFile(file("velk.json"))), json({{"velk.abc", true}}));
  struct stat st;
  ASSERT_EQ(::stat(file("velk.123.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(db->get("velk.123.power").asString(), "on");
  EXPECT_EQ(db->get("velk.123.level.max").asInt(), 80);
  EXPECT_EQ(db->get("velk.123.ratio").asDouble(), 0.5);
  EXPECT_TRUE(db->get("velk.abc").asBool());
  EXPECT_TRUE(db->get("velk.123.nothing").isEmpty());

  LogCapture log;
  EXPECT_TRUE(db->get("velk.999.power").isEmpty());
  EXPECT_TRUE(log.contains("open:" + file("velk.999.json") + " failed."));
  EXPECT_FALSE(storeFileExists(file("velk.999.json")));  // get creates nothing
}

TEST_F(StoreTest, SameTextIsWrittenOnceButANumberIsAlwaysRewritten) {
  auto db = open();
  LogCapture log;
  db->set("velk.1.mode", Value("auto"));
  db->set("velk.1.mode", Value("auto"));
  EXPECT_EQ(log.count("write properties:velk.1.mode=>auto"), 1u);
  EXPECT_TRUE(log.contains("ignore the same value of key: velk.1.mode"));
  db->set("velk.1.level", Value(int64_t{3}));
  db->set("velk.1.level", Value(int64_t{3}));
  EXPECT_EQ(log.count("write properties:velk.1.level=>3"), 2u);
}

TEST_F(StoreTest, TruncatedFileIsRestoredFromItsBackupByTheNextRead) {
  auto db = open();
  db->set("velk.7.a", Value("1"));
  db->set("velk.7.b", Value("2"));  // this write's read made the backup hold {a}
  db->get("velk.7.a");              // and this read brings the backup up to date
  const std::string good = readStoreFile(file("velk.7.json"));
  EXPECT_EQ(readStoreFile(file("velk.7.json.bak")), good);
  writeFile(file("velk.7.json"), "");
  LogCapture log;
  EXPECT_EQ(db->get("velk.7.b").asString(), "2");
  EXPECT_TRUE(log.contains("write backup data to file:" + file("velk.7.json")));
  EXPECT_EQ(readStoreFile(file("velk.7.json")), good);

  writeFile(file("velk.7.json"), "{\"velk.7.a\": \"1\", ");  // a write cut short
  EXPECT_EQ(db->get("velk.7.a").asString(), "1");
  EXPECT_EQ(readStoreFile(file("velk.7.json")), good);
}

TEST_F(StoreTest, NullFileIsRecoveredFromItsBackupWhichStaysIntact) {
  auto db = open();
  db->set("velk.6.a", Value("1"));
  db->set("velk.6.b", Value("2"));
  db->get("velk.6.a");  // the backup now holds {a, b}
  const std::string good = readStoreFile(file("velk.6.json"));
  writeFile(file("velk.6.json"), "null");
  LogCapture log;
  EXPECT_EQ(db->get("velk.6.b").asString(), "2");
  EXPECT_TRUE(log.contains("write backup data to file:" + file("velk.6.json")));
  EXPECT_EQ(readStoreFile(file("velk.6.json")), good);
  EXPECT_EQ(readStoreFile(file("velk.6.json.bak")), good);

  // A removal from the shared file that clean() deleted leaves an empty object, not "null", so
  // the backup that clean() keeps does not bring back what was cleaned.
  db->set("home_a", Value("x"));
  db->get("home_a");
  db->clean();
  db->remove("home_b");
  EXPECT_EQ(readStoreFile(file("device_properties.json")), "{}");
  EXPECT_TRUE(db->get("home_a").isEmpty());
  db->clean();
  db->removeAll("home_");
  EXPECT_EQ(readStoreFile(file("device_properties.json")), "{}");
  EXPECT_TRUE(db->get("home_a").isEmpty());
}

TEST_F(StoreTest, FileAndBackupBothDamagedKeepTheFileAsideAndTheNextSetMakesAnObject) {
  auto db = open();
  db->set("velk.8.a", Value("1"));
  const std::string damaged = "{\"velk.8.a\": \"1\", \"velk.8.key\": \"precious\"";  // cut short
  writeFile(file("velk.8.json"), damaged);
  writeFile(file("velk.8.json.bak"), "also broken");
  LogCapture log;
  EXPECT_TRUE(db->get("velk.8.a").isEmpty());
  EXPECT_TRUE(log.contains("parse error at file:" + file("velk.8.json.bak")));
  EXPECT_TRUE(log.contains("damaged file:" + file("velk.8.json") + " has no usable backup, kept aside as " +
                           file("velk.8.json.bad")));
  EXPECT_EQ(readStoreFile(file("velk.8.json.bad")), damaged);
  EXPECT_EQ(readStoreFile(file("velk.8.json")), "{}");
  db->set("velk.8.b", Value("x"));
  EXPECT_EQ(json::parse(readStoreFile(file("velk.8.json"))), json({{"velk.8.b", "x"}}));
  EXPECT_EQ(readStoreFile(file("velk.8.json.bad")), damaged);
  // Reading the repaired file refreshes its backup, and never backs up a backup; the kept bytes
  // are no store file.
  db->get("velk.8.b");
  EXPECT_EQ(readStoreFile(file("velk.8.json.bak")), readStoreFile(file("velk.8.json")));
  EXPECT_FALSE(storeFileExists(file("velk.8.json.bak.bak")));
  std::vector<std::string> names;
  db->asyncGetAll([&](bool, const std::string& name, const Value&) { names.push_back(name); });
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return !names.empty(); }, 2000));  // one task reports all
  EXPECT_EQ(names, std::vector<std::string>{"velk.8.b"});

  // The same for the shared file, through a write: the new key lands in a sane file.
  writeFile(file("device_properties.json"), "[\"dev_list\"");
  writeFile(file("device_properties.json.bak"), "");
  db->set("home_mode", Value("away"));
  EXPECT_EQ(readStoreFile(file("device_properties.json.bad")), "[\"dev_list\"");
  EXPECT_EQ(json::parse(readStoreFile(file("device_properties.json"))), json({{"home_mode", "away"}}));
}

TEST_F(StoreTest, EachDamagedCopyIsKeptUnderItsOwnNameUpToABoundAndGoesWithItsDevice) {
  auto db = open();
  db->set("velk.9.a", Value("1"));
  db->get("velk.9.a");  // makes the backup
  // A damaged backup beside a sound file is kept before a fresh backup replaces it.
  writeFile(file("velk.9.json.bak"), "bak damage");
  EXPECT_EQ(db->get("velk.9.a").asString(), "1");
  EXPECT_EQ(readStoreFile(file("velk.9.json.bak.bad")), "bak damage");
  EXPECT_EQ(readStoreFile(file("velk.9.json.bak")), readStoreFile(file("velk.9.json")));
  // Six damages that nothing repairs: the last four of each file are kept, the newest as ".bad".
  for (int i = 1; i <= 6; ++i) {
    writeFile(file("velk.9.json"), "damage " + std::to_string(i));
    writeFile(file("velk.9.json.bak"), "bak damage " + std::to_string(i));
    EXPECT_TRUE(db->get("velk.9.a").isEmpty());
  }
  const std::map<std::string, std::string> kept = {
      {"velk.9.json.bad", "damage 6"},       {"velk.9.json.bad.1", "damage 5"},
      {"velk.9.json.bad.2", "damage 4"},     {"velk.9.json.bad.3", "damage 3"},
      {"velk.9.json.bak.bad", "bak damage 6"}, {"velk.9.json.bak.bad.3", "bak damage 3"},
  };
  for (const auto& k : kept) EXPECT_EQ(readStoreFile(file(k.first)), k.second) << k.first;
  EXPECT_FALSE(storeFileExists(file("velk.9.json.bad.4")));
  EXPECT_FALSE(storeFileExists(file("velk.9.json.bak.bad.4")));
  // The device goes with all of its files; another device's kept copy stays.
  db->set("velk.90.a", Value("2"));
  writeFile(file("velk.90.json.bad"), "other");
  db->removeAll("velk.9");
  for (const std::string& name : listDir(dir_)) EXPECT_NE(name.rfind("velk.9.json", 0), 0u) << name;
  EXPECT_EQ(readStoreFile(file("velk.90.json.bad")), "other");
  EXPECT_EQ(db->get("velk.90.a").asString(), "2");
}

TEST_F(StoreTest, CachesFlushByPriorityAndTick) {
  // Without a loop every tick writes what it flushes before it returns.
  auto db = Database::Create(std::weak_ptr<Loop>(), dir_);
  db->set("velk.1.h", Value("old"));
  db->set("velk.1.m", Value("old"));
  db->set("velk.1.l", Value("old"));
  db->onFlushTimer();  // tick 0 flushes all three (they are empty)
  db->asyncSet("velk.1.h", Value("new"), 0);
  db->asyncSet("velk.1.m", Value("new"), 1);
  db->asyncSet("velk.1.l", Value("new"), 2);
  EXPECT_EQ(db->get("velk.1.m").asString(), "old");  // reads never consult the caches
  db->onFlushTimer();                                 // tick 1
  EXPECT_EQ(db->get("velk.1.h").asString(), "new");
  EXPECT_EQ(db->get("velk.1.m").asString(), "old");
  for (int t = 2; t < 300; ++t) db->onFlushTimer();
  EXPECT_EQ(db->get("velk.1.m").asString(), "old");
  db->onFlushTimer();  // tick 300
  EXPECT_EQ(db->get("velk.1.m").asString(), "new");
  EXPECT_EQ(db->get("velk.1.l").asString(), "old");
  for (int t = 301; t < 7200; ++t) db->onFlushTimer();
  EXPECT_EQ(db->tickCount(), 0);  // wrapped
  EXPECT_EQ(db->get("velk.1.l").asString(), "old");
  db->onFlushTimer();  // tick 0 again
  EXPECT_EQ(db->get("velk.1.l").asString(), "new");

  // More than 1000 waiting entries force a flush at the next tick.
  db->onFlushTimer();  // tick 1
  for (int i = 0; i < 1001; ++i) db->asyncSet("velk.2.k" + std::to_string(i), Value(int64_t{i}), 2);
  db->onFlushTimer();
  EXPECT_EQ(db->cacheSize(2), 0u);
  EXPECT_EQ(db->get("velk.2.k1000").asInt(), 1000);
  for (int i = 0; i < 1000; ++i) db->asyncSet("velk.3.k" + std::to_string(i), Value(int64_t{i}), 1);
  db->onFlushTimer();
  EXPECT_EQ(db->cacheSize(1), 1000u);  // exactly 1000 waits for its period
}

TEST_F(StoreTest, FlushTimerWritesHighEntriesWithinASecond) {
  auto db = open();
  db->asyncSet("velk.5.on", Value("yes"), 0);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return db->cacheSize(0) == 0 && !db->flushing(); }, 2500));
  EXPECT_EQ(db->get("velk.5.on").asString(), "yes");
  // Nothing waits any more: the timer sleeps, and the next entry wakes it.
  EXPECT_FALSE(db->flushTimerArmed());
  db->asyncSet("velk.5.on", Value("no"), 0);
  EXPECT_TRUE(db->flushTimerArmed());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return db->cacheSize(0) == 0 && !db->flushing(); }, 2500));
  EXPECT_EQ(db->get("velk.5.on").asString(), "no");
  EXPECT_FALSE(db->flushTimerArmed());
  // A medium entry waits for its period: the timer stays armed for that tick.
  db->asyncSet("velk.5.m", Value("m"), 1);
  EXPECT_TRUE(db->flushTimerArmed());
}

// The names of the files renamed into the directory (each whole-file write ends in one rename),
// counted through inotify.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameCounter() { ::close(fd_); }
  std::map<std::string, int> take() {
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (ev->len > 0) ++counts_[ev->name];
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    return counts_;
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

TEST_F(StoreTest, FlushWritesEachFileOnceAndTheLoopServesBetweenFiles) {
  auto db = open();
  for (int d = 0; d < 10; ++d) db->set("velk.f" + std::to_string(d) + ".seed", Value("0"));
  for (int d = 0; d < 10; ++d) db->get("velk.f" + std::to_string(d) + ".seed");  // backups up to date
  for (int d = 0; d < 10; ++d) {
    for (int p = 0; p < 100; ++p) {
      db->asyncSet("velk.f" + std::to_string(d) + ".p" + std::to_string(p), Value(int64_t{p}), 1);
    }
  }
  RenameCounter renames(dir_);
  db->onFlushTimer();  // tick 0: the medium cache is due
  EXPECT_EQ(db->cacheSize(1), 0u);
  EXPECT_TRUE(db->flushing());
  EXPECT_TRUE(renames.take().empty());  // the tick itself wrote nothing

  // Work queued on the loop while the flush is under way runs before its last file.
  std::vector<bool> flushingWhenServed;
  std::function<void()> serve = [&] {
    flushingWhenServed.push_back(db->flushing());
    if (db->flushing()) loop_->runInLoop(serve);
  };
  loop_->runInLoop(serve);
  // A value set again while its file waits replaces the waiting one; once its file is written,
  // it waits for the next flush.
  db->asyncSet("velk.f9.p1", Value("newer"), 1);
  // Other operations see a waiting file as the whole flush would have left it: a write lands over
  // the flush's entries, and a removed device's file does not come back.
  db->set("velk.f8.p2", Value("direct"));
  db->asyncSet("velk.f7.late", Value("x"), 0);
  db->removeAll("velk.f7");
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return !db->flushing(); }, 5000));
  EXPECT_EQ(db->get("velk.f8.p2").asString(), "direct");
  EXPECT_EQ(db->get("velk.f8.p3").asInt(), 3);
  EXPECT_FALSE(storeFileExists(file("velk.f7.json")));
  EXPECT_EQ(db->cacheSize(0), 0u);
  ASSERT_GE(flushingWhenServed.size(), 2u);
  EXPECT_TRUE(flushingWhenServed.front());
  EXPECT_EQ(db->get("velk.f0.p99").asInt(), 99);
  EXPECT_EQ(db->get("velk.f9.p1").asInt(), 1);
  EXPECT_EQ(db->cacheSize(1), 1u);
  db->sync();
  EXPECT_EQ(db->get("velk.f9.p1").asString(), "newer");

  // Each device file was written once by the flush, with its 100 entries; the direct write and
  // the sync rewrote one more each.
  std::map<std::string, int> expect, written;
  for (int d = 0; d < 10; ++d) {
    if (d != 7) expect["velk.f" + std::to_string(d) + ".json"] = d >= 8 ? 2 : 1;
  }
  for (const auto& name : renames.take()) {
    if (name.first.size() > 5 && name.first.compare(name.first.size() - 5, 5, ".json") == 0) written.insert(name);
  }
  EXPECT_EQ(written, expect);
}

// A FIFO in place of a file's temporary file holds the writer in its open() until the test opens
// the other end, and then fails its sync (a FIFO cannot be synced): a write that takes as long as
// the test wants, then fails.
TEST_F(StoreTest, LoopServesWhileAFlushWriteIsHeldUpAndALaterTextReplacesAQueuedOne) {
  auto db = open();
  db->set("velk.s.seed", Value("0"));
  db->get("velk.s.seed");  // backup up to date: the flush writes the file alone
  ASSERT_EQ(::mkfifo(file("velk.s.json.tmp").c_str(), 0600), 0);
  const std::string before = readStoreFile(file("velk.s.json"));
  RenameCounter renames(dir_);
  LogCapture log;

  db->asyncSet("velk.s.a", Value("1"), 0);
  db->asyncSet("velk.t.b", Value("1"), 0);
  db->onFlushTimer();
  std::unique_ptr<velk::event_cpp::TimerEvent> tick(loop_->newTimerEvent());
  int ticks = 0;
  tick->initialize(timeval{0, 5000}, false);
  tick->setCallback([&] { ++ticks; });
  tick->enable();
  // The loop goes on serving its timer and other files while the write of velk.s.json hangs; reads
  // see the text on its way, the file keeps its last version.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return ticks >= 10; }, 5000));
  EXPECT_TRUE(db->flushing());
  EXPECT_EQ(db->get("velk.s.a").asString(), "1");
  EXPECT_EQ(readStoreFile(file("velk.s.json")), before);
  db->set("velk.u.x", Value("direct"));
  EXPECT_EQ(json::parse(readStoreFile(file("velk.u.json"))), json({{"velk.u.x", "direct"}}));

  // Two more flushes of the file while its first text is held: the second text waits in the queue
  // and the third replaces it there.
  db->asyncSet("velk.s.a", Value("2"), 0);
  db->onFlushTimer();
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return ticks >= 12; }, 5000));
  db->asyncSet("velk.s.a", Value("3"), 0);
  db->onFlushTimer();
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return ticks >= 14; }, 5000));
  EXPECT_EQ(db->get("velk.s.a").asString(), "3");
  EXPECT_EQ(db->cacheSize(0), 0u);

  const int fifo = ::open(file("velk.s.json.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return !db->flushing(); }, 5000));
  char buf[4096];
  const ssize_t n = ::read(fifo, buf, sizeof(buf));
  ::close(fifo);
  // The held write carried the snapshot of its flush, untouched by the later values.
  ASSERT_GT(n, 0);
  EXPECT_EQ(json::parse(std::string(buf, static_cast<size_t>(n))), json({{"velk.s.seed", "0"}, {"velk.s.a", "1"}}));
  EXPECT_TRUE(log.contains("cannot sync " + file("velk.s.json.tmp")));
  // Its failure put nothing back in the caches: the text that replaced it holds its entries too.
  EXPECT_EQ(db->cacheSize(0), 0u);
  EXPECT_EQ(json::parse(readStoreFile(file("velk.s.json"))), json({{"velk.s.seed", "0"}, {"velk.s.a", "3"}}));
  EXPECT_EQ(db->get("velk.t.b").asString(), "1");
  const std::map<std::string, int> written = renames.take();
  EXPECT_EQ(written.count("velk.s.json") ? written.at("velk.s.json") : 0, 1);
  EXPECT_FALSE(storeFileExists(file("velk.s.json.tmp")));
}

// A stop (SIGTERM, served by the loop as the program does) while the writer is held up in the
// middle of a flush: sync() waits for every file, so each one is complete when the process ends.
TEST_F(StoreTest, StopDuringAFlushLeavesEveryFileComplete) {
  const int kDevices = 20, kProps = 50;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::signal(SIGPIPE, SIG_IGN);
    logger_instance()->level = 0;
    std::shared_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
    std::shared_ptr<Database> db = Database::Create(loop, dir_);
    db->set("velk.a0.seed", Value("0"));
    // velk.a0.json is the flush's first file; its backup ("{}", made by that set) is out of date,
    // so the flush's first write is that backup, through the FIFO.
    if (::mkfifo(file("velk.a0.json.bak.tmp").c_str(), 0600) != 0) std::_Exit(2);
    for (int d = 0; d < kDevices; ++d) {
      for (int p = 0; p < kProps; ++p) {
        db->asyncSet("velk.b" + std::to_string(d) + ".p" + std::to_string(p), Value(int64_t{p}), 1);
      }
    }
    db->asyncSet("velk.a0.p", Value("x"), 1);
    std::unique_ptr<velk::event_cpp::SignalEvent> term(loop->newSignalEvent());
    term->initialize(SIGTERM, true);
    term->setCallback([&] { loop->exit(timeval{0, 0}); });
    term->enable();
    db->onFlushTimer();  // tick 0: the medium cache is due
    loop->runInLoop([&] { (void)!::write(ready[1], "f", 1); });
    loop->run(true);
    (void)!::write(ready[1], "s", 1);  // stopping: what the program's clean-up does follows
    db->sync();
    db.reset();
    term.reset();
    std::_Exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool flushing = ::read(ready[0], &c, 1) == 1 && c == 'f';
  if (flushing) ::kill(pid, SIGTERM);
  const bool stopping = flushing && ::read(ready[0], &c, 1) == 1 && c == 's';
  // The writer still holds the flush's first write: no device file of the flush is there yet.
  EXPECT_TRUE(stopping);
  EXPECT_FALSE(storeFileExists(file("velk.b" + std::to_string(kDevices - 1) + ".json")));
  const int fifo = ::open(file("velk.a0.json.bak.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fifo);
  ::close(ready[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (int d = 0; d < kDevices; ++d) {
    json expect = json::object();
    for (int p = 0; p < kProps; ++p) expect["velk.b" + std::to_string(d) + ".p" + std::to_string(p)] = p;
    EXPECT_EQ(json::parse(readStoreFile(file("velk.b" + std::to_string(d) + ".json"))), expect) << d;
  }
  EXPECT_EQ(json::parse(readStoreFile(file("velk.a0.json"))), json({{"velk.a0.seed", "0"}, {"velk.a0.p", "x"}}));
  for (const std::string& name : listDir(dir_)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(StoreTest, SyncWritesEveryQueuedEntryOfAllThreeCaches) {
  auto db = open();
  db->asyncSet("velk.1.h", Value("h"), 0);
  db->asyncSet("velk.1.m", Value("m"), 1);
  db->asyncSet("velk.1.l", Value("l"), 2);
  db->asyncSet("home_mode", Value("away"), 1);
  db->sync();
  EXPECT_EQ(db->get("velk.1.h").asString(), "h");
  EXPECT_EQ(db->get("velk.1.m").asString(), "m");
  EXPECT_EQ(db->get("velk.1.l").asString(), "l");
  EXPECT_EQ(db->get("home_mode").asString(), "away");
  EXPECT_EQ(db->cacheSize(0) + db->cacheSize(1) + db->cacheSize(2), 0u);
}

TEST_F(StoreTest, CacheLimitsUnknownPriorityReplacementAndCancel) {
  auto db = open();
  LogCapture log;
  db->asyncSet("velk.1.x", Value("v"), 3);
  EXPECT_TRUE(log.contains("Unsupported priority:3!!!"));
  EXPECT_EQ(db->cacheSize(0) + db->cacheSize(1) + db->cacheSize(2), 0u);

  db->asyncSet("velk.1.a", Value("first"), 1);
  db->asyncSet("velk.1.a", Value("second"), 1);
  EXPECT_EQ(db->cacheSize(1), 1u);
  for (int i = 1; i < 5000; ++i) db->asyncSet("velk.1.k" + std::to_string(i), Value(int64_t{i}), 1);
  EXPECT_EQ(db->cacheSize(1), 5000u);
  db->asyncSet("velk.1.a", Value("third"), 1);  // full: dropped even for a waiting key
  EXPECT_TRUE(log.contains("The data cache medium is full!"));
  for (int i = 0; i < 5001; ++i) db->asyncSet("velk.9.k" + std::to_string(i), Value(int64_t{i}), 0);
  EXPECT_TRUE(log.contains("The data cache high is full!"));
  for (int i = 0; i < 5001; ++i) db->asyncSet("velk.9.k" + std::to_string(i), Value(int64_t{i}), 2);
  EXPECT_TRUE(log.contains("The data cache low is full!"));

  db->cancelAsyncSet("velk.1.a", 1);
  EXPECT_EQ(db->cacheSize(1), 4999u);
  db->cancelAsyncSet("velk.1.k1", 0);  // another cache's entry stays
  EXPECT_EQ(db->cacheSize(1), 4999u);
}

TEST_F(StoreTest, RemoveAndRemoveAll) {
  auto db = open();
  db->set("velk.1.a", Value("1"));
  db->set("velk.1.b", Value("2"));
  db->get("velk.1.a");  // backup
  db->set("velk.2.a", Value("3"));
  db->set("home_a", Value("x"));
  db->set("home_b", Value("y"));
  db->set("away_a", Value("z"));

  db->remove("velk.1.a");
  EXPECT_TRUE(db->get("velk.1.a").isEmpty());
  EXPECT_EQ(db->get("velk.1.b").asString(), "2");
  db->remove("velk.4.a");  // no such file: nothing written
  EXPECT_FALSE(storeFileExists(file("velk.4.json")));
  const std::string shared = readStoreFile(file("device_properties.json"));
  db->remove("nothing_here");
  EXPECT_EQ(readStoreFile(file("device_properties.json")), shared);

  ASSERT_TRUE(storeFileExists(file("velk.1.json.bak")));
  db->removeAll("velk.1");
  EXPECT_FALSE(storeFileExists(file("velk.1.json")));
  EXPECT_FALSE(storeFileExists(file("velk.1.json.bak")));
  EXPECT_TRUE(storeFileExists(file("velk.2.json")));

  db->removeAll("home_");
  EXPECT_EQ(json::parse(readStoreFile(file("device_properties.json"))), json({{"away_a", "z"}}));
}

TEST_F(StoreTest, CleanRemovesDeviceFilesAndTheSharedFileButKeepsItsBackup) {
  auto db = open();
  db->set("velk.1.a", Value("1"));
  db->get("velk.1.a");
  db->set("dev_list", Value("[]"));
  db->get("dev_list");
  writeFile(file("unrelated.txt"), "keep");
  ASSERT_TRUE(storeFileExists(file("device_properties.json.bak")));
  db->clean();
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"device_properties.json.bak", "unrelated.txt"}));
  db->set("home_x", Value("1"));
  db->get("home_x");
  EXPECT_EQ(readStoreFile(file("device_properties.json.bak")), readStoreFile(file("device_properties.json")));
}

TEST_F(StoreTest, AsyncReadsRunOnALaterTurnAndSkipBackups) {
  auto db = open();
  db->set("velk.1.a", Value("1"));
  db->set("velk.1.b", Value(int64_t{2}));
  db->get("velk.1.a");
  db->set("velk.1x", Value("in velk.json"));
  db->set("dev_list", Value("[]"));
  db->get("dev_list");
  ASSERT_TRUE(storeFileExists(file("velk.1.json.bak")));

  std::map<std::string, std::string> all, match, matchNoPoint, one;
  db->asyncGetAll([&](bool ok, const std::string& k, const Value& v) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(all.count(k), 0u);  // never twice: backups are not read
    all[k] = v.asString();
  });
  db->asyncGetAllMatchKey("velk.1.", [&](bool, const std::string& k, const Value& v) { match[k] = v.asString(); });
  db->asyncGetAllMatchKey("velk.1", [&](bool, const std::string& k, const Value& v) { matchNoPoint[k] = v.asString(); });
  db->asyncGet("velk.1.b", [&](bool, const std::string& k, const Value& v) { one[k] = v.asString(); });
  db->asyncGet("velk.1.none", [&](bool, const std::string& k, const Value&) { one[k] = "unexpected"; });
  EXPECT_TRUE(all.empty());  // queued, not run inside the call
  RunFor(loop_.get(), 30);
  EXPECT_EQ(all, (std::map<std::string, std::string>{
                     {"velk.1.a", "1"}, {"velk.1.b", "2"}, {"velk.1x", "in velk.json"}, {"dev_list", "[]"}}));
  EXPECT_EQ(match, (std::map<std::string, std::string>{{"velk.1.a", "1"}, {"velk.1.b", "2"}}));
  EXPECT_EQ(matchNoPoint, (std::map<std::string, std::string>{{"velk.1x", "in velk.json"}}));
  EXPECT_EQ(one, (std::map<std::string, std::string>{{"velk.1.b", "2"}}));

  db->asyncRemove("velk.1.a");
  db->asyncRemoveAll("velk.1");
  EXPECT_TRUE(storeFileExists(file("velk.1.json")));
  RunFor(loop_.get(), 30);
  EXPECT_FALSE(storeFileExists(file("velk.1.json")));
}

TEST_F(StoreTest, KeysAndDeviceIdsThatWouldLeaveTheDirectoryAreRefused) {
  auto db = open();
  const std::string outside = root_ + "/outside.json";
  writeFile(outside, "{\"keep\": 1}");
  LogCapture log;
  db->set("velk./../outside.x", Value("evil"));
  db->asyncSet("velk./../outside.y", Value("evil"), 0);
  db->sync();
  EXPECT_TRUE(db->get("velk./../outside.keep").isEmpty());
  db->remove("velk./../outside.keep");
  db->removeAll("velk./../outside");
  db->removeAll("velk.a/b");
  EXPECT_EQ(readStoreFile(outside), "{\"keep\": 1}");
  EXPECT_GE(log.count("refuse"), 5u);
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"device_properties.json"}));
  // A point-only name stays inside the directory and is an ordinary file name.
  db->set("velk..x", Value("1"));
  EXPECT_TRUE(storeFileExists(file("velk..json")));
}

// Every way a file can fail to read whole is damage, repaired from the backup; untouched keys of
// the file survive, the backup stays the last good version and the next set works as usual.
TEST_F(StoreTest, DamagedFilesOfEveryKindAreRepairedFromTheBackup) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", "{\"velk.9.a\": \"1\", "},
      {"array", "[1,2]"},
      {"number", "42"},
      {"string", "\"x\""},
      {"number out of range", "{\"velk.9.a\": 1e400}"},
      {"nested 120000 deep", "{\"velk.9.a\": " + std::string(120000, '[') + std::string(120000, ']') + "}"},
      {"nested one level too deep", std::string(257, '[') + std::string(257, ']')},
      {"bad UTF-8", "{\"velk.9.a\": \"\xff\xfe\"}"},
  };
  auto db = open();
  db->set("velk.9.a", Value("1"));
  db->set("velk.9.b", Value("2"));
  db->get("velk.9.a");  // the backup now holds {a, b}
  const std::string good = readStoreFile(file("velk.9.json"));
  ASSERT_EQ(readStoreFile(file("velk.9.json.bak")), good);
  for (const auto& c : cases) {
    writeFile(file("velk.9.json"), c.text);
    LogCapture log;
    EXPECT_EQ(db->get("velk.9.b").asString(), "2") << c.what;
    EXPECT_TRUE(log.contains("write backup data to file:" + file("velk.9.json"))) << c.what;
    EXPECT_EQ(readStoreFile(file("velk.9.json")), good) << c.what;
    EXPECT_EQ(readStoreFile(file("velk.9.json.bak")), good) << c.what;
  }
  // The same damage arriving just before a write: the write edits the repaired file.
  writeFile(file("velk.9.json"), "[1,2]");
  db->set("velk.9.c", Value("3"));
  EXPECT_EQ(json::parse(readStoreFile(file("velk.9.json"))), json({{"velk.9.a", "1"}, {"velk.9.b", "2"}, {"velk.9.c", "3"}}));

  // A damaged backup never replaces a good file; the next read refreshes it.
  for (const auto& c : cases) {
    writeFile(file("velk.9.json.bak"), c.text);
    EXPECT_EQ(db->get("velk.9.c").asString(), "3") << c.what;
    EXPECT_EQ(readStoreFile(file("velk.9.json.bak")), readStoreFile(file("velk.9.json"))) << c.what;
  }

  // Deep but within the limit reads as it is.
  const std::string deep = "{\"velk.9.d\": " + std::string(200, '[') + std::string(200, ']') + "}";
  writeFile(file("velk.9.json"), deep);
  EXPECT_TRUE(db->get("velk.9.d").isEmpty());  // an array member is no Value, but the file is good
  EXPECT_EQ(readStoreFile(file("velk.9.json")), deep);
}

// On a full disk a write fails whole: the file and its backup keep their last good version, the
// failure is logged, and an entry of a write-behind cache waits until the write succeeds.
TEST_F(StoreTest, FullDiskLeavesFileAndBackupIntactAndKeepsCachedEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  onSmallDisk([&] {
    auto db = Database::Create(std::weak_ptr<Loop>(), dir_);
    db->set("velk.5.a", Value("1"));
    db->set("velk.5.b", Value("2"));
    db->set("home_mode", Value("away"));
    db->get("velk.5.a");
    db->get("home_mode");
    const std::string good = readStoreFile(file("velk.5.json"));
    const std::string goodShared = readStoreFile(file("device_properties.json"));
    fillDisk();
    LogCapture log;
    db->set("velk.5.c", Value(std::string(9000, 'x')));
    db->set("home_mode", Value("home"));
    db->remove("velk.5.a");
    db->removeAll("home_");
    EXPECT_TRUE(log.contains("failed, the file keeps its last version"));
    EXPECT_EQ(readStoreFile(file("velk.5.json")), good);
    EXPECT_EQ(readStoreFile(file("velk.5.json.bak")), good);
    EXPECT_EQ(readStoreFile(file("device_properties.json")), goodShared);
    EXPECT_EQ(readStoreFile(file("device_properties.json.bak")), goodShared);
    EXPECT_EQ(db->get("velk.5.a").asString(), "1");
    EXPECT_EQ(db->get("home_mode").asString(), "away");

    db->asyncSet("velk.5.d", Value("4"), 0);
    db->asyncSet("velk.5.e", Value("5"), 1);
    db->sync();
    EXPECT_EQ(db->cacheSize(0), 1u);
    EXPECT_EQ(db->cacheSize(1), 1u);
    EXPECT_EQ(log.count("entries not written: 1, kept for the next flush"), 2u);

    ::unlink(file("filler").c_str());
    db->onFlushTimer();  // tick 0 flushes all three caches
    EXPECT_EQ(db->cacheSize(0) + db->cacheSize(1), 0u);
    EXPECT_EQ(db->get("velk.5.d").asString(), "4");
    EXPECT_EQ(db->get("velk.5.e").asString(), "5");
    EXPECT_EQ(db->get("velk.5.b").asString(), "2");
    EXPECT_EQ(listDir(dir_), (std::set<std::string>{"velk.5.json", "velk.5.json.bak", "device_properties.json",
                                                    "device_properties.json.bak"}));
  });
}

// Synchronous changes made while the disk is full wait and land in the order they were made once
// there is room: the newest change of a key wins, so a removal after a set leaves the key gone and a
// later set replaces a waiting one; the failure of a key is said once.
TEST_F(StoreTest, ChangesMadeOnAFullDiskLandInOrderOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  onSmallDisk([&] {
    auto db = Database::Create(std::weak_ptr<Loop>(), dir_);
    db->set("home_mode", Value("away"));
    db->set("velk.5.a", Value("1"));
    fillDisk();
    LogCapture log;
    db->set("home_mode", Value("home"));
    db->removeAll("home_");
    db->set("velk.5.a", Value("2"));
    db->set("velk.5.a", Value("3"));
    db->set("velk.5.b", Value("x"));
    db->remove("velk.5.b");
    db->onFlushTimer();  // still no room
    EXPECT_EQ(log.count("write properties:velk.5.a to file"), 1u);
    EXPECT_EQ(db->get("home_mode").asString(), "away");
    EXPECT_EQ(db->get("velk.5.a").asString(), "1");

    ::unlink(file("filler").c_str());
    db->onFlushTimer();
    EXPECT_TRUE(db->get("home_mode").isEmpty());
    EXPECT_EQ(db->get("velk.5.a").asString(), "3");
    EXPECT_TRUE(db->get("velk.5.b").isEmpty());
    EXPECT_TRUE(log.contains("store writes land again"));
    db->set("home_mode", Value("night"));  // nothing waits: written at once
    EXPECT_EQ(db->get("home_mode").asString(), "night");
  });
}

// A writer killed at a random moment of a burst: every value afterwards is one that was written
// (old or new), never lost.
TEST_F(StoreTest, WriterKilledDuringABurstLosesNothing) {
  const int kKeys = 8;
  {
    auto db = open();
    for (int k = 0; k < kKeys; ++k) db->set("velk.77.k" + std::to_string(k), Value(int64_t{0}));
    db_.reset();
  }
  std::vector<int64_t> last(kKeys, 0);
  int damaged = 0;  // rounds in which the kill left the file cut short
  for (int round = 1; round <= 25; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      logger_instance()->level = 0;
      std::shared_ptr<Database> db = Database::Create(std::weak_ptr<Loop>(), dir_);
      for (int64_t n = 1;; ++n) {
        for (int k = 0; k < kKeys; ++k) db->set("velk.77.k" + std::to_string(k), Value(round * 1000000 + n));
      }
    }
    ::usleep(2000 + (round * 7919) % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    try {
      if (!json::parse(readStoreFile(file("velk.77.json"))).is_object()) ++damaged;
    } catch (const std::exception&) {
      ++damaged;
    }
    auto db = Database::Create(std::weak_ptr<Loop>(), dir_);
    for (int k = 0; k < kKeys; ++k) {
      const Value v = db->get("velk.77.k" + std::to_string(k));
      ASSERT_FALSE(v.isEmpty()) << "round " << round << " key " << k;
      EXPECT_GE(v.asInt(), last[k]) << "round " << round << " key " << k;
      last[k] = v.asInt();
    }
    ASSERT_TRUE(json::parse(readStoreFile(file("velk.77.json"))).is_object());
  }
  std::printf("killed writer left a damaged file in %d of 25 rounds\n", damaged);
}

// Cancelling names a cache as writing does, except that any priority above 1 means the low one.
TEST_F(StoreTest, CancelOfAnUnknownPriorityDropsTheLowEntry) {
  auto db = open();
  for (uint8_t p : {0, 1, 2}) db->asyncSet("velk.1.x", Value("v"), p);
  db->cancelAsyncSet("velk.1.x", 7);
  EXPECT_EQ(db->cacheSize(0), 1u);
  EXPECT_EQ(db->cacheSize(1), 1u);
  EXPECT_EQ(db->cacheSize(2), 0u);
}

}  // namespace
