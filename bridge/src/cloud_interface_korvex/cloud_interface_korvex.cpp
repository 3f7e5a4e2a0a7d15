/*
 * Connects the hub link to the method handlers, the pending sessions and the two registries. A
 * request arrives through on_request or parse_msg and ends in dispatch, which drops repeats, finds
 * the handler by method name and logs the standard exceptions it throws. A reply goes through
 * handle_cloud_response to the session list instead. The constructor fills the handler table
 * without a lock, so start_hub_link may be called only afterwards.
 */
#include "cloud_interface_korvex/cloud_interface_korvex.h"

#include <exception>

#include "cloud_interface_korvex/error_codes.h"
#include "device_gateway/device_gateway.h"
#include "homekit/homekit.h"
#include "local_auto/local_auto.h"
#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "CloudInterface_Korvex"

namespace {
const unsigned kReportIdWrapAt = 50000;
const unsigned kReportIdRestart = 20001;
}  // namespace

void KorvexBridge::start_hub_link() { velk::message_handler_start(*this); }

KorvexBridge::KorvexBridge(Parts parts) : parts_(std::move(parts))
{
    if (!parts_.sessions) parts_.sessions = &velk::pending_sessions();
    add_method_handlers();
    VLOG_FN("KorvexBridge", VLOG_DEBUG, "---------------Pemmis KorvexBridge init---------------");
    SendFn send = parts_.send;
    auto send_text = [send](const std::string& text) {
        if (send) send(text);
    };
    // This lambda keeps the bare this pointer, while send_text owns a copy of the send function. A
    // registry shared with other owners must therefore not ask for an id after the bridge is gone.
    auto next_id = [this] { return report_instance(0); };
    if (!parts_.local_auto) parts_.local_auto = velk::ILocalAuto::Create(send_text, next_id, parts_.gateway);
    if (!parts_.homekit) parts_.homekit = velk::IHomekit::Create(send_text, next_id, parts_.gateway);
}

velk::Device_Gateway* KorvexBridge::gateway() { return parts_.gateway(); }

void KorvexBridge::add_handler(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

int KorvexBridge::send(const std::string& text) { return parts_.send ? parts_.send(text) : -1; }

bool KorvexBridge::initialize(const velk::iConfigRead* config)
{
    config_ = config;
    if (parts_.homekit) parts_.homekit->initializeConfig(config);
    return true;
}

void KorvexBridge::onAgentServerConnected()
{
    bindAddressToAgent();
    if (parts_.local_auto) parts_.local_auto->onAgentServerConnected();
    if (parts_.homekit) parts_.homekit->onAgentServerConnected();
}

void KorvexBridge::on_registered() { gateway()->onReportAlarmStateToHomekit(); }

void KorvexBridge::bindAddressToAgent()
{
    // The address is a single bit, like 1, 8 and 16 of the other local programs; the resend filter
    // tells senders apart only by such single bits.
    nlohmann::json bind = {{"method", "bind"}, {"address", 32}};
    send(bind.dump());
}

void KorvexBridge::parse_msg(int id, std::string sid, std::string method, std::string params, std::string from,
                             int _from)
{
    velk::HubMessage m;
    m.id = id;
    m.sid = std::move(sid);
    m.method = std::move(method);
    m.params = std::move(params);
    m.from = std::move(from);
    m._from = _from;
    dispatch(m);
}

void KorvexBridge::dispatch(velk::HubMessage& m)
{
    VLOG_FN("parse_msg", VLOG_WARN, "parse_msg %s, %s", m.method.c_str(), m.params.c_str());
    // This stands before the lookup, so a repeat is neither run nor answered a second time.
    if (resend_filter_.is_resend(m.id, m._from)) {
        VLOG_FN("parse_msg", VLOG_DEBUG, "resend message, ignore");
        return;
    }
    auto it = handlers_.find(m.method);
    if (it != handlers_.end() && it->second) {
        try {
            // A handler may let exceptions out, such as the parse error of bad params text. They
            // end here, so the hub thread goes on, and the requester gets no error answer.
            const velk::Params params(m.params_value, m.params);
            it->second(m.id, m.sid, params, m.from, m._from);
        } catch (const std::exception& e) {
            VLOG_FN("parse_msg", VLOG_WARN, "exception: %s", e.what());
        }
        return;
    }
    nlohmann::json answer = {{"id", m.id}, {"error", {{"code", 0}, {"message", velk::GetErrcodeString(0)}}}};
    // A local peer's request is answered to that peer: without "_to" the hub hands the answer to
    // the cloud, which never asked.
    if (m._from > 0) answer["_to"] = m._from;
    send(answer.dump());
}

int KorvexBridge::handle_cloud_response(int id, const char* text) { return parts_.sessions->match(id, text); }

void KorvexBridge::upload(const nlohmann::json& report, int mask)
{
    // The bits are tested one by one, so a single report can go to several targets.
    if (mask & REPORT_CLOUD) send(report.dump());
    if ((mask & REPORT_LOCAL_AUTO) && parts_.local_auto) parts_.local_auto->onUpload("", report);
    if ((mask & REPORT_HOMEKIT) && parts_.homekit) parts_.homekit->onUpload("", report);
}

unsigned KorvexBridge::report_instance(unsigned)
{
    std::lock_guard<std::mutex> lock(report_mutex_);
    // The reset comes before the increment: at 50000 the counter becomes 20001 and the call
    // returns 20002.
    if (report_counter_ >= kReportIdWrapAt) report_counter_ = kReportIdRestart;
    return ++report_counter_;
}

void KorvexBridge::on_request(velk::HubMessage& m) { dispatch(m); }

void KorvexBridge::on_reply(int id, const std::string& text) { handle_cloud_response(id, text.c_str()); }

#undef PEMMIS_LOG_FILE
