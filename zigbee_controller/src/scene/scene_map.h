// Scene map: which scene id (1 to 239, under the one scene group of the gateway) each northbound
// snapshot id is stored under in the devices. Kept in "sceneMap.json" in the data directory as
// {"map":[240 strings]} in index order (free entries empty), rewritten whole on every change.
#pragma once

#include <stdint.h>

#define ZCLSCENE_MAP_ENTRIES 240
#define ZCLSCENE_ID_SIZE 32      // a snapshot id of at most 31 characters
#define ZCLSCENE_FIRST_NEW 32    // new snapshots take ids from here
#define ZCLSCENE_LAST 239
#define ZCLSCENE_NONE 0xFFFF
#define ZCLSCENE_FILE "sceneMap.json"

// The scene id of the snapshot; with bAllowNew a new one is assigned (and saved) when it has none.
// ZCLSCENE_NONE for an empty or over-long id, or when no id is free.
uint16_t mappingId_Scene(const char *pcSnapshotId, uint8_t bAllowNew);
// 1 when the snapshot had an id (the entry is freed and the map saved), else 0.
int removeId_Scene(const char *pcSnapshotId);
// Loads the map from its file (missing: empty map; damaged: kept aside as "sceneMap.json.bad").
void ZclScene_vMapLoad(void);
// Installs the map into the northbound snapshot actions and loads it.
void ZclScene_vInit(void);
// The snapshot id of a scene id ("" when free or out of range).
const char *ZclScene_pcMapEntry(uint16_t u16SceneId);
void ZclScene_vMapClear(void);  // empties the map in memory (tests)
