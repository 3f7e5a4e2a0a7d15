// The scene panel handler record: no attribute rows; raw payloads and status frames to the panel
// over the private transport.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cJSON.h>

#include "protocol/bacnet/zapi.h"

#define ZDEV_PANEL_TEXT_MAX 112  // characters or bytes a status frame carries

extern const ZDEV_tsDevHandler ZdevScenePanel_sDevHandler;
bool ZdevScenePanel_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
// Builds the status frame of one {did, res_name, type, value} object into pu8Out (size bytes): its
// length, or -1 for a did whose address cannot be read, a text beyond the cap, or no room.
int ZdevScenePanel_iStatusFrame(const cJSON *psObj, uint8_t *pu8Out, size_t size);
