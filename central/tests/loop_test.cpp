// The client thread's loop, its message queue and its timers: capacity and order with state
// events and data mixed, ownership of posted messages, timers set again, and a loop torn down
// with handles still open.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brivel/central_base.h"
#include "brivel/event_loop.h"
#include "brivel/loop_msg_queue.h"
#include "brivel/loop_timer.h"
#include "log_capture.h"

namespace {

using brivel::CentralBase;
using brivel::EventLoop;
using brivel::LoopTimer;
using brivel::ThreadMessage;
using Queue = CentralBase::Queue;
using Event = CentralBase::MyMessage<CentralBase::event_t>;
using Data = CentralBase::MyMessage<CentralBase::peer_data_t>;
using ProfileMsg = CentralBase::MyMessage<CentralBase::profile_t>;

// Counts live instances, to see every message deleted exactly once.
struct Counted : ThreadMessage {
    // A plain int with no lock, so Counted messages are posted and deleted on the test's own
    // thread; the cross-thread test uses events and data frames instead.
    static int alive;
    Counted() { alive++; }
    ~Counted() override { alive--; }
    // Goes through the counting constructor, so a clone raises the count that its own destructor
    // lowers.
    ThreadMessage *Clone() const override { return new Counted(); }
};
int Counted::alive = 0;

// The caller hands the result to Push, which takes ownership even when it refuses the message.
ThreadMessage *NewEvent(int code)
{
    CentralBase::event_t e;
    e.code = code;
    return new Event(e);
}

// The number travels as decimal text, so DrainAll can show it as "d<n>" without parsing.
ThreadMessage *NewData(int n)
{
    CentralBase::peer_data_t d;
    d.data = std::to_string(n);
    return new Data(d);
}

// "e<code>" or "d<n>" for each message, in the order popped.
std::vector<std::string> DrainAll(Queue &q)
{
    std::vector<std::string> seen;
    std::unique_ptr<ThreadMessage> m;
    // The strings are built while m still owns the message; the "?" entry makes an unexpected type
    // fail the comparison instead of vanishing.
    while (q.Pop(m)) {
        if (auto *e = dynamic_cast<Event *>(m.get()))
            seen.push_back("e" + std::to_string(e->value().code));
        else if (auto *d = dynamic_cast<Data *>(m.get()))
            seen.push_back("d" + d->value().data);
        else
            seen.push_back("?");
    }
    return seen;
}

TEST(LoopMsgQueue, FullQueueRefusesDataButKeepsEveryStateEventInOrder)
{
    EventLoop loop;
    {
        // The inner scope destroys the queue before the loop it is attached to.
        Queue q(64);
        // With no drain callback, and the loop not run, messages pile up until the test pops them.
        q.Attach(loop, nullptr);
        std::vector<std::string> want;
        // One short of the 64 data frames allowed. The event that follows makes 64 messages, yet
        // d63 is still accepted as the 65th, which shows that a waiting event takes no room from
        // data.
        for (int i = 0; i < 63; i++) {
            ASSERT_EQ(q.Push(NewData(i)), 0);
            want.push_back("d" + std::to_string(i));
        }
        ASSERT_EQ(q.Push(NewEvent(0)), 0);  // connected, while data fills the queue
        want.push_back("e0");
        ASSERT_EQ(q.Push(NewData(63)), 0);  // the 64th data frame
        want.push_back("d63");
        size_t mark = brivel_test::LogMark();
        EXPECT_EQ(q.Push(NewData(64)), brivel::LOOPQ_FULL);
        // Confirms a zero baseline, so the same check after the refused Counted can only pass if
        // that message was deleted.
        EXPECT_EQ(Counted::alive, 0);
        EXPECT_EQ(q.Push(new Counted()), brivel::LOOPQ_FULL);
        EXPECT_EQ(Counted::alive, 0) << "a refused message is deleted";
        ASSERT_EQ(q.Push(NewEvent(1)), 0);  // runtime lost, past the capacity
        want.push_back("e1");
        ASSERT_EQ(q.Push(NewEvent(2)), 0);  // disconnected
        want.push_back("e2");
        ProfileMsg *profile = new ProfileMsg(CentralBase::profile_t());
        EXPECT_EQ(q.Push(profile), brivel::LOOPQ_FULL) << "a discovery result counts against the capacity";
        std::string log = brivel_test::LogSince(mark);
        // One line for each refusal: data frame 64, the Counted message and the profile. The
        // accepted events add none.
        EXPECT_EQ(brivel_test::Count(log, "[warn] [app]msg buff invalid -2"), 3u) << log;
        EXPECT_EQ(q.size(), 67u);  // 64 data frames and 3 events

        // One pop makes room for one data frame again.
        std::unique_ptr<ThreadMessage> first;
        ASSERT_TRUE(q.Pop(first));
        // The popped message is d0, a data frame, so its place goes to d100 and the queue is full
        // again for d101. What remains is d1 to d62, e0, d63, e1, e2, d100.
        want.erase(want.begin());
        ASSERT_EQ(q.Push(NewData(100)), 0);
        want.push_back("d100");
        EXPECT_EQ(q.Push(NewData(101)), brivel::LOOPQ_FULL);
        EXPECT_EQ(DrainAll(q), want);
    }
}

TEST(LoopMsgQueue, UnattachedRefusesAndDestructionDeletesEachMessageOnce)
{
    EventLoop loop;
    {
        // Room for four, while at most three are queued, so the refusal after Detach cannot come
        // from a full queue.
        Queue q(4);
        size_t mark = brivel_test::LogMark();
        EXPECT_EQ(q.Push(new Counted()), brivel::LOOPQ_NOT_ATTACHED);
        // Even an event, which gets past a full queue, is turned away here.
        EXPECT_EQ(q.Push(NewEvent(0)), brivel::LOOPQ_NOT_ATTACHED) << "nothing gets into an unattached queue";
        EXPECT_EQ(Counted::alive, 0);
        EXPECT_EQ(brivel_test::Count(brivel_test::LogSince(mark), "msg buff invalid -1"), 2u);
        q.Attach(loop, nullptr);
        for (int i = 0; i < 3; i++) ASSERT_EQ(q.Push(new Counted()), 0);
        EXPECT_EQ(Counted::alive, 3);
        q.Detach();
        EXPECT_EQ(q.Push(new Counted()), brivel::LOOPQ_NOT_ATTACHED) << "detached";
        // Still three: Detach leaves the queued messages in place, and only the newly refused one
        // was deleted. The queue's destructor deletes the three at the end of the scope.
        EXPECT_EQ(Counted::alive, 3);
    }
    EXPECT_EQ(Counted::alive, 0);
}

// Posters on other threads while the loop drains: everything each thread posted arrives, in that
// thread's order, and the loop ends on the stop event.
TEST(LoopMsgQueue, CrossThreadPostsArriveInOrder)
{
    EventLoop loop;
    // A code packs thread and position as t * 2000 + i, so 4500 is message 500 of thread 2.
    const int threads = 4, per_thread = 2000;
    // Filled only by the drain callback inside uv_run and read after the loop has ended, so it
    // needs no lock.
    std::vector<std::vector<int>> seen(threads);
    {
        Queue q(64);
        q.Attach(loop, [&](Queue &queue) {
            std::unique_ptr<ThreadMessage> m;
            while (queue.Pop(m)) {
                auto *e = dynamic_cast<Event *>(m.get());
                if (e == nullptr) continue;  // a data frame
                // Must be tested before the index below: -1 / 2000 is 0 and -1 % 2000 is -1, so
                // the stop event would be recorded as a message of thread 0.
                if (e->value().code < 0) {
                    uv_stop(loop.loop());
                    return;
                }
                seen[e->value().code / per_thread].push_back(e->value().code % per_thread);
            }
        });
        std::atomic<int> done {0};
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; t++)
            posters.emplace_back([&, t] {
                for (int i = 0; i < per_thread; i++) {
                    // Data frames may be refused when the loop falls behind; events never are.
                    q.Push(NewData(i));
                    EXPECT_EQ(q.Push(NewEvent(t * per_thread + i)), 0);
                }
                // Each thread counts itself after its last event, and the atomic increment gives 4
                // to exactly one of them. The stop event is therefore posted behind every other
                // event.
                if (++done == threads) q.Push(NewEvent(-1));
            });
        uv_run(loop.loop(), UV_RUN_DEFAULT);
        // The posters use q and done by reference, so they are joined before either goes out of
        // scope.
        for (std::thread &p : posters) p.join();
    }
    for (int t = 0; t < threads; t++) {
        // The size is asserted first because the loop below indexes up to per_thread.
        ASSERT_EQ(seen[t].size(), size_t(per_thread)) << t;
        for (int i = 0; i < per_thread; i++) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(LoopTimer, SetAgainWhileRunningTakesEffectAtTheNextStart)
{
    EventLoop loop;
    int old_fired = 0, new_fired = 0;
    {
        // A timer that was not bound to a loop accepts Start and Stop and stays inactive.
        LoopTimer never_set;
        never_set.Start();
        never_set.Stop();
        EXPECT_FALSE(never_set.active());

        LoopTimer t;
        // A minute's delay: if this first setting survived the second Set, the run below would
        // wait for it and old_fired would become 1.
        t.Set(loop, [&](LoopTimer &) { old_fired++; }, 60000, 0);
        t.Stop();  // bound and not running: harmless
        t.Start();
        EXPECT_TRUE(t.active());
        t.Set(loop, [&](LoopTimer &) { new_fired++; }, 1, 0);
        t.Start();
        // Returns by itself once the one-shot timer has fired, as no active handle is left.
        uv_run(loop.loop(), UV_RUN_DEFAULT);
        EXPECT_EQ(old_fired, 0);
        EXPECT_EQ(new_fired, 1);
        EXPECT_FALSE(t.active());

        // A repeating timer whose callback sets itself again (to a new callback that stops it).
        int first = 0, second = 0;
        t.Set(loop,
              [&](LoopTimer &self) {
                  first++;
                  // No Start follows, yet second is expected to reach 1: the repeating timer's
                  // next tick calls the new callback. Set is the last statement here, so the
                  // replaced callback uses none of its captures afterwards.
                  self.Set(loop,
                           [&](LoopTimer &again) {
                               second++;
                               // The repeat of 1 ms would otherwise keep uv_run from returning.
                               again.Stop();
                           },
                           1, 0);
              },
              1, 1);
        t.Start();
        uv_run(loop.loop(), UV_RUN_DEFAULT);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
    }
}

TEST(EventLoop, DestroyedWithHandlesOpenClosesEach)
{
    // Declared outside the scope because libuv works on the caller's memory until a handle is
    // closed, and the checks at the end read the handles after the loop is gone.
    uv_timer_t timer;
    uv_idle_t idle;
    uv_async_t async;
    size_t mark = brivel_test::LogMark();
    {
        EventLoop loop;
        uv_timer_init(loop.loop(), &timer);
        uv_timer_start(&timer, [](uv_timer_t *) {}, 60000, 0);
        // Initialised but not started: the loop's teardown has to find inactive handles too, hence
        // three "walk" lines for one running timer.
        uv_idle_init(loop.loop(), &idle);
        uv_async_init(loop.loop(), &async, nullptr);
    }
    std::string log = brivel_test::LogSince(mark);
    EXPECT_EQ(brivel_test::Count(log, "[warn] [app]walk"), 3u) << log;
    EXPECT_NE(log.find("~EventLoop"), std::string::npos);
    EXPECT_TRUE(uv_is_closing(reinterpret_cast<uv_handle_t *>(&timer)));
    EXPECT_TRUE(uv_is_closing(reinterpret_cast<uv_handle_t *>(&async)));
}

// A role: the base detaches its queue and deletes what is left in it.
struct TestRole : CentralBase {
    explicit TestRole(const profile_t &p) : CentralBase(64, p) {}
    int Run() override { return 0; }
    void Stop(int) override {}
};

TEST(CentralBase, ConstructionLogsTheProfileAndDestructionDeletesQueuedMessages)
{
    CentralBase::profile_t p;
    p.role = 3;
    p.fixed = 1;
    p.online = 1;
    p.rssi = -5;
    p.did = 77;
    size_t mark = brivel_test::LogMark();
    {
        TestRole role(p);
        // An unattached queue refuses messages, so this comes before the posts.
        role.queue().Attach(role.loop(), nullptr);
        EXPECT_EQ(role.Post(new Counted()), 0);
        EXPECT_EQ(role.Post(new Counted()), 0);
        EXPECT_EQ(role.profile().did, 77u);
    }
    // Nothing popped the two messages, so only the role's destruction can have deleted them.
    EXPECT_EQ(Counted::alive, 0);
    std::string log = brivel_test::LogSince(mark);
    // The fields the test leaves unset, group, priority and link, are logged as 0.
    EXPECT_NE(log.find("online:1 fixed:1 did:77 group:0 priority:0 role:3 link:0 rssi:-5"), std::string::npos) << log;
    EXPECT_NE(log.find("[info] [app]update profile: 3,0,-5,1"), std::string::npos) << log;
    EXPECT_NE(log.find("~CentralBase"), std::string::npos);
}

}  // namespace
