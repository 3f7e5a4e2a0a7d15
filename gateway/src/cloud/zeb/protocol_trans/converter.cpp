/*
 * Short text rules are turned into objects that test or transform a Value. CreateMatcher() and
 * CreateConverter() strip the rule, try the known forms in a fixed order and throw when none fits,
 * so a bad rule shows up when it is built and not when a value arrives. The objects then work on
 * one value at a time: a matcher answers whether the value fits, and a converter writes its result
 * to `out` and returns false when it has none. Integer matching is done on the low 32 bits, read
 * as signed.
 */
#include "cloud/zeb/protocol_trans/converter.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "components/base/logger.h"
#include "components/base/string_util.h"

namespace velk {
namespace proto_trans {

namespace strutil = velk::util::string;

namespace {

// Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1. Rule and value both
// pass through here in single matches, which lets either spelling match the other.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The text must have passed IsString() first: the first and last characters are dropped unseen.
std::string Unquote(const std::string& text) { return text.substr(1, text.size() - 2); }

enum ElementType { kText, kInteger, kFloating };

// The common type of a list of parts: texts alone, or numbers (any decimal makes them floating).
ElementType ElementTypeOf(const std::vector<std::string>& parts) {
  bool text = false, integer = false, floating = false;
  for (const std::string& p : parts) {
    if (strutil::IsString(p)) {
      text = true;
    } else if (strutil::IsInteger(p)) {
      integer = true;
    } else if (strutil::IsDouble(p)) {
      floating = true;
    } else {
      throw std::invalid_argument("unknown type");
    }
  }
  // Integers and decimals may mix, so [1, 2.5] is floating, but a text beside a number is refused
  // because no single matcher could compare both.
  if (text && (integer || floating)) throw std::invalid_argument("elements has different types");
  if (text) return kText;
  return floating ? kFloating : kInteger;
}

// The stripped parts between the enclosing brackets of `text`.
std::vector<std::string> InnerParts(const std::string& text) {
  std::vector<std::string> parts;
  strutil::Split(text.substr(1, text.size() - 2), ",", parts);
  for (std::string& p : parts) p = strutil::Strip(p);
  return parts;
}

// The size test must come first: front() and back() need a non-empty text, and InnerParts()
// subtracts 2 from the size.
bool Encloses(const std::string& text, char open, char close) {
  return text.size() >= 2 && text.front() == open && text.back() == close;
}

// Takes the name before the first '(' and the arguments up to the last ')'. "linear(0.5, 10)"
// gives k 0.5 and b 10, so an input of 30 becomes 0.5 * 30 + 10 = 25. The name is compared as it
// stands, so a space before the bracket makes it unknown.
std::shared_ptr<Converter> CreateFunctionConverter(const std::string& text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || open == 0 || close == std::string::npos || close < open) {
    throw std::invalid_argument("unknow function");
  }
  const std::string name = text.substr(0, open);
  if (name != "linear") throw std::invalid_argument("unsupport function");
  auto converter = std::make_shared<LinearFuncConverter>();
  if (!converter->parseArgs(text.substr(open + 1, close - open - 1))) throw std::invalid_argument("unknow function");
  return converter;
}

}  // namespace

bool PenetrateConverter::convert(const Value& in, Value& out) {
  out = in;
  return true;
}

// The letter names the kind of the result. Nothing is caught here, so an exception from one of the
// conversions reaches the caller.
bool HalfPenetrateConverter::convert(const Value& in, Value& out) {
  switch (type_) {
    case 's':
      out = Value(in.asString());
      return true;
    case 'i':
      out = Value(in.asInt());
      return true;
    case 'f':
      out = Value(in.asDouble());
      return true;
    case 'b':
      out = Value(in.asBool());
      return true;
    default:
      VLOGW("unknow type:%c", type_);
      return false;
  }
}

// Succeeds with an emptied value, which lets the caller tell a deliberate "no value" from a failed
// conversion.
bool EmptyConverter::convert(const Value&, Value& out) {
  out.reset();
  return true;
}

// Needs exactly two arguments. k_ may already be set when the second one fails, so the object must
// be discarded on false, as CreateFunctionConverter() does by throwing.
bool LinearFuncConverter::parseArgs(const std::string& arguments) {
  std::vector<std::string> parts;
  if (strutil::Split(arguments, ",", parts) != 2) return false;
  try {
    k_ = std::stod(strutil::Strip(parts[0]));
    b_ = std::stod(strutil::Strip(parts[1]));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The result is a double whatever the input kind: "linear(2, 1)" turns true into 3.0. On false
// `out` is left untouched.
bool LinearFuncConverter::convert(const Value& in, Value& out) {
  double x = 0;
  switch (in.kind()) {
    case Value::kBool:
      x = in.asBool() ? 1 : 0;
      break;
    case Value::kInt:
    case Value::kUint:
    case Value::kDouble:
      x = in.asDouble();
      break;
    case Value::kString:
      try {
        x = in.asDouble();
      } catch (const std::exception&) {
        return false;
      }
      break;
    default:
      return false;  // nothing to scale
  }
  out = Value(k_ * x + b_);
  return true;
}

template <>
bool SingleValueMatcher<int32_t>::match(const Value& value) {
  // A value that can't be read as an integer simply doesn't match; the exception must not end the
  // caller's search through its rules.
  try {
    return Low32(value.asInt()) == value_;
  } catch (const std::exception&) {
    return false;
  }
}

template <>
bool SingleValueMatcher<std::string>::match(const Value& value) {
  return value.asString() == value_;
}

// Both ends belong to the range, and the comparison is signed after the cut to 32 bits: 4294967295
// counts as -1 and so lies in [-5, 0]. A range whose low end is above its high end matches
// nothing.
template <>
bool ScopeMatcher<int32_t>::match(const Value& value) {
  try {
    const int32_t v = Low32(value.asInt());
    return low_ <= v && v <= high_;
  } catch (const std::exception&) {
    return false;
  }
}

template <>
bool ScopeMatcher<double>::match(const Value& value) {
  try {
    const double v = value.asDouble();
    return low_ <= v && v <= high_;
  } catch (const std::exception&) {
    return false;
  }
}

template <>
bool SetMatcher<int32_t>::match(const Value& value) {
  try {
    return values_.count(Low32(value.asInt())) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

template <>
bool SetMatcher<std::string>::match(const Value& value) {
  return values_.count(value.asString()) > 0;
}

// Integers are tried before decimals, so a whole number becomes an int32_t constant and not a
// double. A whole number outside the int range makes std::stoi throw std::out_of_range, so callers
// must expect more than std::invalid_argument.
std::shared_ptr<Converter> CreateConverter(const std::string& raw) {
  const std::string text = strutil::Strip(raw);
  if (text == "*") return std::make_shared<PenetrateConverter>();
  if (text == "*.s" || text == "*.i" || text == "*.f" || text == "*.b") {
    // The character after "*." is the letter that HalfPenetrateConverter switches on.
    return std::make_shared<HalfPenetrateConverter>(text[2]);
  }
  if (text == "_") return std::make_shared<EmptyConverter>();
  if (strutil::IsString(text)) return std::make_shared<ConstConverter<std::string>>(Unquote(text));
  if (strutil::IsInteger(text)) return std::make_shared<ConstConverter<int32_t>>(std::stoi(text));
  if (strutil::IsDouble(text)) return std::make_shared<ConstConverter<double>>(std::stod(text));
  if (strutil::IsMatch("^[^(]+\\(.*\\)$", text)) return CreateFunctionConverter(text);
  throw std::invalid_argument("parse fail");
}

// Square brackets mean a range and braces a set: [1, 5] accepts 3, while {1, 5} accepts only 1 and
// 5. A range needs two numbers; a set takes integers or texts.
std::shared_ptr<Matcher> CreateMatcher(const std::string& raw) {
  const std::string text = strutil::Strip(raw);
  if (text == "*") return std::make_shared<AnyMatcher>();
  if (Encloses(text, '[', ']')) {
    const std::vector<std::string> parts = InnerParts(text);
    if (parts.size() != 2) throw std::invalid_argument("need tow element in scope");
    switch (ElementTypeOf(parts)) {
      case kInteger:
        return std::make_shared<ScopeMatcher<int32_t>>(std::stoi(parts[0]), std::stoi(parts[1]));
      case kFloating:
        // Also reached when only one end is a decimal, so [1, 2.5] compares both ends as doubles.
        return std::make_shared<ScopeMatcher<double>>(std::stod(parts[0]), std::stod(parts[1]));
      case kText:
        throw std::invalid_argument("scope matcher element can't be String");
    }
  }
  if (Encloses(text, '{', '}')) {
    const std::vector<std::string> parts = InnerParts(text);
    switch (ElementTypeOf(parts)) {
      case kInteger: {
        std::set<int32_t> values;
        for (const std::string& p : parts) values.insert(std::stoi(p));
        return std::make_shared<SetMatcher<int32_t>>(std::move(values));
      }
      case kText: {
        std::set<std::string> values;
        for (const std::string& p : parts) values.insert(Unquote(p));
        return std::make_shared<SetMatcher<std::string>>(std::move(values));
      }
      case kFloating:
        throw std::invalid_argument("can't support type");
    }
  }
  if (strutil::IsString(text)) return std::make_shared<SingleValueMatcher<std::string>>(Unquote(text));
  // Read as 64 bits and then cut, so a rule may be written unsigned: 4294967295 is stored as -1,
  // just as match() sees such a value.
  if (strutil::IsInteger(text)) return std::make_shared<SingleValueMatcher<int32_t>>(Low32(std::stoll(text)));
  if (strutil::IsDouble(text)) throw std::invalid_argument("can't support double value as matcher");
  throw std::invalid_argument("can't parse this matcher");
}

}  // namespace proto_trans
}  // namespace velk
