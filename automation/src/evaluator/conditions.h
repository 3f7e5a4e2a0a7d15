// Condition kinds: the constants True and False, the combinators And and Or (every child started
// at once, the first deciding answer or the first failure settles), the device property condition
// and the daily time window.
#pragma once

#include <bitset>
#include <vector>

#include <cctz/time_zone.h>

#include "device/device.h"
#include "evaluator/logical_expression.h"
#include "evaluator/parts.h"
#include "logger.h"

namespace evaluator {
namespace condition {

// Carries no state of its own and takes the base class constructors as they are. The answer is
// handed out as a promise even though it is constant, so a Combinator can treat it like any other
// child.
class True : public Condition {
public:
    using Condition::Condition;
    protobuf::Condition serialize() const override;
    std::string conditionType() override { return "True"; }
    std::shared_ptr<Promise<bool>> eval() override;
};

class False : public Condition {
public:
    using Condition::Condition;
    protobuf::Condition serialize() const override;
    std::string conditionType() override { return "False"; }
    std::shared_ptr<Promise<bool>> eval() override;
};

// And (deciding value false) and Or (deciding value true).
class Combinator : public Condition {
public:
    // Takes ownership of the children. deciding is the child answer that fixes the result without
    // the others: for And, one false among (false, true, true) already makes it false, while
    // (true, true, true) is known only after the last child.
    Combinator(Rule &rule, std::vector<std::unique_ptr<Condition>> children, bool deciding);
    Combinator(Rule &rule, const json &attr, bool deciding);
    ~Combinator() override;

    void activate() override;
    void deactivate() override;
    bool hasRealTimeRange() override;
    bool isRealTimeRangeDefaultTimespan() override;
    bool isTimespanFulfilled() override;
    std::shared_ptr<Promise<bool>> eval() override;
    void onConditionAccept(bool value);
    void onConditionReject(const std::exception &e);

    const std::vector<std::unique_ptr<Condition>> &children() const { return conditions; }

protected:
    void fillChildren(google::protobuf::RepeatedPtrField<protobuf::Condition> &out) const;

    std::vector<std::unique_ptr<Condition>> conditions;
    std::vector<std::shared_ptr<Promise<bool>>> childPromises;
    uint32_t settledCount = 0;
    // Weak, so the Combinator does not keep its own result alive. Lock it and test for null before
    // settling it, because the caller may have dropped it.
    std::weak_ptr<Promise<bool>> promise;
    // Has no default value, so each constructor has to set it; And passes false and Or passes
    // true.
    bool deciding_;
    std::shared_ptr<Combinator *> alive_;
};

class And : public Combinator {
public:
    And(Rule &rule, std::vector<std::unique_ptr<Condition>> children) : Combinator(rule, std::move(children), false) {}
    And(Rule &rule, const json &attr) : Combinator(rule, attr, false) {}
    protobuf::Condition serialize() const override;
    std::string conditionType() override { return "And"; }
};

class Or : public Combinator {
public:
    Or(Rule &rule, std::vector<std::unique_ptr<Condition>> children) : Combinator(rule, std::move(children), true) {}
    Or(Rule &rule, const json &attr) : Combinator(rule, attr, true) {}
    protobuf::Condition serialize() const override;
    std::string conditionType() override { return "Or"; }
};

class DeviceProp : public Condition {
public:
    DeviceProp(Rule &rule, const json &condition);
    DeviceProp(Rule &rule, const protobuf::ConditionDeviceProp &message);
    ~DeviceProp() override;

    protobuf::Condition serialize() const override;
    void activate() override;
    void deactivate() override;
    std::string conditionType() override { return "DeviceProp"; }
    std::shared_ptr<Promise<bool>> eval() override;

    Logger logger;
    // Shared ownership: the device and the property stay in memory at least as long as this
    // condition refers to them.
    std::shared_ptr<device::Device> device;
    std::shared_ptr<device::Property> property;
    std::string did;
    std::string parent_did;
    bool is_subdev = true;
    std::string key;
    LogicalExpression expr;
};

class RealTimeRange : public Condition {
public:
    struct TimePoint {
        uint8_t hour = 0;
        uint8_t minute = 0;
        uint8_t second = 0;

        TimePoint() = default;
        TimePoint(uint8_t h, uint8_t m, uint8_t s) : hour(h), minute(m), second(s) {}
        explicit TimePoint(const json &point);
        // Seconds since midnight, the one value all comparisons use: 08:30:15 gives (8 * 60 + 30)
        // * 60 + 15 = 30615, and 23:59:59 gives 86399. The uint8_t operands are promoted to int,
        // so the products do not overflow.
        int key() const { return (hour * 60 + minute) * 60 + second; }
        bool operator<(const TimePoint &o) const { return key() < o.key(); }
        bool operator>(const TimePoint &o) const { return key() > o.key(); }
        bool operator<=(const TimePoint &o) const { return key() <= o.key(); }
        bool operator>=(const TimePoint &o) const { return key() >= o.key(); }
        bool operator==(const TimePoint &o) const { return key() == o.key(); }
    };

    RealTimeRange(Rule &rule, const json &timespan);
    RealTimeRange(Rule &rule, const protobuf::ConditionRealTimeRange &message);

    // Takes plain references and can change what they refer to, so pass copies when the stored
    // from, to and wday must stay as they are.
    void timespanConvertToLocal(TimePoint &from, TimePoint &to, std::bitset<7> &wday);

    protobuf::Condition serialize() const override;
    std::string conditionType() override { return "RealTimeRange"; }
    // Combinator overrides hasRealTimeRange but not this one, so the two questions can get
    // different answers for a combinator, while a range itself says true to both.
    bool isRealTimeRangeCondition() override { return true; }
    bool hasRealTimeRange() override { return true; }
    // Equal ends mark the default timespan; two untouched TimePoints, both 00:00:00, meet this
    // too.
    bool isRealTimeRangeDefaultTimespan() override { return from == to; }
    bool isTimespanFulfilled() override;
    std::shared_ptr<Promise<bool>> eval() override;

    TimePoint from;
    TimePoint to;
    std::bitset<7> wday;
    cctz::time_zone zone;
};

}  // namespace condition
}  // namespace evaluator
