/*
 * Turns the "value" of a rule's JSON into one stored comparison and later tests reported text
 * against it. The JSON type picks the comparison: text, integer, float, a closed range or a single
 * bound. Evaluation switches on that stored case and parses the text as the case needs. Text that
 * does not parse is logged and counts as no match, whereas an expression with no comparison
 * matches everything.
 */
#include "evaluator/logical_expression.h"

#include <iostream>

#include <boost/format.hpp>

#include "evaluator/errors.h"
#include "json_numbers.h"

namespace evaluator {

namespace {

bool is_integer(const json &v)
{
    return v.is_number_integer();
}

// Unsigned values above the signed 64-bit range wrap: 18446744073709551615 becomes -1.
int64_t as_int64(const json &v)
{
    if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
    return v.get<int64_t>();
}

float as_float(const json &v)
{
    return json_single(v);
}

enum class Parse { Ok, NotNumber, OutOfRange };

// std::stof skips leading blanks and stops at the first character that does not continue the
// number, so "21.5C" gives 21.5 and only text without a leading number is NotNumber. out is left
// as it was on failure.
Parse parse_float(const std::string &text, float &out)
{
    try {
        out = std::stof(text);
        return Parse::Ok;
    } catch (const std::invalid_argument &) {
        return Parse::NotNumber;
    } catch (const std::out_of_range &) {
        return Parse::OutOfRange;
    }
}

Parse parse_int(const std::string &text, int &out)
{
    try {
        out = std::stoi(text);
        return Parse::Ok;
    } catch (const std::invalid_argument &) {
        return Parse::NotNumber;
    } catch (const std::out_of_range &) {
        return Parse::OutOfRange;
    }
}

}  // namespace

LogicalExpression::LogicalExpression(Logger &logger, const json &value) : logger_(&logger)
{
    // A field width left pending on std::cout is taken over and cleared, then applied by hand as
    // that many spaces before the value. A width of 4 puts four spaces in front, whatever the
    // length of the text.
    int width = int(std::cout.width());
    std::cout.width(0);
    // The replace handler substitutes invalid UTF-8; the default one would throw and the rule
    // could not be built just because of this log line.
    Logger::plainLine(std::string(width > 0 ? size_t(width) : 0, ' ') +
                      value.dump(-1, ' ', false, json::error_handler_t::replace));
    if (value.is_string()) {
        const std::string &s = value.get_ref<const std::string &>();
        // An empty string sets no comparison, so eval then accepts any value.
        if (!s.empty()) compareExpr_.mutable_string_equal()->set_value(s);
    } else if (value.is_boolean()) {
        // Booleans are compared as integers: true matches the reported text "1", while the word
        // "true" fails to parse and does not match.
        compareExpr_.mutable_int_eq()->set_value(value.get<bool>() ? 1 : 0);
    } else if (is_integer(value)) {
        compareExpr_.mutable_int_eq()->set_value(as_int64(value));
    } else if (value.is_number_float()) {
        compareExpr_.mutable_float_eq()->set_value(as_float(value));
    } else if (value.is_object()) {
        bool hasMin = value.contains("min"), hasMax = value.contains("max");
        if (hasMin && hasMax) {
            const json &mn = value["min"], &mx = value["max"];
            if (!mn.is_number() || !mx.is_number()) throw invalid_json(value, "Unsupported 'min'/'max' type");
            // One fractional bound makes the whole range a float range: min 18 with max 26.5 is
            // stored as 18.0 to 26.5. Only two integer bounds keep the integer form.
            if (mn.is_number_float() || mx.is_number_float()) {
                auto *r = compareExpr_.mutable_float_range();
                r->set_min(as_float(mn));
                r->set_max(as_float(mx));
            } else {
                auto *r = compareExpr_.mutable_int_range();
                r->set_min(as_int64(mn));
                r->set_max(as_int64(mx));
            }
        } else if (hasMax) {
            const json &mx = value["max"];
            if (is_integer(mx))
                compareExpr_.mutable_int_le()->set_max(as_int64(mx));
            else
                compareExpr_.mutable_float_le()->set_max(as_float(mx));
        } else if (hasMin) {
            const json &mn = value["min"];
            if (is_integer(mn))
                compareExpr_.mutable_int_ge()->set_min(as_int64(mn));
            else
                compareExpr_.mutable_float_ge()->set_min(as_float(mn));
        } else {
            throw invalid_json(value, "Unsupported condition expression");
        }
    }
    // null and arrays: no comparison
}

void LogicalExpression::setString(const std::string &text)
{
    // Only an expression that already compares text takes the new one. Writing through
    // mutable_string_equal in another case would switch the stored comparison and discard its
    // numbers.
    if (isStringEq()) compareExpr_.mutable_string_equal()->set_value(text);
}

bool LogicalExpression::eval(const std::string &value) const
{
    using E = protobuf::CompareExpr;
    // Logs why the text could not be used and yields false, so an unreadable report never
    // satisfies a numeric test.
    auto fail = [this, &value](Parse p, const char *notNumber) {
        logger_->error(std::string(p == Parse::NotNumber ? notNumber : "property value is out of range: ") + value);
        return false;
    };
    auto word = [](bool ok) { return ok ? "" : "not "; };
    float v = 0;
    Parse p;
    switch (compareExpr_.expr_case()) {
    case E::EXPR_NOT_SET:
        return true;
    case E::kStringEqual: {
        // Each '*' stands for exactly one character, since the lengths must agree first: "a*c"
        // matches "abc" but not "abbc".
        const std::string &pattern = compareExpr_.string_equal().value();
        if (pattern.size() != value.size()) return false;
        for (size_t i = 0; i < pattern.size(); ++i)
            if (pattern[i] != '*' && pattern[i] != value[i]) return false;
        return true;
    }
    case E::kIntRange: {
        // An empty report fails a range quietly; in the one-sided and equality cases it goes
        // through the parser and is logged as an error.
        if (value.empty()) return false;
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a number: ");
        // The integer bounds are converted to float because the report may carry a fraction: 20.5
        // lies inside [20,21]. Both ends are included.
        float mn = float(compareExpr_.int_range().min()), mx = float(compareExpr_.int_range().max());
        bool ok = mn <= v && v <= mx;
        logger_->debug(boost::format("%1% is %2% int range [%3%,%4%]") % v % (ok ? "match" : "not match") %
                       compareExpr_.int_range().min() % compareExpr_.int_range().max());
        return ok;
    }
    case E::kFloatRange: {
        if (value.empty()) return false;
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a float: ");
        float mn = compareExpr_.float_range().min(), mx = compareExpr_.float_range().max();
        bool ok = mn <= v && v <= mx;
        logger_->debug(boost::format("%1% is %2%match float range [%3%,%4%]") % v % word(ok) % mn % mx);
        return ok;
    }
    case E::kIntGe: {
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a number: ");
        // The bound itself matches, although the log text says "greater than"; the upper-bound
        // cases include theirs likewise.
        bool ok = float(compareExpr_.int_ge().min()) <= v;
        logger_->debug(boost::format("%1% is %2%greater than %3%") % v % word(ok) % compareExpr_.int_ge().min());
        return ok;
    }
    case E::kFloatGe: {
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a float: ");
        bool ok = compareExpr_.float_ge().min() <= v;
        logger_->debug(boost::format("%1% is %2%greater than %3%") % v % word(ok) % compareExpr_.float_ge().min());
        return ok;
    }
    case E::kIntLe: {
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a number: ");
        bool ok = v <= float(compareExpr_.int_le().max());
        logger_->debug(boost::format("%1% is %2%less than %3%") % v % word(ok) % compareExpr_.int_le().max());
        return ok;
    }
    case E::kFloatLe: {
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a float: ");
        bool ok = v <= compareExpr_.float_le().max();
        logger_->debug(boost::format("%1% is %2%less than %3%") % v % word(ok) % compareExpr_.float_le().max());
        return ok;
    }
    case E::kIntEq: {
        // Without a dot the text must fit an int, so "3000000000" is logged as out of range and
        // does not match. With a dot it is compared as a float: "20.0" equals 20, "20.5" does not.
        if (value.find('.') == std::string::npos) {
            int i = 0;
            if ((p = parse_int(value, i)) != Parse::Ok) return fail(p, "property value is not a integer: ");
            return compareExpr_.int_eq().value() == int64_t(i);
        }
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a float: ");
        return float(compareExpr_.int_eq().value()) == v;
    }
    case E::kFloatEq: {
        if ((p = parse_float(value, v)) != Parse::Ok) return fail(p, "property value is not a float: ");
        // Exact equality without tolerance, both sides being single precision: "21.50" matches
        // 21.5.
        return compareExpr_.float_eq().value() == v;
    }
    }
    return false;
}

}  // namespace evaluator
