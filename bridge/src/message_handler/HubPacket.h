// Decoding one packet read from the hub: the whole packet is tried as one message first; when that
// is not a request, it is cut into brace-balanced objects and each is handled on its own, a
// request going to the sink's on_request and anything else, as a reply, to on_reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {

// At most this many bytes of a packet are used (the receive buffer is one byte larger).
const size_t kPacketTextMax = 1499;

struct HubMessage {
    int id = 0;
    std::string sid;
    std::string method;
    std::string params;
    std::string from;
    int _from = -1;  // the sender's bind address, when the hub added one greater than 0
};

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
