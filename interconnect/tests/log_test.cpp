#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/elog.h"
#include "base/log/log_manager.h"
#include "base/log/repeated_line.h"
#include "base/log/rux_log.h"
#include "ipc/protobuf_log.h"
#include "testing/support/last_of.h"
#include "log_sink.h"
#include "loop_thread.h"
#include "rux_runtime_ipc.pb.h"
#include "testing/support/temp_dir.h"

using rux::LogConfig;
using rux::LogManager;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread count once it has settled at `want`, or what it is after a few seconds: a thread that
// was joined can still be listed for a moment while the kernel finishes its exit.
int ThreadCountSettledAt(int want) {
  for (int i = 0; i < 500 && ThreadCount() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount();
}

// The core's state once a reload in progress has ended: the watch callback holds the manager's lock
// through reading and applying, and config() takes it.
ElogState Applied() {
  LogManager::GetInstance().config();
  return elog_get_state();
}

std::string hook_text;
void Hook(const char* text, size_t length) { hook_text.append(text, length); }

}  // namespace

TEST(LogLine, FormatCarriesThreadLevelLetterAndTag) {
  struct Case {
    int level;
    const char* expect;
  } cases[] = {
      {rux::log::kAlert, "[42]: [C] sdkclient: hello"},
      {rux::log::kError, "[42]: [E] sdkclient: hello"},
      {rux::log::kWarning, "[42]: [W] sdkclient: hello"},
      {rux::log::kInfo, "[42]: [I] sdkclient: hello"},
      {rux::log::kDebug, "[42]: [D] sdkclient: hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(rux::log::FormatLine(42, c.level, "sdkclient", "hello"), c.expect);
}

TEST(LogLine, SinkReceivesLevelTagAndTextOfLongMessages) {
  LogSink sink;
  std::string big(3000, 'x');
  RUX_LOGW("pipe-conn", "size %d %s", 7, big.c_str());
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, rux::log::kWarning);
  EXPECT_EQ(lines[0].tag, "pipe-conn");
  EXPECT_EQ(lines[0].text, "size 7 " + big);
}

TEST(LogLine, LevelNamesAndNumbers) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"debug", rux::log::kDebug}, {"info", rux::log::kInfo},   {"warning", rux::log::kWarning},
               {"error", rux::log::kError}, {"7", 7},                     {"0", 0},
               {"8", -1},                   {"", -1},                     {nullptr, -1},
               {"Debug", -1},               {"77", -1},                   {"debug ", -1}};
  for (const Case& c : cases) EXPECT_EQ(rux::log::ParseLevel(c.text), c.level) << (c.text ? c.text : "null");
}

TEST(RepeatedLine, FirstWrittenThenCountedUntilTheIntervalOrAClear) {
  rux::log::RepeatedLine line(60000);
  uint64_t skipped = 99;
  ASSERT_TRUE(line.Due(&skipped));
  EXPECT_EQ(skipped, 0u);
  EXPECT_FALSE(line.Due(&skipped));
  EXPECT_FALSE(line.Due(&skipped));
  line.Clear();
  ASSERT_TRUE(line.Due(&skipped));
  EXPECT_EQ(skipped, 0u) << "a clear forgets what was counted";

  rux::log::RepeatedLine fast(0);
  EXPECT_TRUE(fast.Due(&skipped));
  EXPECT_TRUE(fast.Due(&skipped));
  int64_t now = 1000;
  rux::log::RepeatedLine counted(60000, [&now] { return now; });
  ASSERT_TRUE(counted.Due(&skipped));
  for (int i = 0; i < 5; ++i) {
    now += 10000;
    EXPECT_FALSE(counted.Due(&skipped));
  }
  now += 9999;
  EXPECT_FALSE(counted.Due(&skipped));
  now += 1;
  ASSERT_TRUE(counted.Due(&skipped));
  EXPECT_EQ(skipped, 6u);
}

// The library's lines through the runtime's logger: a message whose string field is not UTF-8,
// parsed again and again, is said once, and said again after the interval with the count of those
// left out; another line of the library is its own, and a fatal one is always written.
TEST(ProtobufLog, ALibraryLineSaidOnceThenCounted) {
  LogSink sink;
  rux::log::RouteProtobufLog();
  const std::string wire("\x12\x03" "c\xff\xfe", 5);  // client_id (field 2), not UTF-8
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rux::runtime::ipc::Message().ParseFromString(wire));
  EXPECT_EQ(sink.count(rux::log::kError, "protobuf", "contains invalid UTF-8 data when parsing"), 1);
  EXPECT_EQ(sink.lines().size(), 1u);

  int64_t now = 0;
  rux::log::ProtobufLines lines([&now] { return now; });
  for (int i = 0; i < 500; ++i) lines.Line(2, "wire_format_lite.cc", 581, "invalid UTF-8");
  lines.Line(1, "message_lite.cc", 133, "missing fields");
  lines.Line(3, "wire_format_lite.cc", 581, "fatal");
  now += 60000;
  lines.Line(2, "wire_format_lite.cc", 581, "invalid UTF-8");
  std::vector<std::string> texts;
  for (const auto& l : sink.lines())
    if (l.tag == "protobuf") texts.push_back(rux::log::LevelLetter(l.level) + (" " + l.text));
  EXPECT_EQ(texts, (std::vector<std::string>{test::FirstOf(texts), "E wire_format_lite.cc:581 invalid UTF-8",
                                             "W message_lite.cc:133 missing fields", "C wire_format_lite.cc:581 fatal",
                                             "E wire_format_lite.cc:581 invalid UTF-8 (499 more since this was last "
                                             "written)"}));
}

// A clock and a loop the test drives: what a line arms is run once the clock reaches it.
struct DrivenLoop {
  int64_t now = 0;
  std::vector<std::pair<int64_t, std::function<void()>>> armed;  // when due, what to run
  rux::log::RepeatedLine::Schedule schedule() {
    return [this](int64_t delay_ms, std::function<void()> task) {
      armed.emplace_back(now + delay_ms, std::move(task));
      return true;
    };
  }
  // Moves the clock to `to`, running what falls due on the way, in time order.
  void RunUntil(int64_t to) {
    for (;;) {
      auto next = std::min_element(armed.begin(), armed.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
      if (next == armed.end() || next->first > to) break;
      now = next->first;
      auto task = std::move(next->second);
      armed.erase(next);
      task();
    }
    now = to;
  }
};

// A short flood of one library line: the line at once, the count a minute after it with no
// further message, one task armed for it whatever the flood's size; once quiet, nothing is armed
// and nothing more is said. A count keeps the minute going: one more is counted, and said a
// minute after the count.
TEST(ProtobufLog, TheCountOfAShortFloodIsSaidAMinuteAfterTheLineWithoutANextOne) {
  LogSink sink;
  DrivenLoop loop;
  rux::log::ProtobufLines lines([&loop] { return loop.now; }, loop.schedule());
  for (int i = 0; i < 2000; ++i) {
    lines.Line(2, "wire_format_lite.cc", 581, "invalid UTF-8");
    loop.RunUntil(loop.now + 5);
  }
  EXPECT_EQ(loop.armed.size(), 1u);
  auto texts = [&sink] {
    std::vector<std::string> t;
    for (const auto& l : sink.lines())
      if (l.tag == "protobuf") t.push_back(rux::log::LevelLetter(l.level) + (" " + l.text));
    return t;
  };
  const std::string line = "E wire_format_lite.cc:581 invalid UTF-8";
  EXPECT_EQ(texts(), std::vector<std::string>{line});
  loop.RunUntil(60000);
  EXPECT_EQ(texts(), (std::vector<std::string>{line, line + " (1999 more since this was last written)"}));
  loop.RunUntil(600000);
  EXPECT_TRUE(loop.armed.empty()) << "nothing counted, nothing armed";
  EXPECT_EQ(texts().size(), 2u);

  // A count keeps the minute going: one more after it is counted, and said a minute after the count.
  const int64_t t0 = loop.now;
  lines.Line(2, "a.cc", 1, "x");
  loop.RunUntil(t0 + 10000);
  lines.Line(2, "a.cc", 1, "x");
  loop.RunUntil(t0 + 60000);
  EXPECT_EQ(texts().size(), 4u);
  EXPECT_EQ(test::LastOf(texts()), "E a.cc:1 x (1 more since this was last written)");
  loop.RunUntil(t0 + 70000);
  lines.Line(2, "a.cc", 1, "x");
  loop.RunUntil(t0 + 119999);
  EXPECT_EQ(texts().size(), 4u);
  loop.RunUntil(t0 + 120000);
  EXPECT_EQ(texts().size(), 5u);
  EXPECT_EQ(test::LastOf(texts()), "E a.cc:1 x (1 more since this was last written)");
}

// What the line arms when its count is not pending any more, or when the line is gone: nothing is
// said. Cleared (the condition ended), the count is the caller's; destroyed, the task touches
// nothing of it.
TEST(RepeatedLine, AnArmedCountAfterAClearOrTheLinesEndSaysNothing) {
  DrivenLoop loop;
  std::vector<uint64_t> said;
  auto say = [&said](uint64_t n) { said.push_back(n); };
  uint64_t skipped = 0;
  {
    rux::log::RepeatedLine line(1000, [&loop] { return loop.now; }, say, loop.schedule());
    ASSERT_TRUE(line.Due(&skipped));
    EXPECT_FALSE(line.Due(&skipped));
    EXPECT_FALSE(line.Due(&skipped));
    EXPECT_EQ(line.Clear(), 2u);
    loop.RunUntil(5000);
    EXPECT_TRUE(said.empty());
    ASSERT_TRUE(line.Due(&skipped));
    EXPECT_EQ(skipped, 0u);
    EXPECT_FALSE(line.Due(&skipped));
  }
  ASSERT_EQ(loop.armed.size(), 1u);
  loop.RunUntil(10000);
  EXPECT_TRUE(said.empty());
}

// On the runtime's own loop, with the steady clock: a flood from another thread has its count said
// by the loop within the interval after its last one, and nothing follows once it is quiet.
TEST(RepeatedLine, OnTheRuntimesLoopTheCountComesWithoutANextOne) {
  LogSink sink;
  LoopThread loop;
  rux::log::RepeatedLine line(200, nullptr, [](uint64_t n) {
    RUX_LOGW("pipe-conn", "%llu more since the last line", static_cast<unsigned long long>(n));
  });
  uint64_t skipped = 0;
  uint64_t said = 0, told = 0;  // lines said, and the counts they carried
  for (int i = 0; i < 100; ++i) {
    if (line.Due(&skipped)) {
      ++said;
      told += skipped;
    }
  }
  // Every occurrence not said is in a count (one line, unless the machine stalled the flood).
  auto counted = [&sink] {
    uint64_t n = 0;
    for (const auto& l : sink.lines())
      if (l.tag == "pipe-conn") n += std::stoull(l.text);
    return n;
  };
  ASSERT_TRUE(sink.wait(rux::log::kWarning, "pipe-conn", "more since the last line"));
  for (int i = 0; i < 2000 && told + counted() < 100 - said; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(told + counted(), 100 - said);
  const size_t lines = sink.lines().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(sink.lines().size(), lines) << "a line once quiet";
}

TEST(LogLine, TextFromOutsideIsEscapedAndCut) {
  LogSink sink;
  RUX_LOGW("client-agent", "service %s\n", "gw\n[1]: [E] forged\r\x1b[2K");
  RUX_LOGW("client-agent", "[%s]\n%s", "dump", "a:\n\tb");  // a format with its own line breaks
  RUX_LOGW("client-agent", "name %s", std::string(9000, 'n').c_str());
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "service gw\\n[1]: [E] forged\\r\\x1b[2K\n");
  EXPECT_EQ(lines[1].text, "[dump]\na:\n\tb");
  EXPECT_EQ(lines[2].text, "name " + std::string(8187, 'n') + "... (9005 bytes)");
}

TEST(LogConfig, DefaultsPrintAsTheDebugLineGives) {
  EXPECT_EQ(rux::LogConfigToString(LogConfig()),
            "level: 5, defaultConfigPath: /tmp/rux/log.cfg, prefixTag: rux_, filterUints: " + std::string(32, '1') +
                ", fmt_set: 00010111");
}

TEST(LogConfig, ReaderTable) {
  struct Case {
    const char* json;
    bool ok;
    int level;
    uint32_t units_low5;
    int fmt;
    const char* tag;
  } cases[] = {
      {R"({"level":3,"wifi_filter":false})", true, 3, 0x1D, 23, "rux_"},
      {R"({"fmt_set":279})", true, 5, 0x1F, 23, "rux_"},
      {R"({"level":9})", true, 5, 0x1F, 23, "rux_"},        // clamped to verbose
      {R"({"level":258})", true, 2, 0x1F, 23, "rux_"},      // 8 bits first: 2
      {R"({"level":-1})", true, 5, 0x1F, 23, "rux_"},       // 255, clamped
      {R"({"level":2.9,"pre_tag":"ab"})", true, 2, 0x1F, 23, "ab"},
      {R"({"level":1e300})", true, 0, 0x1F, 23, "rux_"},    // low 8 bits of a huge value (2^300 5^300)
      {R"({"terninal_filter":false,"coap_filter":false})", true, 5, 0x0E, 23, "rux_"},
      {R"({"level":4,"pre_tag":7,"fmt_set":1})", false, 4, 0x1F, 23, "rux_"},  // level kept, stops at pre_tag
      {R"({"level":3,"bt_filter":"no"})", false, 3, 0x1F, 23, "rux_"},
      {R"({"level":)", false, 5, 0x1F, 23, "rux_"},
      {R"([1,2])", false, 5, 0x1F, 23, "rux_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LogConfig config;
    std::string error;
    std::string text = c.json;
    EXPECT_EQ(rux::ParseLogConfig(text.data(), text.size(), config, &error), c.ok);
    EXPECT_EQ(config.level, c.level);
    EXPECT_EQ(config.filterUnits & 0x1F, c.units_low5);
    EXPECT_EQ(config.fmtSet, c.fmt);
    EXPECT_EQ(config.prefixTag, c.tag);
    EXPECT_EQ(error.empty(), c.ok);
  }
}

TEST(LogCore, HexDumpLinesAndFilter) {
  LogSink sink;
  elog_core_init();
  elog_start_output();
  elog_set_filter_lvl(ELOG_LVL_DEBUG);
  elog_set_terminal_enabled(false);
  elog_set_output_hook(Hook);
  hook_text.clear();
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
  bytes[19] = 0x01;
  elog_hexdump("ep", 16, bytes, sizeof(bytes));
  EXPECT_EQ(hook_text,
            "D/HEX ep: 0000-000F: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50    ABCDEFGHIJKLMNOP\n"
            "D/HEX ep: 0010-001F: 51 52 53 01 " +
                std::string(12 * 3 + 1, ' ') + "   QRS.\n");
  hook_text.clear();
  elog_set_filter_lvl(ELOG_LVL_INFO);
  elog_hexdump("ep", 16, bytes, sizeof(bytes));
  EXPECT_EQ(hook_text, "");
  // A level above verbose is refused with an assertion line; the setting stays.
  elog_set_filter_lvl(9);
  EXPECT_EQ(elog_get_state().filter_level, ELOG_LVL_INFO);
  EXPECT_EQ(sink.count(rux::log::kAlert, "elog", "(level <= ELOG_LVL_VERBOSE) has assert failed at elog_set_filter_lvl:"), 1);
  elog_set_output_hook(nullptr);
}

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() + "/rux";
    path_ = dir_ + "/log.cfg";
  }
  test_support::TempDir tmp_{"ruxlog"};
  std::string dir_;
  std::string path_;
  LogSink sink_;
};

TEST_F(LogManagerTest, SetUpAppliesFileClampsLevelAndMakesOwnerOnlyDirectory) {
  // No directory and no file: the directory is made 0700, nothing is watched.
  rux::SetUpLogger("/var/log/rux.log", 9, path_);
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(sink_.has(rux::log::kWarning, "LogManager", "file " + path_ + " not exist"));
  EXPECT_TRUE(sink_.has(rux::log::kWarning, "LogManager", "log config not exist"));
  EXPECT_EQ(LogManager::GetInstance().config().level, 4);
  EXPECT_EQ(elog_get_state().filter_level, 4);

  WriteFile(path_, R"({"level":3,"wifi_filter":false,"pre_tag":"velk_"})");
  rux::SetUpLogger("/var/log/rux.log", 2, path_);
  ElogState s = elog_get_state();
  EXPECT_EQ(s.filter_level, 3);
  EXPECT_EQ(s.unit_level[1], 2);
  EXPECT_EQ(s.unit_level[2], 3);
  EXPECT_EQ(s.unit_level[4], 3);
  EXPECT_STREQ(s.keyword, "velk_");
  EXPECT_TRUE(s.terminal_enabled);
  EXPECT_TRUE(sink_.has(rux::log::kDebug, "LogManager", "enable ternimal log"));
}

TEST_F(LogManagerTest, WatchAppliesRewriteAndRenameLogsDeletionAndSecondSetUpEndsOldThread) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  WriteFile(path_, R"({"level":1})");
  rux::SetUpLogger("/var/log/rux.log", 4, path_);
  EXPECT_EQ(Applied().filter_level, 1);
  const int watching = ThreadCount();

  // Rewritten in place.
  WriteFile(path_, R"({"level":2})");
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "event:modified"));
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "settings:level: 2"));
  EXPECT_EQ(Applied().filter_level, 2);

  // Replaced by rename, as a whole-file rewrite does.
  WriteFile(path_ + ".tmp", R"({"level":3,"fmt_set":7})");
  ASSERT_EQ(rename((path_ + ".tmp").c_str(), path_.c_str()), 0);
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "event:renamed new"));
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "settings:level: 3"));
  EXPECT_EQ(Applied().fmt[5], 7u);

  // Deleted: only the event line; the settings stay.
  sink_.clear();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "event:remove"));
  EXPECT_EQ(sink_.count(rux::log::kDebug, "LogManager", "settings:"), 0);
  EXPECT_EQ(Applied().filter_level, 3);

  // A malformed file is logged and the values read before the fault stay applied.
  WriteFile(path_, R"({"level":1,"pre_tag":5})");
  ASSERT_TRUE(sink_.wait(rux::log::kError, "LogManager", "invalid json:"));
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "settings:level: 1"));

  // A second set-up replaces the watch: the old thread has ended, one watch thread remains.
  rux::SetUpLogger("/var/log/rux.log", 4, path_);
  EXPECT_EQ(ThreadCountSettledAt(watching), watching);
  sink_.clear();
  WriteFile(path_, R"({"level":0})");
  ASSERT_TRUE(sink_.wait(rux::log::kDebug, "LogManager", "settings:level: 0"));
  EXPECT_EQ(sink_.count(rux::log::kDebug, "LogManager", "event:modified"), 1);
}
