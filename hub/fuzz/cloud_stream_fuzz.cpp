// The cloud link's stream splitter over arbitrary bytes, fed in chunks whose sizes come from the
// input itself, as reads of the socket would deliver them.
#include <stdint.h>
#include <string.h>

#include "cloud_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cloud_stream cs;
    if (cloud_stream_init(&cs, 4096) != 0) return 0;
    size_t pos = 0;
    while (pos < size) {
        size_t chunk = 1 + data[pos] % 64;
        if (chunk > size - pos) chunk = size - pos;
        size_t taken = cloud_stream_write(&cs, reinterpret_cast<const char *>(data) + pos, chunk);
        pos += taken;
        cloud_item item;
        cloud_item_kind kind;
        while ((kind = cloud_stream_next(&cs, &item)) != CLOUD_ITEM_MORE) {
            if (kind == CLOUD_ITEM_OBJECT) json_object_put(item.obj);
        }
        if (taken == 0) cloud_stream_reset(&cs);  // a full buffer of one value: the link re-dials
    }
    cloud_stream_free(&cs);
    return 0;
}
