// The light handler record (lights, dimmers, occupancy and light-level sensors), its lookups, and
// the two pieces of state it keeps: motion and light-level pairing, and scene payloads in flight.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

#define ZDEV_LIGHT_LEVEL_WAIT_MS 2000  // how long an occupancy report waits for its light level
#define ZDEV_SCENE_FRAGMENTS 8
#define ZDEV_SCENE_FRAGMENT_DATA 64
#define ZDEV_SCENE_PAYLOAD_MIN 4
#define ZDEV_SCENE_PAYLOAD_MAX (ZDEV_SCENE_PAYLOAD_MIN + ZDEV_SCENE_FRAGMENTS * ZDEV_SCENE_FRAGMENT_DATA)

extern const ZDEV_tsDevHandler ZdevLight_sDevHandler;
bool ZdevLight_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevLight_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevLight_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                      uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevLight_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);

// Percent of a 0-255 level and back, in the single precision the devices were tuned with.
uint8_t ZdevLight_u8LevelToPercent(uint8_t u8Level);
uint8_t ZdevLight_u8PercentToLevel(uint32_t u32Percent);

// Builds the fragments of a scene payload into pu8Out (ZDEV_SCENE_FRAGMENTS x 72 bytes, each
// fragment length byte first); the fragment count, or -1 for a payload outside 4..516 bytes.
int ZdevLight_iSceneFragments(const uint8_t *pu8Payload, size_t len, uint8_t (*pu8Out)[72]);

// Pending state, for tests: records waiting for a light level, scene sets in flight; and emptying both.
size_t ZdevLight_uPendingLightLevels(void);
size_t ZdevLight_uPendingSceneSets(void);
void ZdevLight_vReset(void);
