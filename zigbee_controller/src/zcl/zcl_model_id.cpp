// Received model identifiers (see zcl_model_id.h).
#include "zcl/zcl_model_id.h"

#include <string.h>

#include "zlog.h"

namespace {

// Bulbs that report a retail name as their model identifier: the received prefix, the characters
// compared, and this platform's identifier of the bulb.
struct ModelRename {
    const char *pcPrefix;
    size_t len;
    const char *pcModel;
};

const ModelRename s_asRenames[] = {
    {"TRADFRI bulb E27 WS opal 980lm", 30, "velk.light.wse27o"},
    {"TRADFRI bulb E27 WS clear 950lm", 31, "velk.light.wse27c"},
    {"TRADFRI bulb E14 WS opal 400lm", 30, "velk.light.wse14o"},
    {"TRADFRI bulb GU10 WS 400lm", 26, "velk.light.wsgu10"},
    {"TRADFRI bulb E27 opal 1000lm", 28, "velk.light.we27o"},
    {"TRADFRI bulb GU10 W 400lm", 25, "velk.light.wgu10"},
    {"TRADFRI bulb E14 W op/ch 400lm", 30, "velk.light.we14o"},
};

}  // namespace

void ZclBasic_vModelIdFilter(const char *pcText, size_t len, char *pcOut, size_t size)
{
    if (!pcOut || size == 0) {
        return;
    }
    memset(pcOut, 0, size);
    if (!pcText) {
        return;
    }
    for (const ModelRename &r : s_asRenames) {
        if (len >= r.len && strncmp(pcText, r.pcPrefix, r.len) == 0) {
            strncpy(pcOut, r.pcModel, size - 1);
            ZLOG_INFO("[%.*s][%s]", (int)len, pcText, pcOut);
            return;
        }
    }
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(pcOut, pcText, n);
    // A received text may carry its own terminator early.
    pcOut[strnlen(pcOut, n)] = '\0';
}
