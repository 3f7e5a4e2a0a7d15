// evaluator::LogicalExpression: the test a device condition or trigger applies to a value the
// device reports as text. It keeps the comparison in its stored form, so the owner's serialize()
// copies it back unchanged.
#pragma once

#include <string>

#include "evaluator.pb.h"
#include "json.h"
#include "logger.h"

namespace evaluator {

class LogicalExpression {
public:
    // From the rule's JSON "value"; writes the value to standard output first. Throws
    // invalid_json for an object it cannot use.
    LogicalExpression(Logger &logger, const json &value);
    LogicalExpression(Logger &logger, const protobuf::CompareExpr &stored) : logger_(&logger), compareExpr_(stored) {}

    bool eval(const std::string &value) const;
    bool isStringEq() const { return compareExpr_.expr_case() == protobuf::CompareExpr::kStringEqual; }
    void setString(const std::string &text);
    const protobuf::CompareExpr &compareExpr() const { return compareExpr_; }
    // Points the log lines at another owner (the owner's logger moved with it).
    void setLogger(Logger &logger) { logger_ = &logger; }

private:
    Logger *logger_;
    protobuf::CompareExpr compareExpr_;
};

}  // namespace evaluator
