/*
 * Stores one payload in a union whose valid member is named by kind_. Text is the one payload on
 * the heap: setText() allocates it, reset() frees it, and a move hands the pointer over. The
 * setters release the old payload before they write the new one and its kind, so kind_ and v_ must
 * change together. The as...() conversions switch on the kind and leave the value as it is.
 */
#include "components/base/value.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "components/base/logger.h"

namespace velk {

// The source is left empty; otherwise both destructors would free the same text.
Value::Value(Value&& other) noexcept : kind_(other.kind_), v_(other.v_) {
  other.kind_ = kEmpty;
  other.v_ = {};
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // Text needs its own allocation, or two values would free one pointer. The other kinds are
  // copied with the union as a whole.
  if (other.kind_ == kString) {
    setText(other.v_.s, strlen(other.v_.s));
    return *this;
  }
  reset();
  kind_ = other.kind_;
  v_ = other.v_;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Frees this value's own text first, since the pointer is overwritten below.
  reset();
  kind_ = other.kind_;
  v_ = other.v_;
  other.kind_ = kEmpty;
  other.v_ = {};
  return *this;
}

// Must run while kind_ still describes the payload: changing the kind first would leak the text or
// free a number as a pointer.
void Value::reset() {
  if (kind_ == kString) free(v_.s);
  kind_ = kEmpty;
  v_ = {};
}

void Value::set(bool v) {
  reset();
  kind_ = kBool;
  v_.b = v;
}

void Value::setInt(int64_t v) {
  reset();
  kind_ = kInt;
  v_.i = v;
}

void Value::setUint(uint64_t v) {
  reset();
  kind_ = kUint;
  v_.u = v;
}

void Value::set(double v) {
  reset();
  kind_ = kDouble;
  v_.d = v;
}

void Value::set(const char* v) {
  // A null pointer becomes empty text of kind kString, not an empty value.
  if (!v) v = "";
  setText(v, strlen(v));
}

void Value::set(const std::string& v) { setText(v.c_str(), v.size()); }

void Value::setText(const char* text, size_t len) {
  // Copied before the old payload is released: `text` may be this value's own text.
  char* s_tmp = static_cast<char*>(malloc(len + 1));
  // Running out of memory ends the process, with or without assertions, so callers have no failure
  // to handle.
  if (s_tmp == nullptr) {
    fprintf(stderr, "Value: out of memory\n");
    assert(s_tmp != nullptr);
    abort();
  }
  memcpy(s_tmp, text, len);
  s_tmp[len] = '\0';
  reset();
  kind_ = kString;
  v_.s = s_tmp;
}

// The setter is chosen by the JSON type, so 5 parsed as unsigned becomes kUint and -5 becomes
// kInt. An unsupported type leaves the present value unchanged.
void Value::set(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      set(v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      set(v.get<bool>());
      break;
    case json::value_t::number_integer:
      setInt(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      setUint(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      set(v.get<double>());
      break;
    default:
      VLOGE("Json type:%s not supported!!!", v.type_name());
      break;
  }
}

int64_t Value::asInt() const {
  switch (kind_) {
    case kBool:
      return v_.b ? 1 : 0;
    case kInt:
      return v_.i;
    case kUint:
      return static_cast<int64_t>(v_.u);
    case kDouble:
      // Casting a double outside the 64-bit range (or NaN) is undefined: refuse it the way a
      // text out of range is refused.
      if (!(v_.d >= -9223372036854775808.0 && v_.d < 9223372036854775808.0)) throw std::out_of_range("asInt");
      // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<int64_t>(v_.d);
    case kString:
      // Parsing stops at the first character that does not fit: "12abc" gives 12, while "abc"
      // throws std::invalid_argument.
      return std::stoll(v_.s);
    default:
      return 0;
  }
}

double Value::asDouble() const {
  switch (kind_) {
    case kBool:
      return v_.b ? 1.0 : 0.0;
    case kInt:
      return static_cast<double>(v_.i);
    case kUint:
      return static_cast<double>(v_.u);
    case kDouble:
      return v_.d;
    case kString:
      return std::stod(v_.s);
    default:
      return 0.0;
  }
}

bool Value::asBool() const {
  switch (kind_) {
    case kBool:
      return v_.b;
    case kInt:
      return v_.i != 0;
    case kUint:
      return v_.u != 0;
    case kDouble:
      return v_.d != 0.0;
    case kString:
      // The content is not looked at: "0", "false" and empty text are true as well.
      return true;
    default:
      return false;
  }
}

std::string Value::asString() const {
  char buf[32];
  switch (kind_) {
    case kBool:
      snprintf(buf, sizeof(buf), "%d", v_.b ? 1 : 0);
      return buf;
    case kInt:
      snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v_.i));
      return buf;
    case kUint:
      snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v_.u));
      return buf;
    case kDouble: {
      // "%f" of a large double runs to hundreds of digits: size the text first.
      int n = snprintf(nullptr, 0, "%f", v_.d);
      if (n < 0) return std::string();
      // One byte more than the text, for the terminator snprintf() writes; the resize below
      // removes it again.
      std::string text(static_cast<size_t>(n) + 1, '\0');
      snprintf(&text[0], text.size(), "%f", v_.d);
      text.resize(static_cast<size_t>(n));
      // Trailing zeros go, then a bare point: "2.500000" becomes "2.5", "3.000000" becomes "3."
      // and then "3". Infinity and NaN print without a point and stay as they are.
      if (text.find('.') != std::string::npos) {
        size_t end = text.find_last_not_of('0');
        text.resize(end + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
      }
      return text;
    }
    case kString:
      return v_.s;
    default:
      return std::string();
  }
}

Value::json Value::toJson() const {
  switch (kind_) {
    case kInt:
      return json(asInt());
    case kUint:
      return json(v_.u);
    case kDouble:
      return json(asDouble());
    case kBool:
      return json(asBool());
    // Text and the empty kind end here; an empty value becomes an empty JSON string, not null.
    default:
      return json(asString());
  }
}

bool Value::equalTo(const Value& other) const {
  if (this == &other) return true;
  // Numbers of different kinds are never equal: a kInt 1 differs from a kUint 1 and from a kDouble
  // 1.0.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case kBool:
      return v_.b == other.v_.b;
    case kInt:
      return v_.i == other.v_.i;
    case kUint:
      return v_.u == other.v_.u;
    case kDouble:
      return v_.d == other.v_.d;
    case kString:
      return strcmp(v_.s, other.v_.s) == 0;
    default:
      return false;
  }
}

}  // namespace velk
