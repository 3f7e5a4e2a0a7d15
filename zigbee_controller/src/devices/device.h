// Device registry: one device object per joined Zigbee device in one list (join order, at most
// ZDEV_MAX_DEVICES), the coordinator's own entry outside it, each device's attribute list, and the
// model table. Everything runs on the event-loop thread; entries returned by lookups stay valid
// until the next removal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/join_records.h"
#include "zcl/zcl_address.h"
#include "zcl/zcl_attribute.h"

#define ZDEV_MAX_DEVICES 256
#define ZDEV_MODEL_ID_SIZE 32
#define ZDEV_DID_SIZE 32

#define ZDEV_MODEL_KEY_UNKNOWN 0xFFFFFFFFu  // model not in the table
#define ZDEV_MODEL_KEY_TESKO 0xFFFFFFFEu    // model id beginning with "tesko"
#define ZDEV_TESKO_PREFIX "tesko"
#define ZDEV_TESKO_DEVICE_ID 0xFFF0

// Offline thresholds in seconds: class 0 devices sleep long, the others report often.
#define ZDEV_OFFLINE_THRESHOLD_CLASS0 10800
#define ZDEV_OFFLINE_THRESHOLD_OTHER 1200

// Attribute flags the registry acts on.
#define ZDEV_ATTR_FLAG_STORED 0x0008    // kept in the device's attribute file
#define ZDEV_ATTR_FLAG_JOIN_READ 0x0080
#define ZDEV_ATTR_FLAG_JOIN_WRITE 0x0100
#define ZDEV_ATTR_FLAG_JOIN_BIND 0x0200

typedef struct {
    uint8_t iDeviceType;  // class 0, 1 or 2
    uint8_t u8AppVer;
    uint8_t u8HardVer;
    uint8_t u8ModelVersion;
    uint8_t iStdFlag : 1;
    uint8_t u8DevStatus : 2;  // 0 online, 1 offline
    uint8_t : 1;
    uint8_t u8PreLeave : 2;
    uint8_t : 2;
    uint8_t u8PreLevSiid;
    uint8_t u8PreLevPiid;
    uint16_t u16ShortId;
    uint16_t u16DeviceID;
    uint8_t u8RouteUpdateState;
    uint64_t u64RouteUpdateTime;
    uint8_t u8Zseq;
    uint16_t u16ManufacturerCode;
    uint16_t u16OfflineTime;
    uint32_t u32ModelKey;
    uint8_t u8JoinType;
    uint32_t u32Tpid;
    uint64_t u64MacAddr;
    char au8ModelId[ZDEV_MODEL_ID_SIZE];
    char au8DevDid[ZDEV_DID_SIZE];
} ZDEV_tsDevObject;

typedef struct ZDEV_tsDevListItem {
    struct ZDEV_tsDevListItem *next;
    ZDEV_tsDevObject *psDevObject;
    ZCL_tsDevAttribute *psAttributeList;
} ZDEV_tsDevListItem;

typedef struct {
    uint32_t u32ModelKey;
    char acModelId[ZDEV_MODEL_ID_SIZE];
    uint8_t u8Class;
    uint16_t u16DeviceID;
    // A model that behaves as one listed before it: that model's key (0: none). Its handler's
    // describe rows and its resource match rows are then the other model's.
    uint32_t u32LikeKey;
} ZDEV_tsModelInfo;

// The model table (device_model.cpp): row 0 the gateway, the last row the unknown model.
extern const ZDEV_tsModelInfo ZDEV_asModelInfo[];
extern const uint16_t ZDEV_u16ModelInfoNum;

// ---- coordinator entry ----
// The coordinator module hands its statically held entry to the registry once at start; it is
// never linked into the list nor freed.
void ZDEV_vSetCoordinatorEntry(ZDEV_tsDevListItem *psEntry);
ZDEV_tsDevListItem *ZDEV_psGetCoordinatorEntry(void);
// Called after a device joined, left or was removed (the coordinator restarts its network check
// and neighbour collection). NULL: none.
void ZDEV_vSetMembershipHook(void (*pfnChanged)(void));

// ---- what the registry hands up ----
// Its northbound reports, the automation's device lists and the coordinator's record, composed
// above it (compose/device_up.cpp) from the modules it names; the registry includes none of them.
struct cJSON;
typedef struct {
    // A device joined (its version north) or left (its did north, on a copy of its object).
    void (*pfnJoinReport)(ZDEV_tsDevObject *psObject, uint32_t u32Version);
    void (*pfnLeaveReport)(ZDEV_tsDevObject *psObject);
    // One property north: a raw value of the given ZCL type, or a JSON object (the value is read,
    // not kept).
    void (*pfnReport)(ZDEV_tsDevObject *psObject, uint8_t u8DataType, uint16_t u16Property, const void *pvRaw);
    void (*pfnReportJson)(ZDEV_tsDevObject *psObject, uint16_t u16Property, struct cJSON *psValue);
    // A whole report message north, and the packet id it carries.
    int (*pfnPublishReport)(const char *pcText, int iLen);
    uint32_t (*pfnNextPacketId)(void);
    // The automation devices' lists: a device joined or is removed, or its short address changed.
    int (*pfnAutomateAdd)(const ZDEV_tsDevObject *psObject);
    int (*pfnAutomateDel)(const ZDEV_tsDevObject *psObject);
    void (*pfnAutomateAddrChanged)(uint64_t u64Mac);
    // The coordinator: its network deleted (all devices removed), its clock set from the time
    // zone, its own entry and IEEE address.
    int (*pfnDeleteNetwork)(void);
    void (*pfnCoordinatorTimeSync)(void);
    ZDEV_tsDevListItem *(*pfnCoordinator)(void);
    uint64_t (*pfnCoordinatorMac)(void);
    // The ZCL layer: a joined device of no known model has the standard clusters it listed bound
    // and read.
    void (*pfnJoinClusterInit)(ZDEV_tsDevListItem *psEntry, ZNWKS_tsEndpoint *const *ppsEndpoints,
                               uint8_t u8EndpointCount);
} ZDEV_tsUp;

extern const ZDEV_tsUp ZDEV_sUp;

// ---- lookups ----
ZDEV_tsDevListItem *ZDEV_psGetDeviceListHead(void);
uint16_t ZDEV_u16GetDeviceNum(void);
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByMac(uint64_t u64Mac);
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByShortId(uint16_t u16ShortId);
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByAddr(ZCL_tsAddress sAddr);
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByDid(const char *pcDid);
ZDEV_tsDevObject *ZDEV_psDeviceFindByMac(uint64_t u64Mac);
ZDEV_tsDevObject *ZDEV_psDeviceFindByShortId(uint16_t u16ShortId);
ZDEV_tsDevObject *ZDEV_psDeviceFindByAddr(ZCL_tsAddress sAddr);
ZDEV_tsDevObject *ZDEV_psDeviceFindByDid(const char *pcDid);
int ZDEV_u16GetShortIdByAddr(ZCL_tsAddress sAddr);
uint64_t ZDEV_u64GetMacByAddr(ZCL_tsAddress sAddr);

// ---- model table ----
const ZDEV_tsModelInfo *ZDEV_psModelInfoFindById(const char *pcModelId);
uint32_t ZDEV_u32GetModelKeyById(const char *pcModelId);
const char *ZDEV_pcGetModelIdByKey(uint32_t u32ModelKey);
bool ZDEV_bModelKeyCheck(uint32_t u32ModelKey);
// The key of the model this one behaves as (the first row of the key), else the key itself.
uint32_t ZDEV_u32ModelLikeKey(uint32_t u32ModelKey);
uint16_t ZDEV_u16OfflineThreshold(const ZDEV_tsDevObject *psDevObject);
// The one test of "offline" everywhere: the online-state bits of the status word hold 1.
static inline bool ZDEV_bIsOffline(const ZDEV_tsDevObject *psDevObject)
{
    return psDevObject != NULL && psDevObject->u8DevStatus == 1;
}

// ---- attributes ----
ZCL_tsDevAttribute *ZDEV_psDevAttributeFind(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                            uint16_t u16Attribute, uint8_t u8Endpoint);
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetU32(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                              uint16_t u16Attribute, uint8_t u8Endpoint, uint32_t u32Value);
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetU64(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                              uint16_t u16Attribute, uint8_t u8Endpoint, uint64_t u64Value);
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetFloat(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                uint16_t u16Attribute, uint8_t u8Endpoint, float fValue);
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetDouble(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                 uint16_t u16Attribute, uint8_t u8Endpoint, double dValue);
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetArray(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                uint16_t u16Attribute, uint8_t u8Endpoint,
                                                const uint8_t *pu8Data, int iLen);
int ZDEV_iDevAttributeCreat(const ZDEV_tsDevObject *psDevObject, ZCL_tsDevAttribute **ppsList);
void ZDEV_vDevAttributeListFree(ZCL_tsDevAttribute *psList);
// Appends a node at the end of a list.
void ZDEV_vDevAttributeAppend(ZCL_tsDevAttribute **ppsList, ZCL_tsDevAttribute *psAttribute);
// ZDEV_psGetDevAttributeDescribe (a device's handler row) is declared with the handler records in
// devices/device_handler.h.

// ---- list changes ----
void ZDEV_vDeviceListAdd(ZDEV_tsDevListItem *psEntry);
void ZDEV_vDeviceListRemove(ZDEV_tsDevListItem *psEntry);
int ZDEV_iDeviceObjectJoin(ZNWKS_tsJoinInfo *psJoinInfo);
int ZDEV_iDeviceObjectLeave(ZDEV_tsDevListItem *psEntry);
int ZDEV_iDeviceObjectRemove(ZCL_tsAddress sAddr);
int ZDEV_iDeviceObjectClean(void);
// Frees every listed device without telling anyone (no files, no reports, nothing sent): the
// start-up before loading, and tests that need an empty registry.
void ZDEV_vDeviceListEmpty(void);
int ZDEV_iDeviceObjectInit(void);
// Frees an entry that is not (or no longer) linked, with its object and attribute list.
void ZDEV_vDeviceEntryFree(ZDEV_tsDevListItem *psEntry);
