// hovo::PubSubBroker: the publish/subscribe broker of Wi-Fi devices on the LAN. It keeps, per
// device did, a channel (hovo::PubSubChannel) of the items (hovo::MethodInfo) that rules watch
// with a count of registrations each, asks the device for them with "hoVO.sub" and cancels them
// with "hoVO.unsub" over the publish/subscribe socket (port 54326), records the device's answers,
// probes the LAN for devices every 45 s, and takes the devices' pushed reports and
// acknowledgements from that socket.
//
// Everything runs on the engine's one loop thread. The broker reaches sockets, the hub link's
// method dispatch and the site-local discovery only through a PubSubTransport, so the unit tests
// run it over a recording transport and drive its passes directly.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent.h"
#include "json.h"
#include "lan/codec.h"
#include "logger.h"

namespace lan {
class Link;
}

namespace device {
class GatewayInfoChange;
}

namespace hovo {

class PubSubBroker;

// Subscription state of one item.
enum MethodState : int32_t {
    INIT = 0,          // created; nothing asked yet
    PENDING = 1,       // a request is due: "hoVO.sub" when active, "hoVO.unsub" when not
    SUBSCRIBED = 2,    // the device accepted a "hoVO.sub"
    UNSUBSCRIBED = 3,  // the device accepted a "hoVO.unsub"
};

// What the broker needs of the rest of the engine.
class PubSubTransport {
public:
    virtual ~PubSubTransport() = default;
    // One publish/subscribe probe to address (network order), port 54321.
    virtual bool sendPubSubScan(struct in_addr address) = 0;
    // A request to a device; its promise, which sends it and repeats it until answered.
    virtual std::shared_ptr<RPCPromise> callWlan(const lan::wlan_device &device, const char *method,
                                                 const json &params) = 0;
    // Seals and sends one message carrying a "wlan" member; the send result (above 0 when sent).
    virtual int sendRawToWlanPubSub(const json &message, const std::string &text) = 0;
    // Hands a registered numbered report ("properties_changed", "event_occured") to the
    // site-local discovery of devices.
    virtual void feedReport(const json &message) = 0;
    // Hands a registered older report to the site-local discovery; its answer.
    virtual json feedOlderReport(const std::string &did, const std::string &method, const json &params,
                                 const std::string &model) = 0;
    // Whether a token is stored for the device (its packets can be read at all).
    virtual bool hasToken(uint64_t did) = 0;
};

// One wanted item of a channel.
class MethodInfo {
public:
    MethodInfo(PubSubBroker &broker, const std::string &did, const std::string &method,
               const std::string &parent_did = std::string());
    ~MethodInfo();
    MethodInfo(const MethodInfo &) = delete;
    MethodInfo &operator=(const MethodInfo &) = delete;

    void reset();
    // One step of the state machine, sending the due request.
    void state_maintain();
    void method_sub_plus_1();
    // One registration less; true when the item is no longer wanted (count reached 0).
    bool method_sub_mins_1();

    Logger logger_;
    std::string method;      // without any sub-device prefix
    std::string did;         // the device whose item it is
    std::string parent_did;  // the channel's did for an item of a sub-device, else empty
    int32_t count = 0;
    bool active = false;
    bool to_delete = false;
    int32_t state = INIT;
    std::shared_ptr<RPCPromise> promise;  // the latest request of the item

private:
    void onAck(bool subscribe, const json &reply);
    PubSubBroker &broker_;
};

// The registry entry of one Wi-Fi device.
class PubSubChannel {
public:
    PubSubChannel(PubSubBroker &broker, const std::string &did);
    PubSubChannel(PubSubBroker &broker, const std::string &did, const std::string &method);
    PubSubChannel(PubSubBroker &broker, const std::string &subdev_did, const std::string &method,
                  const std::string &parent_did);
    ~PubSubChannel();
    PubSubChannel(const PubSubChannel &) = delete;
    PubSubChannel &operator=(const PubSubChannel &) = delete;

    void add_method(const std::string &method);
    void add_subdev_method(const std::string &subdev_did, const std::string &method);
    void mins_method(const std::string &key);
    // Brings every item one step forward (nothing while the device has not been heard).
    void methods_state_update();
    void reset();

    // The device pushes what it is asked for and has been heard lately: both indicators set and
    // fewer than 5 maintenance passes since its last packet.
    bool continuallySubscribable() const { return online && pubsub_supported && age < 5; }

    static constexpr int32_t AGE_LIMIT = 57600;

    Logger logger_;
    std::string did;
    std::string model;
    std::map<std::string, std::shared_ptr<MethodInfo>> method_list;
    int64_t ts_offset = 0;
    int64_t update_ts = 0;
    uint32_t ip = 0xFFFFFFFF;  // host order
    uint16_t port = 0;         // host order
    bool online = false;
    bool resub_all = false;
    bool pubsub_supported = false;
    int32_t age = 3;
    std::set<uint64_t> rule_ids;

private:
    PubSubBroker &broker_;
};

class PubSubBroker {
public:
    // Channels kept at most: a LAN host cannot grow the table without bound.
    static constexpr size_t MAX_CHANNELS = 1000;
    static constexpr double REQUEST_TIMEOUT = 5.0;
    // Timer settings (seconds) for brokers made after they are set; tests shorten them.
    static inline double method_state_first = 3.0;
    static inline double method_state_period = 10.0;
    static inline double device_maintain_first = 1.0;
    static inline double device_maintain_period = 45.0;

    // A broker over transport (not owned), beside the engine's hub link (which keeps the LAN
    // calls under their ids too) and the gateway record (the gateway's did); both outlive it.
    // Starts the two timers; it sends nothing until attachLink.
    PubSubBroker(PubSubTransport *transport, Agent &agent, const device::GatewayInfoChange &record);
    ~PubSubBroker();
    PubSubBroker(const PubSubBroker &) = delete;
    PubSubBroker &operator=(const PubSubBroker &) = delete;

    // Takes the publish/subscribe socket's probe acks and messages, and sends through link.
    void attachLink(lan::Link &link);
    PubSubTransport *transport() const { return transport_; }
    // The gateway's own did ("" until the record has read it).
    const std::string &gatewayDid() const;

    // -- registry --
    static bool is_wifi_dev(const std::string &did);
    bool register_did(const std::string &did);
    bool register_did_method(const std::string &did, const std::string &method);
    bool register_did_method_model(const std::string &did, const std::string &method, const std::string &model);
    bool register_did_method_by_parent(const std::string &did, const std::string &method,
                                       const std::string &parent_did);
    bool register_did_method_rule(const std::string &did, const std::string &method, uint64_t rule_id);
    bool register_did_method_rule_by_parent(const std::string &did, const std::string &method, uint64_t rule_id,
                                            const std::string &parent_did);
    bool unregister_did_method(const std::string &did, const std::string &method);
    bool unregister_did_method_by_parent(const std::string &did, const std::string &method,
                                         const std::string &parent_did);
    std::shared_ptr<PubSubChannel> get_channel(const std::string &did) const;
    bool find_did(const std::string &did) const;
    bool find_method(const std::string &did, const std::string &key) const;
    size_t channels() const { return sublist.size(); }
    void reset();

    // -- passes (the timers' work) --
    void onMethodStateMaintainCb();
    void onDeviceMaintainCb();

    // -- scans and tokens --
    bool sendBroadcastPubSubScan();
    bool sendUnicastPubSubScan(struct in_addr address);
    bool getDecryptDeviceToken(const uint8_t gateway_token[16], const std::string &text, uint8_t out[16]);
    // A 32-byte probe ack of the publish/subscribe socket.
    void update_device_info(const uint8_t *packet, const sockaddr_in &from, const std::string &did,
                            int64_t ts_offset);

    // -- requests --
    json subscribe_rpc_gen(const std::string &did, const std::string &method);
    json unsubscribe_rpc_gen(const std::string &did, const std::string &method);
    json subscribe_rpc_gen_by_parent(const std::string &did, const std::string &method, const std::string &parent_did);
    json unsubscribe_rpc_gen_by_parent(const std::string &did, const std::string &method,
                                       const std::string &parent_did);
    json unsubscribe_rpc_gen_for_unsubdevice(const std::string &did, const std::string &method);
    json unsubscribe_rpc_gen_for_unsubdevice_by_parent(const std::string &did, const std::string &method,
                                                       const std::string &parent_did);
    std::shared_ptr<RPCPromise> callWlan(const std::string &did, json &rpc);
    void wrapper_unsubscribe_did_method(const lan::wlan_device &device, const std::string &did,
                                        const std::string &method);
    void wrapper_unsubscribe_did_method_by_parent(const lan::wlan_device &device, const std::string &did,
                                                  const std::string &method, const std::string &parent_did);
    // A request ended without its acknowledgement: its entry leaves the table.
    void forgetRequest(uint32_t id);
    size_t pendingRequests() const { return all_ctx_.size(); }

    // -- messages of the publish/subscribe socket --
    // A deciphered message of did: refreshes the sender's channel address, then feed().
    bool onMessage(const json &message, const std::string &did, const sockaddr_in &from, int64_t ts_offset);
    bool feed(const json &message, const std::string &did, const sockaddr_in &from, int64_t ts_offset);

    Logger logger_{"hovo::PubSubBroker"};

private:
    struct Pending {
        uint64_t did;  // the device the request went to: only it may acknowledge
        std::weak_ptr<RPCPromise> promise;
    };

    static void methodStateThunk(struct ev_loop *, ev_timer *w, int);
    static void deviceMaintainThunk(struct ev_loop *, ev_timer *w, int);
    std::shared_ptr<PubSubChannel> insertChannel(std::shared_ptr<PubSubChannel> channel);
    json requestGen(const char *method, const std::string &item_did, const std::string &channel_did,
                     const std::string &key, const std::string &method_name, bool need_registration,
                     bool by_parent);
    bool ack(const json &message, uint64_t sender);
    // One pushed report: its kind found in a table, then handled by that kind's member.
    struct Report;
    bool report(const json &message, const std::string &did, const lan::wlan_device &sender);
    void reportProperties(const Report &r);
    void reportEvent(const Report &r);
    void reportOlder(const Report &r);
    bool watches(const Report &r, const std::string &item_did, const std::string &key);
    void unsubscribe(const Report &r, const std::string &item_did, const std::string &key);
    void sendAck(const std::string &did, const json &id);

    std::map<uint32_t, Pending> all_ctx_;
    std::map<std::string, std::shared_ptr<PubSubChannel>> sublist;
    ev_timer method_state_timer_;
    ev_timer device_maintain_timer_;
    PubSubTransport *transport_;
    Agent &agent_;
    const device::GatewayInfoChange &record_;

    friend class MethodInfo;
    friend class PubSubChannel;
};

}  // namespace hovo
