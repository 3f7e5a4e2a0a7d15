// velk::Value: one property value held as text (integers as their decimal digits), with an integer
// view. Stored in the run-data file as a JSON string, whatever it holds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class Value {
public:
    Value() = default;
    explicit Value(const std::string& text) : empty_(false), text_(text) {}
    explicit Value(int number);

    void set(int number);
    // Base-10 reading as std::stoi: leading blanks, a sign, digits; what follows is ignored.
    // Throws std::invalid_argument("stoi") without digits, std::out_of_range("stoi") beyond 32 bits.
    int asInt() const;
    std::string asString() const { return text_; }
    // Same bytes; the empty flag takes no part.
    bool equalTo(const Value& other) const { return text_ == other.text_; }
    bool isEmpty() const { return empty_; }

private:
    bool empty_ = true;
    std::string text_;
};

bool operator==(const Value& a, const Value& b);
bool operator!=(const Value& a, const Value& b);

// JSON form: always a string. Reading anything but a string throws the library's type error.
void to_json(nlohmann::json& j, const Value& v);
void from_json(const nlohmann::json& j, Value& v);

}  // namespace velk
