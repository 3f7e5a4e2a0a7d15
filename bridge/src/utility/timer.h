// TimerMgr: runs a callback once, a whole number of seconds after it was asked for, on the
// manager's dispatch thread. Time is the manager's own running-seconds counter (one step per
// 100 ms sleep, one second per ten steps), so setting the system clock never moves a timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velk {

class TimerMgr {
public:
    using Callback = std::function<void(uint32_t id)>;

    // The process's manager; the first call starts its clock and dispatch threads.
    static TimerMgr* get_instance();

    // A manager without threads: the caller drives clock_step() and heartbeat() (unit tests).
    TimerMgr() = default;
    TimerMgr(const TimerMgr&) = delete;
    TimerMgr& operator=(const TimerMgr&) = delete;

    // seconds > 0: an entry due once the counter has advanced by seconds; returns its id.
    // seconds == 0: the callback runs at once on the caller's thread with the new id; no entry.
    // Ids start at 1 and are never reused.
    uint32_t delay_shot(uint32_t seconds, Callback callback);
    // Id 0: false. Otherwise the entry, if still there, is dropped and never fires; true.
    bool remove(uint32_t id);
    int32_t get_total_running_time();

    // One step of the clock thread: every tenth step adds a second.
    void clock_step();
    // One dispatch tick: erase fired entries, then run every due entry by ascending id with no
    // lock held, skipping those removed or fired meanwhile.
    void heartbeat();

    size_t size();  // entries in the table, fired ones included until the next tick
    bool is_pending(uint32_t id);  // in the table and not yet fired

private:
    struct TimerItem {
        Callback callback;
        uint32_t delay;
        int32_t start;
        bool active;  // guarded by the table lock
    };

    void run_callback(uint32_t id, const Callback& callback);
    void start_threads();

    std::mutex table_mutex_;  // taken before clock_mutex_ where both are held
    std::map<uint32_t, std::shared_ptr<TimerItem>> table_;
    uint32_t last_id_ = 0;

    std::mutex clock_mutex_;
    int32_t running_seconds_ = 0;
    uint32_t steps_ = 0;  // touched by the clock thread only
};

// Sleeps for ms milliseconds; a signal does not cut the wait short.
void velk_sleep(unsigned ms);

}  // namespace velk
