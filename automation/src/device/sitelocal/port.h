// SiteLocalPort: the port of a sub-device that another program of the gateway owns. It keeps one
// Channel per possible owner (bridge 32, Bluetooth side 2, gateway application 4); each channel
// registers the device with its owner ("local.reg_dev"), learns for how long it may use the owner
// and carries calls and one-way messages to it. Calls go through the first available channel.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "agent.h"
#include "device/device.h"

namespace device {

class GatewayInfoChange;

namespace sitelocal {

class SiteLocalPort;

// What a port needs of the discovery that made it: the hub link its channels call the owners
// through, the gateway record (whether the cloud link is down), and its withdrawal when the port
// closes.
class PortOwner {
public:
    virtual ~PortOwner() = default;
    virtual hovo::Agent &hub() = 0;
    virtual const GatewayInfoChange &record() const = 0;
    virtual void removePort(SiteLocalPort *port) = 0;
};

// Result codes of a site-local call that no owner gave.
enum SiteLocalCode : int {
    CHANNEL_EXPIRED = -10004,
    NO_REPLY = -10005,
    ERROR_WITHOUT_CODE = -10011,
};

class Channel {
public:
    static constexpr int32_t NO_LIMIT = 2147483647;
    // A registration that gets no answer is given up after this long and tried again after the
    // back-off or at the next hub connection, so an absent owner costs nothing in between
    // (seconds; tests shorten them).
    static inline double register_timeout = 10.0;
    static inline double register_backoff = 60.0;

    Channel(SiteLocalPort &port, int32_t address, const char *display);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // While the cloud link is down, a Bluetooth channel confirmed once is kept without limit (the
    // owner cannot renew it then); the no-limit expiry stays until the next time to live or
    // unregistration.
    bool isAvailable();
    bool expired() const;
    void setOffline() { expiry_ = 0; }
    int32_t feedTTLMessage(const json &message);
    void registerDevice();
    void unregisterDevice();
    std::shared_ptr<Promise<int>> call(const std::string &method, const json &params);
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params);
    std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params, const std::string &sid);
    bool trySendto(const std::string &method, const json &params);

    int32_t address() const { return address_; }
    int32_t expiry() const { return expiry_; }
    const char *display() const { return display_; }
    bool registrationOutstanding() const;

private:
    void onRegistered(const json &reply);
    static void backoffCb(struct ev_loop *, ev_timer *w, int);

    bool registered_ = false;
    SiteLocalPort &port_;
    int32_t address_;
    int32_t expiry_ = 0;
    std::shared_ptr<hovo::RPCPromise> reg_rpc_;
    const char *display_;
    ev_timer backoff_;
};

class SiteLocalPort : public Port {
public:
    SiteLocalPort(Device &device, PortOwner &owner, bool bt, bool zigbee);
    ~SiteLocalPort() override;

    bool send(const std::string &method, const json &params) override;
    std::shared_ptr<Promise<int>> call(const std::string &method, const json &params) override;
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &method, const json &params) override;
    std::shared_ptr<Promise<int>> call3(const std::string &method, const json &params,
                                        const std::string &sid) override;
    void close() override;
    std::string name() override;
    int getState() override;
    void registerAllChannel();

    const std::string &did() const { return device_.did(); }
    Device &device() { return device_; }
    bool closed() const { return closed_; }
    Logger &logger() { return logger_; }
    PortOwner &owner() { return owner_; }

    // Reports pushed by the owners.
    void feed(const std::string &method, const json &params, const std::string &model);
    void feedProfileProperties(const json &params);
    void feedProfileEvent(std::string name, const json &params);
    void feedBrekSpecPropertiesChanged(const json &entry);
    void feedBrekSpecEventOccurred(const json &params);
    void feedBleMessage(const json &entry);
    bool feedProperty(const PropertyId &id, const json &value);
    bool feedEvent(const EventId &id, const std::string &argument);

    std::map<uint16_t, int32_t> ble_last_;  // last accepted report per BLE object id (monotonic s)
    Channel bridge_channel_;
    Channel bt_channel_;
    Channel zigbee_channel_;

private:
    Channel *firstAvailable();

    Device &device_;
    bool closed_ = false;
    Logger logger_;
    PortOwner &owner_;
};

// One call through a channel: the owner's reply as one integer result code.
class SiteLocalCall : public Promise<int> {
public:
    explicit SiteLocalCall(std::shared_ptr<hovo::RPCPromise> rpc);
    ~SiteLocalCall() override = default;
    int getMsgId() override { return int(msg_id_); }
    void stopPromise() override { rpc_->stopPromise(); }

    // The code of a reply message.
    static int codeOf(const json &reply);

private:
    void takeTimeCost();

    std::shared_ptr<hovo::RPCPromise> rpc_;
    uint32_t msg_id_;
};

// Value texts of reported values.
std::string property_text(const json &value);    // integers "%lld", floats "%f", booleans 1/0
std::string spec_argument_text(const json &value);  // integers "%d", otherwise as properties
std::string named_argument_text(const json &value);  // integers "%d" and strings only

}  // namespace sitelocal
}  // namespace device
