// The message handlers of brivel_lite over (bytes, length): the first byte picks the road (a hub
// packet, a local-socket packet, or a publication of the primary on one of its topics, with or
// without a return topic), and the role; the rest is the packet. No socket is open and no client
// of the primary runs, so every send is refused and logged; the lists are emptied after each input.
#include <stdint.h>
#include <stdlib.h>

#include "lite/agent.h"
#include "loop.h"
#include "private_shm.h"

namespace {

const char *const TOPICS[] = {"local/btGw/rpcReq", "local/bridge/btResponse", "local/bridge/rpcReq",
                              "local/bridge/getDevList", "local/other", "loc"};

brivel_agent *setup()
{
    brivel_test::IsolateLog();
    loop_init();
    homeid_file_path = "/dev/shm/device.homeid";
    brivel_agent *a = new brivel_agent();
    // Marked as running a client: a home-id change asks it to stop instead of starting a thread.
    a->central.thread_live = true;
    a->uid = 1;
    a->homeid = 2;
    agent = a;
    return a;
}

brivel_agent *const a = setup();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    uint8_t pick = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    a->role = (pick & 0x80) ? ROLE_CONNECTED : ROLE_NONE;
    switch (pick & 0x0f) {
    case 0:
        hub_message_handle(a, text, len);
        break;
    case 1:
        local_message_handle(a, -1, text, len);
        break;
    default: {
        central_mips_msg msg{};
        msg.id = pick;
        msg.ret_topic = (pick & 0x40) ? "master/bridge/rsp" : "";
        msg.payload = data + 1;
        msg.payload_len = static_cast<int>(len);
        primary_data(a, TOPICS[(pick & 0x0f) % (sizeof TOPICS / sizeof TOPICS[0])], &msg);
        break;
    }
    }
    // Replies to what the handlers just sent, matched against the entries they made.
    send_retry_clear(a);
    dev_list_clear(a);
    a->homeid = 2;
    return 0;
}
