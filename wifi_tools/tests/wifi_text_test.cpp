// The bounded reader: lines with and without their newline, columns split at every tab.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wifi_text.h"

// Copies by length, so a zero byte inside a span survives into the comparison.
static std::string str(text_span s)
{
    return std::string(s.data, s.len);
}

// The flag tells whether a newline closed the line: "a\nb" gives "a" with true and "b" with false.
// A final newline starts no further empty line, empty text has no lines at all, and a zero byte is
// ordinary content.
TEST(LineReader, SplitsAtNewlinesAndKeepsTextAfterTheLast)
{
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, bool>> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {{"", true}}},
        {"a\nb", {{"a", true}, {"b", false}}},
        {"a\n\nb\n", {{"a", true}, {"", true}, {"b", true}}},
        {std::string("x\0y\n", 4), {{std::string("x\0y", 3), true}}},
    };
    for (const Case &c : cases) {
        line_reader r;
        line_reader_init(&r, c.text.data(), c.text.size());
        std::vector<std::pair<std::string, bool>> got;
        text_span line;
        bool ended;
        while (line_reader_next(&r, &line, &ended)) got.emplace_back(str(line), ended);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

TEST(Columns, EveryTabSplitsEvenWhenColumnsAreEmpty)
{
    std::string line = "a\t\tc\t";
    text_span l{line.data(), line.size()};
    text_span col;
    const char *want[] = {"a", "", "c", ""};
    // Three tabs make four columns, the last one empty because the line ends in a tab. Index 4 is
    // therefore the first to fail.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(span_column(l, i, &col)) << i;
        EXPECT_EQ(str(col), want[i]) << i;
    }
    EXPECT_FALSE(span_column(l, 4, &col));

    // A span of length 0 still has one column, the empty column 0, so success and an empty result
    // are different things.
    text_span empty{line.data(), 0};
    ASSERT_TRUE(span_column(empty, 0, &col));
    EXPECT_EQ(col.len, 0u);
    EXPECT_FALSE(span_column(empty, 1, &col));
}

// An empty word is found even in empty text, and span_head returns the whole span when it is
// shorter than the limit.
TEST(Spans, ContainsHeadAndPrefix)
{
    EXPECT_TRUE(span_contains(span_of("[WPA2-PSK-CCMP][ESS]"), span_of("WPA2")));
    EXPECT_TRUE(span_contains(span_of(""), span_of("")));
    EXPECT_FALSE(span_contains(span_of("WPA"), span_of("WPA2")));
    EXPECT_EQ(str(span_head(span_of("abcdef"), 3)), "abc");
    EXPECT_EQ(str(span_head(span_of("ab"), 3)), "ab");
    EXPECT_TRUE(span_starts_with(span_of("ssid=\"x\""), span_of("ssid=\"")));
    EXPECT_FALSE(span_starts_with(span_of("ssid"), span_of("ssid=\"")));
}
