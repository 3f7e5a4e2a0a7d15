// device::legacy::LegacyPort: the port of a Wi-Fi device reached directly on the LAN. It seals
// one-way messages itself, sends calls through the hub link's WLAN socket (each a LegacyCall),
// and checks what the device sends back. Key and vector are derived once per token and kept in
// ready cipher contexts. Without an address it asks the cloud for the device's neighbour
// information and probes the addresses it gets.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "device/device.h"
#include "device/legacy/port_owner.h"
#include "lan/crypto.h"
#include "logger.h"

namespace device {
namespace legacy {


// Result codes the port settles a call with itself.
enum LegacyCode : int {
    NO_TOKEN = -10002,
    NO_ADDRESS = -10003,
};

class LegacyPort : public Port {
public:
    static constexpr int MAX_ALLOWED_TIME_DIFF = 60;

    // did in key form.
    LegacyPort(Device &device, PortOwner &owner, uint64_t did);
    ~LegacyPort() override;

    bool send(const std::string &method, const json &params) override;
    std::shared_ptr<Promise<int>> call(const std::string &method, const json &params) override;
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params) override;
    std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params,
                                        const std::string &sid) override;
    void close() override;
    std::string name() override;
    int getState() override;

    std::shared_ptr<Promise<int>> xcall(const std::string &method, const json &params);
    std::shared_ptr<Promise<int>> xcall3(const std::string &method, const json &params, const std::string &sid);
    void setToken(const uint8_t token[16]);
    // Checks one datagram of the device (changed in place). held_offset is the device's clock
    // offset as it was before this datagram. True when it counts as a sign of life.
    bool feed(uint8_t *packet, unsigned size, const sockaddr_in &from, int64_t held_offset);
    bool sendRaw(const char *text, size_t length);
    bool tryGetInfo();
    static int randomMessageId();

    void setAddress(RemoteHovoAddress *address) { address_ = address; }
    uint64_t did() const { return did_; }
    bool hasToken() const { return has_token_; }

private:
    // The two checks every sending operation starts with; false when the operation must stop.
    bool ready();
    void queryNeighbor();

    Logger logger_;
    PortOwner &owner_;
    RemoteHovoAddress *address_ = nullptr;
    uint64_t did_;
    bool has_token_ = false;
    uint8_t token_[16] = {};
    lan::CbcCipher cipher_;
    lan::Block iv_ = {};
    std::shared_ptr<hovo::RPCPromise> neighbor_query_;
};

}  // namespace legacy
}  // namespace device
