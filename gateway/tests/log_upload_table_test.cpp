// The per-model upload rules read from the configuration file: first rule wins, exact names,
// an unreadable or broken file leaves an empty table, a malformed rule is skipped alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cloud/zeb/log_upload_table.h"
#include "support/net_test_util.h"
#include "testing/support/temp_dir.h"

namespace korvex {
namespace {

using velk::test::LogCapture;

class LogUploadRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("tirrow_log_upload");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  int load(const std::string& text) {
    const std::string path = dir_ + "/log_upload_table.conf";
    std::ofstream(path) << text;
    return table_.loadConfig(path);
  }
  std::string dir_;
  LogUploadTable table_;
};

TEST_F(LogUploadRules, AnswersByTheFirstRuleThatListsTheModel) {
  ASSERT_EQ(load(R"([{"models":["m1","m2"],"properties":["p"],"events":[]},
                     {"models":["m2","m3"],"properties":["q"],"events":["e"]},
                     {"models":["m4"],"properties":["p"],"events":5},
                     7,
                     {"models":["m5",1],"properties":["p"],"events":[]},
                     {"properties":["p"],"events":[]}])"),
            LogUploadTable::kLoaded);
  struct Case {
    const char* model;
    const char* name;
    bool prop;
    bool event;
  };
  const Case cases[] = {
      {"m1", "p", true, false}, {"m2", "p", true, false},  // m2 follows its first rule
      {"m1", "q", false, false}, {"m2", "q", false, false}, {"m3", "q", true, false},
      {"m3", "e", false, true},  {"m3", "E", false, false},  // names compare exactly
      {"m4", "p", false, false},                              // malformed rules are skipped
      {"m5", "p", false, false}, {"nope", "p", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_.isPropOfModelNeedUpload(c.model, c.name), c.prop) << c.model << " " << c.name;
    EXPECT_EQ(table_.isEventOfModelNeedUpload(c.model, c.name), c.event) << c.model << " " << c.name;
  }
  LogCapture log;
  table_.isPropOfModelNeedUpload("nope", "p");
  table_.isEventOfModelNeedUpload("nope", "e");
  EXPECT_EQ(log.count("can't find model:nope"), 2u);
}

TEST_F(LogUploadRules, AnObjectIsReadByItsValuesAndABadFileEmptiesTheTable) {
  ASSERT_EQ(load(R"({"a":{"models":["m1"],"properties":["p"],"events":["e"]}})"), LogUploadTable::kLoaded);
  EXPECT_TRUE(table_.isPropOfModelNeedUpload("m1", "p"));
  EXPECT_TRUE(table_.isEventOfModelNeedUpload("m1", "e"));

  EXPECT_EQ(load(R"([{"models":["m1"],)"), LogUploadTable::kNotJson);
  EXPECT_FALSE(table_.isPropOfModelNeedUpload("m1", "p"));
  ASSERT_EQ(load(R"([{"models":["m1"],"properties":["p"],"events":[]}])"), LogUploadTable::kLoaded);
  EXPECT_EQ(table_.loadConfig(dir_ + "/missing.conf"), LogUploadTable::kCannotOpen);
  EXPECT_FALSE(table_.isPropOfModelNeedUpload("m1", "p"));  // emptied, not kept
  EXPECT_EQ(load(std::string(100000, '[')), LogUploadTable::kNotJson);
}


// Callers read the load result as a number: 0 loaded, 1 not opened, 2 not JSON.
TEST_F(LogUploadRules, LoadResultsAreZeroOneAndTwo) {
  EXPECT_EQ(load("[]"), 0);
  EXPECT_EQ(table_.loadConfig(dir_ + "/missing.conf"), 1);
  EXPECT_EQ(load("{"), 2);
}

}  // namespace
}  // namespace korvex
