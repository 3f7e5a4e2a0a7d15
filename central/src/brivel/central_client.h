// The client of the primary: on the client thread it finds the primary gateway of its group,
// connects to it and keeps the link, driven only by the messages the link posts into the central's
// queue and by its three timers. Run returns an exit reason; the role's owner decides what next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brivel/central_base.h"
#include "brivel/link_client.h"
#include "brivel/log.h"
#include "brivel/loop_timer.h"

namespace brivel {

class MessageMips {
 public:
    struct gw_status_t {
        uint64_t did = 0;
        int32_t status = 0;
    };
};

class CentralClientCallback {
 public:
    virtual ~CentralClientCallback() = default;
    virtual void OnConnected(const CentralBase::profile_t &primary) = 0;
    // true: look for a primary again; false: end the client.
    virtual bool OnDisconnected() = 0;
    virtual void OnDataIn(const CentralBase::peer_data_t &frame) = 0;
    virtual void OnGwStatusChange(const MessageMips::gw_status_t &status) = 0;
};

enum ClientState {
    CLIENT_DISCOVERING = 0,
    CLIENT_CONNECTING = 1,
    CLIENT_CONNECTED = 2,
    CLIENT_STOPPED = 3,
};

enum ClientExitReason {
    EXIT_RUNTIME_LOST = 0,  // also: a third discovery cycle in a row was refused
    EXIT_GIVEN_UP = 1,      // the user asked to end, or a discovery cycle timed out outside role 3
    EXIT_STOPPED = 2,       // Stop(1)
};

constexpr int32_t ROLE_PRIMARY = 1;
constexpr int32_t ROLE_LIMITED = 3;

// The client's times, in milliseconds; tests shorten them.
struct CentralTimings {
    uint32_t start_ms = 100;          // first discovery after Run
    uint32_t jitter_ms = 200;         // 0 .. jitter-1 added to every delayed discovery
    uint32_t discovery_ms = 15000;    // one discovery cycle
    uint32_t connect_ms = 30000;      // one connect attempt
    uint32_t error_retry_ms = 3000;   // after a discovery error
    uint32_t rejected_step_ms = 5000;  // n-th rejection in a row waits n steps...
    uint32_t rejected_cap_ms = 300000;  // ...and from the eleventh on this long
    uint32_t idle_rescan_ms = 60000;  // after a cycle without a primary, role 3
    uint32_t end_pause_ms = 1000;     // between stopping discovery and destroying the link
};

class CentralClient {
 public:
    static constexpr int MAX_CYCLES = 2;        // cycles without a reset before the client gives up
    static constexpr int REJECTED_STEPS = 10;

    // The link is made on the central unless one is given.
    CentralClient(CentralBase *central, CentralClientCallback *callback, std::unique_ptr<PrimaryLink> link = nullptr);
    ~CentralClient();
    CentralClient(const CentralClient &) = delete;
    CentralClient &operator=(const CentralClient &) = delete;

    int Run(const int32_t &role);
    // From any thread; ends Run at once whatever it is doing. Reason 1 makes Run return 2.
    void Stop(int reason);

    // Loop-thread operations.
    void start_discovery_primary(uint32_t delay_ms);
    void connect_primary(const PrimaryLink::conn_params_t &params);
    // Non-zero when the loop must end.
    int consume_async_message();
    // The timers' handlers, also for tests that drive the clock themselves.
    void on_delay_expired();
    void on_discovery_timeout();
    void on_connect_timeout();

    PrimaryLink &link() { return *link_; }
    int state() const { return state_.load(); }
    int exit_reason() const { return exit_reason_.load(); }
    int attempts() const { return attempts_; }
    int backoff() const { return backoff_; }
    const CentralBase::profile_t &candidate() const { return candidate_; }
    LoopTimer &delay_timer() { return delay_timer_; }
    LoopTimer &discovery_timer() { return discovery_timer_; }
    LoopTimer &connect_timer() { return connect_timer_; }
    CentralTimings &timings() { return timings_; }
    // For driven tests that set the role without running.
    void set_role(int32_t role) { role_ = role; }

 private:
    void Dispatch(const ThreadMessage &message, bool &end);
    void EndLoop(int exit_reason);
    bool PauseUnlessStopped(uint32_t ms);

    CentralBase *central_;
    CentralClientCallback *callback_;
    std::unique_ptr<PrimaryLink> link_;
    EventLoop *loop_;
    LoopTimer delay_timer_;
    LoopTimer discovery_timer_;
    LoopTimer connect_timer_;
    std::atomic<int> state_{CLIENT_DISCOVERING};
    std::atomic<int> exit_reason_{EXIT_RUNTIME_LOST};
    int32_t role_ = 0;
    CentralBase::profile_t candidate_;
    int attempts_ = 0;
    int backoff_ = 0;
    // The discovery cycle's lines, written once and then counted while no primary is found.
    LogRepeat later_line_{&Log::info, "start discovery later"};
    LogRepeat started_line_{&Log::info, "start discovery primary..."};
    LogRepeat timeout_line_{&Log::warn, "discovery primary timeout"};
    CentralTimings timings_;
    std::atomic<bool> stop_requested_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
};

}  // namespace brivel
