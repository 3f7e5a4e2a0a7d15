// Group records: what lies between the northbound group requests and the devices' Groups
// responses (three pending request lists: add, view, remove), and the execution records that match
// the devices' acknowledgements and reports to a group action. Every entry lives 10 s at most; the
// 1 s ageing task drops older ones without an answer. Nothing survives a restart.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#define ZCLGROUP_DID_SIZE 60  // a device id of at most 59 characters
#define ZCLGROUP_RES_SIZE 20  // a resource name of at most 19 characters
#define ZCLGROUP_AGE_MS 10000
#define ZCLGROUP_SEQ_NONE 0xFFFF

typedef enum {
    ZCLGROUP_LIST_ADD = 0,
    ZCLGROUP_LIST_VIEW = 1,
    ZCLGROUP_LIST_REMOVE = 2,
    ZCLGROUP_LIST_COUNT = 3,
} ZCLGROUP_teList;

typedef enum {
    ZCLGROUP_OK = 0,
    ZCLGROUP_REFUSED = -1,  // missing or over-long device id or resource name
} ZCLGROUP_teResult;

// Pending requests, one per resource of a northbound add, view or remove request.
int recordAddReq_Group(const char *pcDid, const char *pcResName, uint16_t u16Short, uint8_t u8EndPoint,
                       uint16_t u16GroupId, uint32_t u32Seq);
int recordViewReq_Group(const char *pcDid, const char *pcResName, uint16_t u16Short, uint8_t u8EndPoint,
                        uint16_t u16GroupId, uint32_t u32Seq);
int recordRemoveReq_Group(const char *pcDid, const char *pcResName, uint16_t u16Short, uint8_t u8EndPoint,
                          uint16_t u16GroupId, uint32_t u32Seq);

// Responses: every pending request of the device endpoint is answered in one "actionResp" and
// dropped. Returns the number of requests answered.
int recvAddResp_Group(uint16_t u16GroupId, uint8_t u8Seq, uint8_t u8EndPoint, uint16_t u16Short, uint8_t u8Status);
int recvRemoveResp_Group(uint16_t u16GroupId, uint8_t u8Seq, uint8_t u8EndPoint, uint16_t u16Short,
                         uint8_t u8Status);
// The coordinator's view and membership responses: sequence (1), endpoint (1), cluster (2),
// short address (2, big-endian), status (1), group id (2, big-endian). Short frames are dropped.
int recvViewResp_Group(const uint8_t *pu8Payload, size_t len);
void recvMembershipResp_Group(const uint8_t *pu8Payload, size_t len);

// The group action: one group-addressed command chosen by "res_name", then one execution record
// per resource of "actionList".
void execute_group(const cJSON *psParams, uint32_t u32PacketId);
// The sequence number of a sent group-addressed command: given to the group's records without one.
void insertGroupSeq(uint16_t u16GroupId, uint8_t u8Seq);
// 1 when an execution record of the device matched (resource equivalences included) and was
// marked acknowledged, else 0.
int checkGroupInfoAck(const char *pcDid, const char *pcResName, int iSeq);
// Answers a device's write acknowledgement of a group action ("ack"); psMsg keeps its owner.
void recvReportAck_Group(const cJSON *psMsg);
// 1 when an execution record matched the device's report and was removed, else 0.
int checkReport_Group(const char *pcDid, const char *pcResName);
// Answers ("ignore") and drops every execution record of exactly this device resource.
void ignoreResp_Group(const char *pcDid, const char *pcResName);

// Whether a resource a device acknowledged or reported matches a recorded one.
int ZclGroup_bResourceMatch(const char *pcDevice, const char *pcRecord);

// The 1 s task: drops requests and execution records older than 10 s (not answered).
void ZclGroup_vAgeing(void);
// Starts the 1 s task and installs the records into the northbound side and the links.
void ZclGroup_vRecordInit(void);

// For tests and diagnostics.
size_t ZclGroup_uRequestCount(ZCLGROUP_teList eList);
size_t ZclGroup_uExecCount(void);
void ZclGroup_vRecordsClear(void);
