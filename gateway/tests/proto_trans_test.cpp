// The matcher and converter languages of the translation tables, and the lookups over them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cloud/zeb/protocol_trans/converter.h"
#include "contracts/proto_trans.h"
#include "support/net_test_util.h"

namespace velk {
namespace proto_trans {
namespace {

using test::LogCapture;

// Checks the small languages that translate values between device resources and cloud properties.
// A matcher text decides whether a table item takes a value, and a converter text then makes the
// new value; a descriptor such as "p;temperature;*" joins a kind letter, a target name and a
// converter. The tests first try matchers and converters alone, then the table lookups that
// combine them. Results are compared through Show, which puts the kind number before the text, so
// that an integer 2 and the text "2" stay different. In the rows below 1 is a bool, 2 an integer,
// 4 a double and 5 a string.
std::string Show(const Value& v) {
  return v.isEmpty() ? "<empty>" : std::to_string(static_cast<int>(v.kind())) + ":" + v.asString();
}

// The error text of a factory call, or "" when it succeeds.
template <typename Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A range includes both ends and takes its bounds in either order. A set of integers cuts the
// value to a whole number first, so "2.5" is found as 2, while quoted elements are compared
// exactly, case and spaces included. A plain number reads only the leading digits of a text, so
// "5abc" equals 5.
TEST(Matcher, TextsAndTheValuesTheyTake) {
  struct Case {
    const char* matcher;
    Value value;
    bool match;
  };
  const Case cases[] = {
      {"*", Value("anything"), true},
      {"[30,10]", Value(10), true},
      {"[30,10]", Value(20), true},
      {"[30,10]", Value(30), true},
      {"[30,10]", Value(31), false},
      {"[1,2.5]", Value(2.5), true},
      {"[1,2.5]", Value(2.6), false},
      {" [ 1 , 3 ] ", Value("2"), true},
      {"[1,3]", Value("abc"), false},
      {"{1,2,3}", Value("2"), true},
      {"{1,2,3}", Value("2.5"), true},
      {"{1,2,3}", Value(2.0), true},
      {"{1,2,3}", Value(4), false},
      {"{1,2,3}", Value("abc"), false},
      {"{'on','off'}", Value("on"), true},
      {"{'on','off'}", Value("on "), false},
      {"5", Value(5), true},
      {"5", Value("5"), true},
      {"5", Value("5abc"), true},
      {"5", Value(6), false},
      {"'5'", Value(5), true},
      {"'on'", Value("On"), false},
      {"1", Value(true), true},
      {"0", Value(false), true},
      {"4294967301", Value(5), true},  // both sides cut to their low 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateMatcher(c.matcher)->match(c.value), c.match) << c.matcher << " vs " << c.value.asString();
  }
}

// A bad text is refused when the matcher is created, not when it is used. The messages are
// compared letter for letter, odd spellings included, so rewording one breaks this test. "stoi" is
// the text that libstdc++ puts into the exception of std::stoi.
TEST(Matcher, RefusedTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1]", "need tow element in scope"},
      {"[1,2,3]", "need tow element in scope"},
      {"['a','b']", "scope matcher element can't be String"},
      {"{1,'on'}", "elements has different types"},
      {"{1.5,2}", "can't support type"},
      {"{}", "unknown type"},
      {"[1,]", "unknown type"},
      {"{1 2}", "unknown type"},
      {"5.0", "can't support double value as matcher"},
      {"x", "can't parse this matcher"},
      {"[99999999999,1]", "stoi"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { CreateMatcher(c.text); }), c.error) << c.text;
}

// "*" keeps the kind and its suffixes force one; a literal ignores the input. linear(a,b) gives a
// * x + b, as a double even for whole numbers: linear(2,1) turns "3" into 2 * 3 + 1 = 7, shown as
// 4:7.
TEST(Converter, TextsAndWhatTheyMake) {
  const struct {
    const char* converter;
    Value in;
    std::string out;
  } cases[] = {
      {"*", Value("x"), "5:x"},
      {"*", Value(int64_t{-3}), "2:-3"},
      {"*.s", Value(21.5), "5:21.5"},
      {"*.i", Value("42abc"), "2:42"},
      {"*.i", Value(true), "2:1"},
      {"*.f", Value("2.5"), "4:2.5"},
      {"*.b", Value(0), "1:0"},
      {"_", Value(5), "<empty>"},
      {"'abc'", Value(5), "5:abc"},
      {"7", Value("x"), "2:7"},
      {"7.25", Value("x"), "4:7.25"},
      {"linear(0.1,0)", Value(215), "4:21.5"},
      {"linear(10,0)", Value(true), "4:10"},
      {"linear( 2 , 1 )", Value("3"), "4:7"},
      {" linear(1,0.5) ", Value(uint64_t{2}), "4:2.5"},
  };
  for (const auto& c : cases) {
    Value out;
    // "_" also returns true: an empty value is a valid result and not a sign of failure.
    EXPECT_TRUE(CreateConverter(c.converter)->convert(c.in, out)) << c.converter;
    EXPECT_EQ(Show(out), c.out) << c.converter;
  }
  // Failure has two forms. linear returns false and leaves the output alone, while "*.i" throws on
  // text without a number, so a caller has to handle both.
  Value untouched(9);
  EXPECT_FALSE(CreateConverter("linear(1,0)")->convert(Value("abc"), untouched));
  EXPECT_EQ(Show(untouched), "2:9");
  EXPECT_THROW(CreateConverter("*.i")->convert(Value("abc"), untouched), std::invalid_argument);
}

// Spaces are accepted around the whole text and inside the brackets, but not between the name and
// its bracket.
TEST(Converter, RefusedTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"linear(1,2,3)", "unknow function"},
      {"linear(a,1)", "unknow function"},
      {"scale(1,2)", "unsupport function"},
      {"linear (1,2)", "unsupport function"},
      {"lin", "parse fail"},
      {"(1,2)", "parse fail"},
      {"*.x", "parse fail"},
      {"99999999999", "stoi"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { CreateConverter(c.text); }), c.error) << c.text;
}

// The order of the items matters: 50 fits both matchers and must get the scaled conversion, so the
// range has to stand before the "*" that takes everything.
ResTransTable TemperatureTable() {
  return {{"0.1.85", {{"[0,100]", "p;temperature;linear(0.01,0)"}, {"*", "n;temperature;*"}}}};
}

TEST(TransAlgo, UploadAndPropertyTables) {
  int kind = 0;
  std::string target;
  Value out;
  const ResTransTable table = TemperatureTable();
  // The range takes 0 to 100; anything else falls to the default item.
  ASSERT_TRUE(TranslateResIdAndValueToKorvex(table, "0.1.85", Value(50), kind, target, out));
  EXPECT_EQ(kind, kTransProperty);
  EXPECT_EQ(target, "temperature");
  EXPECT_EQ(Show(out), "4:0.5");
  // 5000 lies outside the range, so the "n" item takes it. The call still succeeds; only the kind
  // tells that the value is not for upload.
  ASSERT_TRUE(TranslateResIdAndValueToKorvex(table, "0.1.85", Value(5000), kind, target, out));
  EXPECT_EQ(kind, kTransNone);
  EXPECT_EQ(Show(out), "2:5000");

  // The property table refuses what is translated but not uploaded.
  EXPECT_TRUE(TranslateResIdAndValueToKorvexProp(table, "0.1.85", Value(50), target, out));
  EXPECT_FALSE(TranslateResIdAndValueToKorvexProp(table, "0.1.85", Value(5000), target, out));

  LogCapture log;
  EXPECT_FALSE(TranslateResIdAndValueToKorvex(table, "9.9.9", Value(1), kind, target, out));
  EXPECT_TRUE(log.contains("can't find key for 9.9.9"));
  // 101 misses the range, and the second matcher cannot be parsed. The exception is logged and
  // does not reach the caller, who sees an ordinary lookup failure.
  const ResTransTable narrow = {{"0.1.85", {{"[0,100]", "p;temperature;*"}, {"bad[", "p;x;*"}}}};
  EXPECT_FALSE(TranslateResIdAndValueToKorvex(narrow, "0.1.85", Value(101), kind, target, out));
  EXPECT_TRUE(log.contains("can't find matcher for 0.1.85:101"));
  EXPECT_TRUE(log.contains("Exception: can't parse this matcher"));
}

TEST(TransAlgo, DescriptorsAreCheckedAndAFailedConversionIsAFailure) {
  int kind = 0;
  std::string target;
  Value out;
  LogCapture log;
  EXPECT_FALSE(ConvertValueToKorvexByTransDesc("p;temperature", Value(1), kind, target, out));
  EXPECT_TRUE(log.contains("can't parse tran_desc: p;temperature"));
  EXPECT_FALSE(ConvertValueToKorvexByTransDesc("x;temperature;*", Value(1), kind, target, out));
  EXPECT_TRUE(log.contains("can't parse type: x"));
  EXPECT_FALSE(ConvertValueToKorvexByTransDesc("p;t;oops", Value(1), kind, target, out));
  EXPECT_TRUE(log.contains("Exception:parse fail"));
  // The converter throws here, unlike the linear one below, yet both reach the caller as false.
  EXPECT_FALSE(ConvertValueToKorvexByTransDesc("p;t;*.i", Value("abc"), kind, target, out));
  // Text that a linear property cannot scale is refused, not passed on as an empty value.
  out = Value(3);
  EXPECT_FALSE(ConvertValueToKorvexByTransDesc(" e ; alarm ; linear(1,0) ", Value("abc"), kind, target, out));
  EXPECT_EQ(Show(out), "2:3");
  ASSERT_TRUE(ConvertValueToKorvexByTransDesc(" e ; alarm ; linear(1,0) ", Value("4"), kind, target, out));
  EXPECT_EQ(kind, kTransEvent);
  EXPECT_EQ(target, "alarm");
  EXPECT_EQ(Show(out), "4:4");
  ASSERT_TRUE(ConvertValueToKorvexByTransDesc("l;lock_log;_", Value("4"), kind, target, out));
  EXPECT_EQ(kind, kTransLog);
  EXPECT_TRUE(out.isEmpty());
}

// Callers act on the kind number: 1 property, 2 event, 3 log record, 4 not uploaded.
TEST(TransAlgo, KindLettersGiveTheirNumbers) {
  // The kinds are written as plain numbers and not as the kTrans names, so renumbering the
  // constants fails here even if the code still agrees with itself.
  const struct {
    const char* desc;
    int kind;
  } cases[] = {{"p;t;*", 1}, {"e;t;*", 2}, {"l;t;*", 3}, {"n;t;*", 4}};
  for (const auto& c : cases) {
    int kind = 0;
    std::string target;
    Value out;
    ASSERT_TRUE(ConvertValueToKorvexByTransDesc(c.desc, Value(1), kind, target, out)) << c.desc;
    EXPECT_EQ(kind, c.kind) << c.desc;
  }
}

TEST(TransAlgo, CloudPropertyToResource) {
  const PropTransTable table = {
      {"power", {"4.1.85", {{"{0,1}", "*.i"}, {"'on'", "1"}}}},
      {"level", {"1.1.85", {{"[0,100]", "linear(2.55,0)"}}}},
  };
  std::string res;
  Value out;
  ASSERT_TRUE(TranslatePropNameAndValueToVelk(table, "power", Value(true), res, out));
  EXPECT_EQ(res, "4.1.85");
  EXPECT_EQ(Show(out), "2:1");
  // "on" is not a number, so the set {0,1} passes it by and the second item supplies the 1.
  ASSERT_TRUE(TranslatePropNameAndValueToVelk(table, "power", Value("on"), res, out));
  EXPECT_EQ(Show(out), "2:1");

  LogCapture log;
  // Cleared so that the check below proves this failing call filled it in. A filled res is
  // therefore no sign of success; the return value is.
  res.clear();
  EXPECT_FALSE(TranslatePropNameAndValueToVelk(table, "power", Value("off"), res, out));
  EXPECT_EQ(res, "4.1.85");  // set before the matchers are tried
  EXPECT_TRUE(log.contains("can't find matcher for prop_name:power, prop_value:off"));
  EXPECT_FALSE(TranslatePropNameAndValueToVelk(table, "color", Value(1), res, out));
  EXPECT_TRUE(log.contains("can't find key for prop_name:color"));
  EXPECT_TRUE(GetResIdByPropName(ProtoTrans{{}, {}, table}, "level", res));
  EXPECT_EQ(res, "1.1.85");
  EXPECT_FALSE(GetResIdByPropName(ProtoTrans{}, "level", res));
}

}  // namespace
}  // namespace proto_trans
}  // namespace velk
