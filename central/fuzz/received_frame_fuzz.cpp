// A data block from the primary as the limited role handles it: the link frame, its kind, the
// publication inside and the record handed to on_data, whose texts must be terminated and whose
// payload length must match.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brivel/central_limited.h"
#include "brivel/link_client.h"
#include "private_shm.h"

static const bool isolated = brivel_test::IsolateLog();

static void on_data(const char *topic, const central_mips_msg *msg, void *user)
{
    if (topic == nullptr || strncmp(topic, "local/", 6) != 0 || msg->source == nullptr || msg->ret_topic == nullptr)
        abort();
    if (msg->payload_len < 0 || (msg->payload_len > 0 && msg->payload == nullptr)) abort();
    volatile uint8_t sink = 0;
    for (int i = 0; i < msg->payload_len; i++) sink ^= msg->payload[i];
    (void)sink;
    *static_cast<int *>(user) += 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    brivel::CentralBase::peer_data_t frame;
    if (!brivel::LinkClient::parse_app_data(std::string(reinterpret_cast<const char *>(data), size), frame)) return 0;
    central_client_ops ops {nullptr, nullptr, on_data};
    int delivered = 0;
    brivel::CentralLimited::deliver(frame, ops, &delivered);
    if (delivered > 1 || (frame.kind != 0 && delivered != 0)) abort();
    return 0;
}
