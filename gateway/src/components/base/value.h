// velk::Value: one property value, empty, boolean, signed or unsigned 64-bit integer, double or
// text, with fixed conversions between the kinds and to and from JSON.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace velk {

class Value {
 public:
  using json = nlohmann::json;

  enum Kind : uint8_t {
    kEmpty = 0,
    kBool = 1,
    kInt = 2,
    kUint = 3,
    kDouble = 4,
    kString = 5,
  };

  template <typename T>
  using EnableIfInteger =
      std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>;

  Value() = default;
  Value(bool v) { set(v); }
  template <typename T, EnableIfInteger<T> = 0>
  Value(T v) {
    set(v);
  }
  Value(double v) { set(v); }
  Value(const char* v) { set(v); }
  Value(const std::string& v) { set(v); }
  Value(const Value& other) { *this = other; }
  Value(Value&& other) noexcept;
  ~Value() { reset(); }

  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  void set(bool v);
  template <typename T, EnableIfInteger<T> = 0>
  void set(T v) {
    if (std::is_signed<T>::value) {
      setInt(static_cast<int64_t>(v));
    } else {
      setUint(static_cast<uint64_t>(v));
    }
  }
  void set(double v);
  void set(const char* v);
  void set(const std::string& v);
  // Takes the JSON value's kind; null, object, array and binary are logged and ignored.
  void set(const json& v);
  void setInt(int64_t v);
  void setUint(uint64_t v);

  void reset();

  Kind kind() const { return kind_; }
  bool isEmpty() const { return kind_ == kEmpty; }

  // Text converts like std::stoll / std::stod and throws their exceptions.
  int64_t asInt() const;
  double asDouble() const;
  bool asBool() const;
  std::string asString() const;
  json toJson() const;

  // Same kind and same payload; an empty value equals only itself.
  bool equalTo(const Value& other) const;

 private:
  void setText(const char* text, size_t len);

  Kind kind_ = kEmpty;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    char* s;
  } v_ = {};
};

}  // namespace velk
