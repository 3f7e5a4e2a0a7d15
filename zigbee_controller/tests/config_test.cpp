// Configuration text, command line and the single-instance guard.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zconfig.h"
#include "zlog.h"
#include "testing/support/temp_dir.h"

namespace config_test {

namespace {

// Feeds configuration texts, argument lists and pid file paths to the ZCFG functions and compares
// the settings structure and return codes with expected values. The fixture holds one
// ZCFG_tsSettings, filled with defaults before each test, and a temporary directory that is
// removed afterwards with whatever the test made in it. Tests that loop over cases reuse that one
// structure, so they call ZCFG_vSetDefaults before each case. The log level is kept outside the
// structure and a logLevel line changes it, so SetUp puts it back as well.
class ConfigTest : public ::testing::Test {
protected:
    ZCFG_tsSettings s;
    char dir[64];
    void SetUp() override
    {
        // Messages must go to stderr because UnknownChipIsLoggedAndLeavesTheSetting captures that
        // stream to read the logged text.
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        ZCFG_vSetDefaults(&s);
        std::string made = test_support::MakeTempDir("zcfg");
        ASSERT_FALSE(made.empty());
        snprintf(dir, sizeof dir, "%s", made.c_str());
    }
    void TearDown() override
    {
        test_support::RemoveTree(dir);
    }
    // Passes the length separately, so the text reaches the parser uncut and the limit tests
    // exercise the parser's own limits. The return value is the number of lines taken, which only
    // AtMost128Lines looks at.
    int parse(const std::string &text) { return ZCFG_iParseText(&s, text.data(), text.size()); }
};

TEST_F(ConfigTest, Defaults)
{
    EXPECT_EQ(s.u8Chip, 0);
    // Goes together with the output level 6 below: the word "verbose" gives the same pair, 3 here
    // and 6 for the output.
    EXPECT_EQ(s.u8WordLogLevel, 3);
    EXPECT_EQ(s.sPinReset.u8Gpio, 18);
    EXPECT_EQ(s.sPinReset.u8Level, 1);
    EXPECT_EQ(s.sPinReset.u8Direction, 1);
    EXPECT_EQ(s.sPinIsp.u8Gpio, 33);
    EXPECT_EQ(s.sPinIsp.u8Level, 0);
    EXPECT_EQ(s.iLogOutputLevel, 6);
}

TEST_F(ConfigTest, KeysAndValues)
{
    // Every row lists all the compared settings, not just the one its text names, so a line that
    // changes a neighbouring setting fails too. Values that a text does not touch are the
    // defaults.
    struct {
        const char *text;
        uint8_t chip;
        // The pin number is kept in eight bits without a range check: 300 is stored as 300 - 256 =
        // 44. For the words, low and high give level 0 and 1, input and out give direction 0 and
        // 1.
        uint8_t gpio, level, dir;
        uint16_t illTime;
        // The second number of illCfg is optional: "600,25" gives 600 and 25, while "600" alone
        // leaves the threshold at 0.
        int32_t illThreshold;
        int scan;
    } cases[] = {
        {"chip : jn5169\n", 1, 18, 1, 1, 0, 0, 0},
        {"chip:jn5189", 2, 18, 1, 1, 0, 0, 0},
        {"chip:efr32mg\n", 16, 18, 1, 1, 0, 0, 0},
        {"chip:JN5169\n", 0, 18, 1, 1, 0, 0, 0},  // case-sensitive value: unchanged
        {"Chip:jn5169\n", 0, 18, 1, 1, 0, 0, 0},  // case-sensitive key: ignored
        {"pinReset:18,low,out\n", 0, 18, 0, 1, 0, 0, 0},
        {"pinReset:300,high,out\n", 0, 44, 1, 1, 0, 0, 0},
        {"pinReset:5, low, input\n", 0, 5, 0, 0, 0, 0, 0},
        {"pinReset:5,low\n", 0, 18, 1, 1, 0, 0, 0},  // fewer than two commas: ignored
        {"illCfg:600,25\n", 0, 18, 1, 1, 600, 25, 0},
        {"illCfg:600\n", 0, 18, 1, 1, 600, 0, 0},
        {"disableScan:1\n", 0, 18, 1, 1, 0, 0, 1},
        {"disableScanXYZ:7\n", 0, 18, 1, 1, 0, 0, 7},
        {"disable:3\n", 0, 18, 1, 1, 0, 0, 3},
        {"chip:jn5169\nchip:efr32mg\n", 16, 18, 1, 1, 0, 0, 0},  // later one wins
        {"# whole-line comment chip:jn5169\nchip:jn5189 # trailing\n", 2, 18, 1, 1, 0, 0, 0},
        {"chip:jn5169#c\nillCfg:1,2\n", 1, 18, 1, 1, 1, 2, 0},  // comment ends at the line break
        {":jn5169\nnocolon\n\n\n", 0, 18, 1, 1, 0, 0, 0},
        {"chip:jn5169\r\nillCfg:9,9\r\n", 1, 18, 1, 1, 9, 9, 0},
    };
    for (const auto &c : cases) {
        // Without this the chip 1 set by the first row would still be there for "chip:JN5169",
        // which expects 0.
        ZCFG_vSetDefaults(&s);
        parse(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(s.u8Chip, c.chip);
        EXPECT_EQ(s.sPinReset.u8Gpio, c.gpio);
        EXPECT_EQ(s.sPinReset.u8Level, c.level);
        EXPECT_EQ(s.sPinReset.u8Direction, c.dir);
        EXPECT_EQ(s.u16IllReportTime, c.illTime);
        EXPECT_EQ(s.i32IllThreshold, c.illThreshold);
        EXPECT_EQ(s.iDisableScan, c.scan);
    }
}

TEST_F(ConfigTest, UnknownChipIsLoggedAndLeavesTheSetting)
{
    // Starts from chip 2 rather than the default 0, so that a setting left alone can be told from
    // one put back to its default.
    parse("chip:jn5189\n");
    testing::internal::CaptureStderr();
    parse("chip:cc2530\n");
    std::string err = testing::internal::GetCapturedStderr();
    // The 1 is the line number within the text just parsed; it does not go on counting from the
    // text before.
    EXPECT_NE(err.find("configuration:1: chip: unknown chip \"cc2530\" (expected jn5169, jn5189 or efr32mg)"),
              std::string::npos)
        << err;
    EXPECT_EQ(s.u8Chip, 2);
    EXPECT_EQ(s.iConfigErrors, 1);
}

TEST_F(ConfigTest, TextKeysAndLevels)
{
    parse("nxp_uart:/dev/ttyS1\npinIsp:33,high,in\nlogLevel:warning\n");
    // Compared again at the end of the test, after the oversized path has been refused, to show
    // that the earlier value survives.
    EXPECT_STREQ(s.acNxpUart, "/dev/ttyS1");
    EXPECT_EQ(s.sPinIsp.u8Level, 1);
    EXPECT_EQ(s.sPinIsp.u8Direction, 0);
    EXPECT_EQ(s.u8WordLogLevel, 2);
    parse("logLevel:verbose\n");
    EXPECT_EQ(s.u8WordLogLevel, 3);
    parse("logLevel:fatal\n");
    EXPECT_EQ(s.u8WordLogLevel, 0);
    // A device path cut short would name another device: refused.
    parse(std::string("nxp_uart:") + std::string(100, 'x') + "\n");
    EXPECT_STREQ(s.acNxpUart, "/dev/ttyS1");
    EXPECT_EQ(s.iConfigErrors, 1);
}

TEST_F(ConfigTest, OnlyTheFirst2048BytesAreRead)
{
    // The first chip line has 12 bytes, the comment 2030 and its line break 1, so 2043 bytes come
    // before the second chip line. The first 2048 bytes therefore hold only its "chip:", without a
    // value.
    std::string text = "chip:jn5169\n" + std::string(2048 - 12 - 6, '#') + "\nchip:jn5189\n";
    ASSERT_GT(text.size(), 2048u);
    parse(text);
    EXPECT_EQ(s.u8Chip, 1);  // the second chip line starts past byte 2048
    // 2040 line breaks leave room for 8 more bytes, so the cut falls inside the chip name.
    std::string padded = std::string(2040, '\n') + "chip:jn5189\n";
    ZCFG_vSetDefaults(&s);
    parse(padded);
    EXPECT_EQ(s.u8Chip, 0);  // cut to "chip:jn5" + nothing useful
}

TEST_F(ConfigTest, AtMost128Lines)
{
    std::string text;
    // 128 lines of 9 bytes are 1152, and the chip line makes 1164. That is well below 2048 bytes,
    // so only the line limit can keep the chip line out.
    for (int i = 0; i < 128; i++) text += "illCfg:1\n";
    EXPECT_EQ(parse(text + "chip:jn5169\n"), 128);
    EXPECT_EQ(s.u8Chip, 0);
}

TEST_F(ConfigTest, DataPathIsCreatedSearchableWhenOnlyItIsMissing)
{
    std::string path = std::string(dir) + "/a";
    parse("dataPath:" + path + "\n");
    EXPECT_EQ(s.iConfigErrors, 0);
    // The stored path gains a closing slash that the configuration text did not have.
    EXPECT_EQ(std::string(s.acDataPath), path + "/");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // umask can only be read by setting it: the call returns the mask that was in force when the
    // directory was made, and leaves 022 behind. A previous mask of 022 gives 0755, one of 077
    // gives 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~(unsigned)umask(022));
    // A missing parent, a path too long for the store and an empty value are mistakes that leave
    // the setting as it was and create nothing.
    for (const std::string &bad : {std::string(dir) + "/x/b", std::string(dir) + "/" + std::string(80, 'd'),
                                   std::string()}) {
        ZCFG_vSetDefaults(&s);
        parse("dataPath:" + bad + "\n");
        EXPECT_EQ(s.iConfigErrors, 1) << bad;
        EXPECT_STREQ(s.acDataPath, "") << bad;
    }
    // The missing parent must not have been made on the way to refusing "/x/b".
    EXPECT_NE(stat((std::string(dir) + "/x").c_str(), &st), 0);
}

TEST_F(ConfigTest, DataPathIsCreatedOnlyOnceTheWholeFileIsRight)
{
    // A mistake on any line, before or after dataPath, leaves the missing directory unmade.
    std::string path = std::string(dir) + "/c";
    struct stat st;
    for (const char *text : {"dataPath:%s\nchp:jn5169\n", "chip:jn5160\ndataPath:%s\n",
                             "dataPath:%s\nlogLevel:debug\ngarbage\n"}) {
        ZCFG_vSetDefaults(&s);
        char line[256];
        // The text serves as the format, and its %s takes the path.
        snprintf(line, sizeof line, text, path.c_str());
        parse(line);
        EXPECT_EQ(s.iConfigErrors, 1) << text;
        EXPECT_NE(stat(path.c_str(), &st), 0) << text;
    }
    ZCFG_vSetDefaults(&s);
    // The same path with no mistake around it does get created, which shows that the mistakes were
    // what held it back above.
    parse("dataPath:" + path + "\nchip:jn5169\n");
    EXPECT_EQ(s.iConfigErrors, 0);
    EXPECT_EQ(std::string(s.acDataPath), path + "/");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfigTest, MistakesAreCountedAndTheDataPathIsRequired)
{
    struct {
        const char *text;
        // The total of two steps: parsing counts the bad lines, then ZCFG_iCheckSettings adds one
        // when no data directory was given. "chip:jn5169" alone has no bad line and still ends at
        // 1.
        int errors;  // after ZCFG_iCheckSettings
    } cases[] = {
        {"dataPath:%s\nchip:jn5169\n", 0},
        {"dataPath:%s\nchp:jn5169\n", 1},          // unknown key
        {"dataPath:%s\nchip jn5169\n", 1},         // no colon
        {"dataPath:%s\nchip:jn5160\n", 1},         // unknown chip
        {"dataPath:%s\ndisableScanXYZ:1\n", 0},    // any key starting with "disable" is the scan setting
        {"dataPath:%s\npinReset:18,low\n", 0},     // malformed pin line: ignored, as before
        {"chip:jn5169\n", 1},                       // no data directory
        {"# only a comment\n\n", 1},
    };
    for (auto &c : cases) {
        ZCFG_vSetDefaults(&s);
        char text[256];
        // Uses the fixture's directory, which already exists, so the dataPath line itself adds no
        // mistake. Rows without %s simply leave the argument unused.
        snprintf(text, sizeof text, c.text, dir);
        parse(text);
        ZCFG_iCheckSettings(&s);
        EXPECT_EQ(s.iConfigErrors, c.errors) << c.text;
    }
}

TEST_F(ConfigTest, LoadFile)
{
    std::string path = std::string(dir) + "/ostrel.conf";
    EXPECT_EQ(ZCFG_iLoadFile(&s, path.c_str()), -1);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Closed without a write, so the file exists but holds zero bytes; the load gives -1, just as
    // for the missing file before it.
    fclose(f);
    EXPECT_EQ(ZCFG_iLoadFile(&s, path.c_str()), -1);  // nothing can be read
    f = fopen(path.c_str(), "w");
    fputs("chip: efr32mg\n", f);
    fclose(f);
    EXPECT_EQ(ZCFG_iLoadFile(&s, path.c_str()), 0);
    EXPECT_EQ(s.u8Chip, 16);
}

TEST_F(ConfigTest, CommandLine)
{
    struct {
        std::vector<const char *> argv;
        // 0 means the arguments were accepted and 1 that they were refused. Help and version have
        // their own codes and win even over a stray word or a complete -f.
        int result;
        const char *path;
        int debug;
        int reset;
    } cases[] = {
        {{"ostrel"}, 1, "", 0, 0},
        {{"ostrel", "-f"}, 1, "", 0, 0},
        {{"ostrel", "stray"}, 1, "", 0, 0},
        {{"ostrel", "-f", "a.conf", "extra"}, 1, "", 0, 0},
        {{"ostrel", "-f", "a.conf"}, 0, "a.conf", 0, 0},
        {{"ostrel", "-d", "-f", "b.conf", "-r"}, 0, "b.conf", 1, 1},
        {{"ostrel", "-x", "-f", "c.conf"}, 0, "c.conf", 0, 0},  // unknown option ignored
        {{"ostrel", "-x", "v", "-f", "c.conf"}, 0, "c.conf", 0, 0},
        {{"ostrel", "-f", "c.conf", "-h"}, ZCFG_ARGS_HELP, "", 0, 0},
        {{"ostrel", "--help"}, ZCFG_ARGS_HELP, "", 0, 0},
        {{"ostrel", "stray", "-V"}, ZCFG_ARGS_VERSION, "", 0, 0},
        {{"ostrel", "--version"}, ZCFG_ARGS_VERSION, "", 0, 0},
    };
    for (auto &c : cases) {
        ZCFG_vSetDefaults(&s);
        std::vector<char *> argv;
        // The cast only satisfies the parameter type; these are string literals, so the parser
        // must not write to them.
        for (const char *a : c.argv) argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(ZCFG_iParseArgs(&s, (int)argv.size(), argv.data()), c.result) << c.argv.size();
        // After a refusal, help or version the settings are not compared, so the remaining columns
        // of those rows carry no meaning.
        if (c.result != 0) continue;
        EXPECT_STREQ(s.acConfigPath, c.path);
        EXPECT_EQ(s.iLogOutputLevel == 7, c.debug == 1);
        EXPECT_EQ(s.bResetAtStart, c.reset);
    }
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

TEST_F(ConfigTest, LogLevelWordSetsWhatTheOutputWrites)
{
    struct {
        const char *word;
        // These are the syslog priorities: debug 7, info 6, warning 4, error 3, critical 2.
        // "verbose" shares 6 with "info".
        int output;
    } cases[] = {{"debug", 7}, {"info", 6}, {"warning", 4}, {"error", 3}, {"fatal", 2}, {"verbose", 6}};
    for (auto &c : cases) {
        ZCFG_vSetDefaults(&s);
        parse(std::string("logLevel:") + c.word + "\n");
        EXPECT_EQ(s.iLogOutputLevel, c.output) << c.word;
        // Parsing applies the level at once, so both the stored field and the live log output are
        // checked.
        EXPECT_EQ(log_output_level_get(), c.output) << c.word;
    }
    // -d keeps the debug output whatever the file says.
    ZCFG_vSetDefaults(&s);
    const char *argv[] = {"ostrel", "-d", "-f", "a.conf"};
    // The arguments have to be parsed before the text, because the -d must already be known when
    // the logLevel line is met.
    ASSERT_EQ(ZCFG_iParseArgs(&s, 4, const_cast<char **>(argv)), 0);
    parse("logLevel:error\n");
    // The word is still stored as 1 for "error"; only the output level is held at 7 by -d.
    EXPECT_EQ(s.u8WordLogLevel, 1);
    EXPECT_EQ(s.iLogOutputLevel, 7);
    EXPECT_EQ(log_output_level_get(), 7);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

TEST_F(ConfigTest, SingleInstanceGuard)
{
    std::string pid = std::string(dir) + "/agent.pid";
    ASSERT_EQ(ZCFG_iSingleInstance(pid.c_str()), 0);
    // flock locks belong to the open file: a second open in this process is refused too.
    EXPECT_EQ(ZCFG_iSingleInstance(pid.c_str()), -2);
    // flock is advisory, so the file can be opened and read while the lock is held.
    FILE *f = fopen(pid.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int read = 0;
    EXPECT_EQ(fscanf(f, "%d", &read), 1);
    // The refused second call has left the pid written by the first one in place.
    EXPECT_EQ(read, (int)getpid());
    fclose(f);
    // A pid file that cannot be opened gives the same -2 as one that is locked, so a caller cannot
    // tell the two apart by the code.
    EXPECT_EQ(ZCFG_iSingleInstance("/nonexistent-dir/agent.pid"), -2);
}

}  // namespace

}  // namespace config_test
