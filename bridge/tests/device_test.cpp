// The device model on the driven clock: which writes store, report and save, where reports go,
// and the run-data file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bridge_world.h"
#include "log_capture.h"

using velk::Value;

namespace {
// A file that can't be opened gives an empty string rather than an error, so the tests check that
// the file exists before they read it.
std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is on disk when this returns.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}
}  // namespace

// The rows run in order on one world, so the expected result of a row depends on the value the
// rows before it left. The second "1" for 7.1 is refused because the first one was stored.
TEST(Device, UpdateStoresReportsAndSavesOnlyChanges)
{
    BridgeWorld w;
    struct Step {
        const char* id;
        const char* value;
        bool stored;
    };
    // Values are compared as text. For 3.2 and a non-zero 3.22 the result is true even for an
    // equal value, because those are reported again.
    const Step steps[] = {
        {"7.1", "0", false},  // the default, unchanged
        {"7.1", "1", true},   {"7.1", "1", false},
        {"3.2", "0", true},   // 3.2 is reported again even unchanged
        {"3.22", "0", false}, {"3.22", "1", true}, {"3.22", "1", true},  // 3.22 again when not 0
        {"9.9", "4", true},   // an id without a default
        {"7.1", "01", true},  // 01 is not 1
    };
    for (const Step& s : steps) {
        w.sent.clear();
        EXPECT_EQ(w.gateway->updateProperty(s.id, Value(std::string(s.value))), s.stored) << s.id << "=" << s.value;
        // One accepted update goes out as three messages, one per receiver. The table leaves out
        // 3.22=2, which has only two receivers, so 3 fits the accepted rows.
        EXPECT_EQ(w.sent.size(), s.stored ? 3u : 0u) << s.id << "=" << s.value;
    }
}

// In the strings from reports(), the number after @ is the receiver's _to, and 0 stands for a
// message without _to, the copy for the cloud. So "3.9=5@8" is property 3.9 with value 5 sent to
// peer 8.
TEST(Device, ReportMasksAndTheirReceivers)
{
    BridgeWorld w;
    w.gateway->updateProperty("3.22", Value(2));  // alarm with the parameters of state 0: no HomeKit
    EXPECT_EQ(w.reports(), (std::vector<std::string>{"3.22=2@0", "3.22=2@16"}));
    w.sent.clear();
    w.gateway->updateProperty("3.9", Value(5));
    EXPECT_EQ(w.reports(), (std::vector<std::string>{"3.9=5@0", "3.9=5@16", "3.9=5@8"}));
    ASSERT_EQ(w.sent.size(), 3u);
    const auto& m = w.sent[0];
    EXPECT_EQ(m["method"], "properties_changed");
    EXPECT_EQ(m["params"][0]["did"], "123456");
    EXPECT_TRUE(m["id"].is_number_unsigned());
    EXPECT_EQ(w.sent[1]["id"], m["id"]);  // one report, three copies
    w.sent.clear();
    // With REPORT_CLOUD as the mask, a single copy goes out. An event without arguments still
    // carries an empty list.
    w.gateway->onReportEvent(7, 2, REPORT_CLOUD);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0]["method"], "event_occured");
    EXPECT_EQ(w.sent[0]["params"], (nlohmann::json{{"arguments", nlohmann::json::array()}, {"did", "123456"}, {"eiid", 2}, {"siid", 7}}));
}

// Updates come one second apart for ten seconds, and each restarts the wait, so no save happens
// during the burst. The loop already runs one second after the last update, so the two single
// steps below reach seconds two and three.
TEST(Device, ABurstOfUpdatesIsWrittenOnceTwoToThreeSecondsAfterTheLast)
{
    BridgeWorld w;
    for (int i = 1; i <= 10; ++i) {
        w.gateway->updateProperty("3.9", Value(i));
        w.run_seconds(1);
    }
    EXPECT_FALSE(exists(w.file()));
    w.run_seconds(1);
    EXPECT_FALSE(exists(w.file()));
    w.run_seconds(1);  // the third second after the last update
    ASSERT_TRUE(exists(w.file()));
    const std::string text = read_file(w.file());
    nlohmann::json data = nlohmann::json::parse(text);
    // Parsing and dumping again sorts members by name and drops white space, so the texts match
    // just when the file was written in that form.
    EXPECT_EQ(text, data.dump());  // compact, members by name
    EXPECT_EQ(data["props"].size(), 24u);  // the unchanged defaults too
    EXPECT_EQ(data["props"]["3.9"], "10");
    EXPECT_EQ(data["props"]["3.10"], "2147483647");
    for (const auto& v : data["props"]) EXPECT_TRUE(v.is_string());
    struct stat st {};
    stat(w.dir.c_str(), &st);
    // The mask strips the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // No temporary file may stay beside the finished one after a save.
    EXPECT_FALSE(exists(w.file() + ".tmp"));
}

// A re-report returns true from updateProperty but starts a save only once some value has really
// changed since the start.
TEST(Device, NothingIsWrittenBeforeTheFirstChangeAndAfterItEveryReReportSaves)
{
    BridgeWorld w;
    w.gateway->updateProperty("3.2", Value(0));  // a re-report, but nothing changed yet
    w.run_seconds(4);
    EXPECT_FALSE(exists(w.file()));
    w.gateway->updateProperty("3.9", Value(1));
    w.run_seconds(4);
    ASSERT_TRUE(exists(w.file()));
    // With the file removed, finding it again proves that the second re-report caused a save of
    // its own.
    unlink(w.file().c_str());
    w.gateway->updateProperty("3.2", Value(0));
    w.run_seconds(4);
    EXPECT_TRUE(exists(w.file()));
}

// The three seconds let the pending save reach the disk before the second start, which reads the
// file. Numbers come back as text, so 7 is compared as "7".
TEST(Device, TheFileIsReadBackAfterARestart)
{
    BridgeWorld w;
    w.gateway->updateProperty("3.9", Value(7));
    w.gateway->updateProperty("9.1", Value(3));
    w.run_seconds(3);
    w.start("123456");
    Value v;
    EXPECT_TRUE(w.gateway->readProperty("3.9", v));
    EXPECT_EQ(v.asString(), "7");
    EXPECT_TRUE(w.gateway->readProperty("9.1", v));
    EXPECT_EQ(v.asString(), "3");
}

// Text that isn't JSON is logged as an error, while valid JSON of the wrong shape is logged as a
// warning. In both cases start() goes on with the defaults.
TEST(Device, BadFilesKeepTheDefaults)
{
    struct Case {
        const char* text;
        const char* logged;
        std::vector<std::pair<const char*, const char*>> expect;  // id -> text after loading
    };
    // Name order is text order, so "3.10" and "3.11" come before "3.9". In the last row loading
    // stops at the number 7 for 3.11, and 3.9 keeps "0" although the file says "4".
    const Case cases[] = {
        {"this is no json", "ERROR pemmis loadData() Exception: ", {{"3.10", "2147483647"}}},
        {"42", "WARN  pemmis parseRunDataFromJson() exception: ", {{"3.10", "2147483647"}}},
        {R"({"props":[1]})", "WARN  pemmis parseRunDataFromJson() exception: ", {{"3.9", "0"}}},
        // The ids before the number (in name order) are loaded, it and the ones after keep defaults.
        {R"({"props":{"3.1":"2","3.10":"5","3.11":7,"3.9":"4"}})", "WARN  pemmis parseRunDataFromJson() exception: ",
         {{"3.1", "2"}, {"3.10", "5"}, {"3.11", "3"}, {"3.9", "0"}}},
    };
    for (const Case& c : cases) {
        BridgeWorld w;
        // The file has to be in place before start(), which does the loading.
        write_file(w.file(), c.text);
        LogCapture log;
        w.start("123456");
        EXPECT_EQ(log.count(c.logged), 1) << c.text;
        for (const auto& e : c.expect) {
            Value v;
            w.gateway->readProperty(e.first, v);
            EXPECT_EQ(v.asString(), e.second) << c.text << " " << e.first;
        }
    }
    BridgeWorld fresh;
    LogCapture log;
    fresh.start("123456");  // no file: no line at all
    EXPECT_EQ(log.count("ERROR") + log.count("WARN"), 0);
}

TEST(Device, AnUnwritableFolderIsLoggedAndTriedAgain)
{
    BridgeWorld w("123456", false);
    LogCapture log;
    // rmdir removes only an empty folder, so this has to run before anything is saved there.
    rmdir(w.dir.c_str());
    w.gateway->updateProperty("3.9", Value(1));
    w.run_seconds(3);
    EXPECT_EQ(log.count("ERROR pemmis delaySaveData() can't open file " + w.file()), 1);
    mkdir(w.dir.c_str(), 0755);
    // The value is unchanged, but 3.9 has changed before, so this re-report is enough to schedule
    // another save.
    w.gateway->updateProperty("3.2", Value(0));
    w.run_seconds(3);
    EXPECT_TRUE(exists(w.file()));
}

// After a failed save the retries wait 1, 2, 4 and then 4 seconds. A new update drops the pending
// retry and starts the usual three-second wait again.
TEST(Device, AFailedSaveIsTriedAgainUntilItLandsWithTheNewestValues)
{
    BridgeWorld w("123456", false);
    LogCapture log;
    rmdir(w.dir.c_str());
    w.gateway->updateProperty("3.9", Value(1));
    w.run_seconds(3);
    w.gateway->updateProperty("3.9", Value(2));  // replaces the retry with its own save
    w.run_seconds(3 + 1 + 2 + 4 + 4);           // the save and four retries, all failing
    EXPECT_FALSE(exists(w.file()));
    // Six attempts have failed by now, the first save, the second one and its four retries, but
    // the failure is logged once for the whole series.
    EXPECT_EQ(log.count("can't open file " + w.file() + " (No such file or directory), trying again"), 1);
    mkdir(w.dir.c_str(), 0755);
    w.run_seconds(4);  // no further change: the retry writes
    ASSERT_TRUE(exists(w.file()));
    EXPECT_NE(read_file(w.file()).find(R"("3.9":"2")"), std::string::npos);
    // The save that ends a series of failures logs one line of its own.
    EXPECT_EQ(log.count("WARN  pemmis delaySaveData() run data saved after "), 1);
}
