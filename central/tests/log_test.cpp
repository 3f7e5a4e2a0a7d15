// The log library. Its sink is chosen once per process, so every case runs in a child process of
// its own; the control area is the real one under /dev/shm, which the test runner covers with a
// fresh tmpfs for this program.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "brivel/log.h"
#include "hovo_util/log.h"
#include "testing/support/temp_dir.h"

namespace {

const char AREA[] = "/dev/shm/hovo-log-control";

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs body in a child process with the given log environment (a null value unsets the
// variable) and standard error sent to stderr_path when given; the child's exit status, or -1
// when it did not exit on its own.
int RunChild(const char *log_file, const char *log_level, const std::function<int()> &body,
             const std::string &stderr_path = std::string())
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);  // a child that hangs on the area's mutex fails the case instead of the run
        if (log_file) setenv("HOVO_LOG_FILE", log_file, 1); else unsetenv("HOVO_LOG_FILE");
        if (log_level) setenv("HOVO_LOG_LEVEL", log_level, 1); else unsetenv("HOVO_LOG_LEVEL");
        if (!stderr_path.empty()) {
            int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            dup2(fd, 2);
            close(fd);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Log : public ::testing::Test {
 protected:
    void SetUp() override
    {
        unlink(AREA);  // each case starts without a control area
        ASSERT_FALSE(dir_.path().empty());
        file_ = dir_.path() + "/log.txt";
    }
    test_support::TempDir dir_ {"brivel-log"};
    std::string file_;
};

TEST_F(Log, FileSinkLineFormatAndNewlines)
{
    time_t before = time(nullptr);
    ASSERT_EQ(RunChild(file_.c_str(), nullptr, [] {
                  log_info("hello %d", 5);
                  log_err("ends with newline\n");
                  log_write(LOG_LEVEL_WARNING, "[app]", "%s", "two\nlines");
                  log_debug("%s", "");
                  log_write(LOG_LEVEL_NOTICE, "[100%s]", "x");  // the prefix is no format
                  log_write(8, "", "out of range");
                  log_write(-1, "", "out of range");
                  log_info("%s", std::string(3000, 'a').c_str());  // longer than the stack buffer
                  return 0;
              }),
              0);
    time_t after = time(nullptr);
    std::string text = ReadFile(file_);
    const std::string stamp = R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} )";
    std::regex line("^" + stamp + R"(\[info\] hello 5\n)" + stamp + R"(\[err\] ends with newline\n)" + stamp +
                    R"(\[warn\] \[app\]two\nlines\n)" + stamp + R"(\[debug\] \n)" + stamp +
                    R"(\[notice\] \[100%s\]x\n)" + stamp + R"(\[info\] a{3000}\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // The time is UTC.
    tm parts {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    time_t when = timegm(&parts);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
}

TEST_F(Log, StandardErrorAndAFileThatCannotBeOpened)
{
    std::string err = dir_.path() + "/stderr.txt";
    ASSERT_EQ(RunChild("-", nullptr, [] { log_warning("to stderr"); return 0; }, err), 0);
    EXPECT_TRUE(std::regex_match(ReadFile(err), std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warn\] to stderr\n$)")))
        << ReadFile(err);

    std::string err2 = dir_.path() + "/stderr2.txt";
    ASSERT_EQ(RunChild("/nonexistent/dir/log", nullptr, [] { log_err("lost"); log_err("lost"); return 0; }, err2), 0);
    EXPECT_EQ(ReadFile(err2), "hovo_util: log: Fail to open \"/nonexistent/dir/log\": No such file or directory.\n");
}

TEST_F(Log, ThresholdOfTheAreaDecidesWhichLevelsPass)
{
    struct Case {
        int threshold;
        const char *want;
    } cases[] = {
        {3, "L0L1L2L3"},
        {0, "L0"},
        {7, "L0L1L2L3L4L5L6L7"},
        {16, "L0L1L2L3L4L5L6L7"},  // none: every level
        {-1, ""},
    };
    for (const Case &c : cases) {
        unlink(file_.c_str());
        ASSERT_EQ(RunChild(file_.c_str(), nullptr, [&] {
                      if (log_threshold_set(c.threshold) != 0) return 1;
                      for (int level = 0; level < 8; level++) log_write(level, "", "L%d", level);
                      return 0;
                  }),
                  0);
        std::string text = ReadFile(file_), got;
        for (size_t at = text.find("] L"); at != std::string::npos; at = text.find("] L", at + 1))
            got += text.substr(at + 2, 2);
        EXPECT_EQ(got, c.want) << c.threshold;
    }
}

// HOVO_LOG_LEVEL sets the threshold of an area this process creates; an existing area keeps its own.
TEST_F(Log, LevelVariableSetsTheThresholdOfANewArea)
{
    struct Case {
        const char *level;
        int threshold;
    } cases[] = {{"err", 3}, {"WARNING", 4}, {"0x6", 6}, {"bogus", 7}, {nullptr, 7}, {"-2", 7}};
    for (const Case &c : cases) {
        unlink(AREA);
        EXPECT_EQ(RunChild(file_.c_str(), c.level, [] { return log_threshold(); }), c.threshold)
            << (c.level ? c.level : "(unset)");
    }
    EXPECT_EQ(RunChild(file_.c_str(), "debug", [] { return log_threshold(); }), 7) << "the area existed";
    struct stat st {};
    ASSERT_EQ(stat(AREA, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), LOG_CONTROL_SIZE);
}

TEST_F(Log, ReadOnlyAreaIsMappedReadOnlyAndStillFilters)
{
    ASSERT_EQ(RunChild(file_.c_str(), nullptr, [] { return log_threshold_set(LOG_LEVEL_ERR); }), 0);
    std::string err = dir_.path() + "/stderr.txt";
    // A user who may not write the root-owned area (standard error opened before the switch).
    int rc = RunChild("-", nullptr, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        if (log_threshold() != LOG_LEVEL_ERR) return 11;
        log_err("passes");
        log_info("filtered");
        if (log_threshold_set(LOG_LEVEL_DEBUG) != -1) return 12;  // no writing through a read-only map
        log_info("still filtered");
        return 0;
    }, err);
    EXPECT_EQ(rc, 0);
    std::string text = ReadFile(err);
    EXPECT_NE(text.find("[err] passes"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered"), std::string::npos) << text;
}

// No area to read a threshold from: every level is written, whatever HOVO_LOG_LEVEL says (it only
// sets the threshold of an area this process creates).
TEST_F(Log, WithoutAnAreaEveryLevelIsWritten)
{
    struct Case {
        const char *what;
        std::function<void()> make;
        bool unprivileged;
    } cases[] = {
        {"a folder in its place", [] { mkdir(AREA, 0755); }, false},
        {"too short and read-only for this user",
         [] { close(open(AREA, O_WRONLY | O_CREAT | O_TRUNC, 0444)); }, true},
    };
    for (const Case &c : cases) {
        unlink(AREA);
        rmdir(AREA);
        c.make();
        std::string err = dir_.path() + "/stderr-" + std::to_string(&c - cases) + ".txt";
        int rc = RunChild("-", "err", [&] {
            if (c.unprivileged && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
            if (log_threshold() != -1) return 11;
            for (int level = 0; level < 8; level++) log_write(level, "", "L%d", level);
            return 0;
        }, err);
        EXPECT_EQ(rc, 0) << c.what;
        std::string text = ReadFile(err), got;
        for (size_t at = text.find("] L"); at != std::string::npos; at = text.find("] L", at + 1))
            got += text.substr(at + 2, 2);
        EXPECT_EQ(got, "L0L1L2L3L4L5L6L7") << c.what << "\n" << text;
    }
    rmdir(AREA);
}

TEST(LogLevel, NamesAndNumbers)
{
    struct Parse {
        const char *text;
        int level;
    } parses[] = {
        {"WARNING", 4}, {"warn", 4}, {"Err", 3}, {"error", 3}, {"panic", 0}, {"emerg", 0}, {"none", 16},
        {"notice", 5}, {"0x6", 6}, {"06", 6}, {"010", 8}, {"7", 7}, {"12abc", 12}, {"-1", -1},
        {"bogus", -1}, {"", -1}, {"0x", 0}, {"99999999999999999999", -1},
    };
    for (const Parse &p : parses) EXPECT_EQ(log_level_parse(p.text), p.level) << p.text;
    EXPECT_EQ(log_level_parse(nullptr), -1);
    const char *names[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
    for (int level = 0; level < 8; level++) EXPECT_STREQ(log_level_name(level), names[level]);
    for (int level : {-1, 8, 16}) EXPECT_STREQ(log_level_name(level), "unknown") << level;
}

// Two processes on one area: a threshold written by one filters the other's next line.
TEST_F(Log, ThresholdWrittenByOneProcessFiltersAnother)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t reader = fork();
    if (reader == 0) {
        setenv("HOVO_LOG_FILE", file_.c_str(), 1);
        alarm(20);
        log_debug("a1 before");
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        log_debug("a2 after");
        log_err("a3 after");
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(RunChild(file_.c_str(), nullptr, [] { return log_threshold_set(LOG_LEVEL_ERR); }), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    std::string text = ReadFile(file_);
    EXPECT_NE(text.find("a1 before"), std::string::npos) << text;
    EXPECT_EQ(text.find("a2 after"), std::string::npos) << text;
    EXPECT_NE(text.find("a3 after"), std::string::npos) << text;
}

// A process killed while it holds the area's mutex does not block the next writer.
TEST_F(Log, HolderKilledWithTheMutexDoesNotBlockTheNext)
{
    ASSERT_EQ(RunChild(file_.c_str(), nullptr, [] { return log_threshold_set(LOG_LEVEL_DEBUG); }), 0);
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    pid_t holder = fork();
    if (holder == 0) {
        bool writable = false;
        auto *area = static_cast<log_control *>(shm_map_named("log-control", LOG_CONTROL_SIZE, nullptr, &writable));
        if (area == nullptr || !writable || pthread_mutex_lock(&area->mutex) != 0) _exit(1);
        if (write(locked[1], "l", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(locked[0]);
    close(locked[1]);
    EXPECT_EQ(RunChild(file_.c_str(), nullptr, [] {
                  if (log_threshold_set(LOG_LEVEL_INFO) != 0 || log_threshold() != LOG_LEVEL_INFO) return 1;
                  if (log_threshold_set(LOG_LEVEL_WARNING) != 0) return 2;  // the mutex is consistent again
                  return log_threshold();
              }),
              LOG_LEVEL_WARNING);
}

std::string reset_line;

void SayOnReset(const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    reset_line = text;
}

}  // namespace

// The condition ends with occurrences left out since the last line: the reset says how many, so
// the count is not lost with it; with none left out it says nothing.
TEST(LogRepeat, ResetSaysTheCountLeftOut)
{
    brivel::LogRepeat line(&SayOnReset, "discovery failed", 1000);
    std::string note;
    ASSERT_TRUE(line.Due(5000, &note));
    EXPECT_FALSE(line.Due(5001, &note));
    EXPECT_FALSE(line.Due(5002, &note));
    line.Reset();
    EXPECT_EQ(reset_line, "discovery failed (2 more times since the last line)");
    reset_line.clear();
    ASSERT_TRUE(line.Due(5003, &note));
    line.Reset();
    EXPECT_EQ(reset_line, "");
}

// A repeating line: the first written, the next counted, written again once the interval has passed
// with the count, and at once after a reset.
TEST(LogRepeat, FirstWrittenThenCountedOncePerInterval)
{
    brivel::LogRepeat line(1000);
    struct {
        uint64_t now;
        bool reset;
        bool due;
        const char *note;
    } steps[] = {
        {5000, false, true, ""},
        {5010, false, false, ""},
        {5999, false, false, ""},
        {6000, false, true, " (3 times since the last line)"},
        {6001, false, false, ""},
        {7500, false, true, " (2 times since the last line)"},
        {9000, false, true, ""},  // nothing left out meanwhile
        {9001, true, true, ""},   // the condition ended and came back
        {9002, false, false, ""},
    };
    for (const auto &s : steps) {
        if (s.reset) line.Reset();
        std::string note = "stale";
        EXPECT_EQ(line.Due(s.now, &note), s.due) << s.now;
        EXPECT_EQ(note, s.note) << s.now;
    }
}
