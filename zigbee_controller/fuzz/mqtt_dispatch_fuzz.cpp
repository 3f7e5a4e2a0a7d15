// The northbound MQTT dispatch: one message on a topic the controller subscribes to (the input's
// first byte picks it), through the topic match, the JSON checks and the handler tables; and the
// masking of secrets that every logged payload goes through. Device files the handlers write land
// in a scratch folder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_scratch.h"
#include "zlog.h"
#include "zmqtt.h"

namespace {

const char *const TOPICS[] = {"zigbee/recv", "ioctl/recv", "broker/ping", "debug/host", "gw/00158d0001/cmd"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch::enter("ostrel_mqtt", true);
    if (size < 1) return 0;
    const char *topic = TOPICS[data[0] % (sizeof TOPICS / sizeof TOPICS[0])];
    const char *payload = reinterpret_cast<const char *>(data + 1);
    int len = static_cast<int>(size - 1);
    char *masked = ZLOG_pcMaskSecrets(payload, size - 1);
    // Escaping a control byte takes six bytes; nothing else grows the text that much.
    if (masked != nullptr && strlen(masked) > 6 * size + 64) abort();
    free(masked);
    if (len > 0) ZMQTT_iClinetSubMessage(topic, static_cast<int>(strlen(topic)), payload, len);
    return 0;
}
