/*
 * Pins down how the variant Value converts between its kinds (empty, bool, signed, unsigned,
 * double and text) and JSON. Each conversion is checked once per kind, with the limits where a
 * number no longer fits: text and doubles out of range throw, while a large unsigned value wraps.
 * The last tests cover setting from JSON, which ignores unsupported types, equality, which
 * compares the kind as well as the content, and copies that share nothing with their source.
 */
#include "components/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "components/base/logger.h"
#include "support/log_capture.h"

using velk::Value;
using json = nlohmann::json;

TEST(Value, AsIntByKind) {
  EXPECT_EQ(Value().asInt(), 0);
  EXPECT_EQ(Value(true).asInt(), 1);
  EXPECT_EQ(Value(-7).asInt(), -7);
  // Doubles are cut toward zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(Value(2.9).asInt(), 2);
  EXPECT_EQ(Value(-2.9).asInt(), -2);
  // Unsigned values are reinterpreted, not range-checked: all 64 bits set reads as -1.
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).asInt(), -1);
  // Text is read as a leading number: blanks before it are skipped and whatever follows it is
  // ignored. Text with no number at the start throws.
  EXPECT_EQ(Value("12abc").asInt(), 12);
  EXPECT_EQ(Value("  -5").asInt(), -5);
  EXPECT_THROW(Value("abc").asInt(), std::invalid_argument);
  EXPECT_THROW(Value("").asInt(), std::invalid_argument);
  // Twenty nines are about 1e20, beyond the signed 64-bit limit of about 9.2e18.
  EXPECT_THROW(Value(std::string(20, '9')).asInt(), std::out_of_range);
  // A double beyond the 64-bit range (or NaN) is refused like a text out of range.
  EXPECT_EQ(Value(-9223372036854775808.0).asInt(), std::numeric_limits<int64_t>::min());
  // The first value is 2^63, one more than the largest int64_t, while -2^63 just above is still
  // accepted. Converting an out-of-range double in C++ is undefined, so the range has to be tested
  // before the cast.
  for (double d : {9223372036854775808.0, -1e19, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(Value(d).asInt(), std::out_of_range) << d;
  }
}

TEST(Value, AsDoubleByKind) {
  EXPECT_EQ(Value().asDouble(), 0.0);
  EXPECT_EQ(Value(false).asDouble(), 0.0);
  EXPECT_EQ(Value(true).asDouble(), 1.0);
  EXPECT_EQ(Value(int64_t{-3}).asDouble(), -3.0);
  EXPECT_EQ(Value(uint64_t{3}).asDouble(), 3.0);
  EXPECT_EQ(Value(1.25).asDouble(), 1.25);
  EXPECT_EQ(Value("1.5xyz").asDouble(), 1.5);
  EXPECT_THROW(Value("x1").asDouble(), std::invalid_argument);
  // The text is a well-formed number but exceeds the largest double, about 1.8e308, so the error
  // is out_of_range and not invalid_argument.
  EXPECT_THROW(Value("1e999").asDouble(), std::out_of_range);
}

TEST(Value, AsBoolByKind) {
  EXPECT_FALSE(Value().asBool());
  // Text is true whatever it says, even when empty; only numbers and booleans are judged by their
  // value.
  EXPECT_TRUE(Value("false").asBool());
  EXPECT_TRUE(Value("").asBool());
  EXPECT_TRUE(Value("0").asBool());
  EXPECT_FALSE(Value(0).asBool());
  EXPECT_TRUE(Value(-1).asBool());
  EXPECT_FALSE(Value(0u).asBool());
  EXPECT_FALSE(Value(0.0).asBool());
  EXPECT_TRUE(Value(0.1).asBool());
  EXPECT_FALSE(Value(false).asBool());
}

TEST(Value, AsStringByKind) {
  // Doubles print in fixed notation with trailing zeros of the fraction removed, and the point too
  // if nothing is left after it. Zeros before the point stay, so 100.0 gives 100. 1e-7 is below
  // the printed precision and becomes 0.
  struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), ""},          {Value(true), "1"},      {Value(false), "0"},
      {Value(-42), "-42"},    {Value(3.0), "3"},       {Value(3.125), "3.125"},
      {Value(1.5), "1.5"},    {Value(2.0), "2"},       {Value(0.0), "0"},
      {Value(-0.25), "-0.25"}, {Value(1e-7), "0"},     {Value(100.0), "100"},
      {Value("text"), "text"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.asString(), c.text) << c.text;
  // A huge double prints in full, not cut off.
  EXPECT_EQ(Value(1e300).asString().size(), 301u);
}

TEST(Value, ToJsonByKind) {
  // An empty value becomes an empty JSON text, not null, so emptiness is lost on the way through
  // JSON.
  EXPECT_EQ(Value().toJson(), json(""));
  EXPECT_TRUE(Value(-3).toJson().is_number_integer());
  EXPECT_EQ(Value(-3).toJson(), json(-3));
  // The unsigned kind has to survive, since this number does not fit a signed integer.
  EXPECT_TRUE(Value(std::numeric_limits<uint64_t>::max()).toJson().is_number_unsigned());
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).toJson().get<uint64_t>(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(Value(1.5).toJson().is_number_float());
  EXPECT_EQ(Value(true).toJson(), json(true));
  EXPECT_EQ(Value("abc").toJson(), json("abc"));
}

TEST(Value, SetFromJson) {
  Value v;
  v.set(json("s"));
  EXPECT_EQ(v.kind(), Value::kString);
  EXPECT_EQ(v.asString(), "s");
  v.set(json(true));
  EXPECT_EQ(v.kind(), Value::kBool);
  v.set(json(-4));
  EXPECT_EQ(v.kind(), Value::kInt);
  EXPECT_EQ(v.asInt(), -4);
  // This is 2^64 - 1, too large for a signed integer, so the JSON parser stores it as unsigned and
  // the kind follows.
  v.set(json::parse("18446744073709551615"));
  EXPECT_EQ(v.kind(), Value::kUint);
  v.set(json(2.5));
  EXPECT_EQ(v.kind(), Value::kDouble);

  velk::test::CapturedLog capture;
  // Null, object and array have no matching kind. Each is logged and leaves the 2.5 set above in
  // place.
  for (const char* doc : {"null", "{}", "[1]"}) {
    v.set(json::parse(doc));
    EXPECT_EQ(v.kind(), Value::kDouble) << doc;  // unchanged
    EXPECT_EQ(v.asDouble(), 2.5);
  }
  std::string log = capture.text();
  EXPECT_NE(log.find("Json type:null not supported!!!"), std::string::npos);
  EXPECT_NE(log.find("Json type:object not supported!!!"), std::string::npos);
  EXPECT_NE(log.find("Json type:array not supported!!!"), std::string::npos);
}

TEST(Value, Equality) {
  Value empty1, empty2;
  // Two empty values are not equal, yet an empty value equals itself, so identity counts before
  // content does.
  EXPECT_FALSE(empty1.equalTo(empty2));
  EXPECT_TRUE(empty1.equalTo(empty1));
  EXPECT_TRUE(Value(1).equalTo(Value(1)));
  EXPECT_FALSE(Value(1).equalTo(Value(1u)));  // kinds differ
  EXPECT_FALSE(Value(1).equalTo(Value(2)));
  EXPECT_TRUE(Value("ab").equalTo(Value(std::string("ab"))));
  EXPECT_FALSE(Value("ab").equalTo(Value("abc")));
  EXPECT_TRUE(Value(true).equalTo(Value(true)));
  Value nan(std::nan(""));
  // NaN keeps its usual rule: two separate NaN values differ.
  EXPECT_FALSE(nan.equalTo(Value(std::nan(""))));
  EXPECT_TRUE(Value(0.5).equalTo(Value(0.5)));
}

TEST(Value, CopiesAreDeep) {
  Value src("original");
  Value copy;
  copy = src;
  src.set("changed");
  EXPECT_EQ(copy.asString(), "original");
  Value constructed(copy);
  // Resetting the source of a copy must not touch the copy, so constructed still holds the text.
  copy.reset();
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_EQ(constructed.asString(), "original");
  Value &self = constructed;
  constructed = self;  // self-assignment changes nothing
  EXPECT_EQ(constructed.asString(), "original");
  Value moved(std::move(constructed));
  EXPECT_EQ(moved.asString(), "original");
  // The new text is built from the old one before set() replaces it.
  moved.set(moved.asString() + "!");
  EXPECT_EQ(moved.asString(), "original!");
  Value n(5);
  // Assignment replaces the kind along with the content: an integer becomes a text here, and a
  // text becomes an integer below.
  n = moved;
  EXPECT_EQ(n.kind(), Value::kString);
  moved = Value(7);
  EXPECT_EQ(moved.asInt(), 7);
  // A typed null pointer selects the text constructor, which yields an empty text. Building a
  // std::string from null directly would be undefined.
  const char* null_text = nullptr;
  Value from_null(null_text);
  EXPECT_EQ(from_null.asString(), "");
}
