// Log output thresholds, the run-time debug setting, the logger object and hex dumps.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "zlog.h"

namespace zlog_test {

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(LogOutput, ThresholdAndLinePrefix)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(6);
    CaptureStderr();
    ZLOG_DEBUG("hidden %d", 1);
    ZLOG_INFO("shown %d", 2);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_NE(err.find("[TestBody]: "), std::string::npos);
    EXPECT_NE(err.find(" shown 2\n"), std::string::npos);

    log_output_level_set(7);
    CaptureStderr();
    ZLOG_DEBUG("now %s", "visible");
    EXPECT_NE(GetCapturedStderr().find("now visible"), std::string::npos);

    log_output_set(ZLOG_DEST_STDERR, LOG_USER, "ostrel");
    CaptureStderr();
    ZLOG_ERROR("named");
    EXPECT_EQ(GetCapturedStderr().rfind("ostrel: [TestBody]: ", 0), 0u);
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
}

TEST(LogSetting, LevelsAndBadInput)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(6);
    EXPECT_EQ(ZLOG_vLogSetting(nullptr), nullptr);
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
    static std::vector<std::string> north;
    ZLOG_vSetByteReporter([](const char *t) { north.emplace_back(t); });
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(7);
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    CaptureStderr();
    ZLOG_vLogByte(7, "UART READ", 3, bytes);
    EXPECT_NE(GetCapturedStderr().find("[ZLOG_vLogByte]: "), std::string::npos);
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;
    CaptureStderr();
    ZLOG_vLogByte(7, "UART READ", 3, bytes);  // never reported north
    ZLOG_vLogByte(7, "frame", 3, bytes);
    GetCapturedStderr();
    ASSERT_EQ(north.size(), 1u);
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
    EXPECT_EQ(lg->threshold, 7);
    lg->callback = collect;
    g_lines.clear();
    logger_affix(lg, 1, "%s: ", "func");
    logger_affix(lg, 0, " (%s:%d)", "file.c", 9);
    lg->error_number = 5;
    EXPECT_EQ(logger_stamp(lg, 7, "hello %d", 1), 0);
    EXPECT_EQ(logger_stamp(lg, 8, "dropped"), 7);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string &l = g_lines[0].second;
    EXPECT_NE(l.find("] D ZIGBEE ["), std::string::npos) << l;
    EXPECT_NE(l.find("]: func: hello 1 (file.c:9) [errno:5]"), std::string::npos) << l;
    EXPECT_EQ(lg->error_number, 0);
    EXPECT_STREQ(logger_category(lg, 4, 0), "W");
    EXPECT_STREQ(logger_category(lg, 6, 1), "\033[32m[I]\033[0m");

    g_lines.clear();
    uint8_t data[20];
    for (int i = 0; i < 20; i++) data[i] = (uint8_t)('A' + i);
    logger_dump(lg, data, sizeof data);
    ASSERT_EQ(g_lines.size(), 2u);
    const std::string &second = g_lines[1].second;
    EXPECT_NE(second.find("51 52 53 54 " + std::string(12 * 3, ' ') + "\t\tQRST"), std::string::npos) << second;
    lg->callback = nullptr;
}

TEST(Logger, PrintedLinesFollowTheOutputLevel)
{
    logger_t *lg = logger_create(7, "ZIGBEE");
    ASSERT_NE(lg, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
    CaptureStdout();
    logger_stamp(lg, ZLOG_LEVEL_INFO, "info line");
    vLogMessagePrint("T", "f", "file.c", 1, ZLOG_LEVEL_INFO, "plain info");
    logger_stamp(lg, ZLOG_LEVEL_ERROR, "error line");
    vLogMessagePrint("T", "f", "file.c", 1, ZLOG_LEVEL_ERROR, "plain error");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("info"), std::string::npos) << out;
    EXPECT_NE(out.find("error line"), std::string::npos) << out;
    EXPECT_NE(out.find("plain error"), std::string::npos) << out;
}

}  // namespace

}  // namespace zlog_test
