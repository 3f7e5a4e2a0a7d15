// Gateway record: the identity files and the 30-second check, the report objects and the figures'
// widths, read from fake /proc files.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "clock.h"
#include "device/gateway_info.h"
#include "testing/support/temp_dir.h"

namespace {

using device::GatewayInfoChange;

// Captures what a scope writes to standard output and standard error.
struct Capture {
    // The initialisers run in declaration order, so the buffers exist by the time rdbuf installs
    // them; each rdbuf call returns the stream's former buffer, kept here for the destructor.
    // Moving out and err below the pointers would hand over buffers not yet built.
    std::stringstream out, err;
    std::streambuf *old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf *old_err = std::cerr.rdbuf(err.rdbuf());
    // Puts the former buffers back while out and err still exist, since members are destroyed
    // after this body. Otherwise cout and cerr would go on writing into freed memory.
    ~Capture()
    {
        std::cout.rdbuf(old_out);
        std::cerr.rdbuf(old_err);
    }
};

class GatewayRecordTest : public ::testing::Test {
protected:
    // The ofstream is a temporary that replaces the old text and closes at the end of the
    // statement, so the next line of a test already reads the new contents. A name with a folder
    // in it, such as fd/0, needs that folder made first.
    void write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir.path() + "/" + name) << text;
    }
    // Gives paths and creates nothing, so a test that writes none of the files gets the
    // missing-file case.
    device::IdentityFiles files()
    {
        return {dir.path() + "/device.conf", dir.path() + "/device.token", dir.path() + "/os-release"};
    }
    // Runs after a failed assertion too, so a fixed clock set by one test does not carry over into
    // the next.
    void TearDown() override { engine_clock::set_source(nullptr); }

    test_support::TempDir dir{"gwrecord"};
};

TEST_F(GatewayRecordTest, IdentityLinesLaterWinAndOnlyLineStartsCount)
{
    // The last did line that starts in column one wins: 1, then 2, while " did=3" is skipped for
    // its leading space. The bare "model=" counts as a later line and empties the earlier x.
    write("device.conf", "model=x\ndid=1\n\n did=3\nmodel=\ndid=2\n");
    write("device.token", "0123456789abcdef\n");
    // Here the first match holds: 2.1.0_0007 is kept and the later 9 is ignored, the reverse of
    // device.conf.
    write("os-release", "NAME=x\nVELK_VERSION=2.1.0_0007\nVELK_VERSION=9\n");
    Capture c;
    GatewayInfoChange rec(files());
    EXPECT_EQ(rec.did_, "2");
    EXPECT_EQ(rec.model_, "");
    EXPECT_EQ(rec.gatewaytoken_, "0123456789abcdef");
    EXPECT_EQ(rec.fm_ver_, "2.1.0_0007");
    EXPECT_EQ(rec.auto_ver_, "1.6.0_0040");
    EXPECT_EQ(rec.cloud_offline_, 1);
    EXPECT_TRUE(rec.first_connect_);
    EXPECT_EQ(rec.offline_log_switch_, 1);
    EXPECT_EQ(c.err.str(), "");
}

TEST_F(GatewayRecordTest, TokenOfWrongLengthIsRefused)
{
    // 15 and 17 characters, one to either side of the accepted 16.
    for (const char *token : {"0123456789abcde", "0123456789abcdef0"}) {
        write("device.token", std::string(token) + "\n");
        Capture c;
        GatewayInfoChange rec(files());
        EXPECT_EQ(rec.gatewaytoken_, "");
        EXPECT_NE(c.err.str().find("gatewaytoken_ is empty.\n"), std::string::npos) << token;
        // Said once: not again at every 30 s check while it holds.
        c.err.str("");
        // The buffer was emptied just before, so text found now could come from this check alone.
        rec.check_dinfo();
        EXPECT_EQ(c.err.str(), "") << token;
    }
    // A good token stays when a later line is bad.
    write("device.token", "0123456789abcdef\n");
    Capture c;
    GatewayInfoChange rec(files());
    // Five characters are refused like the other wrong lengths, but here a token is already held;
    // the refusal must neither clear it nor report it as empty.
    write("device.token", "short\n");
    rec.check_dinfo();
    EXPECT_EQ(rec.gatewaytoken_, "0123456789abcdef");
    EXPECT_EQ(c.err.str().find("gatewaytoken_ is empty."), std::string::npos);
}

TEST_F(GatewayRecordTest, MissingFilesAreReportedAndNothingStops)
{
    Capture c;
    GatewayInfoChange rec(files());
    EXPECT_EQ(rec.did_, "");
    // Construction looks at all three files even when the first is missing, so each path has a
    // line of its own.
    for (const auto &path : {files().conf, files().token, files().os_release}) {
        EXPECT_NE(c.err.str().find("failed to open: " + path + "\n"), std::string::npos) << path;
    }
    // Drops the messages of the constructor, so that the did message below is known to come from
    // the check.
    c.err.str("");
    rec.dinfo_change_cb();
    EXPECT_NE(c.err.str().find("without gateway did info in file: " + files().conf + "\n"), std::string::npos);
    c.err.str("");
    rec.dinfo_change_cb();  // the next check, 30 s later: said once, not every time
    EXPECT_EQ(c.err.str(), "");
    EXPECT_EQ(c.out.str(), "");
}

TEST_F(GatewayRecordTest, DidChangeAtTheCheckPrintsAndSignalsOnce)
{
    // No device.conf exists yet, so the record starts with an empty did; that is why the first
    // change is printed with nothing between the colon and the arrow.
    Capture c;
    GatewayInfoChange rec(files());
    int signals = 0;
    rec.connect([&] { ++signals; });

    write("device.conf", "did=123456\n");
    rec.dinfo_change_cb();
    EXPECT_EQ(c.out.str(), "GatewayInfoChange:  --> 123456\n");
    EXPECT_EQ(rec.did_, "123456");
    EXPECT_EQ(signals, 1);

    // Unchanged: no output, no signal.
    rec.dinfo_change_cb();
    // The buffer is never emptied in this test, so equality with the first line proves that the
    // second check added nothing.
    EXPECT_EQ(c.out.str(), "GatewayInfoChange:  --> 123456\n");
    EXPECT_EQ(signals, 1);

    write("device.conf", "did=777\n");
    rec.dinfo_change_cb();
    EXPECT_NE(c.out.str().find("GatewayInfoChange: 123456 --> 777\n"), std::string::npos);
    EXPECT_EQ(signals, 2);
}

TEST_F(GatewayRecordTest, ThirtySecondCheckRunsOnTheLoopTimer)
{
    Capture c;
    GatewayInfoChange rec(files());
    // Written after the constructor has read its files, so the did can reach the record only
    // through the timer's check.
    write("device.conf", "did=55\n");
    // The first check is due 0.1 s after creation; the loop runs it.
    ev_run(EV_DEFAULT_ EVRUN_ONCE);
    while (rec.did_.empty()) ev_run(EV_DEFAULT_ EVRUN_ONCE);
    EXPECT_EQ(rec.did_, "55");
    EXPECT_GE(rec.life_, 1u);
    // The next one is 30 s later.
    EXPECT_NEAR(ev_timer_remaining(EV_DEFAULT_ &rec.dinfo_timer_), 30.0, 0.5);
}

TEST_F(GatewayRecordTest, ReportsHaveTheirKeysAndStampTheRecord)
{
    write("device.conf", "model=velk.gateway.x1\ndid=9\n");
    write("os-release", "VELK_VERSION=3.0.1\n");
    write("status", "Name:\tx\nVmHWM:\t  70000 kB\nVmRSS:\t  65535 kB\n");
    write("meminfo", "MemTotal:       5000000 kB\nMemFree:         123 kB\n");
    write("uptime", "12345.99 777.00\n");
    ::mkdir((dir.path() + "/fd").c_str(), 0700);
    write("fd/0", "");
    write("fd/1", "");
    // Positional: descriptor folder, status, meminfo, uptime, and last the data folder. That last
    // one is a real folder, so its usage depends on the machine and the test can only bound it by
    // 100.
    device::StatSources stats{dir.path() + "/fd", dir.path() + "/status", dir.path() + "/meminfo",
                              dir.path() + "/uptime", dir.path()};
    engine_clock::set_source([] { return engine_clock::time_point(std::chrono::seconds(1767323045)); });
    Capture c;
    GatewayInfoChange rec(files(), stats);
    // The counters get values that differ from each other, so swapped keys in the report would
    // show.
    rec.cnt_rule_ = 3;
    rec.cnt_ot_offline_ = -1;
    rec.life_ = 42;

    json init = rec.get_auto_system_init();
    // The whole text is compared, which fixes the keys, their sorted order and the value types at
    // once.
    EXPECT_EQ(init.dump(),
              R"({"init":{"auto_ver":"1.6.0_0040","board_id":"","board_name":"","flag_bt":true,)"
              R"("flag_zigbee":true,"fm_ver":"3.0.1","model":"velk.gateway.x1"},"life":42,"ts":1767323045})");

    // 55 s later than the first report. The new stamp must come from the moment of the call, and
    // last_ts_ must follow it.
    engine_clock::set_source([] { return engine_clock::time_point(std::chrono::seconds(1767323100)); });
    json stat = rec.get_auto_system_stat();
    EXPECT_EQ(stat["ts"], 1767323100);
    EXPECT_EQ(rec.last_ts_, 1767323100);
    const json &s = stat["stat"];
    EXPECT_EQ(s["cnt_rule"], 3u);
    EXPECT_EQ(s["cnt_ot_offline"], -1);
    EXPECT_EQ(s["fds"], 2u);
    // 70000 - 65536 = 4464. The rss figure below is 65535, the largest that survives the cut,
    // while mem_size at 5000000 shows that the memory totals are not cut.
    EXPECT_EQ(s["hwm_size"], 4464u);  // 70000 keeps its low 16 bits
    EXPECT_EQ(s["rss_size"], 65535u);
    EXPECT_EQ(s["mem_size"], 5000000u);
    EXPECT_EQ(s["free_size"], 123u);
    // The fraction of 12345.99 is dropped, not rounded up.
    EXPECT_EQ(s["sys_run_time"], 12345u);
    EXPECT_LE(s["data_used_percent"].get<unsigned>(), 100u);
    EXPECT_EQ(stat["life"], 42u);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Compares the full key list, so an added or missing figure fails here even if its value is
    // not checked above.
    EXPECT_EQ(keys, (std::vector<std::string>{"cnt_ot_offline", "cnt_rule", "data_used_percent", "fds", "free_size",
                                              "hwm_size", "mem_size", "rss_size", "sys_run_time"}));

    EXPECT_EQ(rec.get_params_of_set_extra_data().dump(),
              R"({"data":{"auto_ver":"1.6.0_0040","local_scene_run":"version_1",)"
              R"("pubsub_broker":"enable_v2","unlimited_actions_number":"version_1"}})");
}

TEST_F(GatewayRecordTest, UnreadableFiguresAreZero)
{
    // None of these paths exists, so each source fails by itself.
    device::StatSources stats{dir.path() + "/none", dir.path() + "/none", dir.path() + "/none", dir.path() + "/none",
                              dir.path() + "/none"};
    Capture c;
    device::user_app_info_t info;
    // The call still returns 0 with nothing readable; a caller learns of the failure from the
    // zeros and the messages, not from the result.
    EXPECT_EQ(device::user_app_info_get(info, stats), 0);
    EXPECT_EQ(info.fds, 0);
    EXPECT_EQ(info.rss_kb, 0);
    EXPECT_EQ(info.mem_total_kb, 0u);
    EXPECT_EQ(info.data_use_percent, 0u);
    EXPECT_EQ(info.sys_run_time, 0u);
    EXPECT_NE(c.err.str().find("failed to get data_used_percent.\n"), std::string::npos);
    EXPECT_NE(c.err.str().find("failed to get sys_run_time.\n"), std::string::npos);
    // The engine's own figures are there.
    device::user_app_info_get(info);
    // Without a StatSources argument the figures are those of the running process and machine,
    // hence only a lower bound.
    EXPECT_GT(info.fds, 0);
    EXPECT_GT(info.mem_total_kb, 0u);
}

}  // namespace
