/*
 * Runs the client side of the central link as a state machine on the CentralBase event loop. Found
 * profiles, link events and data frames arrive as messages in the base's queue;
 * consume_async_message pops them and Dispatch moves the state from discovering through connecting
 * to connected. Timers bound the discovery and connect phases, and start_discovery_primary is the
 * common way back after a failure, counting the cycles. Stop raises a flag and posts a wake-up,
 * upon which the loop ends and Run tears the link down.
 */
#include "brivel/central_client.h"

#include <chrono>

#include "brivel/command_runner.h"
#include "brivel/log.h"
#include "brivel/sys.h"

namespace brivel {

namespace {
using EventMsg = CentralBase::MyMessage<CentralBase::event_t>;
using ProfileMsg = CentralBase::MyMessage<CentralBase::profile_t>;
using DataMsg = CentralBase::MyMessage<CentralBase::peer_data_t>;
}  // namespace

CentralClient::CentralClient(CentralBase *central, CentralClientCallback *callback, std::unique_ptr<PrimaryLink> link)
    : central_(central), callback_(callback), link_(std::move(link)), loop_(&central->loop())
{
    // A caller may hand in its own PrimaryLink; without one the client builds a LinkClient on the
    // same central.
    if (!link_) link_.reset(new LinkClient(central));
    Log::debug("CentralClient");
}

CentralClient::~CentralClient()
{
    // Members go in reverse order: the connect, discovery and delay timers (each still runs the
    // loop once), then the link.
    Log::debug("~CentralClient");
}

// True when the whole pause went by, false as soon as a stop is requested. The predicate is tested
// before waiting, so a stop that came earlier ends the pause at once.
bool CentralClient::PauseUnlessStopped(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_requested_.load(); });
}

int CentralClient::Run(const int32_t &role)
{
    role_ = role;
    // Preset for endings that store no reason of their own, a failed Init included. The check
    // keeps the reason left by a Stop that came before Run.
    if (!stop_requested_.load()) exit_reason_.store(EXIT_RUNTIME_LOST);
    attempts_ = 0;
    // Attached before registration: what the link reports from the moment it is registered (the
    // runtime's loss, first of all) waits in the queue instead of being refused.
    central_->queue().Attach(central_->loop(), [this](CentralBase::Queue &) {
        if (consume_async_message() != 0) {
            Log::debug("loop stop");
            uv_stop(loop_->loop());
        }
    });
    if (link_->Init() && !stop_requested_.load()) {
        start_discovery_primary(timings_.start_ms);
        // A Stop whose wake-up came before the queue was attached is seen here; one after it
        // wakes the loop.
        if (!stop_requested_.load()) {
            Log::debug("eventloop run");
            int rc = uv_run(loop_->loop(), UV_RUN_DEFAULT);
            Log::debug("eventloop end %d", rc);
        }
        delay_timer_.Stop();
        discovery_timer_.Stop();
        connect_timer_.Stop();
        link_->StopDiscovery();
        PauseUnlessStopped(timings_.end_pause_ms);
    }
    // Runs even when Init failed or the loop was never entered.
    link_->Destroy();
    return exit_reason_.load();
}

void CentralClient::Stop(int reason)
{
    state_.store(CLIENT_STOPPED);
    // Other reasons leave the stored exit reason alone, as the Stop(0) in start_discovery_primary
    // does.
    if (reason == 1) exit_reason_.store(EXIT_STOPPED);
    {
        // The flag is atomic, yet it is set under the mutex: otherwise it could change between the
        // predicate test and the wait in PauseUnlessStopped, and the notification would be missed.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_requested_.store(true);
    }
    stop_cv_.notify_all();
    link_->Abort();
    Log::debug("loop stop");
    CentralBase::event_t wake;
    wake.code = EV_WAKE;
    // uv_stop may not be called from another thread, so the loop is woken through the queue. The
    // flag is already set by then, and consume_async_message returns 1 without needing to pop this
    // message.
    central_->Post(new EventMsg(wake));
}

// Calls uv_stop directly, so it belongs on the loop thread. stop_requested_ stays unset, and Run
// therefore still makes its closing pause.
void CentralClient::EndLoop(int exit_reason)
{
    state_.store(CLIENT_STOPPED);
    exit_reason_.store(exit_reason);
    Log::debug("loop stop");
    uv_stop(loop_->loop());
}

void CentralClient::start_discovery_primary(uint32_t delay_ms)
{
    discovery_timer_.Set(*loop_, [this](LoopTimer &) { on_discovery_timeout(); }, timings_.discovery_ms, 0);
    discovery_timer_.Stop();
    connect_timer_.Stop();
    // Failed connects and lost connections use up cycles. A successful connect, a rejection, a
    // discovery error and a limited-role timeout set the count back to 0, so those do not add up
    // to the limit.
    if (attempts_ >= MAX_CYCLES) {
        Log::error("connect tried");
        Stop(0);
        return;
    }
    attempts_++;
    candidate_ = CentralBase::profile_t();
    if (delay_ms == 0) {
        link_->StartDiscovery();
        discovery_timer_.Start();
    } else {
        link_->StopDiscovery();
        // The test avoids a modulo by zero. With delay_ms 5000 and jitter_ms 1000 the wait is 5000
        // to 5999 ms.
        uint32_t jitter = timings_.jitter_ms != 0 ? Sys::rand() % timings_.jitter_ms : 0;
        uint32_t d = delay_ms + jitter;
        std::string note;
        if (later_line_.Due(&note)) Log::info("start discovery %ums later%s", d, note.c_str());
        delay_timer_.Set(*loop_, [this](LoopTimer &) { on_delay_expired(); }, d, 0);
        // The discovery timer is not started here but in on_delay_expired, so the delay does not
        // eat into the search time.
        delay_timer_.Start();
    }
    state_.store(CLIENT_DISCOVERING);
}

void CentralClient::on_delay_expired()
{
    std::string note;
    if (started_line_.Due(&note)) Log::info("start discovery primary... %d%s", attempts_, note.c_str());
    link_->StartDiscovery();
    discovery_timer_.Start();
}

void CentralClient::on_discovery_timeout()
{
    std::string note;
    if (timeout_line_.Due(&note)) Log::warn("discovery primary timeout%s", note.c_str());
    // The limited role keeps rescanning, and clearing the count keeps idle rounds away from
    // MAX_CYCLES; other roles end the loop.
    if (role_ == ROLE_LIMITED) {
        attempts_ = 0;
        start_discovery_primary(timings_.idle_rescan_ms);
        return;
    }
    EndLoop(EXIT_GIVEN_UP);
}

// Neither changes the state nor starts a new cycle; the client stays in CLIENT_CONNECTING until a
// queued event or a Stop moves it.
void CentralClient::on_connect_timeout()
{
    KillRuntime(KILL_LOG_INFO, "connnect, kill ruxruntime %d");
}

void CentralClient::connect_primary(const PrimaryLink::conn_params_t &params)
{
    link_->StopDiscovery();
    discovery_timer_.Stop();
    CentralBase::dump_profile(candidate_);
    Log::info("connect primary %llu: %u-%d-%d-%d", static_cast<unsigned long long>(params.server_did),
              static_cast<unsigned>(candidate_.priority), candidate_.link, candidate_.rssi, candidate_.online);
    if (link_->ConnectServer(params) != 0) {
        start_discovery_primary(0);
        return;
    }
    connect_timer_.Set(*loop_, [this](LoopTimer &) { on_connect_timeout(); }, timings_.connect_ms, 0);
    connect_timer_.Start();
    // Setting the state after ConnectServer loses no event: the link's reports wait in the queue,
    // and Dispatch sees them only after this call has returned.
    state_.store(CLIENT_CONNECTING);
}

int CentralClient::consume_async_message()
{
    std::unique_ptr<ThreadMessage> message;
    // The flag is tested before each Pop, so after a Stop the remaining messages stay queued until
    // ~CentralBase frees them.
    while (!stop_requested_.load() && central_->queue().Pop(message)) {
        bool end = false;
        Dispatch(*message, end);
        message.reset();
        if (end) return 1;
    }
    return stop_requested_.load() ? 1 : 0;
}

void CentralClient::Dispatch(const ThreadMessage &message, bool &end)
{
    const int state = state_.load();
    const CentralBase::profile_t &own = central_->profile();
    if (const auto *data = dynamic_cast<const DataMsg *>(&message)) {
        if (state == CLIENT_CONNECTED && callback_ != nullptr) callback_->OnDataIn(data->value());
        return;
    }
    if (const auto *found = dynamic_cast<const ProfileMsg *>(&message)) {
        const CentralBase::profile_t &p = found->value();
        // Only the first matching profile of a cycle counts, since connect_primary has left this
        // state by the time a second one is read.
        if (state != CLIENT_DISCOVERING) return;
        // Capabilities are bit masks: 0x06 and 0x04 share a bit and match, 0x06 and 0x01 do not.
        if (p.role != ROLE_PRIMARY || p.group != own.group || (p.capability & own.capability) == 0) return;
        candidate_ = p;
        PrimaryLink::conn_params_t params;
        params.server_did = p.did;
        params.client_did = own.did;
        params.role = static_cast<uint32_t>(role_);
        connect_primary(params);
        return;
    }
    const auto *event = dynamic_cast<const EventMsg *>(&message);
    if (event == nullptr) return;
    switch (event->value().code) {
    case EV_CONNECTED:
        if (state != CLIENT_CONNECTING) return;
        connect_timer_.Stop();
        discovery_timer_.Stop();
        state_.store(CLIENT_CONNECTED);
        later_line_.Reset();
        started_line_.Reset();
        timeout_line_.Reset();
        if (callback_ != nullptr) callback_->OnConnected(candidate_);
        attempts_ = 0;
        backoff_ = 0;
        return;
    case EV_CONNECT_FAILED:
        if (state == CLIENT_CONNECTING) start_discovery_primary(0);
        return;
    // The exit reason is not touched, so the value preset in Run normally stands.
    case EV_RUNTIME_LOST:
        end = true;
        return;
    case EV_DISCONNECTED:
        if (state == CLIENT_STOPPED) return;
        // Returning false from OnDisconnected ends the client; with no callback it searches again
        // at once.
        if (callback_ != nullptr && !callback_->OnDisconnected()) {
            exit_reason_.store(EXIT_GIVEN_UP);
            end = true;
            return;
        }
        start_discovery_primary(0);
        return;
    case EV_REJECTED: {
        // The wait grows with each rejection in a row: with a step of 1000 ms, n = 0 waits 1000
        // and n = 1 waits 2000, plus jitter. Once n reaches REJECTED_STEPS, rejected_cap_ms
        // applies instead. A successful connect starts the series over.
        int n = backoff_;
        backoff_ = n < REJECTED_STEPS ? n + 1 : 60;
        attempts_ = 0;
        start_discovery_primary(n < REJECTED_STEPS ? static_cast<uint32_t>(n + 1) * timings_.rejected_step_ms
                                                   : timings_.rejected_cap_ms);
        return;
    }
    case EV_DISCOVERY_ERROR:
        // An error reported after connecting has begun belongs to a finished search and must not
        // disturb the connection.
        if (state != CLIENT_DISCOVERING) return;
        attempts_ = 0;
        start_discovery_primary(timings_.error_retry_ms);
        return;
    default:
        return;
    }
}

}  // namespace brivel
