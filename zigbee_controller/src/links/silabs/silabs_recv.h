// Receiving half of the Silicon Labs host link: the host's topics dispatched through a table of
// handlers by topic code, the coordinator EUI64 learnt from the host's own topics, and the host's
// reports turned into the calls the NXP link makes. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cJSON.h>

#include "links/silabs/silabs_link.h"

#define ZSICL_PAYLOAD_MAX 512
#define ZSICL_PRESENT_PAYLOAD_MAX 128
#define ZSICL_VALUE_BUFFER 288  // the longest string value (1 + 255 bytes, or 2 + 255) and more

// 0 after any handling; -1 for a missing topic or payload or a payload that is not JSON.
int ZSICL_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen);
ZSICL_teTopic ZSICL_eGetTopicCode(const char *pcTopic);

// Byte order of attribute values: the host's least significant byte first into the stack's form.
void ZSICL_vValueReverse(uint8_t *pu8Value, uint8_t u8DataType, uint8_t u8Len);
void ZSICL_vValuePlace(uint8_t u8DataType, const uint8_t *pu8Value, uint8_t u8Len, uint8_t *pu8Buffer);

// The host directory last reported (empty until the host names one).
const char *ZSICL_pcHostDir(void);
