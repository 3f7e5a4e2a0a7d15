// Offline run log: sums and code lists of stores, kinds and the cloud state, the file it keeps,
// the upload once the cloud is up and the discard in the first minute of the local day, all on a
// driven clock.
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "clock.h"
#include "device/gateway_info.h"
#include "device/offline_log.h"
#include "testing/support/temp_dir.h"

namespace {

using device::OfflineRunningLog;

// Swaps the buffers of cout and cerr for the time the object lives. The streams are declared
// before the saved pointers because the initialisers of those pointers already need them, and the
// destructor restores the old buffers before the string streams go away; otherwise cout would be
// left with a dangling buffer.
struct CaptureOut {
    std::stringstream out, err;
    std::streambuf *old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf *old_err = std::cerr.rdbuf(err.rdbuf());
    ~CaptureOut()
    {
        std::cout.rdbuf(old_out);
        std::cerr.rdbuf(old_err);
    }
};

// Local time 2026-01-02 in Tokyo (+9 h, no summer time).
engine_clock::time_point tokyo(int h, int m, int s)
{
    // 2026-01-02 00:00:00 +09:00 is 2026-01-01 15:00:00 UTC.
    return engine_clock::time_point(std::chrono::seconds(1767279600LL + h * 3600 + m * 60 + s));
}

// Tests start at noon local time, well away from the first minute of the day in which a pending
// log is discarded. Tests that need the cloud up set record.cloud_offline_ to 0 themselves.
class OfflineLogTest : public ::testing::Test {
protected:
    void SetUp() override { set_time(12, 0, 0); }
    void TearDown() override { engine_clock::set_source(nullptr); }

    // The instant is worked out once and captured by value, so the clock stands still until the
    // next set_time.
    void set_time(int h, int m, int s)
    {
        auto t = tokyo(h, m, s);
        engine_clock::set_source([t] { return t; });
    }
    // Builds a new log over the same record and path, so calling it again acts like a restart that
    // finds the earlier file. The sender notes the call before it answers hub_up, which means that
    // a refused upload is counted in sent too.
    std::unique_ptr<OfflineRunningLog> make()
    {
        return std::make_unique<OfflineRunningLog>(
            record, path,
            [this](const char *method, const json &params) {
                sent.push_back({{"method", method}, {"params", params}});
                return hub_up;
            },
            [] {
                cctz::time_zone tz;
                cctz::load_time_zone("Asia/Tokyo", &tz);
                return tz;
            });
    }
    // Returns "" for a missing file as well as for an empty one; a test that must tell them apart
    // asks access().
    std::string file()
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a log reads it.
    void write_file(const std::string &text) { std::ofstream(path) << text; }

    // Declared first because path and record are built from dir.path(), and so that the directory
    // is destroyed after them.
    test_support::TempDir dir{"offlinelog"};
    std::string path = dir.path() + "/offline.log";
    CaptureOut capture;
    device::GatewayInfoChange record{device::IdentityFiles{dir.path() + "/c", dir.path() + "/t", dir.path() + "/o"}};
    std::vector<json> sent;
    bool hub_up = true;
};

TEST_F(OfflineLogTest, StoresSumCountsAndMergeCodes)
{
    auto log = make();
    // The two wlan stores add up field by field: 2+1 = 3, 1+1 = 2 and 300+100 = 400. Code 0 is
    // seen in both and becomes 2, while -2 stays at 1.
    log->offline_log_store("wlan", 2, 1, 300, {{0, 1}, {-2, 1}});
    log->offline_log_store("wlan", 1, 1, 100, {{0, 1}});
    // "ipc_x" is counted under the ipc fields, and its empty code map still leaves an empty
    // ipc_act_code_list.
    log->offline_log_store("ipc_x", 1, 0, 0, {});
    EXPECT_TRUE(log->hasOfflineLog());
    const char *expect = R"({"ipc_act_code_list":{},"ipc_avg_time_cost_succeed":[1,0,0],)"
                         R"("wlan_act_code_list":{"-2":1,"0":2},"wlan_avg_time_cost_succeed":[3,2,400]})";
    EXPECT_EQ(log->data().dump(), expect);
    EXPECT_EQ(file(), std::string(expect) + "\n");
    // No temporary file may remain beside the log once a store is done.
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

TEST_F(OfflineLogTest, UnknownKindOrCloudUpChangesNothing)
{
    struct Case {
        const char *kind;
        // The first two kinds fail with the cloud down, "wla" being one letter short of a known
        // one; the last two are known kinds refused because the cloud is up.
        int cloud_offline;
    } cases[] = {{"zigbee", 1}, {"wla", 1}, {"wlan", 0}, {"ipc", 0}};
    for (const auto &c : cases) {
        auto log = make();
        record.cloud_offline_ = c.cloud_offline;
        capture.out.str("");
        log->offline_log_store(c.kind, 1, 1, 1, {{0, 1}});
        EXPECT_FALSE(log->hasOfflineLog()) << c.kind;
        EXPECT_TRUE(log->data().is_null()) << c.kind;
        // The same line is expected for a known kind while the cloud is up, so this message alone
        // does not prove that the kind is unknown.
        EXPECT_NE(capture.out.str().find(std::string("unknown act_dev_type: ") + c.kind + " \n"), std::string::npos);
        EXPECT_EQ(file(), "");
    }
}

TEST_F(OfflineLogTest, BadOldValuesAreReportedAndTheFileStillWritten)
{
    struct Case {
        const char *file;
        const char *warning;
    } cases[] = {
        {R"({"wlan_avg_time_cost_succeed":["a",1,2]})", "Invalid json , type_error: "},
        {R"({"wlan_avg_time_cost_succeed":[1]})", "unknown error."},
        {R"({"wlan_act_code_list":{"x":1}})", "unknown error."},
        {R"({"wlan_act_code_list":{"99999999999":1}})", "unknown error."},
        {R"({"wlan_act_code_list":{"1":"one"}})", "Invalid json , type_error: "},
    };
    for (const auto &c : cases) {
        write_file(std::string(c.file) + "\n");
        auto log = make();
        // Drops what loading printed, so the warning looked for below must come from the store
        // call.
        capture.out.str("");
        log->offline_log_store("wlan", 1, 1, 1, {{0, 1}});
        EXPECT_NE(capture.out.str().find(c.warning), std::string::npos) << c.file << capture.out.str();
        // Which values survive the failed merge is left open; the rule checked is that the file
        // and the data in memory agree.
        EXPECT_EQ(file(), log->data().dump() + "\n");
    }
    // Sums wrap or saturate instead of overflowing.
    write_file(R"({"wlan_avg_time_cost_succeed":[2147483647,0,9223372036854775807]})" "\n");
    auto log = make();
    log->offline_log_store("wlan", 1, 0, 5, {});
    // The count wraps, 2147483647 + 1 giving -2147483648, while the time sum stays at the 64-bit
    // maximum when 5 is added.
    EXPECT_EQ(log->data()["wlan_avg_time_cost_succeed"].dump(), "[-2147483648,0,9223372036854775807]");
}

TEST_F(OfflineLogTest, FileAtStart)
{
    struct Case {
        const char *text;
        bool pending;
        // Null stands for a case whose output is not checked.
        const char *warning;
    } cases[] = {
        {"{\"wlan_avg_time_cost_succeed\":[1,1,5]}\n", true, nullptr},
        {"{}\n", false, nullptr},
        {"", false, nullptr},
        {"{\"wlan\n", false, "Invalid json , parse_error: {\"wlan"},
        {"[1,2]\n", false, "Invalid json , type_error: [1,2]"},
    };
    for (const auto &c : cases) {
        write_file(c.text);
        capture.out.str("");
        // The file is read during construction, so the capture has to be emptied before this line,
        // not after it.
        auto log = make();
        EXPECT_EQ(log->hasOfflineLog(), c.pending) << c.text;
        if (c.warning) {
            EXPECT_NE(capture.out.str().find(c.warning), std::string::npos) << capture.out.str();
        }
    }
    // A missing file is created empty.
    ::unlink(path.c_str());
    capture.out.str("");
    auto log = make();
    EXPECT_NE(capture.out.str().find("offline_log_load_from_file failed: " + path + " , create it"), std::string::npos);
    EXPECT_EQ(file(), "");
    // file() cannot show that the empty file was created, hence the separate check that it exists.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(OfflineLogTest, UploadOnceTheCloudIsUp)
{
    // The pending log comes from the file, so the upload is shown to work for data left by an
    // earlier run.
    write_file("{\"ipc_avg_time_cost_succeed\":[2,2,7]}\n");
    auto log = make();
    log->offline_log_upload_cb();
    EXPECT_TRUE(sent.empty());  // cloud still down

    record.cloud_offline_ = 0;
    // The sender will refuse: the attempt lands in sent, but data and file have to stay for the
    // next round.
    hub_up = false;
    log->offline_log_upload_cb();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(log->hasOfflineLog());  // not handed over: kept
    EXPECT_NE(file(), "");

    hub_up = true;
    // An hour later than the refused attempt, so the expected ts proves that the stamp is taken at
    // sending.
    set_time(13, 0, 0);
    log->offline_log_upload_cb();
    ASSERT_EQ(sent.size(), 2u);
    int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(tokyo(13, 0, 0).time_since_epoch()).count();
    // Index 1, because the refused attempt still holds index 0.
    EXPECT_EQ(sent[1].dump(), json({{"method", "_sync.offlineLocalAutoLog"},
                                    {"params", {{"data", {{"ipc_avg_time_cost_succeed", {2, 2, 7}}}}, {"ts", ts}}}})
                                  .dump());
    EXPECT_EQ(record.last_ts_, ts);
    EXPECT_FALSE(log->hasOfflineLog());
    EXPECT_EQ(file(), "");
    // With nothing pending, a further call must not send again.
    log->offline_log_upload_cb();
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(OfflineLogTest, DiscardedInTheFirstMinuteOfTheLocalDay)
{
    auto log = make();
    struct Case {
        int h, m, s;
        // The minute includes 0:00:00 and 0:00:59 and ends before 0:01:00.
        bool change;
    } cases[] = {{23, 59, 50, false}, {0, 0, 0, true}, {0, 0, 59, true}, {0, 1, 0, false}, {12, 0, 0, false}};
    for (const auto &c : cases) {
        set_time(c.h, c.m, c.s);
        EXPECT_EQ(log->is_date_change(), c.change) << c.h << ":" << c.m << ":" << c.s;
    }

    set_time(23, 59, 50);
    log->offline_log_store("wlan", 1, 1, 1, {{0, 1}});
    // Ten seconds before midnight with the cloud down, the log is neither sent nor discarded.
    log->offline_log_upload_cb();
    EXPECT_TRUE(log->hasOfflineLog());
    set_time(0, 0, 20);
    capture.out.str("");
    log->offline_log_upload_cb();
    EXPECT_FALSE(log->hasOfflineLog());
    EXPECT_EQ(file(), "");
    EXPECT_NE(capture.out.str().find("data change occured, offline log file clean: " + path), std::string::npos);
    // The pending log was dropped at 0:00:20 without an upload having been tried.
    EXPECT_TRUE(sent.empty());
}

}  // namespace
