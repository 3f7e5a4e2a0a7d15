// The pieces of a run report: URL-safe base64 without padding, frames of 800 characters, the
// package id, the longest frame message against the hub's packet size, and the offline counts.
#include <string>

#include <gtest/gtest.h>

#include "agent.h"
#include "evaluator/report.h"

namespace {

namespace report = evaluator::report;

// Checks the steps that turn a run report into hub messages: encoding, splitting, naming the
// package, sizing the message and counting results. The lengths follow from base64, which writes 4
// characters for 3 bytes: 1000 bytes make 334 groups, or 1336 characters, less 2 of padding is
// 1334, split as 800 + 534.
TEST(RuleReport, EncodingAndFrames)
{
    struct Case {
        size_t envelope;  // characters of the text encoded
        size_t encoded;   // characters after removing "="
        int removed;
        std::vector<size_t> frames;
    } cases[] = {
        {1000, 1334, 2, {800, 534}},
        {1200, 1600, 0, {800, 800}},
        {1201, 1602, 2, {800, 800, 2}},
        {1202, 1603, 1, {800, 800, 3}},
        {3, 4, 0, {4}},
    };
    for (auto &c : cases) {
        std::string text(c.envelope, 'x');
        // Bytes FB FF 78 split into the 6-bit values 62, 63, 61 and 56, which standard base64
        // writes as "+/94", so the text really exercises both replaced characters.
        text[0] = '\xfb';  // encodes to '+' / '/' material: the output must be URL-safe
        text[1] = '\xff';
        report::Encoded e = report::encode(text);
        ASSERT_EQ(e.code, 0);
        EXPECT_EQ(e.text.size(), c.encoded) << c.envelope;
        EXPECT_EQ(e.padding_removed, c.removed) << c.envelope;
        EXPECT_EQ(e.text.find_first_of("+/="), std::string::npos);
        std::vector<size_t> sizes;
        for (auto &f : report::split_frames(e.text)) sizes.push_back(f.size());
        EXPECT_EQ(sizes, c.frames) << c.envelope;
    }
    // One character past two full frames makes a third frame holding just that character.
    EXPECT_EQ(report::split_frames(std::string(1601, 'a')).size(), 3u);
    EXPECT_EQ(report::split_frames(std::string(1601, 'a')).back(), "a");
}

TEST(RuleReport, PackageId)
{
    EXPECT_EQ(report::package_id({{"us_id", 100}}, 1700000000, "gw", 5), "100_1700000000_5");
    // The largest 64-bit id must be printed unsigned; read as signed it would come out as -1.
    EXPECT_EQ(report::package_id({{"us_id", 18446744073709551615ULL}}, 1, "gw", 2147483647),
              "18446744073709551615_1_2147483647");
    // An id that is not a number is replaced by the gateway id, the third argument.
    EXPECT_EQ(report::package_id({{"us_id", "x"}}, 1, "1234", 0), "1234_1_0");
}

TEST(RuleReport, LongestFrameFitsTheHubPacket)
{
    // Each number is as long as its range allows, the sign included: 20 + 1 + 11 + 1 + 10 = 43
    // characters. The '_' filling needs no JSON escaping, so the frame adds exactly FRAME_SIZE
    // bytes.
    std::string pkgid = report::package_id({{"us_id", 18446744073709551615ULL}}, -2147483648LL, "", 2147483647);
    json params = report::frame(2147483647, 2147483647, pkgid, -2147483648LL, std::string(report::FRAME_SIZE, '_'));
    json message = {{"id", hovo::Agent::MESSAGE_ID_LIMIT}, {"method", "_sync.upload_data_frame"}, {"params", params}};
    EXPECT_LE(message.dump().size(), hovo::Agent::HUB_PACKET_MAX) << message.dump().size();
}

TEST(RuleReport, OfflineCountsPerKind)
{
    std::vector<report::ActionRecord> actions = {
        {1, "wlan", true, 0, 120}, {2, "wlan", true, -3, 40}, {3, "ipc", true, 0, 80},
        {4, "UnitTestSignal", true, 0, -1}, {5, "wlan", false, 0, -1}, {6, "", true, 0, 1},
    };
    report::KindCounts wlan, ipc;
    std::vector<std::string> unknown;
    report::count_offline(actions, wlan, ipc, unknown);
    // Records 1 and 2 count. Record 2, with code -3, enters the total and the codes but neither
    // the successes nor the time, which stays 120. Record 5, marked false, is left out entirely.
    EXPECT_EQ(wlan.total, 2);
    EXPECT_EQ(wlan.succeeded, 1);
    EXPECT_EQ(wlan.time, 120);
    EXPECT_EQ(wlan.codes, (std::map<int32_t, int32_t>{{0, 1}, {-3, 1}}));
    EXPECT_EQ(ipc.total, 1);
    EXPECT_EQ(ipc.succeeded, 1);
    EXPECT_EQ(ipc.time, 80);
    EXPECT_EQ(ipc.codes, (std::map<int32_t, int32_t>{{0, 1}}));
    EXPECT_EQ(unknown, (std::vector<std::string>{"UnitTestSignal", ""}));
}

}  // namespace
