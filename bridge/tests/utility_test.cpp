/*
 * Checks the small helpers for reading JSON and for strings. GetJsonValueInt and
 * GetJsonValueString turn whatever type a member has into a number or text and fall back to 0 or
 * an empty string, while JsonNumberToInt takes real numbers and throws for other types. The string
 * tests cover split and exist_substring, including empty input.
 */
#include <gtest/gtest.h>

#include <climits>

#include "log_capture.h"
#include "utility/utility.h"

using nlohmann::json;

namespace {
struct ReaderCase {
    const char* name;
    json member;  // discarded: the member is missing
    int as_int;
    const char* as_string;
    int error_lines;  // ERROR lines from GetJsonValueInt
};
}  // namespace

TEST(JsonReaders, CoerceEachMemberType)
{
    // Numbers out of range are treated by type. Text such as "2147483648" fails, logs an error and
    // gives 0; a float such as 1e12 stops at INT_MAX; an integer keeps its low 32 bits, so
    // 4294967297 gives 1 and 2147483648 gives INT_MIN. As text, a float passes through 32-bit
    // precision and gets six decimals, which is how 1e12 becomes 999999995904.000000.
    const ReaderCase cases[] = {
        {"int", 17, 17, "17", 0},
        {"string number", "17", 17, "17", 0},
        {"blank then digits", " 42abc", 42, " 42abc", 0},
        {"signed text", "-12", -12, "-12", 0},
        {"not a number", "abc", 0, "abc", 1},
        {"text beyond 32 bits", "2147483648", 0, "2147483648", 1},
        {"empty text", "", 0, "", 1},
        {"true", true, 1, "1", 0},
        {"false", false, 0, "0", 0},
        {"float", 3.9, 3, "3.900000", 0},
        {"negative float", -3.9, -3, "-3.900000", 0},
        {"float 0.1", 0.1, 0, "0.100000", 0},
        {"float 25.5", 25.5, 25, "25.500000", 0},
        {"float beyond 32 bits", 1e12, INT_MAX, "999999995904.000000", 0},
        {"2^32 + 1", json(4294967297ull), 1, "1", 0},
        {"2^31", json(2147483648ll), INT_MIN, "-2147483648", 0},
        {"negative int", -7, -7, "-7", 0},
        {"null", nullptr, 0, "", 0},
        {"array", json::array({1}), 0, "", 0},
        {"object", json::object({{"a", 1}}), 0, "", 0},
        {"missing", json(json::value_t::discarded), 0, "", 0},
    };
    for (const ReaderCase& c : cases) {
        // The other member keeps the object from being empty in the row where id is missing.
        json object = {{"other", 5}};
        if (!c.member.is_discarded()) object["id"] = c.member;
        LogCapture log;
        EXPECT_EQ(velk::GetJsonValueInt(object, "id"), c.as_int) << c.name;
        EXPECT_EQ(log.count("ERROR pemmis GetJsonValueInt() Exception: "), c.error_lines) << c.name;
        EXPECT_EQ(velk::GetJsonValueString(object, "id"), c.as_string) << c.name;
        // Still the same number after the string was read, so GetJsonValueString adds no error of
        // its own.
        EXPECT_EQ(log.count("ERROR"), c.error_lines) << c.name;
    }
}

TEST(JsonReaders, ValuesThatAreNoObjectHaveNoMembers)
{
    // The array does contain an object with an id, which shows that the readers don't search
    // inside arrays.
    for (const json& v : {json(nullptr), json::array({json::object({{"id", 3}})}), json(3), json("id")}) {
        EXPECT_EQ(velk::GetJsonValueInt(v, "id"), 0) << v.dump();
        EXPECT_EQ(velk::GetJsonValueString(v, "id"), "") << v.dump();
    }
    json object = {{"Id", 3}};
    EXPECT_EQ(velk::GetJsonValueInt(object, "id"), 0);  // names match exactly
}

TEST(Split, PiecesBetweenDelimiters)
{
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> pieces;
    };
    // Every character of delimiters separates by itself, so ",;" cuts at either one. Empty pieces
    // are kept: n separators give n + 1 pieces, and an empty text gives one empty piece.
    const Case cases[] = {
        {"3.21", ".", {"3", "21"}},
        {"3.", ".", {"3", ""}},
        {".3", ".", {"", "3"}},
        {"3..21", ".", {"3", "", "21"}},
        {"", ".", {""}},
        {"3.21", "", {"3.21"}},
        {"a,b;c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        velk::split(c.text, c.delimiters, out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    // split appends to the vector, so a caller that reuses one must clear it first.
    std::vector<std::string> out = {"kept"};
    velk::split("1.2", ".", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "1", "2"}));
}

TEST(Substring, FoundAnywhere)
{
    EXPECT_TRUE(velk::exist_substring("local.report", "local"));
    EXPECT_TRUE(velk::exist_substring("local.report", "report"));
    EXPECT_TRUE(velk::exist_substring("anything", ""));
    EXPECT_TRUE(velk::exist_substring("", ""));
    EXPECT_FALSE(velk::exist_substring("local", "local.report"));
    EXPECT_FALSE(velk::exist_substring("Local", "local"));
}

TEST(JsonNumberToInt, NumbersOnly)
{
    EXPECT_EQ(velk::JsonNumberToInt(json(3.9)), 3);
    EXPECT_EQ(velk::JsonNumberToInt(json(-3.9)), -3);
    // Floats stop at the limits of int, while the integer 4294967297 below wraps to 1.
    EXPECT_EQ(velk::JsonNumberToInt(json(2.2e29)), INT_MAX);
    EXPECT_EQ(velk::JsonNumberToInt(json(-2.2e29)), INT_MIN);
    EXPECT_EQ(velk::JsonNumberToInt(json(4294967297ull)), 1);
    EXPECT_EQ(velk::JsonNumberToInt(json(-7)), -7);
    // true and "5" are refused here, although GetJsonValueInt would read them as 1 and 5.
    for (const json& v : {json(true), json("5"), json(nullptr), json::array()}) {
        try {
            velk::JsonNumberToInt(v);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << v.dump();
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("type must be number, but is ") + v.type_name()),
                      std::string::npos);
        }
    }
}
