// Tickers: every timed behaviour of the controller. A ticker has an interval in milliseconds, a
// limit of expiries (0 for endless) and a count; the ticker service arms it as a one-shot timer
// again and again. The service keeps the bookkeeping once, over a timer backend: libevent
// one-shot events in the program, virtual milliseconds in unit tests.
#pragma once

#include <cstdint>

class ticker_service;
class timer_backend;

class ev_ticker {
public:
    explicit ev_ticker(int32_t interval = 0, int32_t limit = 0) : interval(interval), limit(limit) {}
    virtual ~ev_ticker();
    ev_ticker(const ev_ticker &) = delete;
    ev_ticker &operator=(const ev_ticker &) = delete;

    // One expiry.
    virtual void on_clock() {}
    // The limit was reached (after the last on_clock).
    virtual void on_time_over() {}

    int32_t interval;
    int32_t limit;
    int32_t count = 0;

private:
    friend class ticker_service;
    friend class timer_backend;
    ticker_service *service_ = nullptr;  // the service that last armed it
    void *timer_ = nullptr;              // the backend's record of its timer
    uint64_t generation_ = 0;            // bumped by every start and stop
};

// A source of one-shot timers. When a timer comes due the backend calls service().expire().
class timer_backend {
public:
    virtual ~timer_backend() = default;
    virtual void arm(ev_ticker &t, int32_t ms) = 0;
    virtual void disarm(ev_ticker &t) = 0;
    virtual bool armed(const ev_ticker &t) const = 0;
    // Frees what the backend keeps for the ticker (the ticker is going away).
    virtual void release(ev_ticker &t) = 0;
    // Monotonic milliseconds: the one clock the controller reads for timing.
    virtual int64_t now_ms() const = 0;

    void bind(ticker_service *service) { service_ = service; }
    ticker_service *service() const { return service_; }

protected:
    static void *&slot(ev_ticker &t) { return t.timer_; }
    static void *slot(const ev_ticker &t) { return t.timer_; }

private:
    ticker_service *service_ = nullptr;
};

class ticker_service {
public:
    explicit ticker_service(timer_backend &timers);
    virtual ~ticker_service();
    ticker_service(const ticker_service &) = delete;
    ticker_service &operator=(const ticker_service &) = delete;

    // Restarts the ticker from a count of 0; an interval below 1 or a limit below 0 leaves it idle.
    void start_ticker(ev_ticker &t);
    // Removes its timer (if armed) and sets its count to 0.
    void stop_ticker(ev_ticker &t);
    bool running(const ev_ticker &t) const { return timers_.armed(t); }

    // Starts the one-second tick that calls on_tick().
    void start_tick();
    virtual void on_tick() {}

    // Called by the backend when the ticker's timer comes due.
    void expire(ev_ticker &t);
    // Called by a ticker's destructor.
    void forget(ev_ticker &t);

    int64_t now_ms() const { return timers_.now_ms(); }
    timer_backend &timers() { return timers_; }

    // An alarm is sounding; set by the status handling, cleared when any counted ticker runs out.
    bool is_alarm = false;
    // A counted ticker has just run out: true from that moment to the next timer expiry.
    bool time_is_over = false;

private:
    class tick;
    timer_backend &timers_;
    tick *tick_;
};

#include <functional>

// A ticker whose expiry runs a function (timers that belong to a larger object).
class function_ticker : public ev_ticker {
public:
    explicit function_ticker(std::function<void()> fn) : fn_(std::move(fn)) {}
    void on_clock() override { fn_(); }

private:
    std::function<void()> fn_;
};
