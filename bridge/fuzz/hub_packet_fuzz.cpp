// One packet from the hub through the link's decoder: whole-packet attempt, brace cut, field
// reads, reply id. Nothing a peer sends may crash it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message_handler/hub_packet.h"
#include "utility/log.h"

namespace {
struct Sink : velk::PacketSink {
    size_t seen = 0;
    void on_request(velk::HubMessage& m) override { seen += m.method.size() + m.params.size() + m.sid.size(); }
    void on_reply(int id, const std::string& text) override { seen += text.size() + static_cast<size_t>(id & 1); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        velk::set_log_sink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    Sink sink;
    velk::handle_packet(reinterpret_cast<const char*>(data), size, sink);
    return 0;
}
