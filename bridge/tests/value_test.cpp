/*
 * Pins how velk::Value behaves as a holder of text: integers go in as decimal text, asInt() parses
 * that text back, equality looks at the text, and JSON carries it as a string. Emptiness is a flag
 * apart from the text, so a default Value and one built from an empty string are equal yet answer
 * isEmpty() differently. The failure cases check the exception's message as well as its type.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "utility/value.h"

using velk::Value;

TEST(Value, IntegersAreHeldAsDecimalText)
{
    EXPECT_EQ(Value(0).asString(), "0");
    EXPECT_EQ(Value(-5).asString(), "-5");
    // INT_MIN has no positive counterpart in int, so a conversion that negated first would
    // overflow.
    EXPECT_EQ(Value(INT_MIN).asString(), "-2147483648");
    EXPECT_EQ(Value(INT_MIN).asInt(), INT_MIN);
    Value v;
    EXPECT_TRUE(v.isEmpty());
    v.set(7);
    EXPECT_EQ(v.asString(), "7");
    EXPECT_FALSE(v.isEmpty());
    EXPECT_FALSE(Value(std::string()).isEmpty());
}

TEST(Value, IntegerViewReadsLikeStoi)
{
    struct Case {
        const char* text;
        int value;
    };
    for (const Case& c : {Case{"12abc", 12}, Case{"  -3", -3}, Case{"+8", 8}, Case{"2147483647", INT_MAX}}) {
        EXPECT_EQ(Value(std::string(c.text)).asInt(), c.value) << c.text;
    }
    // None of these has a digit where the number should start; a lone sign does not count as one.
    for (const char* text : {"abc", "", " ", "-"}) {
        try {
            Value(std::string(text)).asInt();
            ADD_FAILURE() << "no throw for '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
    // One above INT_MAX and one below INT_MIN: well-formed numbers that do not fit.
    for (const char* text : {"2147483648", "-2147483649"}) {
        try {
            Value(std::string(text)).asInt();
            ADD_FAILURE() << "no throw for '" << text << "'";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
}

TEST(Value, EqualityComparesTextOnly)
{
    EXPECT_TRUE(Value() == Value(std::string()));  // the empty flag is ignored
    EXPECT_FALSE(Value(std::string("01")) == Value(1));
    EXPECT_TRUE(Value(std::string("1")) == Value(1));
    Value v(3);
    EXPECT_TRUE(v.equalTo(v));
    EXPECT_TRUE(Value(std::string("ab")) != Value(std::string("ab ")));
}

TEST(Value, JsonFormIsAlwaysAString)
{
    nlohmann::json j = Value(5);
    EXPECT_EQ(j.dump(), "\"5\"");
    // json("5") is a JSON string, not a parsed number, so the conversion accepts it.
    EXPECT_EQ(nlohmann::json("5").get<Value>(), Value(5));
    EXPECT_FALSE(nlohmann::json("5").get<Value>().isEmpty());
    struct Case {
        nlohmann::json j;
        const char* type;
    };
    for (const Case& c : {Case{5, "number"}, Case{nullptr, "null"}, Case{nlohmann::json::object(), "object"},
                          Case{nlohmann::json::array(), "array"}, Case{true, "boolean"}, Case{2.5, "number"}}) {
        try {
            c.j.get<Value>();
            ADD_FAILURE() << "no throw for " << c.type;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_TRUE(std::string(e.what()).find(std::string("type must be string, but is ") + c.type) !=
                        std::string::npos)
                << e.what();
        }
    }
}
