// The spec layer's settings in the configuration file: the two family prefixes, with blanks,
// comments, other keys, empty and over-long values.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "spec/spec_settings.h"
#include "zlog.h"

namespace spec_settings_test {

namespace {

// The count returned covers keys whose value was accepted, so an empty or over-long value leaves
// it unchanged and that prefix empty.
TEST(SpecSettings, FamilyPrefixesFromConfigurationText)
{
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
    const std::string longValue(32, 'p');
    // Two q rows and the p row fix the length limit: 31 characters are taken whole, 32 are dropped
    // rather than cut. The 300-character row shows that a dropped line does not stop the next one
    // from being read. Keys match by case and need the colon.
    const struct {
        std::string text;
        int taken;
        const char *motion;
        const char *magnet;
    } cases[] = {
        {"chip:jn5169\nMotionFamilyPrefix:velk.sensor_motion\nMagnetFamilyPrefix:velk.sensor_magnet\n", 2,
         "velk.sensor_motion", "velk.sensor_magnet"},
        {" Motion FamilyPrefix : a.b # the motion family\r\n", 1, "a.b", ""},
        {"#MotionFamilyPrefix:x\nMagnetFamilyPrefix:y", 1, "", "y"},
        {"MotionFamilyPrefix:\nMagnetFamilyPrefix:" + longValue + "\n", 0, "", ""},
        {"MotionFamilyPrefix:" + std::string(31, 'q'), 1, "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", ""},
        {"MotionFamilyPrefix:" + std::string(300, 'q') + "\nMagnetFamilyPrefix:m\n", 1, "", "m"},
        {"motionfamilyprefix:lower\nMotionFamilyPrefix\n", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        BACNET_tsSpecSettings s;
        EXPECT_EQ(BACNET_iSpecSettingsParse(c.text.data(), c.text.size(), &s), c.taken);
        EXPECT_STREQ(s.acMotion, c.motion);
        EXPECT_STREQ(s.acMagnet, c.magnet);
    }
    BACNET_tsSpecSettings s;
    // A null text gives 0 even with a length of 10, so the length alone must not lead to a read.
    EXPECT_EQ(BACNET_iSpecSettingsParse(nullptr, 10, &s), 0);
    // Only the bytes given are read (no terminator needed).
    const char text[] = {'M', 'a', 'g', 'n', 'e', 't', 'F', 'a', 'm', 'i', 'l', 'y', 'P', 'r', 'e', 'f', 'i', 'x', ':', 'z', 'Z'};
    // The array holds 21 characters and 20 are passed. Reading one too many would give "zZ".
    EXPECT_EQ(BACNET_iSpecSettingsParse(text, sizeof text - 1, &s), 1);
    EXPECT_STREQ(s.acMagnet, "z");
}

}  // namespace

}  // namespace spec_settings_test
