// The two small languages of the per-model translation tables. A matcher text decides whether a
// value belongs to an entry ("*", 5, 'on', [a,b], {a,b,...}); a converter text makes the translated
// value ("*", "*.s|i|f|b", "_", 'text', 7, 7.25, linear(k,b)). Both are parsed from their text on
// every use; a text that does not parse throws std::invalid_argument or std::out_of_range.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "components/base/value.h"

namespace velk {
namespace proto_trans {

class Converter {
 public:
  virtual ~Converter() = default;
  // False when the input cannot be converted; `out` is then left as it was.
  virtual bool convert(const Value& in, Value& out) = 0;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Never throws: a value that cannot be read as the matcher's number type does not match.
  virtual bool match(const Value& value) = 0;
};

// "*": the value as it is.
class PenetrateConverter : public Converter {
 public:
  bool convert(const Value& in, Value& out) override;
};

// "*.s", "*.i", "*.f", "*.b": the value as text, integer, double or bool.
class HalfPenetrateConverter : public Converter {
 public:
  explicit HalfPenetrateConverter(char type) : type_(type) {}
  bool convert(const Value& in, Value& out) override;

 private:
  char type_;
};

// "_": always empty.
class EmptyConverter : public Converter {
 public:
  bool convert(const Value& in, Value& out) override;
};

// A quoted text, an integer or a decimal: always that constant.
template <typename T>
class ConstConverter : public Converter {
 public:
  explicit ConstConverter(T value) : value_(std::move(value)) {}
  bool convert(const Value&, Value& out) override {
    out = Value(value_);
    return true;
  }

 private:
  T value_;
};

// name(arguments); only "linear" exists.
class FunctionConverter : public Converter {
 public:
  virtual bool parseArgs(const std::string& arguments) = 0;
};

// linear(k,b): k times the value plus b, always a double.
class LinearFuncConverter : public FunctionConverter {
 public:
  bool convert(const Value& in, Value& out) override;
  bool parseArgs(const std::string& arguments) override;

 private:
  double k_ = 0;
  double b_ = 0;
};

class AnyMatcher : public Matcher {
 public:
  bool match(const Value&) override { return true; }
};

template <typename T>
class SingleValueMatcher : public Matcher {
 public:
  explicit SingleValueMatcher(T value) : value_(std::move(value)) {}
  bool match(const Value& value) override;

 private:
  T value_;
};

template <typename T>
class ScopeMatcher : public Matcher {
 public:
  ScopeMatcher(T a, T b) : low_(a < b ? a : b), high_(a < b ? b : a) {}
  bool match(const Value& value) override;

 private:
  T low_;
  T high_;
};

template <typename T>
class SetMatcher : public Matcher {
 public:
  explicit SetMatcher(std::set<T> values) : values_(std::move(values)) {}
  bool match(const Value& value) override;

 private:
  std::set<T> values_;
};

std::shared_ptr<Converter> CreateConverter(const std::string& text);
std::shared_ptr<Matcher> CreateMatcher(const std::string& text);

}  // namespace proto_trans
}  // namespace velk
