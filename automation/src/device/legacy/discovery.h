// device::legacy::Discovery: finds the Wi-Fi devices the engine reaches directly over the sealed
// LAN protocol. One UDP socket (a port the system picks) sends the OTU probes (broadcast every
// maintenance round, unicast to single devices) and receives every datagram those devices send
// to the engine; one address record per device heard, linked to the device's legacy port; the
// device tokens in the key-value store; neighbour queries to the cloud for devices gone quiet.
//
// Dids are held in their key form: the eight bytes of the packet's did field in memory, that is
// htobe64 of the decimal did (did_key / did_number convert).
#pragma once

#include <endian.h>
#include <ev.h>
#include <netinet/in.h>
#include <stdint.h>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "agent.h"
#include "device/legacy/port_owner.h"
#include "json.h"
#include "logger.h"

class KeyValueDatabase;

namespace hovo {
class PubSubBroker;
}

namespace device {

class GatewayInfoChange;

class Device;

namespace legacy {

class Discovery : public PortOwner {
public:
    static constexpr size_t MAX_RECORDS = 1000;
    static constexpr int32_t MAX_AGE = 21600;
    // Timer settings (seconds); tests shorten them.
    static inline double maintain_first = 1.0;
    static inline double maintain_period = 120.0;
    static inline double neighbor_first = 15.0;
    static inline double neighbor_period = 3.0;
    static inline double token_retry_first = 1.0;
    static inline double token_retry_max = 4.0;

    // A discovery over the engine's store (device tokens), hub link, gateway record, LAN link and
    // publish/subscribe broker (told of a device's new address); all outlive it.
    Discovery(KeyValueDatabase *store, hovo::Agent &agent, const GatewayInfoChange &record, lan::Link &link,
              hovo::PubSubBroker &broker);
    ~Discovery();
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    bool sendBroadcastScanCb();
    bool sendUnicastScan(struct in_addr address) override;
    void setToken(uint64_t did, std::array<uint8_t, 16> token);
    void assign(Device &device);
    bool updateAddrToken(const json &info, bool update_addr, bool update_token);
    bool updateToken(const json &info, std::string did);

    // One received datagram of size bytes (changed in place) from a sender.
    void onDatagram(uint8_t *packet, size_t size, const sockaddr_in &from);
    void onDeviceMaintain();
    void onNeighborDevInfo();

    hovo::Agent &hub() override { return agent_; }
    lan::Link &link() override { return link_; }
    void removePort(uint64_t did) override { ports_.erase(did); }
    bool hasPort(uint64_t did) const override { return ports_.count(did) != 0; }
    RemoteHovoAddress *address(uint64_t did) override;
    size_t records() const { return addresses_.size(); }
    // The LAN device table: device key to its address record.
    const std::map<uint64_t, std::shared_ptr<RemoteHovoAddress>> &table() const { return addresses_; }
    const std::list<std::string> &neighborList() const { return neighbors_; }
    int socket() const { return sock_; }
    // At a stop, after the loop: one more try of the tokens still pending; true when none is left.
    // With last set, what is still left is said in one error line.
    bool storeTokensAtStop(bool last);

private:
    static void ioThunk(struct ev_loop *, ev_io *w, int);
    static void maintainThunk(struct ev_loop *, ev_timer *w, int);
    static void neighborThunk(struct ev_loop *, ev_timer *w, int);
    static void tokenRetryThunk(struct ev_loop *, ev_timer *w, int);
    void onIOCb();
    // Writes the pending tokens; what the store refuses stays pending for the retry timer.
    void storeTokens();
    void link(RemoteHovoAddress &record, uint64_t did);
    bool sendProbe(struct in_addr address);
    bool makeRoom(uint64_t did);

    Logger logger_{"LegacyDiscovery"};
    KeyValueDatabase *store_;
    hovo::Agent &agent_;
    const GatewayInfoChange &record_;
    lan::Link &link_;
    hovo::PubSubBroker &broker_;
    int sock_ = -1;
    // Probes that could not be sent in a row (a gateway without its network): the first is
    // logged, then one line per PROBE_FAILURES_LOGGED_EVERY with the count, and the first that goes out.
    static constexpr unsigned PROBE_FAILURES_LOGGED_EVERY = 30;
    unsigned probe_failures_ = 0;
    ev_io io_;
    ev_timer maintain_;
    ev_timer neighbor_timer_;
    std::map<uint64_t, std::shared_ptr<RemoteHovoAddress>> addresses_;
    std::map<uint64_t, std::weak_ptr<LegacyPort>> ports_;
    std::shared_ptr<hovo::RPCPromise> neighbor_query_;
    std::list<std::string> neighbors_;
    // Tokens the store has not taken yet ("token-<did>" to the 16 bytes), newest per device; the
    // retry waits 1 s, then 2 s, then 4 s between tries; failed tries since the last that landed.
    std::map<std::string, std::string> pending_tokens_;
    ev_timer token_retry_;
    double token_retry_delay_ = 0;
    unsigned token_failures_ = 0;
};

}  // namespace legacy
}  // namespace device
