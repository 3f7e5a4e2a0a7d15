// velk::LocalAutoImpl: every message to the automation engine carries _to 16. The engine's dids
// are not kept, so each hub connection asks for them again.
#include <cstdio>
#include <exception>
#include <unordered_set>

#include "device_gateway/device_gateway.h"
#include "local_auto/local_auto.h"
#include "message_handler/hub_packet.h"
#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "local_auto/local_auto_impl"

namespace velk {
namespace {

// Keeps no copy of device state: the gateway is fetched through its callback and read when a
// message needs it. Handlers that parse or send catch standard exceptions and log them, so one
// malformed message costs only its own reply.
class LocalAutoImpl : public ILocalAuto {
public:
    LocalAutoImpl(SendFn send, NextIdFn next_id, GatewayFn gateway)
        : send_(std::move(send)), next_id_(std::move(next_id)), gateway_(std::move(gateway))
    {
    }

    void onAgentServerConnected() override
    {
        try {
            // A filled dids_ would suppress the query on every later connection, which matters to
            // code that starts to store dids.
            if (dids_.empty()) sendQueryDeviceList();
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void onUpload(const std::string&, const nlohmann::json& message) override
    {
        try {
            // Only the copy is readdressed; the caller's message stays as it was for other
            // receivers.
            nlohmann::json copy = message;
            copy["_to"] = kAutomationAddress;
            send_(copy.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    // Answers a registration in a fixed order: show the light, look for the gateway's did in the
    // list, reply, then report the arming state. Params in array form are ignored before any of
    // this. With the gateway's did among those listed, the result is one entry with that did and
    // ttl 0; otherwise it is an empty array, and no state is reported.
    void localAutoRegDev(int id, const Params& params) override
    {
        try {
            const nlohmann::json& p = params.value();
            if (p.is_array()) return;
            Device_Gateway* gateway = gateway_();
            // The indicator light is shown again with its current setting.
            Value light(0);
            gateway->readProperty("6.6", light);
            // setProperties sends the light word before it compares values, so writing the stored
            // value back still reaches the light: a 6.6 of 1 sends reopen_led although nothing
            // changes.
            gateway->setProperties(6, 6, light);
            const std::string did = gateway->getVelkDid();
            bool registered = false;
            const nlohmann::json& dids = MemberOrNull(p, "did");
            if (dids.is_array()) {
                // get throws on an entry that is not a string, which ends the whole registration
                // without a reply, even if the gateway's did came earlier in the list.
                for (const auto& d : dids)
                    if (d.get<std::string>() == did) registered = true;
            }
            nlohmann::json result = nlohmann::json::array();
            if (registered) result.push_back({{"did", did}, {"ttl", 0}});
            nlohmann::json reply = {{"_to", kAutomationAddress}, {"id", id}, {"result", result}};
            // An id of -1 ends the handling here, so neither the reply nor the state report that
            // follows it is sent.
            if (id == -1) return;
            VLOG(VLOG_INFO, "localAutoRegDev:%s", reply.dump().c_str());
            send_(reply.dump());
            if (registered) {
                Value state(0);
                gateway->readProperty("3.1", state);
                // Sent after the reply, and with a mask for the automation engine alone, since the
                // other receivers did not ask for the state.
                gateway->onReport(3, 1, state, REPORT_LOCAL_AUTO);
            }
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    // The answer is OK whichever dids are named, as there is no stored registration to remove. If
    // value() throws, no reply goes out.
    void localAutoUnRegDev(int id, const Params& params) override
    {
        try {
            params.value();  // only checked
            nlohmann::json reply = {{"_to", kAutomationAddress}, {"id", id}, {"result", nlohmann::json::array({"OK"})}};
            send_(reply.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    // The gateway is the only entry, listed with the fixed list MAC and with its did as pid;
    // getMac is not consulted.
    void localAutoGetDevList(int id) const override
    {
        try {
            const std::string did = gateway_()->getVelkDid();
            nlohmann::json m = {{"_to", kAutomationAddress},
                                {"id", id},
                                {"result", nlohmann::json::array({{{"did", did}, {"mac", kGatewayListMac}, {"pid", did}}})}};
            send_(m.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void onDeviceAdd(const std::string& did, const std::string&, const std::string& mac) override
    {
        try {
            // Here pid is an empty string and the model is left out, whereas the HomeKit registry
            // sends a numeric pid for the same event.
            nlohmann::json m = {{"_to", kAutomationAddress},
                                {"id", next_id_()},
                                {"method", "local.add_dev"},
                                {"params", {{"did", did}, {"mac", mac}, {"pid", ""}}}};
            send_(m.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void onDeviceDelete(const std::string& did, const std::string&) override
    {
        try {
            nlohmann::json m = {{"_to", kAutomationAddress},
                                {"id", next_id_()},
                                {"method", "local.delete_dev"},
                                {"params", {{"did", did}}}};
            send_(m.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    nlohmann::json getFollowDeviceList() override
    {
        // An explicit array keeps the result [] when no did is held.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : dids_) list.push_back(d);
        return list;
    }

private:
    // Has no catch of its own and relies on the one in onAgentServerConnected.
    void sendQueryDeviceList()
    {
        nlohmann::json query = {{"_to", kAutomationAddress},
                                {"id", next_id_()},
                                {"method", "local.query_dev"},
                                {"params", nlohmann::json::object()}};
        send_(query.dump());
    }

    SendFn send_;
    NextIdFn next_id_;
    // Must yield a device whenever a registration or a list request arrives, because the result is
    // used without a null check.
    GatewayFn gateway_;
    std::unordered_set<std::string> dids_;  // nothing adds to it
};

}  // namespace

// Callers see only the interface. The callbacks are moved in and used until the last shared owner
// lets go, so what they refer to has to last that long.
std::shared_ptr<ILocalAuto> ILocalAuto::Create(SendFn send, NextIdFn next_id, GatewayFn gateway)
{
    return std::make_shared<LocalAutoImpl>(std::move(send), std::move(next_id), std::move(gateway));
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
