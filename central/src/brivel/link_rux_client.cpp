/*
 * Drives the SDK client through registration, discovery, connecting and sending, and reports to
 * one callback object. The SDK's callbacks move state_: to registered once the runtime has taken
 * the client, to connected when the current service reports success, back to registered when that
 * link drops, and to failed when the runtime goes. Init must succeed before discovery can start.
 * Callers read state_ and service_ from other threads, so the first is atomic and the second sits
 * behind a mutex. Repeated failures to register or to discover end in killing the runtime.
 */
#include "brivel/link_rux_client.h"

#include <mbedtls/base64.h>

#include <chrono>
#include <thread>

#include "brivel/command_runner.h"
#include "brivel/log.h"
#include "hovo_util/log.h"
#include "brivel/schema.h"

namespace brivel {

const char *const LinkRuxDataService::SERVICE_TYPE = CENTRAL_SERVICE_TYPE;
const char *const LinkRuxDataService::SERVICE_UUID = CENTRAL_SERVICE_UUID;

LinkRuxDataService::~LinkRuxDataService() = default;

namespace {
constexpr const char CENTRAL_LIB_VERSION[] = "0.4.3";
// Discovery results that end a cycle well.
constexpr int DISCOVERY_STARTED = 1;
constexpr int DISCOVERY_STOPPED = 2;
constexpr int DISCOVERY_STOPPED_ALT = -13;
// Connect status codes of the SDK.
constexpr int CONNECT_OK = 0;
constexpr int CONNECT_ACCEPT = 13;

// Consecutive discovery failures of the whole process, on the SDK thread.
std::atomic<int> discovery_failures{0};

// The first call has no buffer and only asks for the size, which counts a closing zero byte;
// written does not count it, hence the final resize. Three input bytes ask for 5 and leave 4
// characters. A failed encoding gives an empty string.
std::string base64(const std::string &in)
{
    size_t need = 0;
    mbedtls_base64_encode(nullptr, 0, &need, reinterpret_cast<const unsigned char *>(in.data()), in.size());
    std::string out(need, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &written,
                              reinterpret_cast<const unsigned char *>(in.data()), in.size()) != 0)
        return std::string();
    out.resize(written);
    return out;
}
}  // namespace

LinkRuxTimings &LinkRuxTimings::current()
{
    // Built on first use and shared by the whole process. Callers get a reference, so a changed
    // time also reaches an Init that is already waiting.
    static LinkRuxTimings timings;
    return timings;
}

// --- utilities ---------------------------------------------------------------------------------

void LinkRuxUtils::dump_endpoint(const rux::RUXEndpointInfo *e)
{
    // OnServiceConnectStatus passes its pointers on unchecked, so a report without an endpoint is
    // filtered here.
    if (e == nullptr) return;
    Log::debug("idhash = %s", log_text(e->GetIdhash()).c_str());
    Log::debug("name = %s", log_text(e->GetName()).c_str());
    Log::debug("ip = %s", log_text(e->GetIp()).c_str());
    Log::debug("bdaddr = %s", log_text(e->GetBdaddr()).c_str());
    Log::debug("quvversion = %d", e->GetQuvVersion());
    Log::debug("verify_status = %d", static_cast<int>(e->GetVerifyStatus()));
    Log::debug("sdkversion = %d", e->GetSdkVersion());
    Log::debug("CompareNum = %s", log_text(e->GetCompareNum()).c_str());
    Log::debug("CommonName = %s", log_text(e->GetCertCommonName()).c_str());
    Log::debug("ExpiryTime = %s", log_text(e->GetCertExpiryTime()).c_str());
}

void LinkRuxUtils::dump_conn_param(const rux::RUXConnParam *p)
{
    if (p == nullptr) return;
    Log::debug("conntype = %d", static_cast<int>(p->GetConnType()));
    Log::debug("errcode = %d", p->GetErrCode());
    Log::debug("errmsg = %s", log_text(p->GetErrMsg()).c_str());
    Log::debug("idhash = %s", log_text(p->GetIdHash()).c_str());
    Log::debug("connlevel = %d", static_cast<int>(p->GetConnLevel()));
    // The private data is the peer's secret business: only its length is logged.
    Log::debug("private = %d", static_cast<int>(p->GetPrivateData().size()));
}

namespace {
// Stays null until get_version has succeeded once and is not changed after that, so both version
// functions can read it without a lock.
std::atomic<const char *> version_built{nullptr};
}  // namespace

const char *LinkRuxUtils::cached_version()
{
    // Does not ask the runtime: before the first successful get_version the answer is an empty
    // string.
    const char *done = version_built.load();
    return done != nullptr ? done : "";
}

const char *LinkRuxUtils::get_version()
{
    static std::mutex mutex;
    static std::string text;  // lives as long as the process; built once
    std::atomic<const char *> &built = version_built;
    if (const char *done = built.load()) return done;
    // The lock lets one thread at a time ask the runtime, and the second check keeps a thread that
    // waited from rebuilding text, whose characters earlier callers may still hold.
    std::lock_guard<std::mutex> lock(mutex);
    if (built.load() == nullptr) {
        char runtime[31];
        // A failed query stores nothing, so the next call asks again.
        if (RUXGetRuntimeVersion(runtime, sizeof(runtime)) == 0) {
            text = std::string(CENTRAL_LIB_VERSION) + "-" + runtime + "-" + RUXGetSdkVersion();
            built.store(text.c_str());
            return text.c_str();
        }
    }
    const char *done = built.load();
    return done != nullptr ? done : "";
}

// --- the link --------------------------------------------------------------------------------

LinkRuxClient::LinkRuxClient(const std::string &client_id, LinkRuxClientCallback *user)
    : client_(client_id, this, this), user_(user)
{
    Log::debug("LinkRuxClient");
}

LinkRuxClient::~LinkRuxClient()
{
    Log::debug("~LinkRuxClient");
    std::lock_guard<std::mutex> lock(service_mutex_);
    service_.reset();
}

bool LinkRuxClient::Pause(int ms)
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // True when the whole time went by, false when a stop was requested. The condition is tested
    // before sleeping, so once stop_ is set later pauses return at once.
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void LinkRuxClient::Stop()
{
    {
        // The flag is set under the waiters' mutex; otherwise a Pause that had just tested it
        // could miss the wake-up and sleep its full time.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_.store(true);
    }
    stop_cv_.notify_all();
}

// Tries to register until it works or Stop is called; there is no limit on the number of tries.
// Each try waits for OnProcessConnected to move state_ away from idle, for at most steps times
// step_ms: 10 steps of 100 ms would allow one second.
bool LinkRuxClient::Init()
{
    const LinkRuxTimings &t = LinkRuxTimings::current();
    int failed = 0;
    Log::info("start rux client");
    while (!stop_.load()) {
        // Must come before client_.Init, because the answer can arrive on the SDK thread before
        // that call returns and a later reset would wipe it out.
        state_.store(LINK_IDLE);
        client_.Init();
        for (int i = 0; i < t.steps && state_.load() == LINK_IDLE; i++) {
            if (!Pause(t.step_ms)) break;
        }
        // Tested before stop_, so a registration that has already come through counts even when
        // Stop arrived meanwhile.
        if (state_.load() == LINK_REGISTERED) return true;
        if (stop_.load()) break;
        // Takes the failed attempt down so that the next turn starts with a fresh Init.
        client_.Destroy();
        if (++failed >= INIT_KILL_AFTER) {
            failed = 0;
            KillRuntime(KILL_LOG_ERROR, "init, kill ruxruntime %d");
        }
        Pause(t.retry_pause_ms);
    }
    Log::info("rux client init stopped");
    return false;
}

void LinkRuxClient::Destroy()
{
    const LinkRuxTimings &t = LinkRuxTimings::current();
    // A registration still unanswered gets the same waiting time as in Init before the client is
    // taken down. After Stop the pauses are cut short, but client_.Destroy still runs.
    for (int i = 0; i < t.steps && state_.load() == LINK_IDLE; i++) {
        if (!Pause(t.step_ms)) break;
    }
    Pause(t.settle_ms);
    client_.Destroy();
    Pause(t.destroy_pause_ms);
}

int LinkRuxClient::StartDiscovery()
{
    int s = state_.load();
    // Discovery needs a registered client; a connected one passes too.
    if (s == LINK_IDLE || s == LINK_FAILED) return -1;
    rux::ServiceFilter filter;
    filter.AddType(LinkRuxDataService::SERVICE_TYPE);
    rux::StartDiscoveryParam param(filter);
    param.SetDiscType(2).SetServiceSecurityType(2);
    client_.StartDiscovery(param);
    std::string note;
    if (start_line_.Due(&note)) Log::debug("start discovery%s", note.c_str());
    // Says only that the request was made; the outcome comes through OnDiscoveryResult.
    return 0;
}

void LinkRuxClient::StopDiscovery()
{
    client_.StopDiscovery();
    std::string note;
    if (stop_line_.Due(&note)) Log::debug("stop discovery%s", note.c_str());
}

int LinkRuxClient::ConnectServer(std::shared_ptr<rux::RUXService> service, const std::string &payload)
{
    if (!service) return -1;
    rux::ConnectServiceParam param(service->ToProtobuff());
    param.SetConnLevel(0).SetCommType(2).SetCommDataType(2).SetServiceSecurityType(2);
    // The payload is serialized protobuf and may hold any byte, zero included; base64 turns it
    // into plain text at a third more length, 12 bytes becoming 16 characters.
    param.SetPrivateData(base64(payload));
    // The service is current before the request leaves: the runtime may answer before
    // ConnectService has returned.
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        service_ = service;
    }
    // Called without service_mutex_, because a status callback takes that mutex through
    // CurrentServiceId and would be blocked while this call runs.
    std::shared_ptr<rux::RUXService> current = client_.ConnectService(param);
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        // The SDK's own object takes over as the current service. A null result clears it, so a
        // late report about the failed attempt no longer matches.
        service_ = current;
    }
    if (current) {
        Log::debug("connect server start");
        return 0;
    }
    Log::error("start connect server failed");
    return -1;
}

std::string LinkRuxClient::CurrentServiceId()
{
    // Returns a copy of the id, so callers can compare it or send with it after the lock is gone.
    std::lock_guard<std::mutex> lock(service_mutex_);
    return service_ ? service_->GetServiceId() : std::string();
}

int LinkRuxClient::RequestAsync(const std::string &bytes, std::function<void(rux::RUXSendBlockResult)> done)
{
    if (state_.load() != LINK_CONNECTED) return -1;
    std::string id = CurrentServiceId();
    if (id.empty()) return -1;
    return client_.SendBlock(id, bytes, std::move(done));
}

std::shared_ptr<rux::RUXService> LinkRuxClient::CreateRUXService(rux::RUXClient *, const rux::RUXServiceInfo &info)
{
    // Adverts of another type get no service object.
    if (info.GetType() != LinkRuxDataService::SERVICE_TYPE) return nullptr;
    Log::debug("CreateRUXService");
    return std::make_shared<LinkRuxDataService::Stub>(info);
}

// --- process callbacks (SDK thread) --------------------------------------------------------------

void LinkRuxClient::OnProcessConnected()
{
    Log::info("rux_client: %s", "OnProcessConnected");
    rux::IdentifyParam identity;
    int rc = client_.RegisterRUX(this, identity);
    if (rc != 0) {
        Log::error("rux client bind %d", rc);
        // Failed rather than idle, so Init ends its wait at once and moves on to the next try.
        state_.store(LINK_FAILED);
        return;
    }
    // Set before the version is asked for, so a slow answer from the runtime does not keep Init
    // waiting.
    state_.store(LINK_REGISTERED);
    Log::info("Version: %s", LinkRuxUtils::get_version());
}

void LinkRuxClient::OnProcessDisconnected()
{
    Log::info("rux_client: %s", "OnProcessDisconnected");
    // Reads and replaces in one step, so a second report of the same loss finds LINK_FAILED and
    // stays silent. A loss before registration is not passed on either; Init sees the state and
    // tries again.
    int s = state_.exchange(LINK_FAILED);
    if ((s == LINK_REGISTERED || s == LINK_CONNECTED) && user_ != nullptr) user_->OnLinkStatus(LINK_RUNTIME_LOST);
}

void LinkRuxClient::OnProcessConnectionError()
{
    Log::error("rux client bind error");
    OnProcessDisconnected();
}

void LinkRuxClient::OnDiscoveryResult(rux::RUXDiscoveryCode code)
{
    if (code == DISCOVERY_STARTED) {
        std::string note;
        if (started_line_.Due(&note)) Log::debug("discovery started%s", note.c_str());
        // Ends the repeat count of the failure line together with the run of failures.
        failed_line_.Reset();
        discovery_failures.store(0);
    } else if (code == DISCOVERY_STOPPED || code == DISCOVERY_STOPPED_ALT) {
        std::string note;
        if (stopped_line_.Due(&note)) Log::debug("discovery stopped %d%s", code, note.c_str());
        // Not a sign that discovery works: the client's own stop before each retry ends a cycle
        // that failed to start, and the runtime answers it as stopped (or as not discovering).
        // Only a started discovery ends a run of failures.
    } else {
        std::string note;
        if (failed_line_.Due(&note)) Log::warn("discovery failed: %d%s", code, note.c_str());
        // The failure that reaches the limit already triggers the kill: with a limit of 3, the
        // third in a row has fetch_add return 2, and 2 + 1 meets it. Clearing the count gives the
        // restarted runtime a full new run.
        if (discovery_failures.fetch_add(1) + 1 >= DISCOVERY_KILL_AFTER) {
            discovery_failures.store(0);
            KillRuntime(KILL_LOG_ERROR, "discovery, kill ruxruntime %d");
        }
    }
    if (user_ != nullptr) user_->OnDiscoveryStatus(code);
}

void LinkRuxClient::OnServiceFound(std::shared_ptr<rux::RUXService> service)
{
    if (!service) return;
    Log::debug("%s %s", "OnServiceFound", log_text(service->GetServiceId()).c_str());
    if (user_ != nullptr) user_->OnServiceFound(service);
}

void LinkRuxClient::OnServiceLost(std::shared_ptr<rux::RUXService> service)
{
    std::string id = service ? service->GetServiceId() : std::string();
    Log::info("%s %s", "OnServiceLost", log_text(id).c_str());
    // A neighbour's advert of the same type going away says nothing about our link.
    if (id.empty() || id != CurrentServiceId()) return;
    int expected = LINK_CONNECTED;
    // Acts only when the link was up. A loss during a pending connect, or after a disconnect was
    // already reported, changes nothing and sends no second notification.
    if (state_.compare_exchange_strong(expected, LINK_REGISTERED) && user_ != nullptr)
        user_->OnLinkStatus(LINK_DISCONNECTED);
}

void LinkRuxClient::OnServiceConnectStatus(rux::RUXConnectServiceCode code, const std::string &service_id,
                                           const rux::RUXEndpointInfo *endpoint, const rux::RUXConnParam *param)
{
    Log::info("%s status=%d service_id=%s", "OnServiceConnectStatus", code, log_text(service_id).c_str());
    LinkRuxUtils::dump_endpoint(endpoint);
    LinkRuxUtils::dump_conn_param(param);
    // A report about an attempt that is no longer the current one (a late answer to a connect
    // that was given up) must not move the link.
    if (service_id != CurrentServiceId()) {
        Log::warn("%s of %s, not the current service", "OnServiceConnectStatus", log_text(service_id).c_str());
        return;
    }
    if (code == CONNECT_OK) {
        // Installed before the link is announced, so the first block from the primary already has
        // a receiver.
        client_.SetBlockCallback([this](const std::string &, const std::string &block) {
            if (user_ != nullptr) user_->OnServerDataIn(block);
        });
        // Set before the callback, since RequestAsync refuses to send in any other state.
        state_.store(LINK_CONNECTED);
        if (user_ != nullptr) user_->OnServerConnected();
    } else if (code == LINK_DISCONNECTED || code == LINK_REMOTE_DISCONNECTED) {
        // The runtime still knows the client, so discovery can start again without a new Init.
        state_.store(LINK_REGISTERED);
        if (user_ != nullptr) user_->OnLinkStatus(code);
    } else if (code == CONNECT_ACCEPT) {
        // A step on the way: state_ stays as it is, and the link counts as up only when CONNECT_OK
        // is reported.
        client_.AcceptConnection(service_id);
    } else if (code == LINK_REJECTED) {
        Log::info("rejected by server");
        // The refused attempt had not changed state_, so the client stays registered and may try
        // again.
        if (user_ != nullptr) user_->OnLinkStatus(LINK_REJECTED);
    } else if (code < 0) {
        // Disconnects and rejections were picked out above, so the remaining negative codes all
        // count as a failed attempt.
        if (user_ != nullptr) user_->OnLinkStatus(LINK_CONNECT_FAILED);
    } else {
        Log::warn("%s unknow %d", "OnServiceConnectStatus", code);
    }
}

void LinkRuxClient::OnInviteConnection(rux::RUXInvitationCode code, const std::string &text)
{
    // This client opens connections itself and does not act on invitations, so both invitation
    // callbacks only leave a log line.
    Log::warn("%s never be here: %d %s", "OnInviteConnection", code, log_text(text).c_str());
}

void LinkRuxClient::OnInvitationAccepted(std::shared_ptr<rux::RUXService> service)
{
    Log::warn("%s never be here: %s", "OnInvitationAccepted", service ? log_text(service->GetType()).c_str() : "");
}

}  // namespace brivel
