/*
 * Runs the identity getters, the command runner and the version file writer against stub commands
 * and a temporary folder. The fixture puts the stubs first on PATH and points them at its folder
 * through an environment variable; a test writes the output it wants into a control file and then
 * calls the getter. Results are checked by return value and by the captured log, so a test that
 * counts log lines clears the sink first. The environment is process-wide and is put back after
 * each test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/utils/file_utils.h"
#include "base/utils/shell_util.h"
#include "base/utils/sysinfo.h"
#include "log_sink.h"
#include "testing/support/temp_dir.h"

using rux::ShellUtil;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncation matters when a control file is written again for the next case: a shorter text must
// not keep the tail of the longer one.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

}  // namespace

// The device image's commands are the stubs of testing/rux_stubs, first on PATH; each prints what
// its control file in the test's folder holds.
class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv(), because the pointer from getenv() may
    // not stay valid once the variable changes.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(TESTING_DIR) + "/rux_stubs:" + old_path_).c_str(), 1);
    setenv("RUX_STUB_CONTROL", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("RUX_STUB_CONTROL");
  }
  // The control file has the same name as the command it feeds.
  void Control(const std::string& command, const std::string& output) { WriteFile(dir_.path() + "/" + command, output); }

  test_support::TempDir dir_{"ruxsys"};
  std::string old_path_;
  LogSink sink_;
};

// The machine name is the host name, a dash and the last four characters of the device id:
// "blt.3.1abcd9876" gives "gw-host-9876". In the second row "did\n" is itself four characters
// long, so its remaining line break is kept in the name.
TEST_F(SysinfoTest, IdentityTable) {
  struct Case {
    const char* uid;
    const char* did;
    const char* host;
    const char* want_uid;
    const char* want_did;
    const char* want_name;
  } cases[] = {
      {"1234567\n", "blt.3.1abcd9876\n", "gw-host\n", "1234567", "blt.3.1abcd9876", "gw-host-9876"},
      {"77\n\n", "did\n\n", "h\n", "77\n", "did\n", "h-did\n"},  // only one line break is dropped
      {"", "abc", "gw-host", "", "abc", "gw-host-abc"},       // a short id is taken whole
      {"9", "", "", "9", "", "korvex-gateway-pell2"},          // no host name, no device id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did);
    sink_.clear();
    Control("rvget_uid", c.uid);
    Control("rvget_did", c.did);
    Control("hostname", c.host);
    EXPECT_EQ(rux::sysinfo::GetUid(), c.want_uid);
    EXPECT_EQ(rux::sysinfo::GetDid(), c.want_did);
    EXPECT_EQ(rux::sysinfo::GetMachineName(), c.want_name);
    // The error must be logged exactly once when the uid is empty, and not at all otherwise.
    EXPECT_EQ(sink_.count(rux::log::kError, "sysinfo", "get  uid ERROR"), *c.want_uid ? 0 : 1);
  }
}

TEST_F(SysinfoTest, SilentDidCommandIsAFailureWithoutABuiltInId) {
  Control("rvget_did", "");
  EXPECT_EQ(rux::sysinfo::GetDid(), "");
  EXPECT_TRUE(sink_.has(rux::log::kError, "sysinfo", "get did failed: rvget_did printed nothing"));
  // The id stays empty and no test id is put in its place, which the missing debug line confirms.
  EXPECT_EQ(sink_.count(rux::log::kDebug, "sysinfo", "test_device_id"), 0);
}

TEST_F(SysinfoTest, RunnerTakesArgumentsVerbatimAndReportsFailures) {
  // Shell syntax in an argument stays text: nothing is expanded or run.
  EXPECT_EQ(ShellUtil::exe_popen({"printf", "%s|", "$(touch /tmp/never)", "a b;c"}), "$(touch /tmp/never)|a b;c|");
  struct stat st {};
  // The file's absence shows that the command substitution never ran.
  EXPECT_NE(stat("/tmp/never", &st), 0);
  EXPECT_EQ(ShellUtil::Execute({"true"}), 0);
  EXPECT_NE(ShellUtil::Execute({"false"}), 0);
  // The logged number is the raw wait status, where exit code 1 sits in the second byte: 1 << 8 =
  // 256.
  EXPECT_TRUE(sink_.has(rux::log::kError, "ShellUtil", "ERROR: failed to execute cmd: false, ret256"));
  // A command that cannot be started gives -1, distinct from the status of one that ran and
  // failed. The output variant can only return an empty string, so there the log tells the cause.
  EXPECT_EQ(ShellUtil::Execute({"no-such-command-here"}), -1);
  EXPECT_EQ(ShellUtil::exe_popen({"no-such-command-here", "x"}), "");
  EXPECT_TRUE(sink_.has(rux::log::kError, "ShellUtil", "ERROR: failed to popen cmd: no-such-command-here x"));
  // Output longer than one read.
  std::string big(5000, 'q');
  // The output is 5001 bytes with its line break; the pieces must be joined in order and that one
  // line break dropped.
  EXPECT_EQ(ShellUtil::exe_popen({"printf", "%s\n", big}), big);
}

TEST_F(SysinfoTest, VersionFileInOwnerOnlyDirectory) {
  const std::string dir = dir_.path() + "/data/local/rux";
  const std::string file = dir + "/rux_version";
  // None of the three folder levels exists yet, so the call has to create the whole path before it
  // writes.
  ASSERT_TRUE(rux::file_utils::UpdateVersionFile("1.2.3", dir));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(file), "1.2.3");
  EXPECT_TRUE(sink_.has(rux::log::kInfo, "file_utils", dir + " not exists"));

  sink_.clear();
  ASSERT_TRUE(rux::file_utils::UpdateVersionFile("1.2.3", dir));
  EXPECT_TRUE(sink_.has(rux::log::kDebug, "file_utils", "rux version no change, ignore save"));
  ASSERT_TRUE(rux::file_utils::UpdateVersionFile("1.2.4", dir));
  EXPECT_EQ(ReadFile(file), "1.2.4");

  // A file where the directory belongs is someone else's: left as it is, and nothing written.
  const std::string other = dir_.path() + "/plain";
  WriteFile(other, "x");
  EXPECT_FALSE(rux::file_utils::UpdateVersionFile("2.0.0", other));
  EXPECT_TRUE(sink_.has(rux::log::kError, "file_utils", other + " exists but NOT directory"));
  EXPECT_EQ(ReadFile(other), "x");
  // Only an existing path that is not a directory counts as taken. A missing path does not, so it
  // can still be created.
  EXPECT_TRUE(rux::file_utils::TakenByOther(other));
  EXPECT_FALSE(rux::file_utils::TakenByOther(dir));
  EXPECT_FALSE(rux::file_utils::TakenByOther(dir_.path() + "/missing"));
  // The call reports success although it enables nothing; the warning is the only sign of that.
  EXPECT_EQ(rux::EnableCrashDump(1, 2, "x", "", "runtime"), 0);
  EXPECT_TRUE(sink_.has(rux::log::kWarning, "crash", "Crash dump not enabled"));
}
