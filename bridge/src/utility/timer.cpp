#include "utility/timer.h"

#include <errno.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <vector>

#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "utility/Timer"

namespace velk {

TimerMgr* TimerMgr::get_instance()
{
    static TimerMgr* instance = [] {
        auto* mgr = new TimerMgr();  // lives until the process ends, as its threads do
        mgr->start_threads();
        return mgr;
    }();
    return instance;
}

void TimerMgr::start_threads()
{
    std::thread([this] {
        VLOG(VLOG_INFO, "+++++ thread  [_total_runing_time_thread] pid: %ld", static_cast<long>(syscall(SYS_gettid)));
        for (;;) {
            velk_sleep(100);
            clock_step();
        }
    }).detach();
    velk_sleep(100);
    std::thread([this] {
        VLOG(VLOG_INFO, "+++++ thread  [_total_runing_time_thread] pid: %ld", static_cast<long>(syscall(SYS_gettid)));
        for (;;) {
            velk_sleep(100);
            heartbeat();
        }
    }).detach();
}

uint32_t TimerMgr::delay_shot(uint32_t seconds, Callback callback)
{
    std::unique_lock<std::mutex> lock(table_mutex_);
    uint32_t id = ++last_id_;
    if (seconds == 0) {
        lock.unlock();
        run_callback(id, callback);
        return id;
    }
    auto item = std::make_shared<TimerItem>();
    item->callback = std::move(callback);
    item->delay = seconds;
    item->start = get_total_running_time();
    item->active = true;
    table_.emplace(id, std::move(item));
    return id;
}

bool TimerMgr::remove(uint32_t id)
{
    if (id == 0) return false;
    std::shared_ptr<TimerItem> doomed;  // its callback is destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        auto it = table_.find(id);
        if (it != table_.end()) {
            doomed = std::move(it->second);
            table_.erase(it);
        }
    }
    return true;
}

int32_t TimerMgr::get_total_running_time()
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return running_seconds_;
}

void TimerMgr::clock_step()
{
    ++steps_;
    if (steps_ % 10 != 0) return;
    std::lock_guard<std::mutex> lock(clock_mutex_);
    // Wraps like the device's 32-bit counter; due times compare by difference.
    running_seconds_ = static_cast<int32_t>(static_cast<uint32_t>(running_seconds_) + 1u);
}

size_t TimerMgr::size()
{
    std::lock_guard<std::mutex> lock(table_mutex_);
    return table_.size();
}

bool TimerMgr::is_pending(uint32_t id)
{
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = table_.find(id);
    return it != table_.end() && it->second->active;
}

void TimerMgr::heartbeat()
{
    std::vector<std::pair<uint32_t, std::shared_ptr<TimerItem>>> due;
    std::vector<std::shared_ptr<TimerItem>> fired;  // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        int32_t now = get_total_running_time();
        for (auto it = table_.begin(); it != table_.end();) {
            if (!it->second->active) {
                fired.push_back(std::move(it->second));
                it = table_.erase(it);
                continue;
            }
            int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(it->second->start));
            if (elapsed >= 0 && static_cast<uint32_t>(elapsed) >= it->second->delay) due.emplace_back(it->first, it->second);
            ++it;
        }
    }
    for (auto& entry : due) {
        {
            // Fire only an entry that is still in the table and still active; once marked fired
            // here, a remove from another thread can no longer stop this call.
            std::lock_guard<std::mutex> lock(table_mutex_);
            auto it = table_.find(entry.first);
            if (it == table_.end() || it->second != entry.second || !entry.second->active) continue;
            entry.second->active = false;
        }
        run_callback(entry.first, entry.second->callback);
    }
}

void TimerMgr::run_callback(uint32_t id, const Callback& callback)
{
    if (!callback) return;
    try {
        callback(id);
    } catch (const std::exception& e) {
        VLOG_FN("elapsed", VLOG_ERROR, "Exception: %s", e.what());
    }
}

void velk_sleep(unsigned ms)
{
    timeval left{};
    left.tv_sec = ms / 1000;
    left.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    // Linux select leaves the time not yet waited in its time-out argument.
    while (select(0, nullptr, nullptr, nullptr, &left) < 0 && errno == EINTR) {
    }
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
