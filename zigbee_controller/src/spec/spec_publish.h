// One builder for the spec layer's own messages: cmd, id, did, dev_src (omitted when NULL), time,
// rssi (omitted when below -1000) and the zeb_spec array, published on the topic of the kind.
#pragma once

#include <cJSON.h>
#include <stdint.h>

// Takes ownership of psSpec (may be NULL: no zeb_spec). 0, or -1 when memory runs out.
int BACNET_vSpecPublish(const char *pcCmd, uint32_t u32PacketId, const char *pcDid, const char *pcDevSrc,
                        int iRssi, cJSON *psSpec, uint32_t u32Kind);
#define BACNET_SPEC_NO_RSSI (-10000)
