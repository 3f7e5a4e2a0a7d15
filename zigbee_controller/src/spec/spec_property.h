// Spec property layer: spec reads, writes and actions from the gateway application, the spec
// entries of read answers, write answers and reports, the spec messages devices send on the maker's
// private cluster, and three small in-memory lists: spec packet records (the id of each spec
// command for 20 s), colour records that pair the X and Y attributes of a light, and elapsed-time
// records that turn an unoccupied motion sensor or an open door into a report every 20 s.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"
#include "spec/spec_value.h"

#define BACNET_SPEC_RECORD_LIFE_MS 20000
#define BACNET_SPEC_TASK_MS 5000
#define BACNET_SPEC_TIME_IDLE 0xFFFF
#define BACNET_SPEC_TIME_LIMIT 13107  // counts from here on (and idle) are left alone
#define BACNET_SPEC_ACTION_PAYLOAD_MAX 32
#define BACNET_SPEC_PRIVATE_CMD_READ 0
#define BACNET_SPEC_PRIVATE_CMD_WRITE 1
#define BACNET_SPEC_PRIVATE_CMD_ACTION 2

typedef struct BACNET_tsSepcPacketRecord {
    struct BACNET_tsSepcPacketRecord *psNext;
    int32_t iSiid;
    int32_t iPiid;
    int32_t iAiid;
    uint32_t u32PacketId;
    uint64_t u64Time;
    char au8Cmd[8];
    char au8DevDid[40];
} BACNET_tsSepcPacketRecord;

typedef struct BACNET_tsDevValue {
    struct BACNET_tsDevValue *psNext;
    uint64_t u64Mac;
    uint8_t au8Kind[2];
    uint16_t u16X;
    uint16_t u16Y;
    uint8_t u8Level;
} BACNET_tsDevValue;

typedef struct BACNET_tsSpecTimeRecord {
    struct BACNET_tsSpecTimeRecord *psNext;
    uint8_t u8Siid;
    uint8_t u8Piid;
    uint16_t u16Count;
    uint64_t u64Mac;
} BACNET_tsSpecTimeRecord;

// Installs the layer (its hooks into the northbound core and the conversion's lookups), loads the
// template list, empties the lists and starts the two 5 s tasks.
int BACNET_iSpecInit(void);
// Model-id prefixes of the newer motion and door-window sensor families (settings).
void BACNET_vSetSpecFamilyPrefixes(const char *pcMotion, const char *pcMagnet);

// Northbound commands (the command's did text, id and whole message).
void BACNET_vReadHovoSpec(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg);
void BACNET_vWriteHovoSpec(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg);

// Spec arrays of answers and reports (a new array, or NULL when empty).
cJSON *BACNET_psReportHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
cJSON *BACNET_psReadResponeHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
cJSON *BACNET_psWriteResponeHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode);

// A spec message a device sent on the private cluster: kind 0 read answer, 2 action answer,
// 3 property report, 4 event. 0, or -1 when nothing was published.
int BACNET_iPrivateHovoSpecFromDevice(ZDEV_tsDevObject *psDevObject, uint8_t u8Kind, const uint8_t *pu8Data,
                                      size_t len);
int BACNET_iPrivateSpecWriteResponse(ZDEV_tsDevObject *psDevObject, int iSiid, int iPiid, int iCode);
// Queues a private-cluster command (command id 0 read, 1 write, 2 action) to the device.
int ZclVelk_iPrivateHovoSpecValueToDevice(ZDEV_tsDevListItem *psDev, uint8_t u8CommandId, uint8_t u8Len,
                                          const uint8_t *pu8Payload, uint32_t u32PacketId, int iPiid, int iSiid,
                                          int iThird);
int ZAPI_iPrivateSpecValueToDevice(ZDEV_tsDevListItem *psDev, uint8_t u8CommandId, uint8_t u8Len,
                                   const uint8_t *pu8Payload, uint32_t u32PacketId, int iPiid, int iSiid, int iThird);

// Conversion of one property: 0 converted (psZcl set when it had no error; psZcl->i32Result
// holds the error otherwise), 1 private (psPrivate set), -1 no conversion possible.
typedef enum {
    BACNET_SPEC_JSON_NONE = 0,
    BACNET_SPEC_JSON_NUMBER = 1,
    BACNET_SPEC_JSON_TEXT = 2,
} BACNET_teSpecJsonType;
int BACNET_iZebSpecToZclOne(ZDEV_tsDevObject *psDevObject, uint32_t u32Kind, int iSiid, int iPiid,
                            BACNET_teSpecJsonType eType, const void *pvValue, ZSPEC_tsZclEntry *psZcl,
                            ZSPEC_tsSpecEntry *psPrivate);
int BACNET_iZclToZebSpecOne(uint32_t u32Kind, const ZAPI_tsPropertyItem *psItem, ZDEV_tsDevObject *psDevObject,
                            ZSPEC_tsSpecEntry *psSpec);

// Spec packet records.
int BACNET_iSepcPacketRecordAdd(uint32_t u32PacketId, const char *pcDid, const char *pcCmd, int iSiid, int iPiid,
                                int iAiid);
int BACNET_iSepcPacketRecordFindByValue(ZDEV_tsDevObject *psDevObject, const char *pcCmd,
                                        const ZAPI_tsPropertyItem *psItem, uint32_t *pu32PacketId);
uint32_t BACNET_u32SepcPacketIdFindBySpec(ZDEV_tsDevObject *psDevObject, const char *pcCmd, int iSiid, int iPiid,
                                          int iAiid);
void BACNET_vSepcPacketRecordDel(uint32_t u32PacketId);
void BACNET_vSepcPacketRecordTask(uint16_t u16TimerId, uintptr_t uArg);
size_t BACNET_uSepcPacketRecordCount(void);

// Colour records.
BACNET_tsDevValue *BACNET_vHovoDevValueAdd(uint64_t u64Mac);
void BACNET_vHovoDevValueRemove(uint64_t u64Mac);
void BACNET_psGetDevColorXy(ZSPEC_tsColour *psColour, const char *pcDid);

// Elapsed-time records.
void BACNET_vSpecTimeRecordAdd(ZDEV_tsDevObject *psDevObject, uint8_t u8Siid, uint16_t u16Value);
void BACNET_vSpecTimeReportTask(uint16_t u16TimerId, uintptr_t uArg);
const BACNET_tsSpecTimeRecord *BACNET_psSpecTimeRecordFind(uint64_t u64Mac, uint8_t u8Siid);

// Empties the three lists (tests).
void BACNET_vSpecListsClear(void);
