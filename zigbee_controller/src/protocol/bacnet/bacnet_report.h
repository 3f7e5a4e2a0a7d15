// The northbound writers: each builds one Zigbee message from a device object and its property
// items, publishes it on the topic of its kind and frees it. Items without a match row are left
// out; 0, or -1 when the device object or the list is missing or memory runs out.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

int BACNET_iReportDeviceJoin(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem);
int BACNET_iReportDeviceLeave(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem);
int BACNET_iReadResponeValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
int BACNET_iWriteResponse(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode);
int BACNET_iReportValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger);
int BACNET_iReportAck(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger);
int BACNET_iHeartbeat(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
int BACNET_iIoctlResult(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem);
// Error answers of a rejected command: its own params, each entry with error_code set.
void BACNET_vReadResponseError(const char *pcDid, uint32_t u32PacketId, const cJSON *psParams, int iCode);
void BACNET_vWriteResponseError(const char *pcDid, uint32_t u32PacketId, const cJSON *psParams, int iCode);
// The answer to a write that a newer one superseded ("dev_src" "ignore").
int BACNET_iReportIgnore(uint32_t u32PacketId, const char *pcDid, const cJSON *psParams);

// What the writers ask the group and scene records (all optional; an empty slot never matches).
typedef struct {
    int (*pfnCheckReport)(const char *pcDid, const char *pcResName);                 // checkReport_Group
    int (*pfnCheckGroupInfoAck)(const char *pcDid, const char *pcResName, int iSeq);  // checkGroupInfoAck
    void (*pfnRecvReportAck)(cJSON *psMsg);                                          // recvReportAck_Group
    int (*pfnSceneMapped)(uint8_t u8SceneId);                                        // findMapping_Scene
    void (*pfnSceneDeviceReported)(const char *pcDid, uint8_t u8SceneId);            // removeExecDevice_Scene
    void (*pfnSceneCheckIgnore)(const char *pcDid, const cJSON *psParams);           // checkBacnetIgnore_Scene
} BACNET_tsGroupSceneHooks;
void BACNET_vSetGroupSceneHooks(const BACNET_tsGroupSceneHooks *psHooks);  // NULL: none
// The hooks in place (a module that fills some slots copies them, sets its slots and sets them back).
const BACNET_tsGroupSceneHooks *BACNET_psGetGroupSceneHooks(void);

// A device left the network or is being removed by a gateway write: the spec side drops what it
// keeps for it, then every registered hook is told (a device upgrade, say, ends with "removed").
typedef void (*BACNET_tpfnDeviceGone)(const ZDEV_tsDevObject *psDevObject);
void BACNET_vAddDeviceGoneHook(BACNET_tpfnDeviceGone pfnHook);  // at most 4; a hook is kept once
void BACNET_vDeviceGone(const ZDEV_tsDevObject *psDevObject);
void BACNET_vDeviceGoneHooksClear(void);  // tests

// Resources whose values are secrets (random codes): their write answers carry no value and the
// debug mirror never repeats a message naming them.
int BACNET_bSecretProperty(uint16_t u16PropertyId);
