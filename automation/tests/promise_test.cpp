// Promise: transitions and their errors, acceptance delivered from the loop at the lowest
// priority, rejection at once, late callbacks, dropped deliveries and the release hook.
#include <ev.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "promise.h"

namespace {

// One loop pass: whatever is pending (fed deliveries included) runs.
void run_pending()
{
    // EVRUN_NOWAIT handles what is already pending and returns without blocking, so a test with no
    // events left cannot hang here.
    ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
}

TEST(Promise, AcceptDeliversOnTheLoopInOrderNeverInsideAccept)
{
    auto p = std::make_shared<Promise<int>>();
    std::vector<std::string> seen;
    p->addAcceptCb([&](const int &v) { seen.push_back("a" + std::to_string(v)); })
        ->addAcceptCb([&](const int &v) { seen.push_back("b" + std::to_string(v)); });
    p->addRejectCb([&](const std::exception &) { seen.push_back("rejected"); });
    p->accept(7);
    // Acceptance alone calls nothing. Both callbacks wait for the next loop pass and then run in
    // the order they were added.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(p->state(), PromiseState::Accepted);
    run_pending();
    EXPECT_EQ(seen, (std::vector<std::string>{"a7", "b7"}));
    run_pending();
    EXPECT_EQ(seen.size(), 2u);  // delivered once

    // The promise is already accepted and delivered, so these two can only get the retained 7.
    // They too wait for a pass and keep their order.
    p->addAcceptCb([&](const int &v) { seen.push_back("late" + std::to_string(v)); });
    p->addAcceptCb([&](const int &v) { seen.push_back("later" + std::to_string(v)); });
    EXPECT_EQ(seen.size(), 2u);
    run_pending();
    EXPECT_EQ(seen, (std::vector<std::string>{"a7", "b7", "late7", "later7"}));
}

TEST(Promise, JsonValueIsMovedOutAtItsDelivery)
{
    auto p = std::make_shared<Promise<json>>();
    // The second value starts as 1, not null, so the final null check also proves that the late
    // callback ran.
    json first, second = 1;
    p->addAcceptCb([&](const json &v) { first = v; });
    p->accept(json{{"k", 1}});
    run_pending();
    EXPECT_EQ(first, (json{{"k", 1}}));
    // The first delivery moved the value out of the promise, so a callback added afterwards is
    // still called but sees a null json. Unlike the int above, a json value can be read by one
    // delivery only.
    p->addAcceptCb([&](const json &v) { second = v; });
    run_pending();
    EXPECT_TRUE(second.is_null());
}

TEST(Promise, InvalidTransitionsNameBothStates)
{
    struct Case {
        bool first_accept, second_accept;
        const char *text;
    } cases[] = {
        {true, true, "Invalid promise transition from 1 to 1"},
        {true, false, "Invalid promise transition from 1 to 2"},
        {false, true, "Invalid promise transition from 2 to 1"},
        {false, false, "Invalid promise transition from 2 to 2"},
    };
    for (auto &c : cases) {
        Promise<bool> p;
        // Rejecting with no reject callback throws by itself, which would end the case before its
        // second transition is tried.
        p.addRejectCb([](const std::exception &) {});
        if (c.first_accept)
            p.accept(true);
        else
            p.reject(std::runtime_error("x"));
        // The refused transition must leave the state alone: a promise accepted first stays
        // Accepted even when the second call was a reject.
        PromiseState before = p.state();
        try {
            if (c.second_accept)
                p.accept(false);
            else
                p.reject(std::runtime_error("y"));
            // Reached only when the second transition did not throw.
            ADD_FAILURE() << c.text;
        } catch (const InvalidPromiseTransition &e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(p.state(), before);
    }
    run_pending();
}

TEST(Promise, RejectRunsItsCallbacksAtOnceAndNeverTheAcceptOnes)
{
    Promise<int> p;
    std::vector<std::string> seen;
    p.addAcceptCb([&](const int &) { seen.push_back("accept"); });
    p.addRejectCb([&](const std::exception &e) { seen.push_back(std::string("r1 ") + e.what()); });
    p.addRejectCb([&](const std::exception &e) { seen.push_back(std::string("r2 ") + e.what()); });
    p.reject(std::runtime_error("Timeout"));
    // Checked with no loop pass since the reject, so both callbacks must have run inside it.
    EXPECT_EQ(seen, (std::vector<std::string>{"r1 Timeout", "r2 Timeout"}));
    // A reject callback added after the rejection is not called, not even on a later pass. Accept
    // callbacks differ: added late, they still get the value.
    p.addRejectCb([&](const std::exception &) { seen.push_back("late"); });
    run_pending();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Promise, RejectWithoutCallbackThrowsAndStaysRejected)
{
    Promise<int> p;
    EXPECT_THROW(p.reject(std::runtime_error("x")), std::exception);
    // The exception does not undo the transition. A caller that catches it holds a rejected
    // promise, and a further accept or reject would be an invalid transition.
    EXPECT_EQ(p.state(), PromiseState::Rejected);
}

TEST(Promise, ThrowingAcceptCallbackIsPrintedAndTheNextStillRuns)
{
    Promise<int> p;
    bool second = false;
    p.addAcceptCb([](const int &) { throw std::runtime_error("boom"); });
    p.addAcceptCb([&](const int &) { second = true; });
    p.accept(1);
    // Capture starts just before the pass, so the text compared is what the delivery printed,
    // including the closing newline.
    testing::internal::CaptureStdout();
    run_pending();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exception occurred in lambda function: boom\n");
    EXPECT_TRUE(second);
}

TEST(Promise, DestroyedBeforeItsDeliveryDeliversNothing)
{
    bool ran = false;
    {
        // This block holds the only owner, so its end destroys the promise between the acceptance
        // and the pass that would have delivered it.
        auto p = std::make_shared<Promise<int>>();
        p->addAcceptCb([&](const int &) { ran = true; });
        p->accept(1);
    }
    run_pending();
    EXPECT_FALSE(ran);
}

TEST(Promise, CreateAcceptGivesItsValueOnTheNextPass)
{
    auto p = Promise<int>::createAccept(-10001);
    int got = 0;
    // Added after the promise was already accepted, yet still before the first pass, so it gets
    // the value there.
    p->addAcceptCb([&](const int &v) { got = v; });
    EXPECT_EQ(got, 0);
    run_pending();
    EXPECT_EQ(got, -10001);
}

TEST(Promise, CreateCallsItsReleaseHookOnceBeforeTheLastOwnerIsGone)
{
    int released = 0;
    // Declared before the promise because the hook captures it by reference. It is filled in only
    // after create has returned, before the hook can run.
    std::weak_ptr<Promise<bool>> watch;
    {
        auto p = Promise<bool>::create([&] {
            released++;
            EXPECT_FALSE(watch.lock());  // no owner left, the promise itself not yet freed
        });
        watch = p;
        // The copy keeps the promise alive through the reset below, so the hook must wait for the
        // end of the block.
        auto copy = p;
        p.reset();
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
    EXPECT_THROW(Promise<bool>::create(nullptr), std::invalid_argument);
}

// A delivery runs after the callback that accepted has returned, and after the watchers of higher
// priority pending in the same pass, even those that became pending after the acceptance.
TEST(Promise, DeliveryComesAfterHigherPriorityWork)
{
    std::vector<std::string> order;
    auto p = std::make_shared<Promise<int>>();
    p->addAcceptCb([&](const int &) { order.push_back("delivery"); });

    // This watcher is never started. Feeding it an event makes it pending without keeping the loop
    // active, so ev_run can still end.
    ev_idle other;
    ev_idle_init(&other, [](struct ev_loop *, ev_idle *w, int) {
        static_cast<std::vector<std::string> *>(w->data)->push_back("other");
    });
    other.data = &order;
    // The timer keeps the default priority 0, and -1 places this watcher between it and the
    // delivery. libev allows a priority change only while a watcher is neither active nor pending,
    // hence before the loop runs.
    ev_set_priority(&other, -1);

    struct Ctx {
        std::vector<std::string> *order;
        std::shared_ptr<Promise<int>> p;
        ev_idle *other;
    } ctx{&order, p, &other};
    ev_timer first;
    ev_timer_init(&first, [](struct ev_loop *loop, ev_timer *w, int) {
        auto *c = static_cast<Ctx *>(w->data);
        // The acceptance comes before the feed on purpose. If pending work ran in the order it was
        // queued, the delivery would come before the other watcher.
        c->p->accept(1);
        ev_feed_event(loop, c->other, EV_CUSTOM);
        c->order->push_back("timer, after accept");
    }, 0., 0.);
    first.data = &ctx;
    ev_timer_start(EV_DEFAULT_ &first);
    ev_run(EV_DEFAULT_ 0);  // ends when the timer has fired and nothing is active
    EXPECT_EQ(order, (std::vector<std::string>{"timer, after accept", "other", "delivery"}));
}

}  // namespace
