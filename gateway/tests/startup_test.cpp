// Command line, directory creation, pid file and the Application object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "components/base/logger.h"
#include "support/log_capture.h"
#include "components/base/pid_file.h"
#include "main/application.h"
#include "main/command_line.h"
#include "components/base/make_dir.h"
#include "testing/support/temp_dir.h"

namespace {

using test_support::TempDir;

// The outcome of one ParseCommandLine call. A status of -1 means startup may go on; 0 or
// kUsageError means the program should exit with that result.
struct Parsed {
  int status;
  velk::StartOptions opts;
};

// Runs the parser on a fresh argument list. `args` is taken by value because argv needs writable
// strings that live through the call. Both output streams are captured and dropped, so usage and
// version texts stay out of the test output.
Parsed parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: inserting later would move the strings
  // and leave argv dangling.
  args.insert(args.begin(), "tirrow");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  // argv ends with a null pointer that argc does not count: for {"-l", "3"} argc is 3 and argv[3]
  // is null.
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  p.status = velk::ParseCommandLine(static_cast<int>(args.size()), argv.data(), &p.opts);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  p.opts.argv = nullptr;  // points into `args`, gone after return
  return p;
}

bool isDir(const std::string& p) {
  struct stat st;
  // st is read only when stat succeeds, so a missing path gives false. stat follows symbolic
  // links, so a link to a directory counts as one.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CommandLine, DefaultsAndOptions) {
  Parsed p = parse({});
  EXPECT_EQ(p.status, -1);
  EXPECT_EQ(p.opts.storageDir, "/data/tirrow/");
  EXPECT_EQ(p.opts.configDir, "/etc/tirrow_conf/");
  EXPECT_EQ(p.opts.logLevel, 6);
  EXPECT_FALSE(p.opts.background);
  EXPECT_EQ(p.opts.pidFile, "/var/tirrow.pid");

  p = parse({"-b", "-s", "/tmp/s", "--config-dir", "/tmp/c/", "--log-level", "2"});
  EXPECT_EQ(p.status, -1);
  EXPECT_TRUE(p.opts.background);
  EXPECT_EQ(p.opts.storageDir, "/tmp/s");  // as given
  EXPECT_EQ(p.opts.configDir, "/tmp/c/");
  EXPECT_EQ(p.opts.logLevel, 2);

  EXPECT_EQ(parse({"-d", "-l", "3"}).opts.logLevel, 3);  // the last one wins
  // Order decides between the two: -d sets 7, so it overrides an earlier 3, while in the line
  // above the later 3 overrides the 7.
  EXPECT_EQ(parse({"-l", "3", "-d"}).opts.logLevel, 7);
  EXPECT_EQ(parse({"--debug"}).opts.logLevel, 7);
  // Both spellings of the storage option: the table's and the one the usage text shows.
  EXPECT_EQ(parse({"--storage-dir", "/tmp/x"}).opts.storageDir, "/tmp/x");
  EXPECT_EQ(parse({"--storage_dir", "/tmp/y"}).opts.storageDir, "/tmp/y");
  EXPECT_EQ(parse({"-l", "12"}).opts.logLevel, 12);  // no range check
}

TEST(CommandLine, ConfigDirGetsExactlyOneTrailingSlash) {
  // Extra slashes collapse to one and a missing one is added. The root stays "/" and must not be
  // stripped to an empty path.
  struct {
    const char* given;
    const char* used;
  } cases[] = {{"/tmp/c", "/tmp/c/"}, {"/tmp/c/", "/tmp/c/"}, {"/tmp/c///", "/tmp/c/"},
               {"conf", "conf/"},     {"/", "/"},               {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(parse({"-c", c.given}).opts.configDir, c.used) << c.given;
}

TEST(CommandLine, ExitingOptions) {
  EXPECT_EQ(parse({"-h"}).status, 0);
  EXPECT_EQ(parse({"-v"}).status, 0);
  EXPECT_EQ(parse({"-V"}).status, 0);
  // Four kinds of misuse share one status: an unknown short or long option, an option without its
  // argument, and a stray word after valid options.
  EXPECT_EQ(parse({"-x"}).status, velk::kUsageError);
  EXPECT_EQ(parse({"--nonsense"}).status, velk::kUsageError);
  EXPECT_EQ(parse({"-c"}).status, velk::kUsageError);
  EXPECT_EQ(parse({"-d", "stray"}).status, velk::kUsageError);
  // A log level that is not a decimal number is refused, never half-read.
  for (const char* bad : {"abc", "3x", "", "99999999999999999999"}) {
    Parsed p = parse({"-l", bad});
    EXPECT_EQ(p.status, velk::kUsageError) << bad;
    // A refused value leaves the default 6 in place. "3x" must not pass as 3, and the twenty-digit
    // number does not fit in 64 bits.
    EXPECT_EQ(p.opts.logLevel, 6) << bad;
  }
}

TEST(MakeDirs, CreatesNestedCollapsingSlashes) {
  TempDir tmp;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(velk::MakeDirs(tmp.path() + "/a//b/c"));
  EXPECT_TRUE(velk::MakeDirs(tmp.path() + "/a//b/c"));  // exists: nothing to do
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(isDir(tmp.path() + "/a/b/c"));
}

TEST(MakeDirs, ParentIsRegularFile) {
  TempDir tmp;
  std::string file = tmp.path() + "/file";
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // MakeDirs meets it.
  std::ofstream(file) << "x";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(velk::MakeDirs(file + "/sub"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exist inode: " + file + ", but not dir\n" + "make dir: " + file + "/sub failed.\n");
}

// Returns the whole content untrimmed, so comparing it with a pid also proves that no newline or
// leftover digits follow. A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The holder is a real second process, steered by two pipes: `ready` tells the parent whether the
// lock was taken, `quit` keeps the child alive until the parent has made its checks.
TEST(PidFileTest, SecondProcessRefusedFileUntouched) {
  TempDir tmp;
  std::string path = tmp.path() + "/x.pid";
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    velk::util::PidFile holder(path);
    char c = holder.lock() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(quit[0], &c, 1) < 0) _exit(2);
    _exit(0);  // the lock ends with the process; the file stays (no destructor ran)
  }
  char c = 0;
  // Blocks until the child has tried the lock; without this wait the checks below would race with
  // it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(readFile(path), std::to_string(child));
  {
    velk::util::PidFile second(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.lock());
    // Held: the reason names the holder, beside the caller's own message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pid file " + path + " is locked by a running instance, pid " + std::to_string(child) + "\n");
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.heldByOther());
  }
  // Deleting a PidFile that never got the lock leaves the file alone.
  EXPECT_EQ(readFile(path), std::to_string(child));
  ASSERT_EQ(write(quit[1], "q", 1), 1);
  int status;
  // Waiting for the child's end makes sure its lock is released before the takeover below.
  waitpid(child, &status, 0);

  // A stale file (holder gone) is taken over and rewritten; the destructor deletes it.
  {
    velk::util::PidFile mine(path);
    EXPECT_TRUE(mine.lock());
    // Locking again through the object that already holds the lock succeeds.
    EXPECT_TRUE(mine.lock());
    EXPECT_EQ(readFile(path), std::to_string(getpid()));
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) close(fd);
}

TEST(PidFileTest, UncreatableFileReported) {
  velk::util::PidFile pf("/nonexistent-dir/x.pid");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pf.lock());
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start of the message is compared, since the text after "errno:" is left open.
  EXPECT_EQ(err.rfind("Err: create pid file /nonexistent-dir/x.pid fail. errno:", 0), 0u) << err;
  EXPECT_FALSE(pf.heldByOther());  // not "already running": the reason is the file itself
}

TEST(ApplicationTest, GlobalPointerGettersAndReleaseOrder) {
  velk::StartOptions opts;
  opts.storageDir = "/tmp/s";
  opts.configDir = "/tmp/c/";
  opts.background = true;
  opts.logLevel = 3;
  // Weak pointers let the test watch the loop and the pool without keeping them alive. Both must
  // be gone once the last owner of the Application is, so a callback or cycle that still holds
  // either one fails the test.
  std::weak_ptr<velk::event_cpp::Loop> loop;
  std::weak_ptr<velk::thread_pool::ThreadPool> pool;
  {
    auto app = std::make_shared<velk::Application>(&opts);
    EXPECT_EQ(velk::gApplication, app.get());
    EXPECT_EQ(app->getStorageDir(), "/tmp/s");
    EXPECT_EQ(app->getConfigDir(), "/tmp/c/");
    EXPECT_TRUE(app->isBackground());
    EXPECT_EQ(app->getLogLevel(), 3);
    EXPECT_EQ(app->getPidFile(), "/var/tirrow.pid");
    loop = app->getLoop();
    pool = app->getThreadPool();
    EXPECT_TRUE(app->initialize());
    app->cleanup();
  }
  EXPECT_EQ(velk::gApplication, nullptr);
  EXPECT_TRUE(loop.expired());
  EXPECT_TRUE(pool.expired());
}

// An Application on the stack has no shared owner, and initialize() then throws std::bad_weak_ptr.
// Create it with make_shared, as the other tests do.
TEST(ApplicationTest, InitializeNeedsSharedOwner) {
  velk::StartOptions opts;
  velk::Application app(&opts);
  EXPECT_THROW(app.initialize(), std::bad_weak_ptr);
}

TEST(ApplicationTest, InterruptStopsLoopAfterOneSecond) {
  velk::StartOptions opts;
  auto app = std::make_shared<velk::Application>(&opts);
  ASSERT_TRUE(app->initialize());
  app->start();
  // The capture starts before runLoop() so that it sees the loop's start and stop lines as well as
  // the interrupt's.
  velk::test::CapturedLog capture;
  // Two interrupts in quick succession: the loop still ends about one second after the first.
  app->getLoop()->runInLoop([] {
    // SIGINT would end the test program by default, so it is raised only after initialize() and
    // start().
    raise(SIGINT);
    raise(SIGINT);
  });
  auto t0 = std::chrono::steady_clock::now();
  app->runLoop();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string log = capture.text();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
  EXPECT_NE(log.find("got interrupt"), std::string::npos);
  EXPECT_NE(log.find("loop start"), std::string::npos);
  EXPECT_NE(log.find("loop stop"), std::string::npos);
  app->cleanup();
}

TEST(ApplicationTest, ExitLoopEndsAtOnce) {
  velk::StartOptions opts;
  auto app = std::make_shared<velk::Application>(&opts);
  ASSERT_TRUE(app->initialize());
  bool ran = false;
  // The empty task exists for its completion callback, which ends the loop. The captures by
  // reference hold because runLoop() blocks this scope until then; if the callback never came, the
  // test would hang instead of failing.
  app->getThreadPool()->execute([] {}, [&] {
    ran = true;
    app->exitLoop();
  }, 0);
  auto t0 = std::chrono::steady_clock::now();
  app->runLoop();
  EXPECT_TRUE(ran);
  // At once, not after the one second that an interrupt waits.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
  app->cleanup();
}

}  // namespace
