#include "message_handler/hub_packet.h"

#include <exception>

#include "utility/log.h"
#include "utility/utility.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "message_handler"

namespace velk {
namespace {

// A params (or result) member: its compact text for the log, and its value, moved out of the
// parsed message, for the handler (a request's object is not read again).
void read_params(nlohmann::json& object, const char* key, HubMessage& m)
{
    auto it = object.find(key);
    if (it == object.end()) return;
    m.params = it->dump();
    m.params_value = std::move(*it);
}

// The fields of one parsed message; PARSE_OTHER for a method-less message that is no
// registration answer of the HomeKit server or the automation engine.
int read_fields(nlohmann::json& object, HubMessage& m)
{
    m.id = GetJsonValueInt(object, "id");
    m.method = GetJsonValueString(object, "method");
    m.from = GetJsonValueString(object, "from");
    int f = GetJsonValueInt(object, "_from");
    if (f > 0) m._from = f;
    if (m.method.empty()) {
        if (f != kHomekitAddress && f != kAutomationAddress) {
            m.params = GetJsonItemString(object, "result");  // a reply: the object stays whole
            return PARSE_OTHER;
        }
        read_params(object, "result", m);
        m.method = f == kHomekitAddress ? "local.reg_pid" : "local.reg_dev";
        m.id = -1;
        return PARSE_REQUEST;
    }
    if (m.method == "local.bind") {
        read_params(object, "result", m);
        return PARSE_REQUEST;
    }
    if (m.method == "local.get_dev_list") m.from = std::to_string(f);
    m.sid = GetJsonValueString(object, "sid");
    if (m.sid.empty()) m.sid = "0";
    read_params(object, "params", m);
    return PARSE_REQUEST;
}

// method_json_parse that also hands back the parsed value, so a reply is not parsed again.
int parse_message(const std::string& text, HubMessage& m, nlohmann::json& object)
{
    try {
        object = nlohmann::json::parse(text);
        if (object.is_null()) {
            VLOG_FN("method_json_parse", VLOG_ERROR, "Json is NULL");
            return PARSE_OTHER;
        }
        return read_fields(object, m);
    } catch (const std::exception& e) {
        VLOG_FN("method_json_parse", VLOG_ERROR, "Exception: %s", e.what());
        return PARSE_OTHER;
    }
}

void dispatch_request(HubMessage& m, const std::string& text, PacketSink& sink)
{
    VLOG_FN("handle_ot_event", VLOG_INFO, "recv message from cloud: %s", text.c_str());
    try {
        sink.on_request(m);
    } catch (const std::exception& e) {
        VLOG_FN("handle_ot_event", VLOG_WARN, "exception: %s", e.what());
    }
}

void handle_object(const std::string& text, PacketSink& sink)
{
    HubMessage m;
    nlohmann::json object;
    if (parse_message(text, m, object) == PARSE_REQUEST) {
        dispatch_request(m, text, sink);
        return;
    }
    VLOG_FN("handle_ot_event", VLOG_INFO, "recv message from cloud: %s", text.c_str());
    try {
        if (object.is_discarded() || object.is_null()) object = nlohmann::json::parse(text);
        int id = JsonNumberToInt(object.at("id"));
        VLOG_FN("handle_ot_event", VLOG_DEBUG, "session_id=%d", id);
        sink.on_reply(id, text);
    } catch (const std::exception& e) {
        VLOG_FN("handle_ot_event", VLOG_WARN, "exception: %s", e.what());
    }
}

}  // namespace

const nlohmann::json& Params::value() const
{
    if (!value_.is_discarded()) return value_;
    if (!parsed_) parsed_ = nlohmann::json::parse(text_);
    return *parsed_;
}

const nlohmann::json& MemberOrNull(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json null_value;
    if (object.is_object()) {
        auto it = object.find(key);
        return it == object.end() ? null_value : *it;
    }
    if (!object.is_null()) {
        nlohmann::json copy = object;
        (void)copy[key];  // throws the library's type error for this kind of value
    }
    return null_value;
}

std::string GetJsonItemString(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object()) return std::string();
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->dump();
}

int method_json_parse(const std::string& text, HubMessage& m)
{
    nlohmann::json object;
    return parse_message(text, m, object);
}

void cut_objects(const char* data, size_t length, const std::function<void(const char*, size_t)>& each)
{
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (depth == 0) start = i;
        if (data[i] == '{') {
            ++depth;
        } else if (data[i] == '}') {
            if (depth == 0) return;
            --depth;
        }
        if (depth == 0 && start < i) each(data + start, i - start + 1);
    }
}

void handle_packet(const char* data, size_t length, PacketSink& sink)
{
    if (length > kPacketTextMax) length = kPacketTextMax;
    const std::string packet(data, length);
    {
        HubMessage m;
        nlohmann::json object;
        if (parse_message(packet, m, object) == PARSE_REQUEST) {
            dispatch_request(m, packet, sink);
            return;
        }
    }
    cut_objects(packet.data(), packet.size(),
                [&sink](const char* start, size_t n) { handle_object(std::string(start, n), sink); });
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
