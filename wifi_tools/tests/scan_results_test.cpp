// Scan-results search: name decoding, the flags carried between lines, column cuts.
#include <gtest/gtest.h>

#include <string>

#include "scan_results.h"

static std::string decode(const std::string &name)
{
    std::string out(name.size(), '\0');
    out.resize(scan_name_decode(name.data(), name.size(), &out[0]));
    return out;
}

TEST(ScanNameDecode, NeedsTwoEscapesAndCompleteOnes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Home", "Home"},
        {"A\\xffB", "A\\xffB"},                      // a single escape stays as shown
        {"\\xe2\\x82\\xac", "\xe2\x82\xac"},
        {"Caf\\xC3\\xA9", "Caf\xc3\xa9"},            // either case of hex digits
        {"\\x41\\x", "A\\x"},                        // cut short at the end of the name
        {"\\x41\\x4", "A\\x4"},
        {"\\x41\\xZZ\\x4g", "A\\xZZ\\x4g"},          // not hex: copied
        {"\\x41\\\\x42", "A\\B"},                    // the backslash before an escape is copied
        {"\\x00\\x41", std::string("\0A", 2)},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.first), c.second) << c.first;
}

struct Found {
    scan_match match;
    std::string flags;
    bool has_word;
};

static Found lookup(const std::string &reply, const std::string &name, const std::string &word)
{
    scan_hit hit{};
    scan_match m = scan_results_find(reply.data(), reply.size(), text_span{name.data(), name.size()},
                                     text_span{word.data(), word.size()}, &hit);
    if (m != SCAN_MATCH_FOUND) return Found{m, "", false};
    EXPECT_EQ(hit.flags[hit.flags_len], '\0');
    return Found{m, std::string(hit.flags, hit.flags_len), hit.has_word};
}

static const std::string HEADER = "bssid / frequency / signal level / flags / ssid\n";

TEST(ScanResultsFind, MatchesNamesAndReportsTheirFlags)
{
    std::string reply = HEADER + "02:00:00:00:01:00\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tHome\n" +
                        "02:00:00:00:02:00\t2437\t-60\t[ESS]\tCaf\\xc3\\xa9\n";
    Found f = lookup(reply, "Home", "WPA2");
    EXPECT_EQ(f.match, SCAN_MATCH_FOUND);
    EXPECT_EQ(f.flags, "[WPA2-PSK-CCMP][ESS]");
    EXPECT_TRUE(f.has_word);

    f = lookup(reply, "Caf\xc3\xa9", "WPA2");
    EXPECT_EQ(f.match, SCAN_MATCH_FOUND);
    EXPECT_EQ(f.flags, "[ESS]");
    EXPECT_FALSE(f.has_word);

    EXPECT_EQ(lookup(reply, "Hom", "").match, SCAN_MATCH_NONE);
    EXPECT_EQ(lookup(reply, "Home\n", "").match, SCAN_MATCH_NONE);
    // The header has no tabs: an empty name matches it, with the empty flags of a new pass.
    f = lookup(reply, "", "");
    EXPECT_EQ(f.match, SCAN_MATCH_FOUND);
    EXPECT_EQ(f.flags, "");
    EXPECT_TRUE(f.has_word);
}

TEST(ScanResultsFind, FlagsComeFromTheLastLineThatHadAFourthColumn)
{
    // A line of three columns keeps the flags of the line before it and has an empty name.
    EXPECT_EQ(lookup("b1\t1\t-1\t[WPA2]\tFirst\nb2\t1\t-1\n", "", "WPA2").flags, "[WPA2]");
    // A line of four columns sets the flags and has an empty name.
    EXPECT_EQ(lookup("b1\t1\t-1\t[WPA2]\tFirst\nb2\t1\t-1\t[ESS]\n", "", "").flags, "[ESS]");
    // An empty fourth column empties them.
    EXPECT_EQ(lookup("b1\t1\t-1\t[WPA2]\tFirst\nb3\t1\t-1\t\tSecond\n", "Second", "").flags, "");
    // Each search starts with empty flags.
    EXPECT_EQ(lookup("b2\t1\t-1\n", "", "").flags, "");
    // Columns after the fifth are not looked at.
    EXPECT_EQ(lookup("b\t1\t-1\t[ESS]\tName\textra\n", "Name", "ESS").match, SCAN_MATCH_FOUND);
}

TEST(ScanResultsFind, LongColumnsAreCut)
{
    std::string flags(300, 'F');
    std::string name(400, 'N');
    std::string reply = "b\t1\t-1\t[WPA2]" + flags + "\t" + name + "\n";
    Found f = lookup(reply, std::string(SCAN_NAME_MAX, 'N'), "WPA2");
    EXPECT_EQ(f.match, SCAN_MATCH_FOUND);
    EXPECT_EQ(f.flags, ("[WPA2]" + flags).substr(0, SCAN_FLAGS_MAX));
    EXPECT_TRUE(f.has_word);
    EXPECT_EQ(lookup(reply, name, "").match, SCAN_MATCH_NONE);
    // A word beyond the cut is not seen.
    EXPECT_FALSE(lookup("b\t1\t-1\t" + flags + "[WPA2]\tX\n", "X", "WPA2").has_word);
}
