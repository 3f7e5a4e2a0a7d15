// What the client of the primary holds to talk to the primary gateway: six plain operations over
// the SDK link. Its private half turns every SDK notification into a message posted to the
// central's loop, so the state machine sees all link events in one order on its own thread. It
// keeps only the services of gateways of the own group, wraps data in link frames, and kills
// the runtime when sends keep failing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brivel/central_base.h"

namespace brivel {

class LinkRuxClientCallback;

// Event codes posted to the central (CentralBase::event_t).
enum CentralEvent {
    EV_CONNECTED = 0,
    EV_RUNTIME_LOST = 1,
    EV_DISCONNECTED = 2,
    EV_REJECTED = 3,
    EV_DISCOVERY_ERROR = 4,
    EV_CONNECT_FAILED = 5,
    EV_WAKE = 6,
};

enum LinkConnectResult {
    LINK_CONNECT_STARTED = 0,
    LINK_NO_SUCH_SERVICE = -2,
    LINK_CONNECT_REFUSED = -3,
};

// The link as the state machine uses it; tests put a scripted one in its place.
class PrimaryLink {
 public:
    struct conn_params_t {
        uint64_t server_did = 0;
        uint64_t client_did = 0;
        uint32_t role = 0;
    };
    virtual ~PrimaryLink() = default;
    // Blocks until the runtime has registered the client: true; false when Abort came first.
    virtual bool Init() = 0;
    // From any thread: Init gives up, and later waits are cut short.
    virtual void Abort() = 0;
    virtual void Destroy() = 0;
    virtual int StartDiscovery() = 0;
    virtual void StopDiscovery() = 0;
    virtual int ConnectServer(const conn_params_t &params) = 0;
    // -1 while not connected, else the SDK's hand-over result.
    virtual int SendData(const CentralBase::peer_data_t &frame) = 0;
};

class LinkClient : public PrimaryLink {
 public:
    static constexpr int SEND_KILL_AFTER = 30;  // failures in a row that only log

    explicit LinkClient(CentralBase *central);
    ~LinkClient() override;
    bool Init() override;
    void Abort() override;
    void Destroy() override;
    int StartDiscovery() override;
    void StopDiscovery() override;
    int ConnectServer(const conn_params_t &params) override;
    int SendData(const CentralBase::peer_data_t &frame) override;

    // A data block from the primary as a frame for the central: false (logged) when it does not
    // parse. Any kind is passed on; the role decides what it takes.
    static bool parse_app_data(const std::string &bytes, CentralBase::peer_data_t &out);
    // The send-result handler's count, for every link of the process.
    static void OnSendResult(int result);
    // Where the SDK link delivers its notifications; tests raise them here directly.
    LinkRuxClientCallback &sdk_events();

    class Impl;

 private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
