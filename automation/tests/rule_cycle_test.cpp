// The run cycle of a rule: trigger, condition, all actions at once, finish; interrupts, user
// triggers beside a pending condition, rejections before and after acceptances, an empty action
// list, a deactivated rule, activation errors, and freeing of abandoned promises.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "rule_parts_fixture.h"
#include "test_parts.h"

namespace {

using evaluator::Rule;
using rule_parts::ManualAction;
using rule_parts::ManualCondition;
using rule_parts::pass;

// Drives a rule by hand through its run cycle and checks the state, the promises and the log it
// leaves behind. The harness gives the rule a user event, a condition and actions whose promises
// the test settles itself, so a run stands still at a step until the test moves it on. An accepted
// result reaches the rule when pass() turns the event loop, while a rejection acts at once, and
// several step orders below depend on that difference. The raw pointers only observe parts the
// rule owns, so they must not outlive it. Tests that need other parts build their Rule directly.
struct Harness {
    std::unique_ptr<Rule> rule = std::make_unique<Rule>(test_parts::env(), 42ULL);
    ManualCondition *condition = nullptr;
    std::vector<ManualAction *> actions;

    explicit Harness(int action_count, bool keep = false)
    {
        rule_parts::noOfflineLog();
        rule->addEvent(std::make_unique<evaluator::event::User>(*rule, "k1"));
        auto c = std::make_unique<ManualCondition>(*rule);
        condition = c.get();
        rule->setCondition(std::move(c));
        // Ids start at 10, so the first two actions are logged as "id 10" and "id 11", which the
        // first case looks for.
        for (int i = 0; i < action_count; ++i) {
            auto a = std::make_unique<ManualAction>(*rule, 10 + i, keep);
            actions.push_back(a.get());
            rule->addAction(std::move(a));
        }
        // Activation comes last: a rule without an event refuses it, and a second call throws, so
        // a test must not activate a harness rule again.
        rule->activate();
    }
    // The index counts evaluations, not conditions: 0 is the promise of the first eval(). at()
    // throws if that evaluation has not happened, and lock() gives null once the rule has dropped
    // the promise, so call this only while the promise is pending.
    std::shared_ptr<Promise<bool>> conditionPromise(size_t i = 0) { return condition->handed.at(i).lock(); }
    std::shared_ptr<Promise<int>> actionPromise(size_t a, size_t i = 0) { return actions.at(a)->handed.at(i).lock(); }
};

// Returns what fn printed, stdout first and stderr after it, so the result tells nothing about the
// order of lines across the two streams. Calls must not be nested, since gtest allows one capture
// per stream at a time.
std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    return out;
}

TEST(RuleCycle, StatesThroughOneRun)
{
    struct Case {
        const char *name;
        int actions;
        std::function<void(Harness &)> steps;
        Rule::Status status;
        std::vector<std::string> lines;  // each must appear in the captured output
    };
    std::vector<Case> cases = {
        {"condition true, all actions accepted", 2,
         [](Harness &h) {
             // The second argument picks the path: true evaluates the condition first, while
             // false, used with the user key, goes straight to the actions.
             h.rule->trigger("d-event.x", true);
             EXPECT_EQ(h.rule->status(), Rule::EVAL_CONDITION);
             h.conditionPromise()->accept(true);
             EXPECT_EQ(h.rule->status(), Rule::EVAL_CONDITION);  // delivered from the loop
             pass();
             EXPECT_EQ(h.rule->status(), Rule::EVAL_ACTION);
             h.actionPromise(0)->accept(0);
             // A negative code is still an acceptance: the run finishes and the rule waits for its
             // next trigger, just as with 0.
             h.actionPromise(1)->accept(-3);
             pass();
         },
         Rule::WAIT_TRIGGER, {"debug Rule-42: trigger", "excute action: id 10", "excute action: id 11"}},
        {"condition false", 1,
         [](Harness &h) {
             h.rule->trigger("d-event.x", true);
             h.conditionPromise()->accept(false);
             pass();
         },
         Rule::WAIT_TRIGGER, {"stop. The condition does not fulfilled."}},
        {"condition rejected", 1,
         [](Harness &h) {
             h.rule->trigger("d-event.x", true);
             // No pass() follows, because the rejection reaches the rule inside reject() and the
             // status is checked right after the steps.
             h.conditionPromise()->reject(std::runtime_error("broken"));
         },
         Rule::WAIT_TRIGGER, {"warn Rule-42: eval condition: broken"}},
        {"second trigger interrupts a pending condition", 1,
         [](Harness &h) {
             h.rule->trigger("d-event.x", true);
             h.rule->trigger("d-event.y", true);
             EXPECT_TRUE(h.condition->handed.at(0).expired());  // abandoned, never delivered
             ASSERT_EQ(h.condition->handed.size(), 2u);
             EXPECT_EQ(h.rule->triggerKey(), "d-event.y");
         },
         Rule::EVAL_CONDITION, {"warn Rule-42: Interrupted"}},
        {"user trigger while a condition is pending", 1,
         [](Harness &h) {
             h.rule->trigger("d-event.x", true);
             // The user trigger runs the actions without asking the condition, so the action has
             // handed out its promise by the time trigger() returns, with no turn of the loop.
             h.rule->trigger("k1", false);
             EXPECT_FALSE(h.condition->handed.at(0).expired());  // left pending
             EXPECT_EQ(h.actions[0]->handed.size(), 1u);
         },
         Rule::EVAL_ACTION, {"triggerSrc: user  triggerKey: k1  downKey: k1"}},
        {"user trigger with an unknown key", 1, [](Harness &h) { h.rule->trigger("other", false); }, Rule::WAIT_TRIGGER,
         {"warn Rule-42: not found User Event, or unsupport trigger key"}},
        {"rejection before any acceptance", 3,
         [](Harness &h) {
             // With no result recorded yet, the rejection is logged but the status stays at
             // EVAL_ACTION. Compare the next case, where two recorded results bring the rule back
             // to WAIT_TRIGGER.
             h.rule->trigger("k1", false);
             h.actionPromise(1)->reject(std::runtime_error("no answer"));
         },
         Rule::EVAL_ACTION, {"eval action: no answer", "error Rule-42: action_results_.empty 1 and will not upload log."}},
        {"rejection after acceptances", 3,
         [](Harness &h) {
             h.rule->trigger("k1", false);
             h.actionPromise(0)->accept(0);
             h.actionPromise(1)->accept(0);
             // Delivers the two acceptances before the rejection. Without this turn of the loop
             // the rejection would overtake them and find no results, which is the situation of
             // the previous case.
             pass();
             h.actionPromise(2)->reject(std::runtime_error("late failure"));
         },
         Rule::WAIT_TRIGGER, {"eval action: late failure"}},
        {"empty action list", 0, [](Harness &h) { h.rule->trigger("k1", false); }, Rule::EVAL_ACTION,
         {"warn Rule-42: Empty action list", "action_results_.empty 1 and will not upload log."}},
    };
    for (auto &c : cases) {
        // A new rule per case keeps one case's state out of the next. It is built outside the
        // capture, so output of the activation does not count towards the expected lines.
        Harness h(c.actions);
        std::string out = captured([&] { c.steps(h); });
        EXPECT_EQ(h.rule->status(), c.status) << c.name << "\n" << out;
        for (const auto &line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << c.name << ": " << line << "\n" << out;
    }
}

// Behind a combinator, which hands out one promise while its evaluation runs, the interrupted
// evaluation ends as well: the second trigger asks the condition afresh.
TEST(RuleCycle, SecondTriggerBehindACombinatorEvaluatesAfresh)
{
    rule_parts::noOfflineLog();
    Rule rule(test_parts::env(), 43ULL);
    rule.addEvent(std::make_unique<evaluator::event::User>(rule, "k1"));
    auto c = std::make_unique<ManualCondition>(rule);
    // Taken before the moves below: ownership passes from c to the vector, then to the And and
    // with it to the rule, and the child stays reachable only through this pointer.
    ManualCondition *child = c.get();
    std::vector<std::unique_ptr<evaluator::condition::Condition>> children;
    children.push_back(std::move(c));
    rule.setCondition(std::make_unique<evaluator::condition::And>(rule, std::move(children)));
    rule.activate();
    captured([&] {
        rule.trigger("d-event.x", true);
        rule.trigger("d-event.y", true);
    });
    // Asserted rather than expected, since the next line indexes into the list. Two entries mean
    // the second trigger made the And evaluate its child again instead of waiting for the first
    // answer.
    ASSERT_EQ(child->handed.size(), 2u);
    EXPECT_TRUE(child->handed[0].expired());
    EXPECT_EQ(rule.status(), Rule::EVAL_CONDITION);
}

TEST(RuleCycle, DeactivatedRuleReportsNothingForALateResult)
{
    Harness h(1, true);  // the action keeps its promise alive, as a non-device action may
    h.rule->trigger("k1", false);
    // A strong reference, so the promise outlives deactivate() and can still be accepted. A
    // promise held only weakly could be gone by then, and there would be no late result to test.
    auto late = h.actions[0]->kept.at(0);
    std::string out = captured([&] {
        h.rule->deactivate();
        // Accepting only queues the result. The pass() that follows delivers it to a rule that is
        // no longer active, which logs the error expected below instead of uploading.
        late->accept(0);
        pass();
    });
    EXPECT_FALSE(h.rule->active());
    EXPECT_NE(out.find("error Rule-42: this rule has been removed just now and will not upload log."), std::string::npos)
        << out;
}

TEST(RuleCycle, AbandonedActionPromisesAreFreed)
{
    Harness h(2);
    h.rule->trigger("k1", false);
    // Shows that the rule itself keeps the promises of a running action alive, as the fixture
    // holds them weakly here. Without this check the expired() tests below could pass for a
    // promise that was dropped from the start.
    ASSERT_FALSE(h.actions[0]->handed.at(0).expired());
    captured([&] { h.rule->trigger("k1", false); });  // the new run stops the old one
    EXPECT_TRUE(h.actions[0]->handed.at(0).expired());
    EXPECT_TRUE(h.actions[1]->handed.at(0).expired());
    // The two pending promises belong to the second run; those of the first are no longer counted.
    EXPECT_EQ(h.rule->pendingActionPromises(), 2u);
    // This trigger takes the condition path, so no new actions start and the count drops to 0.
    // Index 1 below is the promise of the second run.
    captured([&] { h.rule->trigger("x", true); });  // an interrupt stops them too
    EXPECT_TRUE(h.actions[0]->handed.at(1).expired());
    EXPECT_EQ(h.rule->pendingActionPromises(), 0u);
}

TEST(RuleCycle, TheNextRunStopsTheUploadTimerOfAFramedReport)
{
    rule_parts::noOfflineLog();
    Rule rule(test_parts::env(), 61ULL);
    rule.addEvent(std::make_unique<evaluator::event::User>(rule, "k"));
    rule.setCondition(std::make_unique<evaluator::condition::True>(rule));
    for (int i = 1; i <= 40; ++i) rule.addAction(std::make_unique<evaluator::action::UnitTestSignal>(rule, i, 0));
    // The 41st action holds the run open: the first pass() delivers the 40 signal results, and the
    // run ends only when the test accepts this one.
    auto pending = std::make_unique<ManualAction>(rule, 99);
    ManualAction *manual = pending.get();
    rule.addAction(std::move(pending));
    rule.activate();
    captured([&] {
        rule.trigger("k", false);
        pass();
        manual->handed.at(0).lock()->accept(0);
        pass();
    });
    // 41 results do not fit one request: the report went out in frames, bounded by the timer.
    EXPECT_EQ(rule.status(), Rule::WAIT_TRIGGER);
    // More than one pending upload shows that the report was split; the frames stay pending
    // because nothing answers them here.
    EXPECT_GT(rule.pendingUploads(), 1u);
    EXPECT_TRUE(rule.uploadTimerActive());
    captured([&] { rule.trigger("k", false); });
    // The new run owns the rule now: the old report's timer can no longer stop its actions.
    EXPECT_FALSE(rule.uploadTimerActive());
    EXPECT_EQ(rule.pendingUploads(), 0u);
    EXPECT_EQ(rule.status(), Rule::EVAL_ACTION);
    // No loop turn has followed the second trigger, so the 40 signals count as pending too, along
    // with the manual action.
    EXPECT_EQ(rule.pendingActionPromises(), 41u);
}

// A rule of more than 20 actions is named in the record's many-actions table when it reports a
// run; with 20 it leaves the table.
TEST(RuleCycle, ManyActionsTableHoldsRulesOfMoreThanTwenty)
{
    rule_parts::noOfflineLog();
    auto &counts = test_parts::record().rule_counts_;
    // The order matters: the run with 21 actions puts rule 62 into the table, so the run with 20
    // under the same id has an entry to remove. With 20 first, its check would pass on a table
    // that never held the rule.
    for (int n : {21, 20}) {
        Rule rule(test_parts::env(), 62ULL);
        rule.addEvent(std::make_unique<evaluator::event::User>(rule, "k"));
        rule.setCondition(std::make_unique<evaluator::condition::True>(rule));
        for (int i = 1; i <= n; ++i) rule.addAction(std::make_unique<evaluator::action::UnitTestSignal>(rule, i, 0));
        rule.activate();
        captured([&] {
            rule.trigger("k", false);
            pass();
        });
        EXPECT_EQ(rule.status(), Rule::WAIT_TRIGGER) << n;
        if (n == 21) {
            // count() comes before the subscript because operator[] would insert a missing key and
            // hide its absence.
            EXPECT_EQ(counts.count(62), 1u);
            EXPECT_EQ(counts[62], 21u);
        } else {
            EXPECT_EQ(counts.count(62), 0u);
        }
    }
}

TEST(RuleCycle, ActivationErrorsAndStatusNames)
{
    // A rule without any event is refused at activation.
    Rule bare(test_parts::env(), 7ULL);
    try {
        bare.activate();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Missing trigger");
    }
    Harness h(0);
    try {
        // The harness has already activated this rule, so the second call throws, and the message
        // gives the current state as a number, 1. That the harness was built at all shows that an
        // empty action list does not prevent activation.
        h.rule->activate();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Trying to activate rule in 1 state");
    }
    // A number that matches no state gives a fallback name instead of failing.
    EXPECT_EQ(Rule::getRuleStatus(7), "Unknown");
    EXPECT_EQ(Rule::getRuleStatus(3), "EVAL_ACTION");
    // No time-range questions answered by a tree that has no range.
    EXPECT_FALSE(h.rule->hasRealTimeRange());
    EXPECT_FALSE(h.rule->isRealTimeRangeDefaultTimespan());
    EXPECT_FALSE(h.rule->isTimespanFulfilled());
}

TEST(RuleCycle, ExceptionInsideATriggerIsCaughtAndInterrupts)
{
    // A rejection inside execute(), before the rule has a reject callback, raises in the
    // rejecting code; the rule logs it and interrupts.
    struct Throwing : evaluator::action::Action {
        using Action::Action;
        evaluator::protobuf::Action serialize() const override { return {}; }
        std::shared_ptr<Promise<int>> execute() override
        {
            auto p = std::make_shared<Promise<int>>();
            // Rejected before execute() returns, so the rule has had no chance to attach a
            // callback, and reject() throws out of execute() into the running trigger.
            p->reject(std::runtime_error("no callback"));
            return p;
        }
    };
    Rule rule(test_parts::env(), 5ULL);
    rule.addEvent(std::make_unique<evaluator::event::User>(rule, "k"));
    rule.setCondition(std::make_unique<evaluator::condition::True>(rule));
    rule.addAction(std::make_unique<Throwing>(rule, 1));
    rule.activate();
    // trigger() returns normally because the rule catches the exception itself. The logged text is
    // "std::exception", so a search for the rejection's own message, "no callback", would not
    // match that line.
    std::string out = captured([&] { rule.trigger("k", false); });
    EXPECT_NE(out.find("error Rule-5: exception: std::exception, trigger: k"), std::string::npos) << out;
    EXPECT_NE(out.find("finsh handle exception, will invoke Rule::interrupt()"), std::string::npos) << out;
    EXPECT_EQ(rule.status(), Rule::WAIT_TRIGGER);
}

TEST(RuleCycle, EventEmitCarriesItsSourceAsTheTriggerKey)
{
    struct Plain : evaluator::event::Event {
        using Event::Event;
        evaluator::protobuf::Event serialize() const override { return {}; }
    };
    Harness h(1);
    // Plain is not added to the rule; it only refers to it, and that is enough for emit() to start
    // a run. The run waits at the condition, so an emitted event takes the path of trigger(key,
    // true).
    Plain plain(*h.rule);
    captured([&] { plain.emit(); });
    EXPECT_EQ(h.rule->triggerKey(), "EventBase");
    EXPECT_EQ(h.rule->status(), Rule::EVAL_CONDITION);
}

}  // namespace
