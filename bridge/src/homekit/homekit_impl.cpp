// velk::HomekitImpl: every message to the HomeKit server carries _to 8. The server's pids are not
// kept, so each hub connection asks for them again.
#include <exception>
#include <unordered_set>

#include "device_gateway/device_gateway.h"
#include "homekit/homekit.h"
#include "message_handler/hub_packet.h"
#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "homekit/homekit_impl"

namespace velk {
namespace {

// Builds the JSON messages for the peer and hands them on as text through the send callback. The
// message handlers catch and log standard exceptions, so a bad message is dropped without
// disturbing the caller; dump() belongs inside those blocks because it throws on strings that are
// not valid UTF-8.
class HomekitImpl : public IHomekit {
public:
    HomekitImpl(SendFn send, NextIdFn next_id, GatewayFn gateway)
        : send_(std::move(send)), next_id_(std::move(next_id)), gateway_(std::move(gateway))
    {
    }

    void onAgentServerConnected() override
    {
        try {
            // The query goes out only while pids_ is empty, so code that starts to fill the set
            // would also end the query on later connections.
            if (!pids_.empty()) return;
            nlohmann::json query = {{"_to", kHomekitAddress},
                                    {"id", next_id_()},
                                    {"method", "local.query_pid"},
                                    {"params", nlohmann::json::object()}};
            send_(query.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception: %s", e.what());
        }
    }

    void onUpload(const std::string&, const nlohmann::json& message) override
    {
        try {
            // The report is const and may go to other receivers too, so the address is set on a
            // copy; it replaces any _to already there.
            nlohmann::json copy = message;
            copy["_to"] = kHomekitAddress;
            send_(copy.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void onDeviceAdd(const std::string& did, const std::string& modelId, const std::string& mac) override
    {
        try {
            // The model has no influence on the message, since getPidByModelId gives 0 for each
            // one.
            nlohmann::json m = {{"_to", kHomekitAddress},
                                {"id", next_id_()},
                                {"method", "local.add_dev"},
                                {"params",
                                 {{"did", did}, {"group_did", ""}, {"mac", mac}, {"pid", getPidByModelId(modelId)}, {"ttl", 0}}}};
            send_(m.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void onDeviceDelete(const std::string& did, const std::string&) override
    {
        try {
            nlohmann::json m = {
                {"_to", kHomekitAddress}, {"id", next_id_()}, {"method", "local.delete_dev"}, {"params", {{"did", did}}}};
            send_(m.dump());
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void registerPid(int id, const Params& params) override
    {
        try {
            const nlohmann::json& p = params.value();
            if (p.is_array()) return;
            // The pids themselves are not stored. An id of -1 gets no reply, and neither do params
            // without a pid array.
            if (MemberOrNull(p, "pid").is_array() && id != -1) send_(ok_reply(id));
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    void unRegisterPid(int id, const Params& params) override
    {
        try {
            if (MemberOrNull(params.value(), "pid").is_array()) send_(ok_reply(id));
        } catch (const std::exception& e) {
            VLOG(VLOG_WARN, "Exception:%s", e.what());
        }
    }

    // Answers with a list of one entry, in which the gateway's did serves as pid too. The gateway
    // callback must return a device here, as its result is used unchecked.
    void getDeviceList(int id) const override
    {
        const std::string did = gateway_()->getVelkDid();
        nlohmann::json m = {{"_to", kHomekitAddress},
                            {"id", id},
                            {"result", nlohmann::json::array({{{"did", did}, {"mac", kGatewayListMac}, {"pid", did}}})}};
        send_(m.dump());
    }

    nlohmann::json getFollowDeviceList() const override
    {
        // Starting from array() makes an empty list come out as [] and not as null.
        nlohmann::json list = nlohmann::json::array();
        for (int pid : pids_) list.push_back(pid);
        return list;
    }

    void initializeConfig(const iConfigRead*) override {}
    int getPidByModelId(const std::string&) const override { return 0; }

private:
    // Holds only the request's id and the result; unlike the other messages built in this class,
    // it has no _to member.
    static std::string ok_reply(int id)
    {
        nlohmann::json reply = {{"id", id}, {"result", nlohmann::json::array({"OK"})}};
        return reply.dump();
    }

    SendFn send_;
    // Supplies ids for requests that start on this side; replies reuse the id they were asked
    // with.
    NextIdFn next_id_;
    GatewayFn gateway_;
    std::unordered_set<int> pids_;  // nothing adds to it
};

}  // namespace

// The class is local to this source, so this is how the rest of the program gets one. Whatever the
// three callbacks capture must live as long as the returned object.
std::shared_ptr<IHomekit> IHomekit::Create(SendFn send, NextIdFn next_id, GatewayFn gateway)
{
    return std::make_shared<HomekitImpl>(std::move(send), std::move(next_id), std::move(gateway));
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
