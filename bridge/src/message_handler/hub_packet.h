// Decoding one packet read from the hub: the whole packet is tried as one message first; when that
// is not a request, it is cut into brace-balanced objects and each is handled on its own, a
// request going to the sink's on_request and anything else, as a reply, to on_reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {

// Bind addresses of the hub's local programs: the "_to" of a message meant for one, and the
// "_from" the hub adds to a message one of them sent.
const int kIndicatorAddress = 1;
const int kGatewayAppAddress = 4;
const int kHomekitAddress = 8;
const int kAutomationAddress = 16;

// At most this many bytes of a packet are used (the receive buffer is one byte larger).
const size_t kPacketTextMax = 1499;

struct HubMessage {
    int id = 0;
    std::string sid;
    std::string method;
    std::string params;  // the params (or result) member as compact JSON text, for the log
    std::string from;
    int _from = -1;  // the sender's bind address, when the hub added one greater than 0
    // The same member as parsed with the message; discarded when the message had none (or when
    // only the text was set, as tests do).
    nlohmann::json params_value = nlohmann::json(nlohmann::json::value_t::discarded);
};

// What a handler gets of a request's params: the value parsed once with the message. A value the
// message did not carry is parsed from the text when first asked for, so a missing member or a
// text that is no JSON throws the parser's own error at the handler that reads it.
class Params {
public:
    Params(const nlohmann::json& value, const std::string& text) : value_(value), text_(text) {}
    const nlohmann::json& value() const;
    const std::string& text() const { return text_; }

private:
    const nlohmann::json& value_;
    const std::string& text_;
    mutable std::optional<nlohmann::json> parsed_;
};

// object[key] as the library's non-const operator[] reads it, without copying or inserting:
// null for a null object or a missing member; any other non-object throws its type error.
const nlohmann::json& MemberOrNull(const nlohmann::json& object, const char* key);

enum ParseResult : int {
    PARSE_REQUEST = 0,  // for the dispatcher
    PARSE_OTHER = -1,   // a reply, or a text that cannot be used
};

// Member key of object as compact JSON text; empty when object is not an object or lacks it.
std::string GetJsonItemString(const nlohmann::json& object, const std::string& key);

// Fills the fields of a message from one JSON text. The caller resets m beforehand; only the
// fields that the message's kind sets are written.
int method_json_parse(const std::string& text, HubMessage& m);

class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void on_request(HubMessage& m) = 0;
    // A reply with its numeric id and its own text.
    virtual void on_reply(int id, const std::string& text) = 0;
};

// Calls each(start, length) for every brace-balanced object of data, in order. Braces count
// wherever they stand, also inside strings; a "}" outside any object ends the walk.
void cut_objects(const char* data, size_t length, const std::function<void(const char*, size_t)>& each);

// Handles one packet as read (only its first kPacketTextMax bytes count). Never throws.
void handle_packet(const char* data, size_t length, PacketSink& sink);

}  // namespace velk
