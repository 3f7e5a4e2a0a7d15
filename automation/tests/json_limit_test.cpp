// The nesting limit on JSON from outside: the deepest text taken, the first one refused and where,
// and brackets inside strings (escaped quotes included) that do not count.
#include <string>

#include <gtest/gtest.h>

#include "json.h"

namespace {

std::string nested(size_t depth, const std::string &inner = "")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseOutside, TakesTheLimitAndRefusesOneLevelMore)
{
    EXPECT_EQ(parse_outside(nested(JSON_NESTING_MAX)), json::parse(nested(JSON_NESTING_MAX)));
    try {
        parse_outside("{\"a\":" + nested(JSON_NESTING_MAX) + "}");
        FAIL() << "taken";
    } catch (const json::parse_error &e) {
        EXPECT_EQ(e.id, 101);
        EXPECT_EQ(e.byte, 6 + JSON_NESTING_MAX - 1);  // the bracket that opens level 33
        EXPECT_STREQ(e.what(), ("[json.exception.parse_error.101] parse error at byte " + std::to_string(e.byte) +
                                ": nested deeper than 32 levels").c_str());
    }
}

TEST(ParseOutside, BracketsInStringsDoNotCount)
{
    const std::string deep(100, '[');
    for (const std::string &text : {
             "[\"" + deep + "\"]",
             "{\"" + deep + "\":1}",
             "[\"\\\"" + deep + "\"]",         // an escaped quote does not end the string
             "[\"\\\\\"," + nested(31) + "]",  // an escaped backslash does not escape the quote
         }) {
        EXPECT_NO_THROW(parse_outside(text)) << text;
    }
    EXPECT_THROW(parse_outside("[\"\\\\\"," + nested(32) + "]"), json::parse_error);
}

TEST(ParseOutside, TextThatIsNotJsonFailsAsBefore)
{
    EXPECT_THROW(parse_outside("not json"), json::parse_error);
    EXPECT_THROW(parse_outside(nested(1000).substr(0, 1000)), json::parse_error);  // cut, still too deep
}

}  // namespace
