/*
 * Evaluates condition trees through promises of a bool: constants answer at once, and a Combinator
 * asks its children and settles on the first deciding value, or once all have given the other one.
 * A Combinator refers to its running promise only weakly but owns those of its children, so the
 * caller has to keep the promise that eval returns. Callbacks reach the Combinator through alive_
 * and do nothing once it has been destroyed. Serializing walks the same tree and nests each
 * child's message in its parent's.
 */
#include "evaluator/conditions.h"

#include <boost/format.hpp>

#include "evaluator/errors.h"
#include "evaluator/rule.h"

namespace evaluator {
namespace condition {

namespace {
std::shared_ptr<Promise<bool>> answered(bool value)
{
    auto p = std::make_shared<Promise<bool>>();
    p->accept(value);
    return p;
}
}  // namespace

protobuf::Condition True::serialize() const
{
    protobuf::Condition c;
    c.mutable_c_true();
    return c;
}

std::shared_ptr<Promise<bool>> True::eval()
{
    return answered(true);
}

protobuf::Condition False::serialize() const
{
    protobuf::Condition c;
    c.mutable_c_false();
    return c;
}

std::shared_ptr<Promise<bool>> False::eval()
{
    return answered(false);
}

Combinator::Combinator(Rule &rule, std::vector<std::unique_ptr<Condition>> children, bool deciding)
    : Condition(rule), conditions(std::move(children)), deciding_(deciding),
      alive_(std::make_shared<Combinator *>(this))
{
    conditions.shrink_to_fit();
}

Combinator::Combinator(Rule &rule, const json &attr, bool deciding)
    : Condition(rule), deciding_(deciding), alive_(std::make_shared<Combinator *>(this))
{
    for (const auto &element : attr) {
        // compileJson takes its argument by non-const reference and may rewrite it, while attr is
        // const.
        json copy = element;
        conditions.push_back(Condition::compileJson(rule, copy));
    }
    conditions.shrink_to_fit();
}

Combinator::~Combinator()
{
    // Must come first: dropping the child promises may run release hooks, and with alive_ gone
    // none of them can reach this half-destroyed object.
    alive_.reset();
    childPromises.clear();
}

void Combinator::fillChildren(google::protobuf::RepeatedPtrField<protobuf::Condition> &out) const
{
    for (const auto &c : conditions) out.Add()->MergeFrom(c->serialize());
}

void Combinator::activate()
{
    for (auto &c : conditions) c->activate();
}

void Combinator::deactivate()
{
    for (auto &c : conditions) c->deactivate();
    // The state is cleared before the reject, so a listener that calls eval again starts a fresh
    // evaluation instead of getting this dying promise. The local p keeps the promise alive
    // meanwhile.
    if (auto p = promise.lock()) {
        promise.reset();
        childPromises.clear();
        p->reject(std::runtime_error("Deactivated"));
    }
}

bool Combinator::hasRealTimeRange()
{
    for (auto &c : conditions)
        if (c->isRealTimeRangeCondition()) return true;
    return false;
}

bool Combinator::isRealTimeRangeDefaultTimespan()
{
    for (auto &c : conditions)
        if (c->isRealTimeRangeCondition() && c->isRealTimeRangeDefaultTimespan()) return true;
    return false;
}

bool Combinator::isTimespanFulfilled()
{
    for (auto &c : conditions)
        if (c->isRealTimeRangeCondition() && c->isTimespanFulfilled()) return true;
    return false;
}

std::shared_ptr<Promise<bool>> Combinator::eval()
{
    // A second call during a running evaluation shares its promise, so the children are not asked
    // twice.
    if (auto p = promise.lock()) return p;
    settledCount = 0;
    std::weak_ptr<Combinator *> alive = alive_;
    auto p = Promise<bool>::create([alive] {
        if (auto self = alive.lock()) {
            // Moved out first: dropping a child promise may run the child's own release hook.
            std::vector<std::shared_ptr<Promise<bool>>> children;
            children.swap((*self)->childPromises);
            (*self)->promise.reset();
        }
    });
    // A weak reference: only the returned p keeps the evaluation going.
    promise = p;
    childPromises.reserve(conditions.size());
    for (auto &c : conditions) {
        std::shared_ptr<Promise<bool>> child = c->eval();
        child->addAcceptCb([alive](const bool &v) {
            if (auto self = alive.lock()) (*self)->onConditionAccept(v);
        });
        child->addRejectCb([alive](const std::exception &e) {
            if (auto self = alive.lock()) (*self)->onConditionReject(e);
        });
        childPromises.push_back(std::move(child));
    }
    return p;
}

void Combinator::onConditionAccept(bool value)
{
    // With deciding_ false and three children, two answers of true raise the count to 1 and 2 and
    // return; the third reaches 3 and the result is true. A single false skips the count and
    // settles at once. Either way the value just received is the result.
    if (value != deciding_) {
        ++settledCount;
        if (settledCount < conditions.size()) return;
    }
    // Locked before the children are released, since that may run hooks; the member is then reset
    // before accept, so a listener can start a new evaluation.
    auto p = promise.lock();
    std::vector<std::shared_ptr<Promise<bool>>> children;
    children.swap(childPromises);
    children.clear();
    if (!p) return;
    promise.reset();
    p->accept(value);
}

void Combinator::onConditionReject(const std::exception &e)
{
    // One failing child rejects the whole evaluation, even if the others could still have decided
    // it; their promises are dropped.
    auto p = promise.lock();
    promise.reset();
    std::vector<std::shared_ptr<Promise<bool>>> children;
    children.swap(childPromises);
    if (p) p->reject(e);
}

protobuf::Condition And::serialize() const
{
    protobuf::Condition c;
    fillChildren(*c.mutable_c_and()->mutable_conditions());
    return c;
}

protobuf::Condition Or::serialize() const
{
    protobuf::Condition c;
    fillChildren(*c.mutable_c_or()->mutable_conditions());
    return c;
}

}  // namespace condition
}  // namespace evaluator
