// The scan-results search over an arbitrary reply. The first input byte gives the length of the
// name looked for, taken from the bytes that follow; the rest is the reply, cut as the reply
// buffer cuts it.
#include <stdint.h>
#include <string.h>

#include "scan_results.h"
#include "ssid_wait.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    size_t name_len = data[0];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t rest_len = size - 1;
    if (name_len > rest_len) name_len = rest_len;
    text_span name{rest, name_len};
    const char *reply = rest + name_len;
    size_t reply_len = rest_len - name_len;
    if (reply_len > SSID_WAIT_REPLY_SIZE - 1) reply_len = SSID_WAIT_REPLY_SIZE - 1;

    scan_hit hit;
    if (scan_results_find(reply, reply_len, name, text_span{"WPA", 3}, &hit) == SCAN_MATCH_FOUND) {
        if (hit.flags_len > SCAN_FLAGS_MAX || hit.flags[hit.flags_len] != '\0') __builtin_trap();
    }
    // Decoding alone, over a name of any length and a buffer of exactly that size.
    char *out = new char[reply_len ? reply_len : 1];
    if (scan_name_decode(reply, reply_len, out) > reply_len) __builtin_trap();
    delete[] out;
    return 0;
}
