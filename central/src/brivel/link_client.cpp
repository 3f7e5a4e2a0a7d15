/*
 * Stands between the SDK link and the central. SDK notifications are turned into events, profiles
 * and frames and posted to the central's queue, while calls from the client go straight through to
 * LinkRuxClient. The two directions share the map of found services, guarded by a mutex, and the
 * connected flag that gates sending. A gateway's service must have been found, and not cleared
 * since, before ConnectServer can use it.
 */
#include "brivel/link_client.h"

#include <atomic>
#include <map>
#include <mutex>

#include "brivel/command_runner.h"
#include "brivel/link_rux_client.h"
#include "brivel/log.h"
#include "hovo_util/log.h"
#include "message.pb.h"

namespace brivel {

namespace {
constexpr const char CLIENT_ID[] = "KHGL0071";
// Consecutive failed sends of the whole process, counted on the SDK thread.
std::atomic<int> send_failures{0};

// Queues the code instead of acting on it, so the notification returns quickly and the state
// machine is not run on the SDK's thread.
void post_event(CentralBase *central, int code)
{
    if (central == nullptr) return;
    CentralBase::event_t e;
    e.code = code;
    central->Post(new CentralBase::MyMessage<CentralBase::event_t>(e));
}
}  // namespace

class LinkClient::Impl : public LinkRuxClientCallback {
 public:
    explicit Impl(CentralBase *central) : link(CLIENT_ID, this), central(central)
    {
        Log::debug("LinkClient %s", "Impl");
    }
    ~Impl() override
    {
        Log::debug("LinkClient %s", "~Impl");
        std::lock_guard<std::mutex> lock(mutex);
        // The destructor body runs before any member goes, so these references to SDK services are
        // dropped while the link still exists.
        services.clear();
    }

    void OnLinkStatus(int code) override
    {
        // Runs for every status, also those that post no event below. Sends are refused from this
        // moment, before the central has read the event, and the found services are forgotten, so
        // the next connect needs a new discovery.
        connected.store(false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            services.clear();
        }
        int event = -1;
        switch (code) {
        case LINK_DISCONNECTED:
        case LINK_REMOTE_DISCONNECTED: event = EV_DISCONNECTED; break;
        case LINK_RUNTIME_LOST: event = EV_RUNTIME_LOST; break;
        case LINK_REJECTED: event = EV_REJECTED; break;
        case LINK_CONNECT_FAILED: event = EV_CONNECT_FAILED; break;
        default: return;
        }
        post_event(central, event);
    }

    void OnDiscoveryStatus(int code) override
    {
        // Other discovery results stop here and do not reach the central.
        if (code == -9) post_event(central, EV_DISCOVERY_ERROR);
    }

    void OnServiceFound(std::shared_ptr<rux::RUXService> service) override
    {
        std::string data = service->GetAppData();
        if (data.empty()) return;
        // A size mismatch is only a warning; string_to_profile decides whether the data can be
        // used.
        if (data.size() != PROFILE_SIZE) Log::warn("%s profile size %d", "OnServiceFound", static_cast<int>(data.size()));
        CentralBase::profile_t profile;
        if (!CentralBase::string_to_profile(data, profile)) return;  // too short to be read
        if (central == nullptr) return;
        const CentralBase::profile_t &own = central->profile();
        // Drops other groups, our own advert and gateways without a common capability bit. With an
        // own capability of 1, a profile with 3 passes because 3 & 1 is 1, while one with 2 is
        // dropped because 2 & 1 is 0.
        if (profile.group != own.group || (profile.capability & own.capability) == 0 || profile.did == own.did)
            return;
        {
            // Stored before the profile is posted, since the central may answer the profile with
            // ConnectServer at once and must find the service here. A later advert with the same
            // did replaces the earlier one.
            std::lock_guard<std::mutex> lock(mutex);
            services[profile.did] = service;
        }
        central->Post(new CentralBase::MyMessage<CentralBase::profile_t>(profile));
        Log::info("server %llu(%s) found", static_cast<unsigned long long>(profile.did),
                  log_text(service->GetEndpointInfo().GetIp()).c_str());
    }

    void OnServerConnected() override
    {
        Log::info("%s", "OnServerConnected");
        post_event(central, EV_CONNECTED);
        connected.store(true);
    }

    void OnServerDataIn(const std::string &bytes) override
    {
        CentralBase::peer_data_t frame;
        if (!parse_app_data(bytes, frame)) return;
        Log::debug("%s %llu", "OnServerDataIn", 0ULL);
        if (central != nullptr) central->Post(new CentralBase::MyMessage<CentralBase::peer_data_t>(frame));
    }

    LinkRuxClient link;
    CentralBase *central;
    std::atomic<bool> connected{false};
    std::map<uint64_t, std::shared_ptr<rux::RUXService>> services;
    std::mutex mutex;
};

LinkClient::LinkClient(CentralBase *central) : impl_(new Impl(central))
{
    Log::debug("LinkClient");
}

LinkClient::~LinkClient()
{
    Log::debug("~LinkClient");
}

LinkRuxClientCallback &LinkClient::sdk_events() { return *impl_; }

bool LinkClient::Init() { return impl_->link.Init(); }
void LinkClient::Abort() { impl_->link.Stop(); }
void LinkClient::Destroy() { impl_->link.Destroy(); }
int LinkClient::StartDiscovery() { return impl_->link.StartDiscovery(); }
void LinkClient::StopDiscovery() { impl_->link.StopDiscovery(); }

int LinkClient::ConnectServer(const conn_params_t &params)
{
    std::shared_ptr<rux::RUXService> service;
    {
        // The shared pointer is copied under the lock and used after it. The service then survives
        // a status change that clears the map, and SDK notifications are not held up during the
        // connect request.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->services.find(params.server_did);
        if (it != impl_->services.end()) service = it->second;
    }
    if (!service) {
        Log::error("%s not found", "ConnectServer");
        return LINK_NO_SUCH_SERVICE;
    }
    // Travels as the private data of the connect request, to tell the primary who is asking and in
    // which role.
    PbClientInfo info;
    info.set_client_did(params.client_did);
    info.set_role(params.role);
    return impl_->link.ConnectServer(service, info.SerializeAsString()) == 0 ? LINK_CONNECT_STARTED
                                                                             : LINK_CONNECT_REFUSED;
}

int LinkClient::SendData(const CentralBase::peer_data_t &frame)
{
    std::string bytes = CentralBase::encode_link_frame(frame);
    if (!impl_->connected.load()) return -1;
    // The return value covers only the hand-over to the SDK; how the send ended arrives later in
    // OnSendResult.
    return impl_->link.RequestAsync(bytes, OnSendResult);
}

void LinkClient::OnSendResult(int result)
{
    if (result == 0) {
        send_failures.store(0);
        return;
    }
    Log::error("send result: %d", result);
    // One success clears the count. Failures 1 to 30 in a row only log; on the 31st, fetch_add
    // returns 30, 31 exceeds SEND_KILL_AFTER and the runtime is killed. The count is cleared
    // first, so the next kill again takes 31 failures.
    if (send_failures.fetch_add(1) + 1 > SEND_KILL_AFTER) {
        send_failures.store(0);
        KillRuntime(KILL_LOG_ERROR, "link err, kill ruxruntime %d");
    }
}

bool LinkClient::parse_app_data(const std::string &bytes, CentralBase::peer_data_t &out)
{
    Log::RouteProtobufLog();
    PbLinkData link;
    if (!link.ParseFromString(bytes)) {
        Log::error("%s invalid", "parse_app_data");
        return false;
    }
    out.peer = 0;
    out.kind = link.kind();
    out.data = link.data();
    return true;
}

}  // namespace brivel
