// Log output thresholds and destinations (standard error, the kernel log, syslog, and the choice
// made when none is set), the run-time debug setting, the logger object and hex dumps.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"
#include "zlog.h"

namespace zlog_test {

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Sends log lines to places a test can read back: captured standard error or output, a plain file
// in place of the kernel log device, a /dev/log socket inside a forked child, or the logger
// object's callback. Destination, level, program name and debug setting belong to the whole
// process, and logger_create hands out a single instance. A test therefore sets the state it
// depends on and should put back what it changed, or the tests after it see other output.
TEST(LogOutput, ThresholdAndLinePrefix)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(6);
    CaptureStderr();
    ZLOG_DEBUG("hidden %d", 1);
    // A line passes if its level number is not above the threshold: info is 6 and passes at 6,
    // debug is 7 and needs 7.
    ZLOG_INFO("shown %d", 2);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    // TestBody is the function that gtest's TEST macro puts the body into, so this is the calling
    // function's name.
    EXPECT_NE(err.find("[TestBody]: "), std::string::npos);
    EXPECT_NE(err.find(" shown 2\n"), std::string::npos);

    log_output_level_set(7);
    CaptureStderr();
    ZLOG_DEBUG("now %s", "visible");
    EXPECT_NE(GetCapturedStderr().find("now visible"), std::string::npos);

    log_output_set(ZLOG_DEST_STDERR, LOG_USER, "ostrel");
    CaptureStderr();
    ZLOG_ERROR("named");
    // rfind with position 0 can match at the start alone, so this checks that the line begins with
    // the name.
    EXPECT_EQ(GetCapturedStderr().rfind("ostrel: [TestBody]: ", 0), 0u);
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

// Opens the file anew on each call and so sees the lines written since the last one. A missing
// file gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel log gets "<level>name: line" per line; the debug setting's "kmsg" chooses it with the
// process's own name, and PREINIT=1 chooses it when no destination is set.
TEST(LogOutput, KernelLogLinesByChoiceAndAtEarlyStart)
{
    const std::string dir = test_support::MakeTempDir("zlog-kmsg");
    const std::string kmsg = dir + "/kmsg";
    std::ofstream(kmsg).close();  // a device node is there already; the stand-in file must be too
    log_output_kmsg_path_set(kmsg.c_str());
    log_output_level_set(6);
    log_output_set(ZLOG_DEST_KMSG, LOG_DAEMON, "ostrel");
    ZLOG_WARN("first %d", 1);
    ZLOG_DEBUG("hidden");
    ZLOG_INFO("second");
    // The facility is not part of the number here: LOG_DAEMON was set, yet a warning is <4>, where
    // the syslog test below expects <28>.
    EXPECT_EQ(slurp(kmsg).find("<4>ostrel: [TestBody]: "), 0u) << slurp(kmsg);
    EXPECT_NE(slurp(kmsg).find(" first 1"), std::string::npos) << slurp(kmsg);
    EXPECT_NE(slurp(kmsg).find("<6>ostrel: [TestBody]: "), std::string::npos) << slurp(kmsg);
    EXPECT_EQ(slurp(kmsg).find("hidden"), std::string::npos);

    // The debug setting: the daemon facility and the name from /proc.
    std::ofstream(kmsg, std::ios::trunc).close();
    ZLOG_vLogSetting("{\"log_level\":6,\"log_type\":\"kmsg\"}");
    ZLOG_INFO("by setting");
    std::string name = slurp("/proc/self/comm");
    // /proc/self/comm ends with a line end, which would break the comparison with the log prefix.
    name.erase(name.find_last_not_of('\n') + 1);
    EXPECT_NE(slurp(kmsg).find("<6>" + name + ": [TestBody]: "), std::string::npos) << slurp(kmsg);
    EXPECT_NE(slurp(kmsg).find(" by setting"), std::string::npos) << slurp(kmsg);

    // No destination set: PREINIT=1 means the kernel log, whatever standard output is.
    std::ofstream(kmsg, std::ios::trunc).close();
    // Stays set over both the reset of the destination and the log line, so it holds at whichever
    // of the two the choice is made.
    setenv("PREINIT", "1", 1);
    log_output_set(-1, -1, nullptr);
    ZLOG_ERROR("early");
    unsetenv("PREINIT");
    // The call above passed no name, so the process's own name replaces "ostrel"; <3> is the error
    // level.
    EXPECT_NE(slurp(kmsg).find("<3>" + name + ": [TestBody]: "), std::string::npos) << slurp(kmsg);
    EXPECT_NE(slurp(kmsg).find(" early"), std::string::npos) << slurp(kmsg);

    // Undone before the directory goes, so that later lines are not aimed at a removed file.
    log_output_kmsg_path_set(nullptr);
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
    test_support::RemoveTree(dir);
}

// Syslog, set or chosen because standard output is no terminal, in a child with a /dev of its own
// whose /dev/log the child reads: the priority carries the facility and the level.
TEST(LogOutput, SyslogLinesCarryFacilityAndLevel)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    // The new mount namespace, the replaced /dev and the redirected standard output stay in the
    // child; the parent just reads its exit code.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The mounts must be made private before /dev is covered. With shared propagation the
        // tmpfs would also appear over the parent's /dev.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=0755") != 0) {
            // Exit code 77 tells the parent to skip. _Exit leaves without running exit handlers or
            // flushing buffers inherited from the parent.
            _Exit(77);
        }
        closelog();  // no connection to the real system log survives from the parent
        int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un at = {};
        at.sun_family = AF_UNIX;
        snprintf(at.sun_path, sizeof at.sun_path, "/dev/log");
        // The socket must be bound before the first line is logged, since syslog sends to /dev/log
        // and the line would be lost.
        if (sink < 0 || bind(sink, (struct sockaddr *)&at, sizeof at) != 0) _Exit(78);
        struct timeval wait = {5, 0};
        // Without this limit a line that never arrives would hang the child, and with it the
        // parent in waitpid.
        setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Reads one datagram, which is one log line. After 5 seconds without one it returns an
        // empty string, which fails the check that follows.
        auto next = [&] {
            char buf[512];
            ssize_t n = recv(sink, buf, sizeof buf - 1, 0);
            return std::string(buf, n > 0 ? (size_t)n : 0);
        };
        int failures = 0;
        // A gtest failure recorded in the child would stay in the child's memory. Mismatches are
        // printed and counted instead, and reach the parent as exit code 1.
        auto expect = [&](const std::string &got, const std::string &start, const std::string &text) {
            if (got.rfind(start, 0) == 0 && got.find(text) != std::string::npos) return;
            fprintf(stderr, "syslog line \"%s\" does not start with \"%s\" or lacks \"%s\"\n", got.c_str(),
                    start.c_str(), text.c_str());
            ++failures;
        };
        log_output_level_set(6);
        log_output_set(ZLOG_DEST_SYSLOG, LOG_DAEMON, "ostrel");
        ZLOG_WARN("to syslog");
        // Facility times 8 plus level: daemon is 3, warning is 4, so 3 * 8 + 4 = 28.
        expect(next(), "<28>", "ostrel: [TestBody]: ");
        // No destination: standard output is a pipe here, so syslog, daemon facility.
        int out[2];
        if (pipe(out) != 0 || dup2(out[1], STDOUT_FILENO) < 0) _Exit(79);
        // An inherited PREINIT=1 would select the kernel log instead of syslog.
        unsetenv("PREINIT");
        log_output_set(-1, -1, nullptr);
        ZLOG_INFO("chosen");
        // Daemon facility and info level: 3 * 8 + 6 = 30.
        expect(next(), "<30>", " chosen");
        _Exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code below has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// A device's or peer's text cannot end the line and forge the next; a format's own line ends stay.
TEST(LogOutput, TextFromOutsideIsEscapedAndCut)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(7);
    CaptureStderr();
    ZLOG_INFO("model %s\n", "velk.x\n[main]: 1 forged\r\x1b[2K");
    ZLOG_INFO("map %s\n\n", "a\tb");
    ZLOG_INFO("name %s", std::string(9000, 'n').c_str());
    std::string err = GetCapturedStderr();
    // Put back before the checks, so that a failing check does not leave the level at 7.
    log_output_level_set(ZLOG_LEVEL_ERROR);
    EXPECT_NE(err.find(" model velk.x\\n[main]: 1 forged\\r\\x1b[2K\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" map a\\tb\n\n"), std::string::npos) << err;
    // Looks for the mark after a run of n's and leaves the exact length of the cut open.
    EXPECT_NE(err.find(std::string(100, 'n') + "... (" ), std::string::npos);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(LogSetting, LevelsAndBadInput)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(6);
    // No text at all gives a null result, whereas text that is not JSON gives a non-null one
    // further down.
    EXPECT_EQ(ZLOG_vLogSetting(nullptr), nullptr);
    // The fields are taken one by one: the level 9 is refused, yet offline_ctl from the same text
    // is stored and returned.
    uint8_t *offline = ZLOG_vLogSetting("{\"log_level\":9,\"offline_ctl\":3}");
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(*offline, 3);
    EXPECT_EQ(log_output_level_get(), 6);  // 9 is not a level: unchanged
    ZLOG_vLogSetting("{\"log_level\":0,\"debugStatus\":1,\"log_type\":\"stderr\"}");
    EXPECT_EQ(log_output_level_get(), 0);  // only emergencies now
    EXPECT_EQ(ZLOG_pcGetOfflineCtl()->u8DebugStatus, 1);
    EXPECT_STREQ(ZLOG_pcGetOfflineCtl()->acLogType, "stderr");
    EXPECT_NE(ZLOG_vLogSetting("not json"), nullptr);
    ZLOG_vLogSetting("{\"log_level\":\"x\",\"log_type\":7}");  // wrong types change nothing
    EXPECT_EQ(log_output_level_get(), 0);
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

TEST(LogByte, DumpLineAndNorthReport)
{
    // Static, so the lambda can use it without a capture and can still convert to a plain function
    // pointer.
    static std::vector<std::string> north;
    ZLOG_vSetByteReporter([](const char *t) { north.emplace_back(t); });
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(7);
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    CaptureStderr();
    ZLOG_vLogByte(7, "UART READ", 3, bytes);
    EXPECT_NE(GetCapturedStderr().find("[ZLOG_vLogByte]: "), std::string::npos);
    // Reports north depend on this flag as well as on the reporter; it is cleared again at the end
    // because the whole process shares it.
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;
    CaptureStderr();
    ZLOG_vLogByte(7, "UART READ", 3, bytes);  // never reported north
    ZLOG_vLogByte(7, "frame", 3, bytes);
    GetCapturedStderr();
    ASSERT_EQ(north.size(), 1u);
    // Two lower-case hex digits and a space per byte, so the text ends with a space.
    EXPECT_EQ(north[0], "frame len:3,data:01 ab ff ");
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
    ZLOG_vSetByteReporter(nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

std::vector<std::pair<int, std::string>> g_lines;
void collect(int level, const char *text, void *) { g_lines.emplace_back(level, text); }

TEST(Logger, StampPrintAndDump)
{
    logger_t *lg = logger_create(3, "ZIGBEE");
    ASSERT_NE(lg, nullptr);
    EXPECT_EQ(logger_create(0, "other"), lg);  // one instance
    // Level 7 is the highest that passes: the stamp at 7 below returns 0, the one at 8 is dropped
    // with a non-zero result and does not reach the callback.
    EXPECT_EQ(lg->threshold, 7);
    lg->callback = collect;
    g_lines.clear();
    // With 1 the text goes before the message, with 0 after it: "func: hello 1 (file.c:9)".
    logger_affix(lg, 1, "%s: ", "func");
    logger_affix(lg, 0, " (%s:%d)", "file.c", 9);
    lg->error_number = 5;
    EXPECT_EQ(logger_stamp(lg, 7, "hello %d", 1), 0);
    EXPECT_EQ(logger_stamp(lg, 8, "dropped"), 7);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string &l = g_lines[0].second;
    EXPECT_NE(l.find("] D ZIGBEE ["), std::string::npos) << l;
    EXPECT_NE(l.find("]: func: hello 1 (file.c:9) [errno:5]"), std::string::npos) << l;
    // The error number is used up by the line that prints it, so a later line does not repeat it.
    EXPECT_EQ(lg->error_number, 0);
    EXPECT_STREQ(logger_category(lg, 4, 0), "W");
    // The last argument 1 adds brackets and a terminal colour, green for info, followed by the
    // colour reset.
    EXPECT_STREQ(logger_category(lg, 6, 1), "\033[32m[I]\033[0m");

    g_lines.clear();
    uint8_t data[20];
    for (int i = 0; i < 20; i++) data[i] = (uint8_t)('A' + i);
    logger_dump(lg, data, sizeof data);
    // Sixteen bytes go on a line, so 20 bytes make two.
    ASSERT_EQ(g_lines.size(), 2u);
    const std::string &second = g_lines[1].second;
    // The second line starts at 'A' + 16 = 0x51, 'Q'. The 12 missing bytes are filled with three
    // spaces each, which keeps the text column in line with the row above.
    EXPECT_NE(second.find("51 52 53 54 " + std::string(12 * 3, ' ') + "\t\tQRST"), std::string::npos) << second;
    // The logger is a single instance and keeps its callback. The next test reads standard output
    // and must not have its lines collected here.
    lg->callback = nullptr;
}

TEST(Logger, PrintedLinesFollowTheOutputLevel)
{
    logger_t *lg = logger_create(7, "ZIGBEE");
    ASSERT_NE(lg, nullptr);
    // Set on the output side, not on the logger: its own threshold of 7 would let the info line
    // through.
    log_output_level_set(ZLOG_LEVEL_ERROR);
    CaptureStdout();
    logger_stamp(lg, ZLOG_LEVEL_INFO, "info line");
    vLogMessagePrint("T", "f", "file.c", 1, ZLOG_LEVEL_INFO, "plain info");
    logger_stamp(lg, ZLOG_LEVEL_ERROR, "error line");
    vLogMessagePrint("T", "f", "file.c", 1, ZLOG_LEVEL_ERROR, "plain error");
    std::string out = GetCapturedStdout();
    // The one word covers both info lines, "info line" and "plain info".
    EXPECT_EQ(out.find("info"), std::string::npos) << out;
    EXPECT_NE(out.find("error line"), std::string::npos) << out;
    EXPECT_NE(out.find("plain error"), std::string::npos) << out;
}

}  // namespace

}  // namespace zlog_test
