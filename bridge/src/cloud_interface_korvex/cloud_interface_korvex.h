// KorvexBridge: the bridge's dispatcher. Requests from the hub link go by method name to the
// handler table, replies to the pending sessions; reports leave through upload by report mask.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_interface_korvex/resend_filter.h"
#include "cloud_interface_korvex/sessions.h"
#include "message_handler/message_handler.h"

namespace velk {
class iConfigRead;
class IHomekit;
class ILocalAuto;
class Device_Gateway;
}  // namespace velk

class KorvexBridge : public velk::HubPeer {
public:
    using Handler = std::function<void(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from)>;
    using SendFn = std::function<int(const std::string& text)>;

    struct Parts {
        SendFn send;                                 // one packet to the hub
        std::shared_ptr<velk::ILocalAuto> local_auto;  // made over send when empty
        std::shared_ptr<velk::IHomekit> homekit;       // made over send when empty
        velk::SessionList* sessions = nullptr;       // the process's list when null
        std::function<velk::Device_Gateway*()> gateway;  // the gateway device (required)
    };

    // A dispatcher over the given parts, with no hub thread until start_hub_link. Registries
    // that are not given are made over the parts' send function.
    explicit KorvexBridge(Parts parts);
    KorvexBridge(const KorvexBridge&) = delete;
    KorvexBridge& operator=(const KorvexBridge&) = delete;

    // Starts the process's hub link on a thread of its own (once; main calls it).
    void start_hub_link();
    bool initialize(const velk::iConfigRead* config);
    void bindAddressToAgent();
    // A request whose params are given as text only (parsed when a handler reads them).
    void parse_msg(int id, std::string sid, std::string method, std::string params, std::string from, int _from);
    // A request as the hub link read it, params parsed once.
    void dispatch(velk::HubMessage& m);
    // 0 when a pending session took the reply, 1 otherwise.
    int handle_cloud_response(int id, const char* text);
    virtual void upload(const nlohmann::json& report, int mask);
    // Next request id for the registries: 1 .. 50000, then 20002 .. 50000 over and over.
    unsigned report_instance(unsigned ignored = 0);

    // velk::HubPeer
    void onAgentServerConnected() override;
    void on_registered() override;
    void on_request(velk::HubMessage& m) override;
    void on_reply(int id, const std::string& text) override;

    const velk::iConfigRead* config() const { return config_; }

    // Method handlers: the five message fields of the hub link, params parsed.
    void getProperties(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void setProperties(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void actions(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void localRegDev(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void localUnRegDev(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void localGetDevList(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void homekitRegPid(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void homekitUnRegPid(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void homekitPaired(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void localReport(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    void handleGatewayUnbind(int id, std::string& sid, const velk::Params& params, std::string& from, int& _from);
    // A HomeKit request for arming state mode: the gateway application confirms it first.
    void handleHomekitSetSecurityMode(int mode);

private:
    void add_handler(const std::string& method, Handler handler);
    void add_method_handlers();
    int send(const std::string& text);
    velk::Device_Gateway* gateway();

    const velk::iConfigRead* config_ = nullptr;
    std::map<std::string, Handler> handlers_;  // written by the constructor only
    Parts parts_;
    velk::ResendFilter resend_filter_;  // hub thread only
    std::mutex report_mutex_;
    unsigned report_counter_ = 0;
};
