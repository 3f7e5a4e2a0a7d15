// "action" commands: scene snapshots, groups and linkage rules. The snapshot and group records that
// answer these commands later, and the linkage rules, live in other modules; they are reached
// through the hooks below (an empty hook: the operation is logged and skipped).
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#define BACNET_SCENE_ENTRIES_MAX 20
#define BACNET_SCENE_ENDPOINTS_MAX 10
#define BACNET_SCENE_EXT_SIZE 255
#define BACNET_SCENE_NONE 0xFFFF
#define BACNET_SCENE_GROUP 0x0101

typedef struct {
    uint8_t u8EndPoint;
    uint16_t u16Cluster;
    uint16_t u16PropertyId;
    uint64_t u64Value;
} BACNET_tsSceneEntry;

typedef struct {
    uint16_t (*pfnSceneMap)(const char *pcSnapshotId, int bCreate);  // mappingId_Scene
    int (*pfnSceneUnmap)(const char *pcSnapshotId);                   // removeId_Scene
    void (*pfnSceneAddRecord)(uint16_t u16Short, uint8_t u8EndPoint, uint8_t u8SceneId, uint16_t u16TransTime,
                              cJSON *psCommand, const uint8_t *pu8Ext, size_t len);  // recordReq_Scene
    void (*pfnSceneExecRecord)(const char *pcSnapshotId, uint8_t u8SceneId, uint16_t u16TransTime,
                               const cJSON *psActions);  // addExecRecord_Scene
    void (*pfnSceneRemoveRecord)(uint16_t u16Short, uint8_t u8EndPoint, uint8_t u8SceneId,
                                 cJSON *psCommand);  // addRemoveRecord_Scene
    // recordAddReq_Group, recordViewReq_Group, recordRemoveReq_Group (method 0, 1, 2)
    void (*pfnGroupRecord)(int iMethod, const char *pcDid, const char *pcResName, uint16_t u16Short,
                           uint8_t u8EndPoint, uint16_t u16GroupId, int iSeq);
    void (*pfnGroupExecute)(const cJSON *psParams, int iSeq);  // execute_group
    void (*pfnGroupIgnore)(const char *pcDid, const char *pcResName);  // ignoreResp_Group
    void (*pfnLinkage)(const char *pcMethod, const cJSON *psParams);  // add, enable, delete
} BACNET_tsActionHooks;
void BACNET_vSetActionHooks(const BACNET_tsActionHooks *psHooks);  // NULL: none
// The hooks in place (a module that fills one slot copies them, sets its slot and sets them back).
const BACNET_tsActionHooks *BACNET_psGetActionHooks(void);

int BACNET_iMqttTopicActionHandle(const cJSON *psMsg);
// Drops a pending group action of the device and resource (a newer write supersedes it).
void BACNET_vGroupIgnore(const char *pcDid, const char *pcResName);

// Appends one endpoint's Scenes extension-field set (On/Off, then Level Control, then Color
// Control, then Analog Output and Multistate Output entries; other clusters left out). An entry
// that would not fit the buffer is skipped and logged. Returns the bytes written.
size_t BACNET_uSceneExtensionBuild(const BACNET_tsSceneEntry *psEntries, size_t count, uint8_t *pu8Out, size_t size);
