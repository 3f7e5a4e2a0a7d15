// Scene records: the pending work between the northbound snapshot requests and the devices' Scenes
// commands. Adds and removes are queued per device endpoint and scene and driven one at a time by
// the 100 ms task (send, wait 500 ms, view, wait for the view answer up to 5 s); recalls are kept
// as execution records that match the devices' reports and acknowledgements for 15 s and resend
// the recall to devices that have not reported. Only the scene map is stored.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#define ZCLSCENE_GROUP 0x0101
#define ZCLSCENE_TABLE_MAX 256
#define ZCLSCENE_EXEC_MAX 128
#define ZCLSCENE_EXT_MAX 256
#define ZCLSCENE_STEP_WAIT_MS 500
#define ZCLSCENE_VIEW_WAIT_MS 5000
#define ZCLSCENE_EXEC_LIFE_MS 15000
#define ZCLSCENE_RESULT_FAIL 0xFFFF

// States of an add or remove record.
typedef enum {
    ZCLSCENE_STATE_CMD_DUE = 0,   // Add (Remove) Scene to send
    ZCLSCENE_STATE_CMD_SENT = 1,  // waiting for its response, at most 500 ms
    ZCLSCENE_STATE_VIEW_DUE = 2,  // View Scene to send
    ZCLSCENE_STATE_VIEW_SENT = 3, // waiting for the view answer, at most 5 s
} ZCLSCENE_teState;

typedef enum {
    ZCLSCENE_OK = 0,
    ZCLSCENE_FULL = -1,     // the table holds its maximum: the request is dropped
    ZCLSCENE_REFUSED = -2,  // missing request or extension fields beyond 256 bytes
} ZCLSCENE_teResult;

// Queues an add (remove) of the scene in the device endpoint; an earlier record of the same device
// endpoint and scene is replaced unanswered. The request is copied.
int recordReq_Scene(uint16_t u16Short, uint8_t u8EndPoint, uint8_t u8SceneId, uint16_t u16TransTime,
                    const cJSON *psRequest, const uint8_t *pu8Ext, size_t extLen);
int addRemoveRecord_Scene(uint16_t u16Short, uint8_t u8EndPoint, uint8_t u8SceneId, const cJSON *psRequest);
// Records a recall: resources of older recalls that this one takes over are answered
// "ignoreResend" first. 1 when recorded, 0 when the table is full.
int addExecRecord_Scene(const char *pcSnapshotId, uint8_t u8SceneId, uint16_t u16TransTime, const cJSON *psDevices);

// The snapshot id of the first execution record tagged with this sequence number, or NULL.
const char *findMapping_Scene(uint8_t u8Seq);
// The device reported the recall's effect: its entry leaves the matching execution record.
void removeExecDevice_Scene(const char *pcDid, const char *pcSnapshotId, uint8_t u8Seq);
// The device reported these resources changed by other means: they leave every execution record.
void checkBacnetIgnore_Scene(const char *pcDid, const cJSON *psItems);

// Responses of the devices and the links.
void recvAddResp_Scene(uint8_t u8Seq, uint8_t u8EndPoint, uint8_t u8Status, uint16_t u16GroupId, uint8_t u8SceneId);
void recvViewResp_Scene(uint8_t u8Seq, uint8_t u8EndPoint, uint8_t u8Status, uint16_t u16GroupId, uint8_t u8SceneId,
                        const uint8_t *pu8Data, size_t len);
void recvRemoveResp_Scene(uint8_t u8Seq, uint8_t u8EndPoint, uint8_t u8Status, uint16_t u16GroupId,
                          uint8_t u8SceneId);
// The sequence number the link gave a sent View Scene (or any Scenes command).
void matchSeq_Scene(uint8_t u8Seq);
// The sequence number the coordinator gave a group recall: the recall is sent again tagged with it.
void matchTokenSeq_Scene(uint8_t u8Seq);
// A device acknowledged a recall: its recorded resources are reported for the snapshot.
void recvRecallDefaultResp_Scene(uint16_t u16Short, uint8_t u8EndPoint, uint8_t u8Seq);

// One pass of the 100 ms task.
void ZclScene_vCheckExecRecord(void);
// Starts the 100 ms task and installs the records into the northbound side.
void ZclScene_vRecordInit(void);

// For tests and diagnostics.
size_t ZclScene_uAddCount(void);
size_t ZclScene_uRemoveCount(void);
size_t ZclScene_uExecCount(void);
int ZclScene_iAddHeadState(void);     // -1 when empty
int ZclScene_iRemoveHeadState(void);  // -1 when empty
void ZclScene_vRecordsClear(void);
