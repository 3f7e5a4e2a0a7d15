// The methods the bridge answers: the cloud's get, set and actions for the gateway device itself,
// and the local methods of the indicator controller (1), the HomeKit server (8) and the automation
// engine (16). Every handler runs on the hub link's thread.
#include <exception>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "device_gateway/device_gateway.h"
#include "homekit/homekit.h"
#include "local_auto/local_auto.h"
#include "message_handler/hub_packet.h"
#include "utility/log.h"
#include "utility/utility.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "CloudInterface_Korvex"

namespace {

// {"id":id,"result":[...]} to the asking local program, or to the cloud side.
std::string result_answer(int id, const nlohmann::json& result, int _from)
{
    nlohmann::json answer = {{"id", id}, {"result", result}};
    if (_from >= 1) answer["_to"] = _from;
    return answer.dump();
}

// siid, piid and value read as integers (a fraction truncated; booleans and texts are errors).
int int_member(const nlohmann::json& v) { return velk::JsonNumberToInt(v); }

// The gateway application's answer to "get_homekit_set_alarm", or the time-out text.
void on_security_mode_reply(velk::Device_Gateway* gateway, const char* text)
{
    nlohmann::json reply = nlohmann::json::parse(text);
    const nlohmann::json& result = reply["result"];
    // The session time-out text also arrives here. Its result is the text "timeout" and not an
    // object, so a time-out changes nothing. A reply without a result gives null and ends here
    // too.
    if (!result.is_object() || !result.contains("state") || !result.contains("target_mode")) return;
    const bool ready = result["state"].get<bool>();
    const int target = velk::JsonNumberToInt(result["target_mode"]);
    if (ready) {
        // Property 3.1 takes the mode named in the reply, which need not be the mode that was
        // asked for.
        gateway->setProperties(3, 1, velk::Value(target));
    } else {
        gateway->handleHomekitSetAlarm();
    }
}

}  // namespace

void KorvexBridge::add_method_handlers()
{
    using namespace std::placeholders;
    const std::pair<const char*, void (KorvexBridge::*)(int, std::string&, const velk::Params&, std::string&, int&)> rows[] = {
        {"get_properties", &KorvexBridge::getProperties},
        {"set_properties", &KorvexBridge::setProperties},
        {"actions", &KorvexBridge::actions},
        {"local.reg_dev", &KorvexBridge::localRegDev},
        {"local.unreg_dev", &KorvexBridge::localUnRegDev},
        {"local.get_dev_list", &KorvexBridge::localGetDevList},
        {"local.reg_pid", &KorvexBridge::homekitRegPid},
        {"local.unreg_pid", &KorvexBridge::homekitUnRegPid},
        {"local.hk_paired", &KorvexBridge::homekitPaired},
        {"local.report", &KorvexBridge::localReport},
        {"local.request", &KorvexBridge::localReport},
        {"gateway.try_unbind", &KorvexBridge::handleGatewayUnbind},
    };
    // The bound functions hold the bare this pointer. That holds because the table is a member of
    // the same object and the class cannot be copied.
    for (const auto& row : rows) add_handler(row.first, std::bind(row.second, this, _1, _2, _3, _4, _5));
}

void KorvexBridge::getProperties(int id, std::string&, const velk::Params& params, std::string&, int& _from)
{
    try {
        const nlohmann::json& entries = params.value();
        nlohmann::json result = nlohmann::json::array();
        // These three live outside the loop, so a member that an entry leaves out keeps its value
        // from the entry before. With did and siid 3 given once, a second entry of only "piid":21
        // reads 3.21.
        std::string did;
        int siid = 0;
        int piid = 0;
        velk::Device_Gateway* gw = gateway();
        for (const auto& entry : entries) {
            // Without this check items() would also walk arrays, with the index as key, and single
            // values, with an empty key.
            entry.get_ref<const nlohmann::json::object_t&>();  // an entry must be an object
            for (const auto& member : entry.items()) {
                if (member.key() == "siid") siid = int_member(member.value());
                else if (member.key() == "piid") piid = int_member(member.value());
                else if (member.key() == "did") did = member.value().get<std::string>();
            }
            // Leaves without sending, so results already gathered are dropped: a request is
            // answered as a whole or not at all.
            if (did != gw->getVelkDid()) return;  // another device's: the gateway application answers
            velk::Value value(0);
            gw->getProperties(siid, piid, value);
            result.push_back({{"code", 0}, {"did", did}, {"piid", piid}, {"siid", siid}, {"value", value.asInt()}});
            VLOG(VLOG_INFO, "getProperties params = %d %d ", siid, piid);
        }
        send(result_answer(id, result, _from));
    } catch (const nlohmann::json::parse_error&) {
        throw;  // no JSON at all: the dispatcher's guard logs it
    } catch (const std::exception& e) {
        VLOG(VLOG_WARN, "exception: %s", e.what());
    }
}

void KorvexBridge::setProperties(int id, std::string&, const velk::Params& params, std::string&, int& _from)
{
    // A parse error travels on to dispatch, as in getProperties. Other errors, such as a text
    // where a number belongs, are logged below, and the request then ends without an answer.
    try {
        const nlohmann::json& entries = params.value();
        nlohmann::json result = nlohmann::json::array();
        std::string did;
        int siid = 0;
        int piid = 0;
        int value = 0;
        velk::Device_Gateway* gw = gateway();
        for (const auto& entry : entries) {
            entry.get_ref<const nlohmann::json::object_t&>();  // an entry must be an object
            for (const auto& member : entry.items()) {
                if (member.key() == "siid") siid = int_member(member.value());
                else if (member.key() == "piid") piid = int_member(member.value());
                else if (member.key() == "value") value = int_member(member.value());
                else if (member.key() == "did") did = member.value().get<std::string>();
            }
            // Entries before this one have already been applied at this point, but no answer is
            // sent for them.
            if (did != gw->getVelkDid()) return;
            // Code 0 is noted before the change is made, so it says that the entry was accepted.
            // For 3.21 the outcome is still open when the answer goes out.
            result.push_back({{"code", 0}, {"did", did}, {"piid", piid}, {"siid", siid}});
            // 3.21 is a request for a mode and is not stored here. Setting it to 2 sends
            // "get_homekit_set_alarm" with mode 2, and a reply with state true and target_mode 2
            // then sets 3.1 to 2.
            if (siid == 3 && piid == 21) {
                handleHomekitSetSecurityMode(value);
            } else {
                gw->setProperties(siid, piid, velk::Value(value));
            }
            VLOG(VLOG_INFO, "setProperties params = %d %d %d ", siid, piid, value);
        }
        send(result_answer(id, result, _from));
    } catch (const nlohmann::json::parse_error&) {
        throw;
    } catch (const std::exception& e) {
        VLOG(VLOG_WARN, "exception: %s", e.what());
    }
}

void KorvexBridge::handleHomekitSetSecurityMode(int mode)
{
    const int32_t n = velk::get_session_id();
    // The id is sent unsigned because the counter can be negative: -1 goes out as 4294967295. The
    // session is stored under the same unsigned number, and match converts the reply's id in the
    // same way.
    nlohmann::json request = {{"_to", velk::kGatewayAppAddress},
                              {"id", static_cast<uint32_t>(n)},
                              {"method", "get_homekit_set_alarm"},
                              {"params", {{"mode", mode}}}};
    velk::Device_Gateway* gw = gateway();
    // The session must be in the list before the request leaves, or a quick reply would find
    // nobody waiting. The callback keeps the bare gateway pointer, so the gateway has to outlive
    // the session.
    parts_.sessions->add(static_cast<uint32_t>(n), [gw](void*, const char* text) { on_security_mode_reply(gw, text); },
                         nullptr);
    send(request.dump());
}

void KorvexBridge::actions(int, std::string&, const velk::Params&, std::string&, int&) { VLOG(VLOG_WARN, "!!! Undo !!!"); }

void KorvexBridge::localRegDev(int id, std::string&, const velk::Params& params, std::string&, int&)
{
    parts_.local_auto->localAutoRegDev(id, params);
}

void KorvexBridge::localUnRegDev(int id, std::string&, const velk::Params& params, std::string&, int&)
{
    parts_.local_auto->localAutoUnRegDev(id, params);
}

void KorvexBridge::localGetDevList(int id, std::string&, const velk::Params&, std::string& from, int&)
{
    int sender = 0;
    try {
        // The asker is taken from the from text and not from _from. stoi throws when the text does
        // not begin with a number or the number is out of range, and the request is then dropped.
        // Senders other than the two below get no list either.
        sender = std::stoi(from);
    } catch (const std::exception&) {
        return;
    }
    if (sender == velk::kAutomationAddress) parts_.local_auto->localAutoGetDevList(id);
    else if (sender == velk::kHomekitAddress) parts_.homekit->getDeviceList(id);
}

void KorvexBridge::homekitRegPid(int id, std::string&, const velk::Params& params, std::string&, int&)
{
    parts_.homekit->registerPid(id, params);
}

void KorvexBridge::homekitUnRegPid(int id, std::string&, const velk::Params& params, std::string&, int&)
{
    parts_.homekit->unRegisterPid(id, params);
}

void KorvexBridge::homekitPaired(int id, std::string&, const velk::Params&, std::string&, int& _from)
{
    // Only the HomeKit server itself may report a pairing; from other senders the message is
    // ignored without an answer.
    if (_from != velk::kHomekitAddress) return;
    nlohmann::json answer = {{"_to", velk::kHomekitAddress}, {"code", 0}, {"id", id}, {"result", nlohmann::json::array({"OK"})}};
    send(answer.dump());
    gateway()->onReportEvent(7, 2, REPORT_CLOUD);
}

void KorvexBridge::localReport(int, std::string&, const velk::Params& params, std::string&, int&)
{
    // Params that are not an object throw here, and dispatch logs it. The reference points into
    // params, which lives for the whole call.
    const auto& object = params.value().get_ref<const nlohmann::json::object_t&>();
    // dump keeps the quotes of a text, hence the quoted comparisons below: "click" matches as a
    // text, while a number 1 becomes 1 and matches nothing. A missing member reads as null, so a
    // message may carry just one of the two.
    auto member_text = [&object](const char* name) {
        auto it = object.find(name);
        return it == object.end() ? std::string("null") : it->second.dump();
    };
    const std::string button = member_text("button");
    const std::string request = member_text("request");
    velk::Device_Gateway* gw = gateway();
    if (button == "\"click\"") gw->processButton(1);
    else if (button == "\"double_click\"") gw->processButton(2);
    // Tested separately from the button, so one message can do both. The value read from 6.6 is
    // set again, with 0 used when the read leaves light untouched.
    if (request == "\"light_enable\"") {
        velk::Value light(0);
        gw->readProperty("6.6", light);
        gw->setProperties(6, 6, light);
    }
}

void KorvexBridge::handleGatewayUnbind(int id, std::string&, const velk::Params&, std::string&, int&)
{
    velk::Device_Gateway* gw = gateway();
    velk::Value allowed;
    gw->readProperty("7.1", allowed);
    // With 7.1 at 1, event 1 of service 7 goes to the cloud and the indicator is told "enable".
    // With another value there is no event and it is told "disable", so the indicator hears the
    // decision in both cases.
    const bool enable = allowed.asInt() == 1;
    if (enable) gw->onReportEvent(7, 1, REPORT_CLOUD);
    nlohmann::json message = {{"_to", velk::kIndicatorAddress},
                              {"id", id},
                              {"method", "gateway.try_unbind"},
                              {"params", enable ? "enable" : "disable"}};
    send(message.dump());
}

#undef PEMMIS_LOG_FILE
