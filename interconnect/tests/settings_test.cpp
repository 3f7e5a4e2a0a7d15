// The settings store over a real file in a scratch directory: keys, encoding, the compare before
// a write, refused values, file and directory modes, and a writer killed while saving.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/settings/settings.h"
#include "log_sink.h"
#include "testing/support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/rux";
    file_ = dir_ + "/cache";
    rux::Settings::GetInstance().Init("Korvex", "__rux__", dir_);
  }
  rux::Settings& s() { return rux::Settings::GetInstance(); }
  test_support::TempDir tmp_{"settings"};
  std::string dir_;
  std::string file_;
  LogSink log_;
};

TEST(SettingsKeys, Normalised) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"//a//b/", "a/b"}, {"/EDPT//ab/", "EDPT/ab"}, {"a", "a"}, {"///", ""}, {"a/b//", "a/b"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(rux::Settings::NormalizeKey(c.in), c.out) << c.in;
}

TEST_F(SettingsTest, KeysMeetAcrossTheirSpellingsAndTheFileIsCompactSortedJson) {
  s().SetValue("/EDPT//ab/", "v1");
  s().SetValue("b", "caf\xc3\xa9");
  EXPECT_EQ(s().Value("EDPT/ab/"), "v1");
  EXPECT_TRUE(s().Contains("EDPT/ab"));
  EXPECT_EQ(ReadFile(file_), "{\"EDPT/ab\":\"v1\",\"b\":\"caf\xc3\xa9\"}");
  // A fresh backend reads what the first one wrote.
  s().Init("Korvex", "__rux__", dir_);
  EXPECT_EQ(s().Value("b"), "caf\xc3\xa9");
}

TEST_F(SettingsTest, MissingKeysEmptyKeysAndNoBackend) {
  EXPECT_EQ(s().Value("nope", "dflt"), "dflt");
  EXPECT_FALSE(s().Contains("nope"));
  EXPECT_TRUE(log_.has(rux::log::kDebug, "settings_linux", "cannot get key:nope"));
  EXPECT_EQ(s().Value("", "dflt"), "");
  s().SetValue("", "x");
  EXPECT_TRUE(log_.has(rux::log::kError, "settings", "key is empty, return"));
  s().Remove("nope");
  EXPECT_TRUE(log_.has(rux::log::kWarning, "settings_linux", "invalid setting content"));
  s().SetValue("k", "v");
  s().Remove("nope");
  EXPECT_TRUE(log_.has(rux::log::kInfo, "settings_linux", "cannot find key:nope"));
  s().Remove("k");
  EXPECT_EQ(ReadFile(file_), "{}");
}

TEST_F(SettingsTest, EncodeAndDecodeFlags) {
  const std::string raw("\x00\xff\x01key", 6);
  s().SetValue("keypair", raw, true);
  EXPECT_EQ(s().Value("keypair"), "AP8Ba2V5");
  EXPECT_EQ(s().Value("keypair", "", true), raw);
  // A default given with decode set is decoded too.
  EXPECT_EQ(s().Value("missing", "YWJj", true), "abc");
}

TEST_F(SettingsTest, UnchangedValueLeavesTheFileAlone) {
  s().SetValue("k", "v");
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  s().SetValue("k", "v");
  EXPECT_TRUE(log_.has(rux::log::kDebug, "settings_linux", "settings no change, ignore save"));
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SettingsTest, InvalidUtf8RefusedAndLaterSavesGoOn) {
  s().SetValue("good", "1");
  s().SetValue("bad", "\xff\xfe");
  EXPECT_EQ(log_.count(rux::log::kError, "settings_linux", "not valid UTF-8"), 1);
  EXPECT_FALSE(s().Contains("bad"));
  s().SetValue("later", "2");
  EXPECT_EQ(ReadFile(file_), "{\"good\":\"1\",\"later\":\"2\"}");
}

TEST_F(SettingsTest, OwnerOnlyFileAndDirectoryButAPlainFileInItsPlaceLeftAlone) {
  { std::ofstream(dir_) << "junk"; }
  s().SetValue("ltk", "secret");
  EXPECT_TRUE(log_.count(rux::log::kError, "settings_linux", "exists but NOT directory") == 1);
  EXPECT_EQ(ReadFile(dir_), "junk");
  unlink(dir_.c_str());
  s().SetValue("ltk", "secret2");
  struct stat d {}, f {};
  ASSERT_EQ(stat(dir_.c_str(), &d), 0);
  ASSERT_EQ(stat(file_.c_str(), &f), 0);
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, UnparsableOrForeignFileCountsAsEmptyAndIsReplaced) {
  for (const char* content : {"{\"a\":", "[1,2]", "{\"a\":1}"}) {
    mkdir(dir_.c_str(), 0700);
    { std::ofstream(file_) << content; }
    s().Init("Korvex", "__rux__", dir_);
    EXPECT_FALSE(s().Contains("a")) << content;
    s().SetValue("b", "x");
    EXPECT_EQ(ReadFile(file_), "{\"b\":\"x\"}") << content;
  }
}

// A save that fails leaves the change pending: without a further change the document as it is
// then lands once the fault is gone, and the failure is said once.
TEST_F(SettingsTest, AFailedSaveIsTriedAgainUntilTheNewestDocumentLands) {
  s().SetValue("a", "1");
  const std::string blocker = file_ + ".tmp";
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);  // no temporary file can be made
  s().SetValue("a", "2");
  s().SetValue("b", "3");
  EXPECT_EQ(ReadFile(file_), "{\"a\":\"1\"}");
  EXPECT_EQ(log_.count(rux::log::kError, "settings_linux", "cannot save settings:Is a directory, trying again"), 1);
  EXPECT_EQ(s().Value("b"), "3");  // held meanwhile
  ASSERT_EQ(rmdir(blocker.c_str()), 0);
  for (int i = 0; i < 1000 && ReadFile(file_) != "{\"a\":\"2\",\"b\":\"3\"}"; ++i) usleep(10 * 1000);
  EXPECT_EQ(ReadFile(file_), "{\"a\":\"2\",\"b\":\"3\"}");
  EXPECT_TRUE(log_.wait(rux::log::kWarning, "settings_linux", "settings saved after 2 failed attempts"));
}

// A save whose temporary file was written but could not take the file's place removes it again.
TEST_F(SettingsTest, AFailedRenameLeavesNoTemporaryFile) {
  mkdir(dir_.c_str(), 0700);
  ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);  // the file's place is taken
  s().SetValue("a", "1");
  EXPECT_EQ(log_.count(rux::log::kError, "settings_linux", "cannot save settings:Is a directory, trying again"), 1);
  EXPECT_NE(access((file_ + ".tmp").c_str(), F_OK), 0);
  ASSERT_EQ(rmdir(file_.c_str()), 0);
  for (int i = 0; i < 1000 && ReadFile(file_) != "{\"a\":\"1\"}"; ++i) usleep(10 * 1000);
  EXPECT_EQ(ReadFile(file_), "{\"a\":\"1\"}");
}

// Every failure period of a run is tried again, not only the first: the retry thread that went back
// to sleep after a save landed wakes for the next failure, whenever it comes.
TEST_F(SettingsTest, EveryFailurePeriodOfARunLands) {
  const std::string blocker = file_ + ".tmp";
  mkdir(dir_.c_str(), 0700);
  for (int period = 1; period <= 3; ++period) {
    const std::string value = std::to_string(period);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    s().SetValue("a", value);
    EXPECT_TRUE(log_.wait(rux::log::kError, "settings_linux", "cannot save settings:Is a directory, trying again",
                          period));
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    const std::string want = "{\"a\":\"" + value + "\"}";
    for (int i = 0; i < 1000 && ReadFile(file_) != want; ++i) usleep(10 * 1000);
    EXPECT_EQ(ReadFile(file_), want) << "period " << period;
    EXPECT_TRUE(log_.wait(rux::log::kWarning, "settings_linux", "settings saved after", period));
  }
}

// At a stop a pending change gets its last tries: it lands when the fault is gone, and is named
// with the reason when it is not; nothing pending costs no time.
TEST_F(SettingsTest, FlushAtStopSavesWhatItCanAndSaysWhatItCannot) {
  const std::string blocker = file_ + ".tmp";
  mkdir(dir_.c_str(), 0700);
  {
    rux::LinuxSettingsPrivate store("o", "a", dir_);
    EXPECT_TRUE(store.FlushAtStop());
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    store.SetValue("a", "1");
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    EXPECT_TRUE(store.FlushAtStop());
    EXPECT_EQ(ReadFile(file_), "{\"a\":\"1\"}");
  }
  rux::LinuxSettingsPrivate store("o", "a", dir_);
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  store.SetValue("a", "2");
  EXPECT_FALSE(store.FlushAtStop());
  EXPECT_EQ(ReadFile(file_), "{\"a\":\"1\"}");
  EXPECT_EQ(log_.count(rux::log::kError, "settings_linux",
                       "settings not saved at the stop: " + file_ + " (Is a directory)"), 1);
}

// A writer killed at any moment of its saves leaves a file that parses and holds one of the values
// it wrote, whole.
TEST_F(SettingsTest, WriterKilledMidSaveLeavesTheOldOrTheNewFile) {
  s().SetValue("k", std::string(100000, 'a'));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rux::log::SetSink([](int, const std::string&, const std::string&) {});
      rux::LinuxSettingsPrivate store("o", "a", dir_);
      for (int i = 0;; ++i) store.SetValue("k", std::string(100000 + (i % 7) * 1000, static_cast<char>('b' + i % 20)));
    }
    // Let it save a few times, then kill it wherever it is.
    struct stat st {};
    ino_t first = 0;
    if (stat(file_.c_str(), &st) == 0) first = st.st_ino;
    for (int i = 0; i < 2000; ++i) {
      if (stat(file_.c_str(), &st) == 0 && st.st_ino != first) break;
      usleep(1000);
    }
    usleep(1000 * (round + 1));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    rux::LinuxSettingsPrivate check("o", "a", dir_);
    std::string v;
    ASSERT_TRUE(check.Value("k", &v)) << "round " << round;
    ASSERT_GE(v.size(), 100000u);
    EXPECT_EQ(v.find_first_not_of(v[0]), std::string::npos);
  }
}

}  // namespace
