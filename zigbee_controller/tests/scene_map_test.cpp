// Scene map: ids assigned from 32 to 239, kept in sceneMap.json across a restart, freed on removal;
// over-long ids and damaged files are refused without losing the stored map.
#include <gtest/gtest.h>
#include <syslog.h>

#include <fstream>
#include <sstream>
#include <string>

#include "file_store.h"
#include "scene/scene_map.h"
#include "testing/support/temp_dir.h"
#include "zlog.h"

namespace scene_map_test {

namespace {

class SceneMap : public ::testing::Test {
protected:
    std::string dir_;
    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("scene-map-test");
        // Must come before the load below, which reads the map from this directory. The directory
        // is new for each test, so each starts with an empty map.
        ZFLS_vSetDataPath(dir_.c_str());
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
        ZclScene_vMapLoad();
    }
    void TearDown() override
    {
        ZclScene_vMapClear();
        test_support::RemoveTree(dir_);
    }
    // A file that cannot be opened reads as an empty string, which is how a test sees that nothing
    // has been written yet.
    std::string file(const std::string &name = ZCLSCENE_FILE) const
    {
        std::ifstream f(dir_ + "/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

TEST_F(SceneMap, AssignsFrom32To239AndSurvivesARestart)
{
    // The second argument decides what happens to an unknown id: 1 assigns the lowest free number,
    // 0 only looks it up and must neither assign nor write the file.
    EXPECT_EQ(mappingId_Scene("snap-a", 0), ZCLSCENE_NONE);  // recall of an unknown snapshot
    EXPECT_TRUE(file().empty());
    EXPECT_EQ(mappingId_Scene("snap-a", 1), 32);
    EXPECT_EQ(mappingId_Scene("snap-b", 1), 33);
    EXPECT_EQ(mappingId_Scene("snap-a", 1), 32);  // found, not assigned again
    EXPECT_EQ(mappingId_Scene("snap-a", 0), 32);
    std::string text = file();
    // rfind with position 0 can match only at the start, so this checks the prefix of the file.
    EXPECT_EQ(text.rfind(R"({"map":[)", 0), 0u);
    EXPECT_NE(text.find(R"("snap-a","snap-b")"), std::string::npos);

    // Clearing drops the map in memory but not the file, so the load has to bring back the same
    // numbers, as after a restart.
    ZclScene_vMapClear();
    ZclScene_vMapLoad();
    EXPECT_EQ(mappingId_Scene("snap-b", 0), 33);
    EXPECT_STREQ(ZclScene_pcMapEntry(32), "snap-a");

    EXPECT_EQ(removeId_Scene("snap-a"), 1);
    EXPECT_EQ(removeId_Scene("snap-a"), 0);
    EXPECT_EQ(mappingId_Scene("snap-c", 1), 32);  // the freed id is taken again

    // The range 32 to 239 holds 208 ids. "snap-c" and "snap-b" have 32 and 33, so 206 more fill 34
    // to 239, and the last one, n205, lands on 34 + 205 = 239.
    for (int i = 0; i < 206; i++) mappingId_Scene(("n" + std::to_string(i)).c_str(), 1);
    EXPECT_STREQ(ZclScene_pcMapEntry(239), "n205");
    EXPECT_EQ(mappingId_Scene("one-too-many", 1), ZCLSCENE_NONE);
}

TEST_F(SceneMap, RefusesBadIdsAndKeepsADamagedFileAside)
{
    EXPECT_EQ(mappingId_Scene("", 1), ZCLSCENE_NONE);
    EXPECT_EQ(mappingId_Scene(nullptr, 1), ZCLSCENE_NONE);
    EXPECT_EQ(mappingId_Scene(std::string(32, 'x').c_str(), 1), ZCLSCENE_NONE);
    // 31 characters is the longest id accepted. Getting 32, the first number, also shows that the
    // refused calls above used none up.
    EXPECT_EQ(mappingId_Scene(std::string(31, 'x').c_str(), 1), 32);

    {
        std::ofstream f(dir_ + "/" + ZCLSCENE_FILE, std::ios::trunc);
        f << R"({"map":["", "a")";
    }
    // Loaded without a clear first: the id assigned above must be gone from memory as well, so a
    // damaged file leaves an empty map and not the old one. The damaged text is kept unchanged
    // under the ".bad" name.
    ZclScene_vMapLoad();
    EXPECT_EQ(mappingId_Scene(std::string(31, 'x').c_str(), 0), ZCLSCENE_NONE);
    EXPECT_EQ(file(std::string(ZCLSCENE_FILE) + ".bad"), R"({"map":["", "a")");

    // More than 240 elements: the rest is ignored; an over-long element leaves its entry free.
    std::string big = R"({"map":[")" + std::string(40, 'y') + "\"";
    // The number in each name is its position in the array, and the position is the id. So "s239"
    // is the last element kept and "s240" the first one ignored, while position 0 holds the
    // 40-character text.
    for (int i = 1; i < 300; i++) big += ",\"s" + std::to_string(i) + "\"";
    big += "]}";
    {
        std::ofstream f(dir_ + "/" + ZCLSCENE_FILE, std::ios::trunc);
        f << big;
    }
    ZclScene_vMapLoad();
    EXPECT_STREQ(ZclScene_pcMapEntry(0), "");
    EXPECT_STREQ(ZclScene_pcMapEntry(239), "s239");
    EXPECT_EQ(mappingId_Scene("s239", 0), 239);
    EXPECT_EQ(mappingId_Scene("s240", 0), ZCLSCENE_NONE);
}

}  // namespace

}  // namespace scene_map_test
