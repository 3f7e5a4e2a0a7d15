// The northbound MQTT dispatch: one message on a topic the controller subscribes to (the input's
// first byte picks it), through the topic match, the JSON checks and the handler tables; and the
// masking of secrets that every logged payload goes through. Device files the handlers write land
// in a scratch folder.
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file_store.h"
#include "zlog.h"
#include "zmqtt.h"

namespace {

const char *const TOPICS[] = {"zigbee/recv", "ioctl/recv", "broker/ping", "debug/host", "gw/00158d0001/cmd"};

char g_dir[32];

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_scratch(void) { nftw(g_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void enter_scratch(void)
{
    if (g_dir[0] != '\0') return;
    log_output_level_set(ZLOG_LEVEL_ERROR);
    snprintf(g_dir, sizeof g_dir, "/tmp/ostrel_mqtt_XXXXXX");
    if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) abort();
    ZFLS_vSetDataPath("");  // file names relative to the scratch folder
    atexit(remove_scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    enter_scratch();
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
