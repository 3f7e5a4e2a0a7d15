// The central service's link to the interconnect runtime through the SDK's client facade: it
// registers with the runtime (and keeps trying), discovers services of the central data service
// type, connects to one with a payload, sends data blocks on it and turns every SDK callback into
// a short notification for its user. It also holds the recovery policy of the whole service: when
// the runtime keeps failing it is killed by name, and the device starts it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "brivel/log.h"
#include "rux_client.h"

namespace brivel {

// The service object the SDK makes for a discovered central data service.
class LinkRuxDataService : public rux::RUXService {
 public:
    static const char *const SERVICE_TYPE;
    static const char *const SERVICE_UUID;
    explicit LinkRuxDataService(const rux::RUXServiceInfo &info) : rux::RUXService(info) {}
    ~LinkRuxDataService() override;

    class Stub;
};

class LinkRuxDataService::Stub : public LinkRuxDataService {
 public:
    using LinkRuxDataService::LinkRuxDataService;
};

// Link status codes given to the user.
enum LinkStatusCode {
    LINK_RUNTIME_LOST = -1,
    LINK_DISCONNECTED = 8,
    LINK_REMOTE_DISCONNECTED = -21,
    LINK_REJECTED = -20,
    LINK_CONNECT_FAILED = -149,
};

class LinkRuxClientCallback {
 public:
    virtual ~LinkRuxClientCallback() = default;
    virtual void OnLinkStatus(int code) = 0;
    virtual void OnDiscoveryStatus(int code) = 0;
    virtual void OnServiceFound(std::shared_ptr<rux::RUXService> service) = 0;
    virtual void OnServerConnected() = 0;
    virtual void OnServerDataIn(const std::string &bytes) = 0;
};

class LinkRuxUtils {
 public:
    static void dump_endpoint(const rux::RUXEndpointInfo *endpoint);
    static void dump_conn_param(const rux::RUXConnParam *param);
    // "0.4.3-<runtime>-<sdk>", built once the runtime has answered; empty before.
    static const char *get_version();
    // The same text once get_version has built it, else empty; never asks the runtime.
    static const char *cached_version();
};

// The waits of registration and teardown; tests shorten them.
struct LinkRuxTimings {
    int step_ms = 100;          // one look at the registration's outcome
    int steps = 30;             // looks per attempt
    int retry_pause_ms = 1000;  // after a failed attempt
    int settle_ms = 100;        // before the SDK client is destroyed
    int destroy_pause_ms = 1000;
    static LinkRuxTimings &current();
};

enum LinkRuxState {
    LINK_IDLE = 0,
    LINK_REGISTERED = 1,
    LINK_CONNECTED = 2,
    LINK_FAILED = 3,
};

class LinkRuxClient : public rux::RUXServiceFactoryBase, public rux::RUXProcessCallback, public rux::RUXClientCallback {
 public:
    static constexpr int INIT_KILL_AFTER = 10;
    static constexpr int DISCOVERY_KILL_AFTER = 10;

    LinkRuxClient(const std::string &client_id, LinkRuxClientCallback *user);
    ~LinkRuxClient() override;

    // Registers with the runtime, retrying (and killing the runtime on every tenth failed
    // attempt) until it works: true. False only when Stop was called.
    bool Init();
    // Ends Init's attempts and waits, and every later wait of Destroy, from any thread.
    void Stop();
    bool stopped() const { return stop_.load(); }
    void Destroy();
    int StartDiscovery();
    void StopDiscovery();
    int ConnectServer(std::shared_ptr<rux::RUXService> service, const std::string &payload);
    int RequestAsync(const std::string &bytes, std::function<void(rux::RUXSendBlockResult)> done);
    int state() const { return state_.load(); }

    std::shared_ptr<rux::RUXService> CreateRUXService(rux::RUXClient *client, const rux::RUXServiceInfo &info) override;
    void OnProcessConnected() override;
    void OnProcessDisconnected() override;
    void OnProcessConnectionError() override;
    void OnDiscoveryResult(rux::RUXDiscoveryCode code) override;
    void OnServiceFound(std::shared_ptr<rux::RUXService> service) override;
    void OnServiceLost(std::shared_ptr<rux::RUXService> service) override;
    void OnServiceConnectStatus(rux::RUXConnectServiceCode code, const std::string &service_id,
                                const rux::RUXEndpointInfo *endpoint, const rux::RUXConnParam *param) override;
    void OnInviteConnection(rux::RUXInvitationCode code, const std::string &text) override;
    void OnInvitationAccepted(std::shared_ptr<rux::RUXService> service) override;

 private:
    // Sleeps ms unless Stop comes first: false then.
    bool Pause(int ms);
    std::string CurrentServiceId();

    rux::RUXClient client_;
    LinkRuxClientCallback *user_;
    std::atomic<int> state_{LINK_IDLE};
    std::mutex service_mutex_;
    std::shared_ptr<rux::RUXService> service_;  // of the last connect request
    std::atomic<bool> stop_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    // The discovery cycle's lines, written once and then counted (loop thread: start and stop;
    // the library's thread: its results).
    LogRepeat start_line_;
    LogRepeat stop_line_;
    LogRepeat started_line_;
    LogRepeat stopped_line_;
    LogRepeat failed_line_{&Log::warn, "discovery failed"};
};

}  // namespace brivel
